/*
 * Converts the smaller parts of a group document to and from JSON: audio, transmit gate, presence,
 * time line, ranger packets and ignored talkers. Reading clears the object and then fills it key
 * by key, so a partial object is completed with defaults. Presence and RangerPackets use a
 * fallback that differs from their constructed value, which makes an empty object mean something
 * other than a missing one.
 */
#include "shared/config/GroupMedia.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void Audio::clear() { resetToDefaults(*this); }

void to_json(json& j, const Audio& p) {
  j = json{{"enabled", p.enabled},
           {"inputId", p.inputId},
           {"inputGain", p.inputGain},
           {"outputId", p.outputId},
           {"outputGain", p.outputGain},
           {"outputLevelLeft", p.outputLevelLeft},
           {"outputLevelRight", p.outputLevelRight},
           {"outputMuted", p.outputMuted}};
}

void from_json(const json& j, Audio& p) {
  static const Audio d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("inputId", p.inputId, j, d.inputId);
  getOptional("inputGain", p.inputGain, j, d.inputGain);
  getOptional("outputId", p.outputId, j, d.outputId);
  getOptional("outputGain", p.outputGain, j, d.outputGain);
  // The two sides fall back separately: a document with only "outputLevelLeft" at 50 gives 50 on
  // the left and 100 on the right.
  getOptional("outputLevelLeft", p.outputLevelLeft, j, d.outputLevelLeft);
  getOptional("outputLevelRight", p.outputLevelRight, j, d.outputLevelRight);
  getOptional("outputMuted", p.outputMuted, j, d.outputMuted);
}

void AudioGate::clear() { resetToDefaults(*this); }

void to_json(json& j, const AudioGate& p) {
  j = json{{"enabled", p.enabled},     {"useVad", p.useVad},       {"hangMs", p.hangMs},
           {"windowMin", p.windowMin}, {"windowMax", p.windowMax}, {"coefficient", p.coefficient}};
}

void from_json(const json& j, AudioGate& p) {
  static const AudioGate d;
  p.clear();
  // An object with only "enabled" set to true gives a gate with a hang of 1500 ms, a window of 25
  // to 125 and a coefficient of 1.75.
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("useVad", p.useVad, j, d.useVad);
  getOptional("hangMs", p.hangMs, j, d.hangMs);
  getOptional("windowMin", p.windowMin, j, d.windowMin);
  getOptional("windowMax", p.windowMax, j, d.windowMax);
  getOptional("coefficient", p.coefficient, j, d.coefficient);
}

void Presence::clear() { resetToDefaults(*this); }

void to_json(json& j, const Presence& p) {
  j = json{{"format", enumToJson(p.format)},
           {"intervalSecs", p.intervalSecs},
           {"listenOnly", p.listenOnly},
           {"minIntervalSecs", p.minIntervalSecs}};
}

void from_json(const json& j, Presence& p) {
  static const Presence d;
  p.clear();
  // Not d.format, which is pfUndefined: using it would turn an object without "format" into 0
  // instead of 1.
  getOptional("format", p.format, j, Presence::pfDefault);
  getOptional("intervalSecs", p.intervalSecs, j, d.intervalSecs);
  getOptional("listenOnly", p.listenOnly, j, d.listenOnly);
  getOptional("minIntervalSecs", p.minIntervalSecs, j, d.minIntervalSecs);
}

void GroupTimeline::clear() { resetToDefaults(*this); }

void to_json(json& j, const GroupTimeline& p) {
  j = json{{"enabled", p.enabled}, {"maxAudioTimeMs", p.maxAudioTimeMs}, {"recordAudio", p.recordAudio}};
}

void from_json(const json& j, GroupTimeline& p) {
  static const GroupTimeline d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("maxAudioTimeMs", p.maxAudioTimeMs, j, d.maxAudioTimeMs);
  getOptional("recordAudio", p.recordAudio, j, d.recordAudio);
}

void RangerPackets::clear() { resetToDefaults(*this); }

void to_json(json& j, const RangerPackets& p) {
  // A timer of -1 is written out like any other value. Reading the text back then finds an
  // explicit -1, so packets that were off stay off instead of taking the fallback of 11.
  j = json{{"hangTimerSecs", p.hangTimerSecs}, {"count", p.count}};
}

void from_json(const json& j, RangerPackets& p) {
  static const RangerPackets d;
  p.clear();
  // The constant is used in place of d.hangTimerSecs, which is -1 and would leave the packets off
  // for an empty object.
  getOptional("hangTimerSecs", p.hangTimerSecs, j, RangerPackets::READER_HANG_TIMER_SECS);
  getOptional("count", p.count, j, d.count);
}

void Source::clear() { resetToDefaults(*this); }

void to_json(json& j, const Source& p) { j = json{{"nodeId", p.nodeId}, {"alias", p.alias}}; }

void from_json(const json& j, Source& p) {
  // Also zeroes nodeIdBytes and aliasBytes, so no bytes of a previous talker remain. They are not
  // read below and must be filled again after each read.
  p.clear();
  getOptional("nodeId", p.nodeId, j, EMPTY_STRING);
  getOptional("alias", p.alias, j, EMPTY_STRING);
}

}  // namespace ConfigurationObjects
