// Descriptions of application data that groups carry besides voice and
// presence: the RTP header of an application payload, and a blob.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class RtpHeader : public ConfigurationObjectBase {
 public:
  static constexpr int32_t NO_HEADER = -1;

  int32_t pt = NO_HEADER;  // payload type; sending needs 0 or more
  bool marker = false;
  uint16_t seq = 0;
  uint32_t ssrc = 0;
  uint32_t ts = 0;

  void clear();
  bool deserialize(const char* text);
  // "null" when pt is NO_HEADER exactly; any other value, negative ones
  // included, is written as an object.
  std::string serialize(int indent = -1) const;
  // Sample values; the documenting flag stays as it is.
  void initForDocumenting() override;
};

void to_json(nlohmann::json& j, const RtpHeader& p);
void from_json(const nlohmann::json& j, RtpHeader& p);

class BlobInfo : public ConfigurationObjectBase {
 public:
  uint64_t size = 0;
  std::string source;  // node id texts
  std::string target;  // sending: empty for every node
  uint32_t payloadType = 0;
  RtpHeader rtpHeader;  // audio groups only

  void clear();
  // "size" takes a boolean (true as 1); "payloadType" refuses one (0).
  bool deserialize(const char* text);
  std::string serialize(int indent = -1) const;
  void initForDocumenting() override;
};

void to_json(nlohmann::json& j, const BlobInfo& p);
void from_json(const nlohmann::json& j, BlobInfo& p);

}  // namespace ConfigurationObjects
