// The base of every document class. Document headers declare their fields
// and their to_json/from_json against the JSON library's forward header only,
// so a component that takes a setting compiles no JSON code; the readers and
// writers live in the .cpp files of shared/config, which include
// shared/config/DocumentJson.h. Documents are plain values, used on the thread
// that holds them.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "shared/config/JsonValue.h"

namespace ConfigurationObjects {

// The default of optional string keys.
extern const std::string EMPTY_STRING;
// The key under which the group document carries the application's value.
extern const char* const HALVEX_CONFIGURATION_OBJECT_ATTACHED_OBJECT;
// The one member of a list document.
extern const char* const LIST_DOCUMENT_KEY;

class ConfigurationObjectBase {
 public:
  ConfigurationObjectBase() = default;
  ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
  ConfigurationObjectBase(ConfigurationObjectBase&&) = default;
  ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
  ConfigurationObjectBase& operator=(ConfigurationObjectBase&&) = default;
  virtual ~ConfigurationObjectBase() = default;

  virtual void initForDocumenting() { documenting = true; }
  virtual std::string toString() const { return std::string(); }
  virtual bool isDocumenting() const { return documenting; }

  // Carried with the document; only the group document reads and writes it.
  JsonValue attached;
  bool documenting = false;
};

// Gives every field of `doc` its constructor default and keeps the base
// members (attached value and documenting flag), as every clear() must.
template <class D>
void resetToDefaults(D& doc) {
  ConfigurationObjectBase base(std::move(static_cast<ConfigurationObjectBase&>(doc)));
  doc = D();
  static_cast<ConfigurationObjectBase&>(doc) = std::move(base);
}

}  // namespace ConfigurationObjects
