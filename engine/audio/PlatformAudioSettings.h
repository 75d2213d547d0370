// Environment settings of the platform audio, for separate-process tests and
// the demo on machines without a sound card:
//   HALVEX_AUDIO_BACKEND         "auto" (the default), "virtual" or "alsa";
//   HALVEX_AUDIO_VIRTUAL_INPUT   a WAVE file, or raw 16-bit PCM in the
//                                microphone's format, that the virtual
//                                microphone plays in a loop;
//   HALVEX_AUDIO_VIRTUAL_OUTPUT  a WAVE file the virtual speaker writes.
// A variable that is not set leaves that setting as it is.
#pragma once

namespace AudioUtils {

constexpr const char* kAudioBackendVariable = "HALVEX_AUDIO_BACKEND";
constexpr const char* kVirtualInputVariable = "HALVEX_AUDIO_VIRTUAL_INPUT";
constexpr const char* kVirtualOutputVariable = "HALVEX_AUDIO_VIRTUAL_OUTPUT";

// Reads the variables and applies them; each failure logged once. Any
// thread; a test may call it again after changing the variables.
void applyPlatformAudioSettings();
// applyPlatformAudioSettings the first time only: what the devices and the
// enumeration call before they use the platform audio.
void ensurePlatformAudioSettings();

}  // namespace AudioUtils
