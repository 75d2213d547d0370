/*
 * Holds a JSON value behind a pointer, where no pointer and a held null mean the same. The special
 * members are defined here because destroying or copying the value needs the complete JSON type,
 * which the header only forward declares. Copies are deep, and a move leaves its source null.
 */
#include "shared/config/JsonValue.h"

#include <ostream>

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {

namespace {
const nlohmann::json& nullValue() {
  static const nlohmann::json value;
  return value;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const JsonValue& other)
    : m_value(other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is made before the old value is released, so a failed allocation leaves the target
  // unchanged.
  if (this != &other) m_value = other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr;
  return *this;
}

void JsonValue::reset() noexcept { m_value.reset(); }

bool JsonValue::is_null() const noexcept { return !m_value || m_value->is_null(); }

const nlohmann::json& JsonValue::get() const noexcept { return m_value ? *m_value : nullValue(); }

// Chosen on any non-const object, even for a mere read, and then allocates; read through a const
// reference to avoid that.
nlohmann::json& JsonValue::get() {
  if (!m_value) m_value = std::make_unique<nlohmann::json>();
  return *m_value;
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept { return a.get() == b.get(); }

// Invalid UTF-8 is replaced, since dump would otherwise throw while a failure is being reported.
void PrintTo(const JsonValue& value, std::ostream* out) { *out << value.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace ConfigurationObjects
