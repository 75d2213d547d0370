// An arbitrary JSON value that a document carries as it was read (the
// application's attached value, a codec module's configuration, the parts of a
// time-line event kept as JSON), held so that the document's includers need
// not compile the JSON library: the value lives behind a pointer that stays
// empty, and allocates nothing, while it is null. Code that includes
// <nlohmann/json.hpp> assigns and compares it as a nlohmann::json or reaches
// the value through get(). Not synchronised: used on the thread that owns the
// document.
#pragma once

#include <iosfwd>
#include <memory>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ConfigurationObjects {

class JsonValue {
 public:
  JsonValue() noexcept;
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  bool is_null() const noexcept;
  // A shared null value while none is held.
  const nlohmann::json& get() const noexcept;
  // Makes the value (null) on first use.
  nlohmann::json& get();
  void reset() noexcept;

  // Anything a nlohmann::json takes; instantiated only where the full JSON
  // header is included.
  template <class T, class = std::enable_if_t<!std::is_same<std::decay_t<T>, JsonValue>::value>>
  JsonValue& operator=(T&& value) {
    get() = std::forward<T>(value);
    return *this;
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;
  friend bool operator!=(const JsonValue& a, const JsonValue& b) noexcept { return !(a == b); }
  template <class T, class = std::enable_if_t<!std::is_same<std::decay_t<T>, JsonValue>::value>>
  friend bool operator==(const JsonValue& a, const T& b) {
    return a.get() == b;
  }
  template <class T, class = std::enable_if_t<!std::is_same<std::decay_t<T>, JsonValue>::value>>
  friend bool operator!=(const JsonValue& a, const T& b) {
    return !(a.get() == b);
  }

 private:
  std::unique_ptr<nlohmann::json> m_value;
};

// The compact text, for test failure messages.
void PrintTo(const JsonValue& value, std::ostream* out);

}  // namespace ConfigurationObjects
