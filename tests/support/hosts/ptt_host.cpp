// One push-to-talk node, run the way an application runs one: loads
// libhalvex.so with dlopen, registers an application microphone and speaker,
// creates and joins a group, feeds the microphone a tone from a thread paced
// by the clock, reads the speaker from another, and begins and ends
// transmissions. Runs the calls of its command line in order, printing
// "= <call> <result>" for each, "EVENT|<name>|<id>|<json>|<detail>" for every
// engine event and "TONE|<hz>|<dBFS>|<active windows>|<windows>" for a
// measurement. Two processes meet at named points over marker files.
// For latency measurements across processes, on the steady clock in
// microseconds: "MIC|<hz>|<us>" when the microphone writer delivers the first
// block of another tone, and "SPEAKER|<us>|<sample>" when the speaker's block
// that starts at that sample since "listen" was read, for the first read after
// "listen" and for every read after the reader fell behind its pace.
//
//   halvex-ptt-host <library> <call>...
//
// Calls:
//   meet=DIR                  the directory of the marker files
//   signal=NAME, await=NAME[,SECONDS]   leave a marker, wait for one (default 60 s)
//   policy=JSON, policy-file=PATH, identity=JSON, level=N
//   callbacks                 print every event
//   init, start, stop, shutdown
//   mic=RATE,CHANNELS, speaker=RATE,CHANNELS   register the application devices
//   group=JSON, group-file=PATH   the group document; the devices registered
//                             become its audio input and output
//   create, join, leave, delete
//   wait-event=NAME[,SECONDS] until that event arrived once more (default 60 s)
//   wait-receiving[=SECONDS], wait-quiet[=SECONDS]   until a reception is on (off)
//   tone=HZ[,PEAK]            what the microphone writer writes (0: silence)
//   tx=PRIORITY[,FLAGS], endtx
//   hold=MS                   let the scenario run on for that long (a talk's length)
//   listen                    forget what the speaker played so far
//   measure=HZ,...            the tone levels of what it played since
//   wav=PATH                  what it played since, as a WAVE file (mono), and
//                             "WAVE|<path>|<samples>|<RMS dBFS>|<dominant Hz>"
//   blob=TEXT, raw=TEXT       send the text's bytes to the group (a raw datagram
//                             needs a raw group)
//   health, stats             ask for the group's reports (the events print them)
//   rtp-handler=PAYLOADTYPE   received RTP of that payload type goes to the host
//   cpu                       "CPU|<user+system microseconds of this process>"
//   txadv=JSON                begin a transmission with those parameters (an
//                             audio URI, a repeat count...)
//   threads                   "THREADS|<count>|<name>,..." of this process
//   wait-thread=NAME[,SECONDS]   until a thread of that name runs (default 60 s)
//   wait-threads[=SECONDS]    until it has no more threads than at its first
//                             "threads" (default 10 s), then prints them
//   tl-add=JSON[|TEXT]        an application event on the group's time line,
//                             with the text's bytes
//   tl-query=JSON             a query of the group's time line (the report prints)
//   wait-timeline=N[,SECONDS] until a query counts N committed events stored
//   wait-groomed=N[,SECONDS]  until the groomed notifications named N events
//   verify-riffs=DIR          "RIFF|<path>|<halvexVerifyRiff result>" per .wav file
//   crash                     "CRASH", then SIGKILL: a run that never stops
//   bridge=JSON, unbridge=ID  create (or replace) a bridge, delete one
//   log-hook                  every log line through the logging override, as
//                             "HOOK|<level>|<tag>|<line>"
//   wait-log=TEXT[,SECONDS]   until a hooked line holding the text arrived
//   netdev=NAME,PORT,PEERPORT a network device of the host's own named NAME:
//                             what the engine sends through it goes to the
//                             loopback UDP port PEERPORT, what reaches PORT is
//                             what it receives; every call prints a NETDEV line
//
// A wait that runs out, a marker named "abort" left by the other process, or
// an export the library lacks ends the run: the host leaves the marker "abort" itself, shuts the engine
// down and exits with 1, so its partner does not wait out its own deadline.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "halvex/Halvex.h"
#include "HostLibrary.h"
#include "shared/riff/RiffUtils.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/ToneMeter.h"

namespace {

using HostLibrary::symbol;
using Clock = std::chrono::steady_clock;

constexpr int kBlockMs = 20;
constexpr int kDefaultWaitSeconds = 60;

// The group and device exports by their declarations, one type per shape.
using IdFn = decltype(halvexJoinGroup);
using BeginTxFn = decltype(halvexBeginGroupTx);
using SendFn = decltype(halvexSendGroupBlob);
using DeviceRegisterFn = decltype(halvexAudioDeviceRegister);
using DeviceWriteFn = decltype(halvexAudioDeviceWriteBuffer);
using DeviceReadFn = decltype(halvexAudioDeviceReadBuffer);
static_assert(std::is_same<IdFn, decltype(halvexCreateGroup)>::value &&
                  std::is_same<IdFn, decltype(halvexLeaveGroup)>::value &&
                  std::is_same<IdFn, decltype(halvexDeleteGroup)>::value &&
                  std::is_same<IdFn, decltype(halvexEndGroupTx)>::value &&
                  std::is_same<IdFn, decltype(halvexQueryGroupHealth)>::value &&
                  std::is_same<IdFn, decltype(halvexQueryGroupStats)>::value &&
                  std::is_same<SendFn, decltype(halvexSendGroupRaw)>::value,
              "the calls of one shape share a type");

// ---- output and events --------------------------------------------------------------

std::mutex g_lock;
std::condition_variable g_arrived;
std::map<std::string, int> g_events;      // arrivals per event
std::map<std::string, int> g_eventsSeen;  // arrivals already waited for
bool g_receiving = false;                 // between a reception's start and its end
// The JSON of every time-line event, in arrival order, for the time-line waits.
std::map<std::string, std::vector<std::string>> g_timelineJson;

void emit(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lock);
  // One write per line: the library's logger writes to the same output.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// emit for the device threads' lines, which a measured node must not pay
// allocations for: formatted into the stack, one write as emit's.
template <typename... Args>
void emitFormatted(const char* format, Args... args) {
  char line[256];
  const int length = std::snprintf(line, sizeof(line) - 1, format, args...);
  if (length < 0) {
    return;
  }
  if (static_cast<size_t>(length) >= sizeof(line) - 1) {
    std::string longer(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&longer[0], longer.size(), format, args...);
    longer.resize(static_cast<size_t>(length));
    emit(longer);
    return;
  }
  line[length] = '\n';
  std::lock_guard<std::mutex> lock(g_lock);
  std::fwrite(line, 1, static_cast<size_t>(length) + 1, stdout);
  std::fflush(stdout);
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

void event(const char* name, const char* id, const std::string& json, const char* detail) {
  emit(std::string("EVENT|") + name + "|" + oneLine(id ? id : "") + "|" + oneLine(json) + "|" +
       oneLine(detail ? detail : ""));
  std::lock_guard<std::mutex> lock(g_lock);
  g_events[name]++;
  if (std::strncmp(name, "onGroupTimeline", 15) == 0) g_timelineJson[name].push_back(json);
  if (std::strcmp(name, "onGroupRxStarted") == 0) g_receiving = true;
  if (std::strcmp(name, "onGroupRxEnded") == 0) g_receiving = false;
  g_arrived.notify_all();
}

// Until the group receives (or, with false, no longer receives).
bool waitForReceiving(bool receiving, int seconds) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return g_receiving == receiving; });
}

bool waitForEvent(const std::string& name, int seconds) {
  std::unique_lock<std::mutex> lock(g_lock);
  const int wanted = g_eventsSeen[name] + 1;
  if (!g_arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return g_events[name] >= wanted; })) {
    return false;
  }
  g_eventsSeen[name] = wanted;
  return true;
}

// Every slot of the table prints its event; one adapter per callback shape.
#define HOST_DETAIL(slot) table.slot = [](const char* detail) { event(#slot, "", "", detail); };
#define HOST_ID(slot) table.slot = [](const char* id, const char* detail) { event(#slot, id, "", detail); };
#define HOST_ID_JSON(slot) \
  table.slot = [](const char* id, const char* json, const char* detail) { event(#slot, id, json, detail); };
#define HOST_ID_COUNT(slot)                                                  \
  table.slot = [](const char* id, size_t count, const char* detail) {        \
    event(#slot, id, std::to_string(count), detail);                         \
  };
#define HOST_ID_JSON_DATA(slot)                                                                         \
  table.slot = [](const char* id, const char* json, const uint8_t* data, size_t size, const char* detail) { \
    event(#slot, id, std::string(json ? json : "") + "|" + hex(data, size), detail);                      \
  };
#define HOST_ID_DATA(slot)                                                                     \
  table.slot = [](const char* id, const uint8_t* data, size_t size, const char* detail) {      \
    event(#slot, id, hex(data, size), detail);                                                   \
  };
#define HOST_ID_PAIR(slot)                                                      \
  table.slot = [](const char* id, uint32_t first, uint32_t second, const char* detail) { \
    event(#slot, id, std::to_string(first) + "," + std::to_string(second), detail);      \
  };
#define HOST_ID_VOLUME(slot)                                                      \
  table.slot = [](const char* id, int16_t left, int16_t right, const char* detail) { \
    event(#slot, id, std::to_string(left) + "," + std::to_string(right), detail);    \
  };

HalvexEvents_t eventTable() {
  HalvexEvents_t table = {};
  HOST_DETAIL(onEngineStarted)
  HOST_DETAIL(onEngineStopped)
  HOST_ID(onNpLeafPausingConnectionAttempt)
  HOST_ID(onNpLeafConnecting)
  HOST_ID(onNpLeafConnected)
  HOST_ID(onNpLeafDisconnected)
  HOST_ID_PAIR(onNpLeafRoundtripReport)
  HOST_ID(onGroupCreated)
  HOST_ID(onGroupCreateFailed)
  HOST_ID(onGroupDeleted)
  HOST_ID(onGroupConnected)
  HOST_ID(onGroupConnectFailed)
  HOST_ID(onGroupDisconnected)
  HOST_ID(onGroupJoined)
  HOST_ID(onGroupJoinFailed)
  HOST_ID(onGroupLeft)
  HOST_ID_COUNT(onGroupMembershipCountChanged)
  HOST_ID_JSON(onGroupNodeDiscovered)
  HOST_ID_JSON(onGroupNodeRediscovered)
  HOST_ID_JSON(onGroupNodeUndiscovered)
  HOST_ID(onGroupRxStarted)
  HOST_ID(onGroupRxEnded)
  HOST_ID_JSON(onGroupRxSpeakersChanged)
  HOST_ID(onGroupRxMuted)
  HOST_ID(onGroupRxUnmuted)
  HOST_ID(onGroupTxStarted)
  HOST_ID(onGroupTxEnded)
  HOST_ID(onGroupTxFailed)
  HOST_ID(onGroupTxUsurpedByPriority)
  HOST_ID(onGroupMaxTxTimeExceeded)
  HOST_ID(onGroupTxMuted)
  HOST_ID(onGroupTxUnmuted)
  HOST_ID_JSON(onGroupAssetDiscovered)
  HOST_ID_JSON(onGroupAssetRediscovered)
  HOST_ID_JSON(onGroupAssetUndiscovered)
  HOST_ID(onGroupBlobSent)
  HOST_ID(onGroupBlobSendFailed)
  HOST_ID_JSON_DATA(onGroupBlobReceived)
  HOST_ID(onGroupRtpSent)
  HOST_ID(onGroupRtpSendFailed)
  HOST_ID_JSON_DATA(onGroupRtpReceived)
  HOST_ID(onGroupRawSent)
  HOST_ID(onGroupRawSendFailed)
  HOST_ID_DATA(onGroupRawReceived)
  HOST_ID_JSON(onGroupTimelineEventStarted)
  HOST_ID_JSON(onGroupTimelineEventUpdated)
  HOST_ID_JSON(onGroupTimelineEventEnded)
  HOST_ID_JSON(onGroupTimelineReport)
  HOST_ID(onGroupTimelineReportFailed)
  HOST_ID_JSON(onGroupTimelineGroomed)
  HOST_ID_JSON(onGroupHealthReport)
  HOST_ID(onGroupHealthReportFailed)
  HOST_ID(onBridgeCreated)
  HOST_ID(onBridgeCreateFailed)
  HOST_ID(onBridgeDeleted)
  HOST_ID_JSON(onGroupStatsReport)
  HOST_ID(onGroupStatsReportFailed)
  HOST_ID_VOLUME(onGroupRxVolumeChanged)
  HOST_ID_JSON(onGroupRxDtmf)
  HOST_DETAIL(onEngineAudioDevicesRefreshed)
  HOST_ID(onGroupReconfigured)
  HOST_ID(onGroupReconfigurationFailed)
  return table;
}

// ---- meeting points -----------------------------------------------------------------

std::string g_meetDirectory = ".";

std::string markerPath(const std::string& name) { return g_meetDirectory + "/" + name + ".marker"; }

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool leaveMarker(const std::string& name) {
  // Written under another name and renamed, so a waiter never sees half of it.
  const std::string temporary = markerPath(name) + ".part." + std::to_string(getpid());
  std::ofstream(temporary) << getpid() << "\n";
  return std::rename(temporary.c_str(), markerPath(name).c_str()) == 0;
}

// "found", "abort" (the other process gave up) or "timeout". Woken by the
// directory's changes, so a long wait costs no CPU beside a measured node.
std::string awaitMarker(const std::string& name, int seconds) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) inotify_add_watch(watch, g_meetDirectory.c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string result = "timeout";
  // Made once: the wait is part of what a measured node is charged for.
  const std::string wanted = markerPath(name);
  const std::string abort = markerPath("abort");
  for (;;) {
    if (fileExists(wanted)) {
      result = "found";
      break;
    }
    if (fileExists(abort)) {
      result = "abort";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (watch < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no watch: polling the directory
      continue;
    }
    pollfd changed{watch, POLLIN, 0};
    if (poll(&changed, 1, static_cast<int>(std::min<long long>(left, 1000))) > 0) {
      char events[4096];
      while (read(watch, events, sizeof(events)) > 0) {
      }
    }
  }
  if (watch >= 0) close(watch);
  return result;
}

// ---- the application devices ----------------------------------------------------------

// One application device: its registration, the instance the engine made of
// it, and whether the engine has it started. The engine calls the control
// callback on its own queue, so the callback only records and wakes.
struct AppDevice {
  int16_t deviceId = 0;
  int rate = 16000;
  int channels = 1;
  std::mutex lock;
  std::condition_variable changed;
  int16_t instanceId = 0;
  bool started = false;
  int nextInstance = 1;

  int32_t control(int16_t, int16_t instance, HalvexAudioDeviceCtlOp_t op) {
    std::lock_guard<std::mutex> guard(lock);
    switch (op) {
      case HALVEX_AUDIO_DEVICE_CTL_CREATE:
        return nextInstance++;
      case HALVEX_AUDIO_DEVICE_CTL_START:
        instanceId = instance;
        started = true;
        changed.notify_all();
        return 0;
      case HALVEX_AUDIO_DEVICE_CTL_STOP:
      case HALVEX_AUDIO_DEVICE_CTL_DESTROY:
        if (instance == instanceId) started = false;
        changed.notify_all();
        return 0;
    }
    return 0;
  }
};

AppDevice g_microphone;
AppDevice g_speaker;
std::atomic<bool> g_quitting{false};

int32_t microphoneControl(int16_t device, int16_t instance, HalvexAudioDeviceCtlOp_t op, uintptr_t) {
  return g_microphone.control(device, instance, op);
}
int32_t speakerControl(int16_t device, int16_t instance, HalvexAudioDeviceCtlOp_t op, uintptr_t) {
  return g_speaker.control(device, instance, op);
}

// Until the device is started (true) or the host quits (false).
bool awaitStarted(AppDevice& device, int16_t* instance) {
  std::unique_lock<std::mutex> guard(device.lock);
  device.changed.wait(guard, [&] { return device.started || g_quitting; });
  *instance = device.instanceId;
  return !g_quitting;
}

void wakeDevices() {
  for (AppDevice* device : {&g_microphone, &g_speaker}) {
    std::lock_guard<std::mutex> guard(device->lock);
    device->changed.notify_all();
  }
}

// Whether the device is still started, and its instance now.
bool stillStarted(AppDevice& device, int16_t* instance) {
  std::lock_guard<std::mutex> guard(device.lock);
  *instance = device.instanceId;
  return device.started && !g_quitting;
}

std::atomic<double> g_toneHz{0.0};
std::atomic<double> g_tonePeak{8000.0};

long long steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The microphone's next block of the tone (silence for 0 Hz). A tone of
// whole hertz repeats every second, so one second of it is made once per
// tone and peak and each block is copied from there, as a sound card hands
// over what it has: the host's own synthesis stays out of what the engine's
// process is charged for.
class ToneBlocks {
 public:
  ToneBlocks(int rate, int channels, size_t frames)
      : m_rate(rate), m_channels(static_cast<size_t>(channels)), m_block(frames * m_channels) {}

  const std::vector<int16_t>& next(double hz, double peak, size_t position) {
    const size_t frames = m_block.size() / m_channels;
    if (hz <= 0.0) {
      std::fill(m_block.begin(), m_block.end(), 0);
    } else if (hz != std::floor(hz) || m_rate <= 0) {
      m_block = AudioSignals::tone(hz, m_rate, static_cast<int>(m_channels), frames, peak, position);
    } else {
      if (hz != m_hz || peak != m_peak) {
        m_hz = hz;
        m_peak = peak;
        m_second = AudioSignals::tone(hz, m_rate, static_cast<int>(m_channels), static_cast<size_t>(m_rate), peak);
      }
      const size_t secondFrames = static_cast<size_t>(m_rate);
      for (size_t i = 0; i < frames; ++i) {
        const size_t from = ((position + i) % secondFrames) * m_channels;
        std::copy_n(m_second.begin() + static_cast<std::ptrdiff_t>(from), m_channels,
                    m_block.begin() + static_cast<std::ptrdiff_t>(i * m_channels));
      }
    }
    return m_block;
  }

 private:
  const int m_rate;
  const size_t m_channels;
  std::vector<int16_t> m_block;
  double m_hz = 0.0;
  double m_peak = 0.0;
  std::vector<int16_t> m_second;
};

// Writes 20 ms blocks of the tone while the engine has the microphone
// started, each at its moment on the clock, as a sound card would.
void writeMicrophone() {
  auto* write = symbol<DeviceWriteFn>("halvexAudioDeviceWriteBuffer");
  const size_t frames = static_cast<size_t>(g_microphone.rate) * kBlockMs / 1000;
  ToneBlocks tone(g_microphone.rate, g_microphone.channels, frames);
  size_t position = 0;
  int16_t instance = 0;
  double writtenHz = -1.0;
  while (write && awaitStarted(g_microphone, &instance)) {
    auto next = Clock::now();
    while (stillStarted(g_microphone, &instance)) {
      const double hz = g_toneHz.load();
      const std::vector<int16_t>& block = tone.next(hz, g_tonePeak.load(), position);
      position += frames;
      const long long writtenAt = steadyMicros();
      write(g_microphone.deviceId, instance, block.data(), block.size());
      if (hz != writtenHz) {
        writtenHz = hz;
        emitFormatted("MIC|%.0f|%lld", hz, writtenAt);
      }
      next += std::chrono::milliseconds(kBlockMs);
      std::this_thread::sleep_until(next);  // the device's pace
    }
  }
}

std::mutex g_meterLock;
ToneMeter* g_meter = nullptr;  // made with the speaker's format
bool g_stampSpeaker = false;   // under g_meterLock: "listen" asks for a SPEAKER line

// Reads 20 ms of the speaker's mix at each block's moment on the clock while
// the engine has the speaker started, and keeps it for the measurements.
void readSpeaker() {
  auto* read = symbol<DeviceReadFn>("halvexAudioDeviceReadBuffer");
  const size_t count = static_cast<size_t>(g_speaker.rate) * kBlockMs / 1000 * static_cast<size_t>(g_speaker.channels);
  std::vector<int16_t> block(count);
  int16_t instance = 0;
  bool behind = false;  // the pace started again: the next read is stamped
  while (read && awaitStarted(g_speaker, &instance)) {
    auto next = Clock::now();
    while (stillStarted(g_speaker, &instance)) {
      const int32_t got = read(g_speaker.deviceId, instance, block.data(), block.size());
      const long long readAt = steadyMicros();
      if (got > 0) {
        std::lock_guard<std::mutex> guard(g_meterLock);
        if (g_stampSpeaker || behind) {
          g_stampSpeaker = behind = false;
          emitFormatted("SPEAKER|%lld|%zu", readAt, g_meter->samples().size());
        }
        g_meter->add(block.data(), static_cast<size_t>(got));
      }
      next += std::chrono::milliseconds(kBlockMs);
      if (next < Clock::now()) {
        next = Clock::now();  // a late mix does not make the reader race ahead
        behind = true;
      }
      std::this_thread::sleep_until(next);            // the device's pace
    }
  }
}

std::vector<std::thread> g_deviceThreads;

std::string registerDevice(AppDevice& device, int direction, const std::string& value, HalvexAudioDeviceCtlFn control) {
  const std::vector<std::string> parts = HostLibrary::split(value);
  device.rate = std::atoi(parts[0].c_str());
  device.channels = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 1;
  auto* registerFn = symbol<DeviceRegisterFn>("halvexAudioDeviceRegister");
  if (!registerFn) return "missing";
  const nlohmann::json descriptor = {{"direction", direction},
                                     {"samplingRate", device.rate},
                                     {"channels", device.channels},
                                     {"name", direction == 1 ? "ptt host microphone" : "ptt host speaker"},
                                     {"isDefault", false}};
  const int32_t id = registerFn(descriptor.dump().c_str(), control);
  if (id > 0) {
    device.deviceId = static_cast<int16_t>(id);
    if (direction == 2) {
      std::lock_guard<std::mutex> guard(g_meterLock);
      delete g_meter;
      g_meter = new ToneMeter(device.rate, device.channels);
    }
    g_deviceThreads.emplace_back(direction == 1 ? writeMicrophone : readSpeaker);
  }
  return std::to_string(id);
}

void stopDeviceThreads() {
  g_quitting = true;
  wakeDevices();
  for (std::thread& thread : g_deviceThreads) thread.join();
  g_deviceThreads.clear();
}

// ---- the logging hook -----------------------------------------------------------------

std::vector<std::string> g_hookLines;  // under g_lock

void onLogLine(int level, const char* tag, const char* line) {
  const std::string text = line ? line : "";
  emit("HOOK|" + std::to_string(level) + "|" + (tag ? tag : "") + "|" + oneLine(text));
  std::lock_guard<std::mutex> lock(g_lock);
  g_hookLines.push_back(text);
  g_arrived.notify_all();
}

bool waitForHookLine(const std::string& text, int seconds) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_arrived.wait_for(lock, std::chrono::seconds(seconds), [&] {
    return std::any_of(g_hookLines.begin(), g_hookLines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  });
}

// ---- application network devices ------------------------------------------------------

// A network device of the host's own over two loopback UDP ports. Each call
// of the engine prints, as it begins, "NETDEV|<id>|start", "NETDEV|<id>|stop",
// "NETDEV|<id>|send|<bytes>|<hex>" or "NETDEV|<id>|receive|<capacity>|<wait ms>",
// and each receive that returns bytes "NETDEV|<id>|received|<bytes>|<hex>";
// the hex holds a datagram of up to 256 bytes whole, of a longer one its
// first 16 bytes.
struct NetDevice {
  int16_t id = 0;
  int socket = -1;
  sockaddr_in peer{};
};

std::mutex g_netLock;
std::vector<std::unique_ptr<NetDevice>> g_netDevices;  // under g_netLock; never shrinks while the engine runs

std::string datagramHex(const uint8_t* data, size_t size) {
  return size <= 256 ? hex(data, size) : hex(data, 16);
}

int32_t netDeviceControl(int16_t deviceId, HalvexNetworkDeviceCtlOp_t op, const char*, uintptr_t p1, uintptr_t p2,
                         uintptr_t p3, uintptr_t, uintptr_t) {
  const NetDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_netLock);
    for (const auto& candidate : g_netDevices) {
      if (candidate->id == deviceId) device = candidate.get();
    }
  }
  const std::string prefix = "NETDEV|" + std::to_string(deviceId) + "|";
  if (device == nullptr) {
    emit(prefix + "unknown");
    return -1;
  }
  switch (op) {
    case HALVEX_NETWORK_DEVICE_CTL_START:
      emit(prefix + "start");
      return 0;
    case HALVEX_NETWORK_DEVICE_CTL_STOP:
      emit(prefix + "stop");
      return 0;
    case HALVEX_NETWORK_DEVICE_CTL_SEND: {
      const auto* data = reinterpret_cast<const uint8_t*>(p1);
      emit(prefix + "send|" + std::to_string(p2) + "|" + datagramHex(data, p2));
      return static_cast<int32_t>(::sendto(device->socket, data, p2, 0,
                                           reinterpret_cast<const sockaddr*>(&device->peer), sizeof(device->peer)));
    }
    case HALVEX_NETWORK_DEVICE_CTL_RECEIVE: {
      const int waitMs = static_cast<int>(static_cast<intptr_t>(p3));
      emit(prefix + "receive|" + std::to_string(p2) + "|" + std::to_string(waitMs));
      pollfd readable{device->socket, POLLIN, 0};
      if (::poll(&readable, 1, waitMs) <= 0) return 0;
      auto* buffer = reinterpret_cast<uint8_t*>(p1);
      const ssize_t got = ::recv(device->socket, buffer, p2, MSG_DONTWAIT);
      if (got <= 0) return 0;
      emit(prefix + "received|" + std::to_string(got) + "|" + datagramHex(buffer, static_cast<size_t>(got)));
      return static_cast<int32_t>(got);
    }
  }
  return -1;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string registerNetDevice(const std::string& value) {
  const std::vector<std::string> parts = HostLibrary::split(value);
  if (parts.size() != 3) return "bad arguments";
  auto* registerFn = symbol<decltype(halvexNetworkDeviceRegister)>("halvexNetworkDeviceRegister");
  if (!registerFn) return "missing";
  auto device = std::make_unique<NetDevice>();
  device->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in own = loopback(std::atoi(parts[1].c_str()));
  if (device->socket < 0 || ::bind(device->socket, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0) {
    if (device->socket >= 0) ::close(device->socket);
    return "cannot bind";
  }
  device->peer = loopback(std::atoi(parts[2].c_str()));
  // The engine may call the device as soon as it is registered.
  std::lock_guard<std::mutex> guard(g_netLock);
  const int32_t id = registerFn(nlohmann::json{{"name", parts[0]}}.dump().c_str(), netDeviceControl);
  if (id <= 0) {
    ::close(device->socket);
    return std::to_string(id);
  }
  device->id = static_cast<int16_t>(id);
  g_netDevices.push_back(std::move(device));
  return std::to_string(id);
}

// Once the engine is gone.
void closeNetDevices() {
  std::lock_guard<std::mutex> guard(g_netLock);
  for (const auto& device : g_netDevices) ::close(device->socket);
  g_netDevices.clear();
}

// ---- the calls ------------------------------------------------------------------------

std::string g_policy;
std::string g_identity = "{}";
nlohmann::json g_group;
bool g_failed = false;  // a wait ran out or the partner gave up

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string groupId() { return g_group.value("id", std::string()); }

std::string setGroup(const std::string& text) {
  g_group = nlohmann::json::parse(text, nullptr, false);
  if (g_group.is_discarded() || !g_group.is_object()) {
    g_group = nlohmann::json::object();
    return "bad document";
  }
  if (g_microphone.deviceId > 0) g_group["audio"]["inputId"] = g_microphone.deviceId;
  if (g_speaker.deviceId > 0) g_group["audio"]["outputId"] = g_speaker.deviceId;
  return "0";
}

std::string callWithId(const char* name) {
  auto* fn = symbol<IdFn>(name);
  return fn ? std::to_string(fn(groupId().c_str())) : "missing";
}

std::string send(const char* name, const std::string& text, const std::string& json) {
  auto* fn = symbol<SendFn>(name);
  return fn ? std::to_string(
                  fn(groupId().c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), json.c_str()))
            : "missing";
}

// An audio group carries a blob in RTP of the payload type the application
// names; the group's own blob payload type is the natural one.
std::string blobInfo() {
  if (g_group.value("type", 0) != 1) return "{}";
  const nlohmann::json info = {{"rtpHeader", {{"pt", g_group.value("blobRtpPayloadType", 66)}}}};
  return info.dump();
}

// A name and a number of seconds ("NAME[,SECONDS]").
std::pair<std::string, int> nameAndSeconds(const std::string& value) {
  const std::vector<std::string> parts = HostLibrary::split(value);
  return {parts[0], parts.size() > 1 ? std::atoi(parts[1].c_str()) : kDefaultWaitSeconds};
}

std::string measure(const std::string& value) {
  std::lock_guard<std::mutex> guard(g_meterLock);
  if (!g_meter) return "no speaker";
  for (const std::string& hz : HostLibrary::split(value)) {
    const ToneMeter::Level_t level = g_meter->level(std::atof(hz.c_str()));
    char line[128];
    std::snprintf(line, sizeof(line), "TONE|%s|%.1f|%zu|%zu", hz.c_str(), level.dbfs, level.activeWindows,
                  level.windows);
    emit(line);
  }
  char rms[64];
  std::snprintf(rms, sizeof(rms), "%.1f", g_meter->rmsDbfs());
  return rms;
}

std::string writeWave(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_meterLock);
  if (!g_meter) return "no speaker";
  const std::vector<int16_t>& samples = g_meter->samples();
  if (!RiffUtils::writePcm16BitWaveFile(path.c_str(), 1, g_meter->rate(), samples.data(), samples.size(), nullptr,
                                        nullptr)) {
    return "failed";
  }
  char line[512];
  std::snprintf(line, sizeof(line), "WAVE|%s|%zu|%.1f|%.0f", path.c_str(), samples.size(), g_meter->rmsDbfs(),
                AudioSignals::dominantFrequency(samples, g_meter->rate(), 100, 4000, 10));
  emit(line);
  return std::to_string(samples.size());
}

std::string cpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                           usage.ru_stime.tv_usec;
  emit("CPU|" + std::to_string(micros));
  return "0";
}

// ---- advanced transmissions and the process's threads ---------------------------------

std::string beginTxAdvanced(const std::string& json) {
  auto* fn = symbol<decltype(halvexBeginGroupTxAdvanced)>("halvexBeginGroupTxAdvanced");
  return fn ? std::to_string(fn(groupId().c_str(), json.c_str())) : "missing";
}

// Read from /proc, named as the library named them, so a test sees which
// thread outlived its work.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

size_t g_baselineThreads = 0;  // the count of the first "threads"

std::string printThreads() {
  const std::vector<std::string> names = threadNames();
  std::string line = "THREADS|" + std::to_string(names.size()) + "|";
  for (size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ",") + names[i];
  emit(line);
  if (g_baselineThreads == 0) g_baselineThreads = names.size();
  return std::to_string(names.size());
}

// A thread's start or end raises no event: the list is read every 10 ms
// until it satisfies `done` or the deadline passes.
template <typename Done>
bool waitForThreads(int seconds, Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done(threadNames())) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string waitForBaselineThreads(const std::string& value) {
  waitForThreads(value.empty() ? 10 : std::atoi(value.c_str()),
                 [](const std::vector<std::string>& names) { return names.size() <= g_baselineThreads; });
  return printThreads();
}

// ---- time lines -------------------------------------------------------------------------

// The group's time line through the exports, and waits on what it stored.
using TimelineAddFn = decltype(halvexAddGroupTimelineEvent);
using TimelineQueryFn = decltype(halvexQueryGroupTimeline);

// "JSON[|TEXT]": an application event with the text's bytes (none without).
std::string addTimelineEvent(const std::string& value) {
  auto* fn = symbol<TimelineAddFn>("halvexAddGroupTimelineEvent");
  if (!fn) return "missing";
  const size_t bar = value.rfind('|');
  const std::string json = bar == std::string::npos ? value : value.substr(0, bar);
  const std::string text = bar == std::string::npos ? "" : value.substr(bar + 1);
  const uint8_t* bytes = text.empty() ? nullptr : reinterpret_cast<const uint8_t*>(text.data());
  return std::to_string(fn(groupId().c_str(), json.c_str(), bytes, text.size()));
}

std::string queryTimeline(const std::string& query) {
  auto* fn = symbol<TimelineQueryFn>("halvexQueryGroupTimeline");
  return fn ? std::to_string(fn(groupId().c_str(), query.c_str())) : "missing";
}

// The "count" of the newest report, -1 when it has none.
long lastReportCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  const std::vector<std::string>& reports = g_timelineJson["onGroupTimelineReport"];
  if (reports.empty()) return -1;
  const nlohmann::json report = nlohmann::json::parse(reports.back(), nullptr, false);
  return report.is_object() ? report.value("count", -1L) : -1;
}

// Until the store holds `count` committed events of the group: their rows are
// written after their files, so every file of them is complete by then.
std::string waitForStored(const std::string& value) {
  const auto wanted = nameAndSeconds(value);
  const long count = std::atol(wanted.first.c_str());
  const auto deadline = Clock::now() + std::chrono::seconds(wanted.second);
  while (Clock::now() < deadline) {
    if (queryTimeline("{}") != "0" || !waitForEvent("onGroupTimelineReport", wanted.second)) break;
    if (lastReportCount() >= count) return "found";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the row tasks run on their own queue
  }
  g_failed = true;
  return "timeout";
}

// Until the groomed notifications together name `count` events.
std::string waitForGroomed(const std::string& value) {
  const auto wanted = nameAndSeconds(value);
  const size_t count = static_cast<size_t>(std::atol(wanted.first.c_str()));
  const auto groomedIds = [] {
    size_t ids = 0;
    for (const std::string& text : g_timelineJson["onGroupTimelineGroomed"]) {
      const nlohmann::json groomed = nlohmann::json::parse(text, nullptr, false);
      if (groomed.is_object() && groomed.contains("events") && groomed["events"].is_array()) {
        ids += groomed["events"].size();
      }
    }
    return ids;
  };
  std::unique_lock<std::mutex> lock(g_lock);
  g_failed = !g_arrived.wait_for(lock, std::chrono::seconds(wanted.second), [&] { return groomedIds() >= count; });
  return g_failed ? "timeout" : "found";
}

// Every .wav file of the directory through halvexVerifyRiff:
// "RIFF|<path>|<result>" each; the number of files.
std::string verifyWaveFiles(const std::string& directory) {
  auto* fn = symbol<decltype(halvexVerifyRiff)>("halvexVerifyRiff");
  if (!fn) return "missing";
  std::vector<std::string> paths;
  if (DIR* listing = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) paths.push_back(directory + "/" + name);
    }
    closedir(listing);
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) emit("RIFF|" + path + "|" + std::to_string(fn(path.c_str())));
  return std::to_string(paths.size());
}

// Ends the process as a power cut would: no stop, no shutdown.
[[noreturn]] void crash() {
  emit("CRASH");
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

std::string lifecycle(const char* name) {
  auto* fn = symbol<int32_t()>(name);
  return fn ? std::to_string(fn()) : "missing";
}

std::string run(const std::string& call) {
  const size_t equals = call.find('=');
  const std::string name = call.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : call.substr(equals + 1);
  if (name == "meet") {
    g_meetDirectory = value;
    return "0";
  }
  if (name == "signal") return leaveMarker(value) ? "0" : "failed";
  if (name == "await") {
    const auto wanted = nameAndSeconds(value);
    const std::string result = awaitMarker(wanted.first, wanted.second);
    g_failed = result != "found";
    return result;
  }
  if (name == "policy") {
    g_policy = value;
    return "0";
  }
  if (name == "policy-file") {
    g_policy = readFile(value);
    return g_policy.empty() ? "empty" : "0";
  }
  if (name == "identity") {
    g_identity = value;
    return "0";
  }
  if (name == "level") {
    auto* fn = symbol<decltype(halvexSetLogLevel)>("halvexSetLogLevel");
    return fn ? std::to_string(fn(std::atoi(value.c_str()))) : "missing";
  }
  if (name == "callbacks") {
    auto* fn = symbol<decltype(halvexRegisterEventCallbacks)>("halvexRegisterEventCallbacks");
    const HalvexEvents_t table = eventTable();
    return fn ? std::to_string(fn(&table)) : "missing";
  }
  if (name == "init") {
    auto* fn = symbol<decltype(halvexInitialize)>("halvexInitialize");
    return fn ? std::to_string(fn(g_policy.c_str(), g_identity.c_str(), "")) : "missing";
  }
  if (name == "start") return lifecycle("halvexStart");
  if (name == "stop") return lifecycle("halvexStop");
  if (name == "shutdown") {
    stopDeviceThreads();  // a device call racing the shutdown would reach an engine being deleted
    return lifecycle("halvexShutdown");
  }
  if (name == "mic") return registerDevice(g_microphone, 1, value, microphoneControl);
  if (name == "speaker") return registerDevice(g_speaker, 2, value, speakerControl);
  if (name == "group") return setGroup(value);
  if (name == "group-file") return setGroup(readFile(value));
  if (name == "create") {
    auto* fn = symbol<IdFn>("halvexCreateGroup");
    return fn ? std::to_string(fn(g_group.dump().c_str())) : "missing";
  }
  if (name == "join") return callWithId("halvexJoinGroup");
  if (name == "leave") return callWithId("halvexLeaveGroup");
  if (name == "delete") return callWithId("halvexDeleteGroup");
  if (name == "endtx") return callWithId("halvexEndGroupTx");
  if (name == "health") return callWithId("halvexQueryGroupHealth");
  if (name == "stats") return callWithId("halvexQueryGroupStats");
  if (name == "rtp-handler") {
    auto* fn = symbol<decltype(halvexRegisterGroupRtpHandler)>("halvexRegisterGroupRtpHandler");
    return fn ? std::to_string(fn(groupId().c_str(), static_cast<uint16_t>(std::atoi(value.c_str())))) : "missing";
  }
  if (name == "tx") {
    const std::vector<std::string> parts = HostLibrary::split(value);
    auto* fn = symbol<BeginTxFn>("halvexBeginGroupTx");
    const uint32_t flags = parts.size() > 1 ? static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 0)) : 0;
    return fn ? std::to_string(fn(groupId().c_str(), std::atoi(parts[0].c_str()), flags)) : "missing";
  }
  if (name == "wait-event") {
    const auto wanted = nameAndSeconds(value);
    g_failed = !waitForEvent(wanted.first, wanted.second);
    return g_failed ? "timeout" : "found";
  }
  if (name == "wait-receiving" || name == "wait-quiet") {
    const int seconds = value.empty() ? kDefaultWaitSeconds : std::atoi(value.c_str());
    g_failed = !waitForReceiving(name == "wait-receiving", seconds);
    return g_failed ? "timeout" : "found";
  }
  if (name == "tone") {
    const std::vector<std::string> parts = HostLibrary::split(value);
    g_toneHz = std::atof(parts[0].c_str());
    if (parts.size() > 1) g_tonePeak = std::atof(parts[1].c_str());
    return "0";
  }
  if (name == "hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
    return "0";
  }
  if (name == "listen") {
    std::lock_guard<std::mutex> guard(g_meterLock);
    if (g_meter) g_meter->clear();
    g_stampSpeaker = true;
    return g_meter ? "0" : "no speaker";
  }
  if (name == "measure") return measure(value);
  if (name == "wav") return writeWave(value);
  if (name == "blob") return send("halvexSendGroupBlob", value, blobInfo());
  if (name == "raw") return send("halvexSendGroupRaw", value, "{}");
  if (name == "cpu") return cpuMicroseconds();
  if (name == "txadv") return beginTxAdvanced(value);
  if (name == "threads") return printThreads();
  if (name == "wait-threads") return waitForBaselineThreads(value);
  if (name == "wait-thread") {
    const auto wanted = nameAndSeconds(value);
    g_failed = !waitForThreads(wanted.second, [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), wanted.first) != names.end();
    });
    return g_failed ? "timeout" : "found";
  }
  // Time lines.
  if (name == "tl-add") return addTimelineEvent(value);
  if (name == "tl-query") return queryTimeline(value);
  if (name == "wait-timeline") return waitForStored(value);
  if (name == "wait-groomed") return waitForGroomed(value);
  if (name == "verify-riffs") return verifyWaveFiles(value);
  if (name == "crash") crash();
  // Bridges: "bridge=DOCUMENT" creates (or replaces) one, "unbridge=ID"
  // deletes it.
  if (name == "bridge" || name == "unbridge") {
    auto* fn = symbol<IdFn>(name == "bridge" ? "halvexCreateBridge" : "halvexDeleteBridge");
    return fn ? std::to_string(fn(value.c_str())) : "missing";
  }
  // the logging hook and network devices
  if (name == "log-hook") {
    auto* fn = symbol<decltype(halvexSetLoggingOutputOverride)>("halvexSetLoggingOutputOverride");
    return fn ? std::to_string(fn(onLogLine)) : "missing";
  }
  if (name == "wait-log") {
    const auto wanted = nameAndSeconds(value);
    g_failed = !waitForHookLine(wanted.first, wanted.second);
    return g_failed ? "timeout" : "found";
  }
  if (name == "netdev") return registerNetDevice(value);
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (!HostLibrary::load(argc, argv)) {
    return 2;
  }
  for (int i = 2; i < argc && !g_failed; ++i) {
    const std::string call = argv[i];
    const std::string result = run(call);
    emit("= " + call.substr(0, call.find('=')) + " " + result);
    g_failed = g_failed || result == "missing";  // a library without the export cannot run the scenario
  }
  if (g_failed) {
    leaveMarker("abort");
    stopDeviceThreads();
    emit("= shutdown " + lifecycle("halvexShutdown"));
  }
  stopDeviceThreads();
  HostLibrary::unload();
  closeNetDevices();
  {
    std::lock_guard<std::mutex> guard(g_meterLock);
    delete g_meter;
    g_meter = nullptr;
  }
  emit("= unloaded");
  return g_failed ? 1 : 0;
}
