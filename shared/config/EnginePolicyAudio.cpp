/*
 * Converts the audio section of the engine policy, with its echo canceller, voice detector, mobile
 * back-end and gain settings, to and from JSON. Reading first puts the target back to its defaults
 * and then takes each key by itself, so earlier contents do not mix with the new document. When
 * the section is written, the JSON library finds the to_json overloads of the held documents by
 * argument type. Numbers pass through without limits, so the code that uses them must cope with
 * odd ones.
 */
#include "shared/config/EnginePolicyAudio.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void Aec::clear() { resetToDefaults(*this); }

void to_json(json& j, const Aec& p) {
  // nlohmann builds an object here because each inner list is a pair that starts with a string;
  // one entry of another shape would turn the whole value into an array.
  j = json{{"enabled", p.enabled}, {"mode", enumToJson(p.mode)}, {"speakerTailMs", p.speakerTailMs}, {"cng", p.cng}};
}

void from_json(const json& j, Aec& p) {
  // The fallbacks come from a fresh object, so the defaults are set in one place, the member
  // initialisers: {"enabled": true} leaves the tail at 60 ms and cng on.
  const Aec d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("mode", p.mode, j, d.mode);
  getOptional("speakerTailMs", p.speakerTailMs, j, d.speakerTailMs);
  getOptional("cng", p.cng, j, d.cng);
}

void Vad::clear() { resetToDefaults(*this); }

void to_json(json& j, const Vad& p) { j = json{{"enabled", p.enabled}, {"mode", enumToJson(p.mode)}}; }

void from_json(const json& j, Vad& p) {
  const Vad d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("mode", p.mode, j, d.mode);
}

void AndroidAudio::clear() { resetToDefaults(*this); }

void to_json(json& j, const AndroidAudio& p) {
  j = json{{"api", p.api},
           {"sharingMode", p.sharingMode},
           {"performanceMode", p.performanceMode},
           {"usage", p.usage},
           {"contentType", p.contentType},
           {"inputPreset", p.inputPreset},
           {"sessionId", p.sessionId},
           {"engineMode", p.engineMode}};
}

void from_json(const json& j, AndroidAudio& p) {
  // {"usage": 1} changes that one value and leaves performanceMode at 12 and sessionId at -9999.
  const AndroidAudio d;
  p.clear();
  getOptional("api", p.api, j, d.api);
  getOptional("sharingMode", p.sharingMode, j, d.sharingMode);
  getOptional("performanceMode", p.performanceMode, j, d.performanceMode);
  getOptional("usage", p.usage, j, d.usage);
  getOptional("contentType", p.contentType, j, d.contentType);
  getOptional("inputPreset", p.inputPreset, j, d.inputPreset);
  getOptional("sessionId", p.sessionId, j, d.sessionId);
  getOptional("engineMode", p.engineMode, j, d.engineMode);
}

void Agc::clear() { resetToDefaults(*this); }

void to_json(json& j, const Agc& p) {
  j = json{{"enabled", p.enabled},
           {"minLevel", p.minLevel},
           {"maxLevel", p.maxLevel},
           {"compressionGainDb", p.compressionGainDb},
           {"enableLimiter", p.enableLimiter},
           {"targetLevelDb", p.targetLevelDb}};
}

void from_json(const json& j, Agc& p) {
  const Agc d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("minLevel", p.minLevel, j, d.minLevel);
  getOptional("maxLevel", p.maxLevel, j, d.maxLevel);
  getOptional("compressionGainDb", p.compressionGainDb, j, d.compressionGainDb);
  getOptional("enableLimiter", p.enableLimiter, j, d.enableLimiter);
  getOptional("targetLevelDb", p.targetLevelDb, j, d.targetLevelDb);
}

void EnginePolicyAudio::clear() { resetToDefaults(*this); }

void to_json(json& j, const EnginePolicyAudio& p) {
  j = json{{"enabled", p.enabled},
           {"hardwareEnabled", p.hardwareEnabled},
           {"internalRate", p.internalRate},
           {"internalChannels", p.internalChannels},
           {"muteTxOnTx", p.muteTxOnTx},
           {"aec", p.aec},
           {"vad", p.vad},
           {"android", p.android},
           {"inputAgc", p.inputAgc},
           {"outputAgc", p.outputAgc},
           {"denoiseInput", p.denoiseInput},
           {"denoiseOutput", p.denoiseOutput}};
}

void from_json(const json& j, EnginePolicyAudio& p) {
  const EnginePolicyAudio d;
  // This must come before the reads: the held documents below are read without a fallback, so
  // without it an absent "vad" would keep whatever p held before the call.
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("hardwareEnabled", p.hardwareEnabled, j, d.hardwareEnabled);
  getOptional("internalRate", p.internalRate, j, d.internalRate);
  getOptional("internalChannels", p.internalChannels, j, d.internalChannels);
  getOptional("muteTxOnTx", p.muteTxOnTx, j, d.muteTxOnTx);
  // Held documents are read only when present, each on its own.
  getOptional("aec", p.aec, j);
  getOptional("vad", p.vad, j);
  getOptional("android", p.android, j);
  // The two directions share a type but no values: {"inputAgc": {"enabled": true}} turns on input
  // gain control with a compression gain of 25 dB and leaves the output side off.
  getOptional("inputAgc", p.inputAgc, j);
  getOptional("outputAgc", p.outputAgc, j);
  getOptional("denoiseInput", p.denoiseInput, j, d.denoiseInput);
  getOptional("denoiseOutput", p.denoiseOutput, j, d.denoiseOutput);
}

}  // namespace ConfigurationObjects
