// The "audio" section of the engine policy: the internal audio format and the
// processing every device the engine creates gets.
//
// Nothing here is range-checked: the engine replaces a rate other than 8000
// and 16000, and a channel count other than 1 and 2, when it takes a policy.
#pragma once

#include <cstdint>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Echo canceller settings; carried only, nothing in this build reads them.
class Aec : public ConfigurationObjectBase {
 public:
  enum Mode_t : uint32_t { aecmDefault = 0 };

  bool enabled = false;
  Mode_t mode = aecmDefault;
  int32_t speakerTailMs = 60;
  bool cng = true;

  void clear();
};

void to_json(nlohmann::json& j, const Aec& p);
void from_json(const nlohmann::json& j, Aec& p);

class Vad : public ConfigurationObjectBase {
 public:
  // The voice detector's aggressiveness, passed unchanged to it: 0 (least
  // aggressive) to 3; other values are kept as read and refused there.
  enum AggressiveMode_t : uint32_t {
    vamQuality = 0,
    vamLowBitrate = 1,
    vamAggressive = 2,
    vamVeryAggressive = 3
  };

  bool enabled = false;
  AggressiveMode_t mode = vamQuality;

  void clear();
};

void to_json(nlohmann::json& j, const Vad& p);
void from_json(const nlohmann::json& j, Vad& p);

// Settings of a mobile audio back-end; carried only.
class AndroidAudio : public ConfigurationObjectBase {
 public:
  int32_t api = 0;
  int32_t sharingMode = 0;
  int32_t performanceMode = 12;
  int32_t usage = 2;
  int32_t contentType = 1;
  int32_t inputPreset = 7;
  int32_t sessionId = -9999;
  int32_t engineMode = 0;

  void clear();
};

void to_json(nlohmann::json& j, const AndroidAudio& p);
void from_json(const nlohmann::json& j, AndroidAudio& p);

// Automatic gain control of one direction (adaptive digital mode).
class Agc : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  int32_t minLevel = 0;
  int32_t maxLevel = 255;
  int32_t compressionGainDb = 25;
  bool enableLimiter = false;
  int32_t targetLevelDb = 3;  // dB below full scale

  void clear();
};

void to_json(nlohmann::json& j, const Agc& p);
// Read through getOptional only, so an absent key leaves the holder's values.
void from_json(const nlohmann::json& j, Agc& p);

class EnginePolicyAudio : public ConfigurationObjectBase {
 public:
  bool enabled = true;
  // Platform devices are listed only when both this and `enabled` hold.
  bool hardwareEnabled = true;
  int32_t internalRate = 16000;
  int32_t internalChannels = 2;
  bool muteTxOnTx = false;
  Aec aec;
  Vad vad;
  AndroidAudio android;
  Agc inputAgc;
  Agc outputAgc;
  bool denoiseInput = false;
  bool denoiseOutput = false;

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyAudio& p);
void from_json(const nlohmann::json& j, EnginePolicyAudio& p);

}  // namespace ConfigurationObjects
