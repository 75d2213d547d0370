/* A host that knows only the installed tree: the header found through
 * pkg-config or find_package(Halvex), the library linked by name. It
 * initialises on "lo", starts, stops and shuts down, printing the version and
 * each result; exit status 0 when every call succeeded. */
#include <halvex/Halvex.h>

#include <stdio.h>

static int succeeded(const char* call, int32_t result) {
  printf("%s %d\n", call, (int)result);
  return result == HALVEX_RESULT_OK;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DATA-DIRECTORY CERTIFICATE-FILE KEY-FILE\n", argv[0]);
    return 2;
  }
  char policy[4096];
  const int length = snprintf(policy, sizeof policy,
                              "{\"dataDirectory\":\"%s\",\"networking\":{\"defaultNic\":\"lo\"},"
                              "\"security\":{\"certificate\":{\"certificate\":\"@file://%s\",\"key\":\"@file://%s\"}}}",
                              argv[1], argv[2], argv[3]);
  if (length < 0 || (size_t)length >= sizeof policy) {
    return 2;
  }
  const char* identity = "{\"userId\":\"install-test@halvex\",\"displayName\":\"Install test\"}";
  printf("version %s\n", halvexGetVersion());
  halvexSetLogLevel(HALVEX_LOG_LEVEL_WARNING);
  const int ok = succeeded("halvexInitialize", halvexInitialize(policy, identity, argv[1])) &&
                 succeeded("halvexStart", halvexStart()) && succeeded("halvexStop", halvexStop()) &&
                 succeeded("halvexShutdown", halvexShutdown());
  return ok ? 0 : 1;
}
