/*
 * Looks up environment variables as text, numbers or flags, treating a null name like an unset
 * variable.
 */
#include "shared/runtime/Environment.h"

#include <cstdlib>
#include <cstring>

namespace Utils {

bool copyEnvVar(const char* name, char* buffer, size_t size) {
  const char* value = name ? getenv(name) : nullptr;
  if (value == nullptr) {
    return false;
  }
  // Without a usable buffer the call is a plain test for presence. The limit of size - 1 leaves
  // room for the terminator.
  if (buffer != nullptr && size > 0) {
    const size_t length = strnlen(value, size - 1);
    memcpy(buffer, value, length);
    buffer[length] = '\0';
  }
  return true;
}

std::string getEnvString(const char* name, const char* defaultValue) {
  const char* value = name ? getenv(name) : nullptr;
  if (value != nullptr) {
    return value;
  }
  return defaultValue ? defaultValue : "";
}

int getEnvInt(const char* name, int defaultValue) {
  const char* value = name ? getenv(name) : nullptr;
  return value ? atoi(value) : defaultValue;
}

bool getEnvBool(const char* name, bool defaultValue) {
  const char* value = name ? getenv(name) : nullptr;
  if (value == nullptr) {
    return defaultValue;
  }
  // strchr also finds the terminator, so an empty value needs the second test to give false.
  return strchr("YyTt1", value[0]) != nullptr && value[0] != '\0';
}

}  // namespace Utils
