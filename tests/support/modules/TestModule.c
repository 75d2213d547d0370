/* A minimal external module for the loader's tests. Built three ways:
 * the entry succeeds, the entry fails (TEST_MODULE_RESULT=1), or there is no
 * entry at all (TEST_MODULE_WITHOUT_ENTRY). The entry copies the host block
 * and the capacity it was given into the exchange buffer, so the test can
 * check what the host handed over, and logs one level-2 line through the
 * host's callback. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define TEST_MODULE_EXPORT __attribute__((visibility("default")))

#ifndef TEST_MODULE_RESULT
#define TEST_MODULE_RESULT 0
#endif

typedef void (*HostLogger)(int level, const char* tag, const char* format, ...);

#ifndef TEST_MODULE_WITHOUT_ENTRY
TEST_MODULE_EXPORT int HalvexLM_XVT(void* hostBlock, void* buffer, size_t capacity) {
  unsigned char* const out = (unsigned char*)buffer;
  uint32_t length = 0;
  HostLogger logger = NULL;
  memcpy(&length, hostBlock, sizeof(length));
  if (length != 12 || out == NULL || capacity < 12 + sizeof(capacity)) {
    return 2;
  }
  memcpy(&logger, (const unsigned char*)hostBlock + 4, sizeof(logger));
  memcpy(out, hostBlock, 12);
  memcpy(out + 12, &capacity, sizeof(capacity));
  logger(2, "TestModule", "entry called with %zu bytes", capacity);
  return TEST_MODULE_RESULT;
}
#else
TEST_MODULE_EXPORT int HalvexLM_Other(void) { return 0; }
#endif
