// The request to begin a transmission with more than a priority and flags.
// The plain begin-transmission call builds one too and takes the same road.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// An audio source other than the microphone. "uri" is a local file path
// (optionally "file://"): whoever may send this request may play any file
// the process can read.
class TxAudioUri : public ConfigurationObjectBase {
 public:
  std::string uri;
  int32_t repeatCount = 0;  // negative: without end

  void clear();
  // Documenting changes nothing, not even the flag.
  void initForDocumenting() override {}
};

void to_json(nlohmann::json& j, const TxAudioUri& p);
void from_json(const nlohmann::json& j, TxAudioUri& p);

class AdvancedTxParams : public ConfigurationObjectBase {
 public:
  uint16_t flags = 0;
  uint8_t priority = 0;
  uint16_t subchannelTag = 0;
  bool includeNodeId = false;
  std::string alias;
  bool muted = false;
  uint32_t txId = 0;
  TxAudioUri audioUri;
  uint16_t aliasSpecializer = 0;
  // The group refuses it without a specializer or an alias; the document
  // reads it as given.
  bool receiverRxMuteForAliasSpecializer = false;

  void clear();
  // False only for null, empty or unparsable text.
  bool deserialize(const char* text);
  // No envelope.
  std::string serialize(int indent = -1) const;
  void initForDocumenting() override {}
};

void to_json(nlohmann::json& j, const AdvancedTxParams& p);
void from_json(const nlohmann::json& j, AdvancedTxParams& p);

}  // namespace ConfigurationObjects
