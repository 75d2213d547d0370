/*
 * Reads single members of a JSON object through one lookup that yields a pointer or null, so the
 * readers test the kind before converting and no conversion can throw. The unsigned overloads
 * share one template.
 */
#include "shared/utils/JsonUtils.h"

namespace JsonUtils {
namespace {

// Returns a pointer into the object, so it is good only while the object lives unchanged. A null
// key is stopped here because find needs text.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || key == nullptr) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Fractional numbers such as 5.0 count as the wrong kind and give the default. A stored -1 passes
// through int64_t and uint64_t and reads as 65535 in 16 bits.
template <typename Integer>
bool getInteger(const nlohmann::json& object, const char* key, Integer& target, Integer defaultValue) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) {
    target = defaultValue;
    return false;
  }
  // Through 64 bits, so a negative value wraps as an unsigned conversion does.
  target = value->is_number_unsigned() ? static_cast<Integer>(value->get<uint64_t>())
                                       : static_cast<Integer>(static_cast<uint64_t>(value->get<int64_t>()));
  return true;
}

}  // namespace

bool get(const nlohmann::json& object, const char* key, std::string& target) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    target.clear();
    return false;
  }
  target = value->get<std::string>();
  return true;
}

bool get(const nlohmann::json& object, const char* key, uint16_t& target, uint16_t defaultValue) {
  return getInteger(object, key, target, defaultValue);
}

bool get(const nlohmann::json& object, const char* key, uint32_t& target, uint32_t defaultValue) {
  return getInteger(object, key, target, defaultValue);
}

bool get(const nlohmann::json& object, const char* key, uint64_t& target, uint64_t defaultValue) {
  return getInteger(object, key, target, defaultValue);
}

bool get(const nlohmann::json& object, const char* key, bool& target, bool defaultValue) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) {
    target = defaultValue;
    return false;
  }
  target = value->get<bool>();
  return true;
}

bool get(const nlohmann::json& object, const char* key, nlohmann::json& target) {
  const nlohmann::json* value = member(object, key);
  // Only absence fails here: a key holding JSON null is present, so the target becomes null and
  // the result is true.
  if (value == nullptr) {
    return false;
  }
  target = *value;
  return true;
}

}  // namespace JsonUtils
