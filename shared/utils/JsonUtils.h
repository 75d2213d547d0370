// Reading one member of a JSON object into a plain value. Each reader
// returns false and sets the target to its default when the key is missing
// or holds the wrong kind of value; they never throw.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace JsonUtils {

// Missing or not a string: emptied.
bool get(const nlohmann::json& object, const char* key, std::string& target);
// Integers are taken modulo the target's range (70000 reads as 4464 in 16
// bits), as a C++ conversion would; other kinds give the default.
bool get(const nlohmann::json& object, const char* key, uint16_t& target, uint16_t defaultValue = 0);
bool get(const nlohmann::json& object, const char* key, uint32_t& target, uint32_t defaultValue = 0);
bool get(const nlohmann::json& object, const char* key, uint64_t& target, uint64_t defaultValue = 0);
bool get(const nlohmann::json& object, const char* key, bool& target, bool defaultValue = false);
// Any kind of value; a missing key leaves the target unchanged.
bool get(const nlohmann::json& object, const char* key, nlohmann::json& target);

}  // namespace JsonUtils
