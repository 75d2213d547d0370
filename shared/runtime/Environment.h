#pragma once

#include <cstddef>
#include <string>

namespace Utils {

// False when unset; otherwise copies at most size - 1 characters, always terminated.
bool copyEnvVar(const char* name, char* buffer, size_t size);
// The value, or the default ("" for a null default).
std::string getEnvString(const char* name, const char* defaultValue);
// atoi of the value (so non-numeric gives 0), or the default when unset.
int getEnvInt(const char* name, int defaultValue);
// True when the value starts with Y, y, T, t or 1; false for any other value,
// empty included; the default when unset.
bool getEnvBool(const char* name, bool defaultValue);

}  // namespace Utils
