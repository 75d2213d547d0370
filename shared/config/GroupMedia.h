// Sub-documents of the group document for audio, the transmit gate, presence,
// the time line, ranger packets and ignored talkers.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/utils/Text.h"

namespace ConfigurationObjects {

class Audio : public ConfigurationObjectBase {
 public:
  bool enabled = true;
  int32_t inputId = 0;
  int32_t inputGain = 0;
  int32_t outputId = 0;
  int32_t outputGain = 0;
  int32_t outputLevelLeft = 100;
  int32_t outputLevelRight = 100;
  bool outputMuted = false;

  void clear();
};

void to_json(nlohmann::json& j, const Audio& p);
void from_json(const nlohmann::json& j, Audio& p);

class AudioGate : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  bool useVad = false;
  uint32_t hangMs = 1500;
  uint32_t windowMin = 25;
  uint32_t windowMax = 125;
  double coefficient = 1.75;

  void clear();
};

void to_json(nlohmann::json& j, const AudioGate& p);
void from_json(const nlohmann::json& j, AudioGate& p);

// "format" is 0 when constructed but 1 when read without a usable value.
class Presence : public ConfigurationObjectBase {
 public:
  enum Format_t : uint32_t { pfUndefined = 0, pfDefault = 1 };

  Format_t format = pfUndefined;
  int32_t intervalSecs = 30;
  bool listenOnly = false;
  int32_t minIntervalSecs = 5;

  void clear();
};

void to_json(nlohmann::json& j, const Presence& p);
void from_json(const nlohmann::json& j, Presence& p);

class GroupTimeline : public ConfigurationObjectBase {
 public:
  bool enabled = true;
  int32_t maxAudioTimeMs = 30000;
  bool recordAudio = true;

  void clear();
};

void to_json(nlohmann::json& j, const GroupTimeline& p);
void from_json(const nlohmann::json& j, GroupTimeline& p);

// A group whose text has no "rangerPackets" keeps them off (-1); an empty
// object turns them on (11 seconds).
class RangerPackets : public ConfigurationObjectBase {
 public:
  static constexpr int32_t READER_HANG_TIMER_SECS = 11;

  int32_t hangTimerSecs = -1;
  int32_t count = 5;

  void clear();
  void initForDocumenting() override {}
};

void to_json(nlohmann::json& j, const RangerPackets& p);
void from_json(const nlohmann::json& j, RangerPackets& p);

// A talker whose transmissions a group ignores. The 16-byte forms have no key:
// the group fills them when it is configured and matches talker headers
// against them.
class Source : public ConfigurationObjectBase {
 public:
  std::string nodeId;
  _HalvexNodeId_t nodeIdBytes{};
  std::string alias;
  _HalvexAlias_t aliasBytes{};

  void clear();
  void initForDocumenting() override {}
};

void to_json(nlohmann::json& j, const Source& p);
void from_json(const nlohmann::json& j, Source& p);

}  // namespace ConfigurationObjects
