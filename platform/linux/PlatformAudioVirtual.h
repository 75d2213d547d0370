// The virtual devices' audio, for tests and for machines without a sound card:
// what the virtual microphone captures and where the virtual speaker's audio
// goes. Both devices are process-wide; every virtual queue of a direction
// shares its device's settings. Any thread may call these at any time.
//
// The microphone captures, per period, what the input ring holds, then what
// the generator makes, then silence. The speaker hands every played buffer
// to the sink, if one is set, and keeps its samples in the output ring, if
// that has a capacity; by default it keeps nothing.
//
// In the manual-clock mode a test drives time: a virtual queue started in
// that mode runs one period each time advance grants one, so device tests
// need no sleeping and no timing tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/linux/PlatformAudio.h"

namespace PaVirtual {

constexpr const char* kInputUid = "virtual:in:0";
constexpr const char* kOutputUid = "virtual:out:0";
constexpr const char* kInputName = "Virtual Microphone";
constexpr const char* kOutputName = "Virtual Speaker";

// Writes count samples (in the format of the queue that will read them) to
// the end of the input ring; returns how many fitted.
size_t writeInput(const int16_t* samples, size_t count);
size_t inputQueued();
// Room of the input ring in samples (10 s of 48 kHz stereo by default);
// changing it empties the ring.
void setInputCapacity(size_t samples);

// Fills the rest of a period after the ring, on the queue's thread.
using Generator = std::function<void(int16_t* samples, size_t count, const PaFormat_t& format)>;
void setInputGenerator(Generator generator);  // null: silence
// A sine of hz at the given peak in every channel, continuous across periods.
Generator tone(double hz, int16_t amplitude);

// Called on the queue's thread with each played buffer.
using Sink = std::function<void(const int16_t* samples, size_t count, const PaFormat_t& format)>;
void setOutputSink(Sink sink);  // null: none
// Keeps the latest `samples` played samples (0, the default: none); changing
// it empties the ring.
void setOutputCapacity(size_t samples);
size_t outputQueued();
// Waits until count samples were played or timeoutMs passed, then takes up
// to count of them; returns how many.
size_t readOutput(int16_t* out, size_t count, int timeoutMs);

// Queues started while this is on wait for advance instead of the clock.
void setManualClock(bool manual);
// Grants every running manual queue `periods` periods and returns once each
// has run them (or stopped); false after timeoutMs. Never from a callback.
bool advance(unsigned periods = 1, int timeoutMs = 10000);

// The next start of a virtual queue fails with this status (0: none), for
// tests of a device's failure paths; one start uses it up.
void failNextStart(int status);

// Rings emptied, generator, sink, manual mode and a pending start failure
// cleared, default capacities.
void reset();

}  // namespace PaVirtual
