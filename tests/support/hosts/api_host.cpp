// Loads libhalvex.so with dlopen and runs the calls named on its command line,
// in order, printing "= <call> <result>" for each. Tests run it as a child
// process (one engine per process) and read its standard output, where the
// library's own log lines also appear.
//
//   halvex-api-host <library> <call>...
//
// Calls: version, notifications=N, override, override-off, level=N,
// tagext=TEXT, tagext-null, syslog=N, log=LEVEL,TAG,MESSAGE, logger-state,
// nics, hwreport, policy=JSON, identity=JSON, init, init-null, start, stop,
// shutdown, threads, wait-threads=NAME,... (the names once each wanted one
// shows), callbacks (register a table that prints
// "EVENT|<name>|<thread>|<detail>" for the engine events), wait-event=NAME
// (until that event arrived once more), wait-line=TEXT (until the override
// received a line holding TEXT), storm-start=N (N threads log through
// halvexLogMsg until storm-stop), noclose (skip the dlclose at the end).
//
// The callback table prints every slot: engine events as
// "EVENT|<name>|<thread>|<detail>", group and relay events as
// "EVENT|<name>|<thread>|<id>|<values...>|<detail>" (payload bytes in hex).
// Requests and device calls are named after their export, their arguments
// after "=" separated by "|": halvexJoinGroup=ID, halvexBeginGroupTx=ID|2|0,
// halvexSendGroupBlob=ID|TEXT|JSON (the bytes of TEXT, overwritten right after
// the call), halvexAddGroupTimelineEvent=ID|JSON|TEXT[|SIZE] and the same for
// the update (TEXT "null": a NULL pointer; SIZE in place of TEXT's length), halvexAudioDeviceRegister=JSON (with a control function that
// prints "AUDIOCTL|<device>|<instance>|<op>|<param>"), halvexAudioDeviceUnregister=last
// (the id the last registration gave), halvexNetworkDeviceRegister=JSON|null (no control function), halvexRegisterForHighResolutionTimerNative=MS
// or MS|null (a timer function that prints "TIMER|<phase>|<count>|<thread>"),
// wait-timer=N (until a tick with count N has ended since the last
// registration call); shutdown-in-timer makes the timer function's next tick
// call halvexShutdown itself and print "= shutdown-in-timer-result <result>". Two hosts meet over marker files: signal=PATH leaves
// one, await=PATH waits for it (up to 60 s; "found" or "timeout").
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/Halvex.h"
#include "shared/log/Logger.h"
#include "HostLibrary.h"
#include "tests/support/RuntimeThreads.h"

namespace {

using HostLibrary::symbol;

// Guards standard output together with the hook lines, the event counts and the ended timer ticks.
// All waits share the one condition variable below, so arrivals use notify_all and each waiter
// checks its own condition again. A sleeping waiter releases the lock, which lets callbacks go on
// printing.
std::mutex g_printLock;
std::condition_variable g_lineArrived;
// Raw lines from the logging override. They are kept until the process ends, so a wait can also
// match a line that came before it.
std::vector<std::string> g_hookLines;
std::map<std::string, int> g_events;      // arrivals per event
std::map<std::string, int> g_eventsSeen;  // arrivals already waited for

// Takes g_printLock itself, and the mutex is not recursive, so a caller must not hold it.
void emit(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_printLock);
  // One write per line: the library's logger writes to the same output.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The logging override: prints "HOOK|<level>|<tag>|<thread>|<line>" and then records the line.
// Printing first means that once wait-line has found a line, its HOOK output is already written.
void onLogLine(int level, const char* tag, const char* line) {
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof(thread));
  std::string text = std::string("HOOK|") + std::to_string(level) + "|" + tag + "|" + thread + "|" + line;
  // The line break becomes a backslash and the letter n. The search resumes at the backslash,
  // which is no line break, so the loop moves on and ends.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "\\n");  // one output line per log line
  }
  emit(text);
  std::lock_guard<std::mutex> lock(g_printLock);
  // Stored as received, with its line breaks, so wait-line matches the original text and not the
  // HOOK form.
  g_hookLines.push_back(line);
  g_lineArrived.notify_all();
}

std::string currentThreadName() {
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof(thread));
  return thread;
}

// Runs on whichever thread delivers the event, and prints that thread's name. The count goes up
// after the line is printed, so a wait-event that returns "found" has the EVENT line already in
// the output. The lock is taken a second time because emit has released it.
void onEvent(const char* name, const char* detail) {
  emit(std::string("EVENT|") + name + "|" + currentThreadName() + "|" + detail);
  std::lock_guard<std::mutex> lock(g_printLock);
  g_events[name]++;
  g_lineArrived.notify_all();
}

void onEngineStarted(const char* detail) { onEvent("onEngineStarted", detail); }
void onEngineStopped(const char* detail) { onEvent("onEngineStopped", detail); }

// Two upper-case digits per byte, high half first: the byte 0x4F gives "4F". Null data gives an
// empty string whatever the size.
std::string hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; data != nullptr && i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0xF];
  }
  return text;
}

// A group or relay event: the id, its values, then the detail.
void onIdEvent(const char* name, const char* id, const std::vector<std::string>& values, const char* detail) {
  // With id "g1" and values "10" and "20" the detail passed on is "g1|10|20|<detail>"; without
  // values it is "g1|<detail>".
  std::string text = std::string(id);
  for (const std::string& value : values) {
    text += "|" + value;
  }
  onEvent(name, (text + "|" + detail).c_str());
}

// Every slot of the table, each printing its event.
void fillTable(HalvexEvents_t& table) {
  table.onEngineStarted = onEngineStarted;
  table.onEngineStopped = onEngineStopped;
  table.onEngineAudioDevicesRefreshed = [](const char* detail) { onEvent("onEngineAudioDevicesRefreshed", detail); };
// A lambda without captures converts to the plain function pointer the table holds. The name comes
// from #slot, so the printed event always matches the field it was assigned to.
#define HOST_ID_EVENT(slot) table.slot = [](const char* id, const char* detail) { onIdEvent(#slot, id, {}, detail); }
#define HOST_JSON_EVENT(slot) \
  table.slot = [](const char* id, const char* json, const char* detail) { onIdEvent(#slot, id, {json}, detail); }
  HOST_ID_EVENT(onNpLeafPausingConnectionAttempt);
  HOST_ID_EVENT(onNpLeafConnecting);
  HOST_ID_EVENT(onNpLeafConnected);
  HOST_ID_EVENT(onNpLeafDisconnected);
  // Slots whose parameters fit neither macro are written out, because the lambda's signature has
  // to match the field's type exactly.
  table.onNpLeafRoundtripReport = [](const char* id, uint32_t first, uint32_t second, const char* detail) {
    onIdEvent("onNpLeafRoundtripReport", id, {std::to_string(first), std::to_string(second)}, detail);
  };
  HOST_ID_EVENT(onGroupCreated);
  HOST_ID_EVENT(onGroupCreateFailed);
  HOST_ID_EVENT(onGroupDeleted);
  HOST_ID_EVENT(onGroupConnected);
  HOST_ID_EVENT(onGroupConnectFailed);
  HOST_ID_EVENT(onGroupDisconnected);
  HOST_ID_EVENT(onGroupJoined);
  HOST_ID_EVENT(onGroupJoinFailed);
  HOST_ID_EVENT(onGroupLeft);
  table.onGroupMembershipCountChanged = [](const char* id, size_t count, const char* detail) {
    onIdEvent("onGroupMembershipCountChanged", id, {std::to_string(count)}, detail);
  };
  HOST_JSON_EVENT(onGroupNodeDiscovered);
  HOST_JSON_EVENT(onGroupNodeRediscovered);
  HOST_JSON_EVENT(onGroupNodeUndiscovered);
  HOST_ID_EVENT(onGroupRxStarted);
  HOST_ID_EVENT(onGroupRxEnded);
  HOST_JSON_EVENT(onGroupRxSpeakersChanged);
  HOST_ID_EVENT(onGroupRxMuted);
  HOST_ID_EVENT(onGroupRxUnmuted);
  HOST_ID_EVENT(onGroupTxStarted);
  HOST_ID_EVENT(onGroupTxEnded);
  HOST_ID_EVENT(onGroupTxFailed);
  HOST_ID_EVENT(onGroupTxUsurpedByPriority);
  HOST_ID_EVENT(onGroupMaxTxTimeExceeded);
  HOST_ID_EVENT(onGroupTxMuted);
  HOST_ID_EVENT(onGroupTxUnmuted);
  HOST_JSON_EVENT(onGroupAssetDiscovered);
  HOST_JSON_EVENT(onGroupAssetRediscovered);
  HOST_JSON_EVENT(onGroupAssetUndiscovered);
  HOST_ID_EVENT(onGroupBlobSent);
  HOST_ID_EVENT(onGroupBlobSendFailed);
  // The payload is turned into hex during the callback, so nothing here depends on the pointer
  // afterwards. The printed order is id, JSON, hex, detail; the raw variant has no JSON.
  table.onGroupBlobReceived = [](const char* id, const char* json, const uint8_t* data, size_t size,
                                 const char* detail) {
    onIdEvent("onGroupBlobReceived", id, {json, hex(data, size)}, detail);
  };
  HOST_ID_EVENT(onGroupRtpSent);
  HOST_ID_EVENT(onGroupRtpSendFailed);
  table.onGroupRtpReceived = [](const char* id, const char* json, const uint8_t* data, size_t size,
                                const char* detail) {
    onIdEvent("onGroupRtpReceived", id, {json, hex(data, size)}, detail);
  };
  HOST_ID_EVENT(onGroupRawSent);
  HOST_ID_EVENT(onGroupRawSendFailed);
  table.onGroupRawReceived = [](const char* id, const uint8_t* data, size_t size, const char* detail) {
    onIdEvent("onGroupRawReceived", id, {hex(data, size)}, detail);
  };
  HOST_JSON_EVENT(onGroupTimelineEventStarted);
  HOST_JSON_EVENT(onGroupTimelineEventUpdated);
  HOST_JSON_EVENT(onGroupTimelineEventEnded);
  HOST_JSON_EVENT(onGroupTimelineReport);
  HOST_ID_EVENT(onGroupTimelineReportFailed);
  HOST_JSON_EVENT(onGroupTimelineGroomed);
  HOST_JSON_EVENT(onGroupHealthReport);
  HOST_ID_EVENT(onGroupHealthReportFailed);
  HOST_ID_EVENT(onBridgeCreated);
  HOST_ID_EVENT(onBridgeCreateFailed);
  HOST_ID_EVENT(onBridgeDeleted);
  HOST_JSON_EVENT(onGroupStatsReport);
  HOST_ID_EVENT(onGroupStatsReportFailed);
  table.onGroupRxVolumeChanged = [](const char* id, int16_t left, int16_t right, const char* detail) {
    onIdEvent("onGroupRxVolumeChanged", id, {std::to_string(left), std::to_string(right)}, detail);
  };
  HOST_JSON_EVENT(onGroupRxDtmf);
  HOST_ID_EVENT(onGroupReconfigured);
  HOST_ID_EVENT(onGroupReconfigurationFailed);
#undef HOST_ID_EVENT
#undef HOST_JSON_EVENT
}

// ---- the application's devices and timer ----

int32_t onAudioDeviceControl(int16_t deviceId, int16_t instanceId, HalvexAudioDeviceCtlOp_t op, uintptr_t param) {
  // One counter for all devices, starting at 1. It is atomic so that two threads creating
  // instances at once still get different ids.
  static std::atomic<int32_t> nextInstance{1};
  emit("AUDIOCTL|" + std::to_string(deviceId) + "|" + std::to_string(instanceId) + "|" + std::to_string(op) + "|" +
       std::to_string(param));
  // Only a create request is answered with an instance id; the other operations get 0.
  return op == HALVEX_AUDIO_DEVICE_CTL_CREATE ? nextInstance++ : 0;
}

int32_t onNetworkDeviceControl(int16_t deviceId, HalvexNetworkDeviceCtlOp_t op, const char* text, uintptr_t p1,
                               uintptr_t p2, uintptr_t p3, uintptr_t, uintptr_t) {
  // Of p1 only whether it is non-zero is printed, as 0 or 1, while p2 and p3 appear as numbers.
  // The last two parameters are not printed.
  emit("NETCTL|" + std::to_string(deviceId) + "|" + std::to_string(op) + "|" + text + "|" + std::to_string(p1 != 0) +
       "|" + std::to_string(p2) + "|" + std::to_string(p3));
  return 0;  // started; nothing received
}

// Counts of the ticks whose post-tick ran since the last registration call.
std::set<uint64_t> g_timerEnded;

// Set by the shutdown-in-timer call and cleared by the tick that acts on it.
std::atomic<bool> g_shutdownInTimer{false};

// Called once per phase of a tick. Each call is printed; phase 2 may carry out a requested
// shutdown, and phase 3 marks the tick as ended. For count 5, wait-timer=5 is released by the
// phase 3 call, after its TIMER line is out.
void onTimerTick(uint32_t phase, uint64_t count) {
  emit("TIMER|" + std::to_string(phase) + "|" + std::to_string(count) + "|" + currentThreadName());
  // exchange reads and clears the flag in one step, so one request leads to one shutdown call. It
  // is made on the timer's own thread, from inside the callback, and its result gets a separate
  // output line.
  if (phase == 2 && g_shutdownInTimer.exchange(false)) {
    auto* shutdown = symbol<decltype(halvexShutdown)>("halvexShutdown");
    emit("= shutdown-in-timer-result " + std::to_string(shutdown ? shutdown() : 1));
  }
  if (phase == 3) {
    std::lock_guard<std::mutex> lock(g_printLock);
    g_timerEnded.insert(count);
    g_lineArrived.notify_all();
  }
}

// Waits for exactly this count, not for a later one, and returns at once if that tick has already
// ended. Gives up after 30 seconds.
bool waitForTimer(uint64_t count) {
  std::unique_lock<std::mutex> lock(g_printLock);
  return g_lineArrived.wait_for(lock, std::chrono::seconds(30), [&] { return g_timerEnded.count(count) != 0; });
}

bool waitForEvent(const std::string& name) {
  std::unique_lock<std::mutex> lock(g_printLock);
  // Each successful wait uses up one arrival. If an event came twice before any wait, the first
  // wait wants 1 and the second wants 2, so both return at once; a third wants 3 and blocks until
  // the event comes again.
  const int wanted = g_eventsSeen[name] + 1;
  if (!g_lineArrived.wait_for(lock, std::chrono::seconds(30), [&] { return g_events[name] >= wanted; })) {
    // A timeout leaves g_eventsSeen alone, so a late arrival still satisfies the next wait for
    // that name.
    return false;
  }
  g_eventsSeen[name] = wanted;
  return true;
}

// Searches all lines recorded so far before it sleeps, and uses nothing up: repeating the call
// with the same text finds the same line again.
bool waitForHookLine(const std::string& text) {
  std::unique_lock<std::mutex> lock(g_printLock);
  return g_lineArrived.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const std::string& line : g_hookLines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

// The sanitizer runtime's threads, left out of the names.
std::set<std::string> g_runtimeThreads;

// Reads the names of this process's threads from /proc and joins them with commas, in the order
// the directory lists them. Threads that share a name appear once each.
std::string threadNames() {
  std::string names;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      // Entries are named after thread ids, so g_runtimeThreads is matched by id and not by thread
      // name. The dot test drops the "." and ".." entries.
      if (entry->d_name[0] == '.' || g_runtimeThreads.count(entry->d_name) != 0) {
        continue;
      }
      std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      // A thread can end between the directory read and this open; the open then fails and the
      // thread is left out.
      if (FILE* file = std::fopen(path.c_str(), "r")) {
        char name[64] = {};
        if (std::fgets(name, sizeof(name), file)) {
          // The kernel ends the name with a line break, which would otherwise split the output
          // line.
          name[std::strcspn(name, "\n")] = '\0';
          names += std::string(names.empty() ? "" : ",") + name;
        }
        std::fclose(file);
      }
    }
    closedir(tasks);
  }
  return names;
}

// A new thread carries its creator's name until it names itself, so the
// names are read until every wanted one shows, for up to 30 s.
std::string threadNamesOnceNamed(const std::string& wanted) {
  const std::vector<std::string> wantedNames = HostLibrary::split(wanted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string names = threadNames();
    const std::vector<std::string> running = HostLibrary::split(names);
    // Checks presence only: a name wanted twice is satisfied by one thread that carries it.
    const bool all = std::all_of(wantedNames.begin(), wantedNames.end(), [&](const std::string& name) {
      return std::find(running.begin(), running.end(), name) != running.end();
    });
    // Returns all running names, not just the wanted ones. After the deadline it returns the last
    // reading, so the output shows which name was absent.
    if (all || std::chrono::steady_clock::now() > deadline) {
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

using LifecycleFn = int32_t();
using InitializeFn = int32_t(const char*, const char*, const char*);

std::atomic<bool> g_storming{false};
// storm-stop has to run before the host ends: the threads call into the library, which must stay
// loaded, and destroying a std::thread that is still joinable terminates the process.
std::vector<std::thread> g_stormers;

void startStorm(int threads) {
  // Looked up once and captured by value, so the threads do not repeat the lookup for each line.
  auto* logMsg = symbol<decltype(halvexLogMsg)>("halvexLogMsg");
  // Must be set before the threads start, or a new thread could read false and leave its loop at
  // once.
  g_storming = true;
  for (int i = 0; i < threads; ++i) {
    g_stormers.emplace_back([logMsg] {
      while (g_storming) {
        logMsg(HALVEX_LOG_LEVEL_INFO, "Storm", "line");
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing, so the queues stay small
      }
    });
  }
}

// Clears the flag first, since the joins would otherwise never return. Once they are done no storm
// thread is inside the library, and the emptied list allows another storm-start. Without a running
// storm it does nothing.
void stopStorm() {
  g_storming = false;
  for (std::thread& thread : g_stormers) {
    thread.join();
  }
  g_stormers.clear();
}

// Handed to the library by the init call, so policy= and identity= have to come before init on the
// command line.
std::string g_policy;
std::string g_identity = "{}";  // an identity that gives nothing

// For exports that take no arguments and return a status. An absent export gives the text
// "missing" instead of a call through null.
std::string callLifecycle(const char* name) {
  LifecycleFn* fn = symbol<LifecycleFn>(name);
  return fn ? std::to_string(fn()) : "missing";
}

// Splits at bars because JSON arguments contain commas. Empty parts are kept: "a||b" gives "a", ""
// and "b", and an empty text gives one empty part.
std::vector<std::string> splitBars(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 1;
  }
}

// The id that "last" stands for. Audio and network registrations share it, so it belongs to
// whichever succeeded most recently.
int16_t g_lastDeviceId = 0;

// Looks the export up as type F and passes it to invoke, or answers "missing" without running
// invoke. F has to match the export's real signature, because dlsym returns an untyped pointer and
// nothing checks the cast.
template <class F>
std::string call(const char* name, const std::function<int64_t(F*)>& invoke) {
  F* fn = symbol<F>(name);
  return fn ? std::to_string(invoke(fn)) : "missing";
}

// The exports of the requests, devices and timer; "" when the name is none of them.
std::string runExport(const std::string& name, const std::string& value) {
  const std::vector<std::string> a = splitBars(value);
  // An argument that was left out reads as empty text, and as 0 when taken as a number.
  auto arg = [&a](size_t i) { return i < a.size() ? a[i] : std::string(); };
  // Base 0 accepts prefixes: "16" and "0x10" both give 16, while "010" is octal and gives 8.
  auto number = [&arg](size_t i) { return std::strtoll(arg(i).c_str(), nullptr, 0); };
  using IdFn = int32_t(const char*);
  using IdTextFn = int32_t(const char*, const char*);
  using IdWordFn = int32_t(const char*, uint16_t);
  using SendFn = int32_t(const char*, const uint8_t*, size_t, const char*);
  // The sets group exports by signature, so a name placed in the wrong set would be called with
  // the wrong parameters.
  static const std::set<std::string> idCalls = {
      "halvexCreateGroup",   "halvexDeleteGroup",    "halvexJoinGroup",        "halvexLeaveGroup",
      "halvexEndGroupTx",    "halvexMuteGroupRx",    "halvexUnmuteGroupRx",    "halvexMuteGroupTx",
      "halvexUnmuteGroupTx", "halvexQueryGroupHealth", "halvexQueryGroupStats", "halvexSetMissionId",
      "halvexPlatformNotifyChanges", "halvexPlatformServiceUndiscovered", "halvexCreateBridge",
      "halvexDeleteBridge"};
  static const std::set<std::string> idTextCalls = {"halvexReconfigureGroup", "halvexBeginGroupTxAdvanced",
                                                    "halvexSetGroupRules", "halvexPlatformServiceDiscovered",
                                                    "halvexPlatformServiceRediscovered", "halvexQueryGroupTimeline",
                                                    "halvexDeleteGroupTimelineEvent"};
  static const std::set<std::string> idWordCalls = {"halvexSetGroupRxTag", "halvexRegisterGroupRtpHandler",
                                                    "halvexUnregisterGroupRtpHandler"};
  static const std::set<std::string> sendCalls = {"halvexSendGroupBlob", "halvexSendGroupRtp", "halvexSendGroupRaw"};
  if (idCalls.count(name) != 0) {
    // Passes the whole value and not arg(0), so JSON that contains a bar arrives intact.
    return call<IdFn>(name.c_str(), [&](IdFn* fn) { return fn(value.c_str()); });
  }
  if (idTextCalls.count(name) != 0) {
    return call<IdTextFn>(name.c_str(), [&](IdTextFn* fn) { return fn(arg(0).c_str(), arg(1).c_str()); });
  }
  if (idWordCalls.count(name) != 0) {
    return call<IdWordFn>(name.c_str(),
                          [&](IdWordFn* fn) { return fn(arg(0).c_str(), static_cast<uint16_t>(number(1))); });
  }
  if (sendCalls.count(name) != 0) {
    return call<SendFn>(name.c_str(), [&](SendFn* fn) {
      // A private copy that can be overwritten after the call. If the library kept the pointer
      // instead of the bytes, the X characters would show up in what is delivered.
      std::string bytes = arg(1);
      const int32_t result = fn(arg(0).c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                arg(2).c_str());
      std::fill(bytes.begin(), bytes.end(), 'X');  // what the peer gets must not change
      return result;
    });
  }
  if (name == "halvexAddGroupTimelineEvent" || name == "halvexUpdateGroupTimelineEvent") {
    using EventFn = int32_t(const char*, const char*, const uint8_t*, size_t);
    return call<EventFn>(name.c_str(), [&](EventFn* fn) {
      std::string bytes = arg(2);
      const bool none = bytes == "null";
      // Without SIZE the length is that of TEXT: "g1|{}|abc" passes 3. The word null counts as
      // well, so "g1|{}|null" passes a null pointer with size 4, and "g1|{}|null|0" is needed for
      // size 0.
      const size_t size = arg(3).empty() ? bytes.size() : static_cast<size_t>(number(3));
      const int32_t result =
          fn(arg(0).c_str(), arg(1).c_str(), none ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data()), size);
      std::fill(bytes.begin(), bytes.end(), 'X');
      return result;
    });
  }
  if (name == "halvexBeginGroupTx") {
    return call<decltype(halvexBeginGroupTx)>(name.c_str(), [&](decltype(halvexBeginGroupTx)* fn) {
      return fn(arg(0).c_str(), static_cast<int32_t>(number(1)), static_cast<uint32_t>(number(2)));
    });
  }
  if (name == "halvexSetGroupRxVolume") {
    return call<decltype(halvexSetGroupRxVolume)>(name.c_str(), [&](decltype(halvexSetGroupRxVolume)* fn) {
      return fn(arg(0).c_str(), static_cast<int32_t>(number(1)), static_cast<int32_t>(number(2)));
    });
  }
  if (name == "halvexUpdatePresenceDescriptor") {
    return call<decltype(halvexUpdatePresenceDescriptor)>(
        name.c_str(), [&](decltype(halvexUpdatePresenceDescriptor)* fn) {
          return fn(arg(0).c_str(), arg(1).c_str(), static_cast<int32_t>(number(2)));
        });
  }
  if (name == "halvexEnableWatchdog") {
    return call<decltype(halvexEnableWatchdog)>(
        name.c_str(), [&](decltype(halvexEnableWatchdog)* fn) { return fn(static_cast<int32_t>(number(0))); });
  }
  if (name == "halvexRefreshAudioDevices" || name == "halvexUnregisterFromHighResolutionTimerNative") {
    return callLifecycle(name.c_str());
  }
  if (name == "halvexGetAudioDevices") {
    auto* fn = symbol<decltype(halvexGetAudioDevices)>("halvexGetAudioDevices");
    // The brackets keep the answer from being empty, which run would take to mean that the name
    // was not handled here.
    return fn ? std::string("[") + fn() + "]" : "missing";
  }
  if (name == "halvexAudioDeviceRegister" || name == "halvexNetworkDeviceRegister") {
    int32_t id = 0;
    if (name == "halvexAudioDeviceRegister") {
      auto* fn = symbol<decltype(halvexAudioDeviceRegister)>(name.c_str());
      if (!fn) return "missing";
      id = fn(value.c_str(), onAudioDeviceControl);
    } else {
      auto* fn = symbol<decltype(halvexNetworkDeviceRegister)>(name.c_str());
      if (!fn) return "missing";
      // JSON|null: no control function.
      const size_t bar = value.rfind("|null");
      // The suffix counts only at the very end of the value. In {"a":1}|null the bar is at 7, and
      // 7 + 5 equals the full size of 12, so the JSON is the first 7 characters and no control
      // function is passed.
      const bool noControl = bar != std::string::npos && bar + 5 == value.size();
      id = noControl ? fn(value.substr(0, bar).c_str(), nullptr) : fn(value.c_str(), onNetworkDeviceControl);
    }
    // A positive result is an id: it is kept for "last" and printed as the fixed word "id". Zero
    // or a negative result is printed as the number itself.
    if (id > 0) {
      g_lastDeviceId = static_cast<int16_t>(id);
      return "id";  // ids depend on the devices of the machine
    }
    return std::to_string(id);
  }
  if (name == "halvexAudioDeviceUnregister" || name == "halvexNetworkDeviceUnregister") {
    using UnregisterFn = int32_t(int16_t);
    const int16_t id = value == "last" ? g_lastDeviceId : static_cast<int16_t>(number(0));
    return call<UnregisterFn>(name.c_str(), [&](UnregisterFn* fn) { return fn(id); });
  }
  if (name == "halvexAudioDeviceWriteBuffer" || name == "halvexAudioDeviceReadBuffer") {
    const int16_t device = arg(0) == "last" ? g_lastDeviceId : static_cast<int16_t>(number(0));
    // The arguments are device, instance and sample count; each sample starts at 100. A read fills
    // this same buffer, but only the call's return value is reported.
    std::vector<int16_t> samples(static_cast<size_t>(number(2)), 100);
    if (name == "halvexAudioDeviceWriteBuffer") {
      using WriteFn = decltype(halvexAudioDeviceWriteBuffer);
      return call<WriteFn>(name.c_str(), [&](WriteFn* fn) {
        return fn(device, static_cast<int16_t>(number(1)), samples.data(), samples.size());
      });
    }
    return call<decltype(halvexAudioDeviceReadBuffer)>(name.c_str(), [&](decltype(halvexAudioDeviceReadBuffer)* fn) {
      return fn(device, static_cast<int16_t>(number(1)), samples.data(), samples.size());
    });
  }
  if (name == "halvexRegisterForHighResolutionTimerNative") {
    {
      // Cleared before the call, so ticks of an earlier registration cannot satisfy a wait and
      // early ticks of the new one are not lost. The inner block releases the lock before the
      // library is called, because onTimerTick needs it too.
      std::lock_guard<std::mutex> lock(g_printLock);
      g_timerEnded.clear();
    }
    return call<decltype(halvexRegisterForHighResolutionTimerNative)>(
        name.c_str(), [&](decltype(halvexRegisterForHighResolutionTimerNative)* fn) {
          return fn(static_cast<uint32_t>(number(0)), arg(1) == "null" ? nullptr : onTimerTick);
        });
  }
  if (name == "wait-timer") {
    return waitForTimer(static_cast<uint64_t>(number(0))) ? "found" : "timeout";
  }
  // An empty answer tells run to try its own names.
  return "";
}

std::string run(const std::string& call) {
  // Splits at the first equals sign only, so the value may contain more of them. Without one, the
  // whole text is the name and the value is empty.
  const size_t equals = call.find('=');
  const std::string name = call.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : call.substr(equals + 1);
  // Export names are tried first. The handled branches all return non-empty text, so an empty
  // answer means no match.
  const std::string answer = runExport(name, value);
  if (!answer.empty()) {
    return answer;
  }
  if (name == "version") {
    return symbol<decltype(halvexGetVersion)>("halvexGetVersion")();
  }
  if (name == "notifications") {
    return std::to_string(
        symbol<decltype(halvexEnableNotifications)>("halvexEnableNotifications")(atoi(value.c_str())));
  }
  if (name == "override" || name == "override-off") {
    auto* fn = symbol<decltype(halvexSetLoggingOutputOverride)>("halvexSetLoggingOutputOverride");
    // Passing null takes the override away again.
    return std::to_string(fn(name == "override" ? onLogLine : nullptr));
  }
  if (name == "level") {
    return std::to_string(symbol<decltype(halvexSetLogLevel)>("halvexSetLogLevel")(atoi(value.c_str())));
  }
  if (name == "tagext" || name == "tagext-null") {
    auto* fn = symbol<decltype(halvexSetLogTagExtension)>("halvexSetLogTagExtension");
    // "tagext=" passes an empty string while tagext-null passes a null pointer, so both cases can
    // be tested.
    return std::to_string(fn(name == "tagext" ? value.c_str() : nullptr));
  }
  if (name == "syslog") {
    return std::to_string(symbol<decltype(halvexEnableSyslog)>("halvexEnableSyslog")(atoi(value.c_str())));
  }
  if (name == "log") {
    // Only the first two commas separate, so the message may hold more: "3,Net,a,b" gives level 3,
    // tag "Net" and message "a,b".
    const size_t first = value.find(',');
    const size_t second = value.find(',', first + 1);
    auto* fn = symbol<decltype(halvexLogMsg)>("halvexLogMsg");
    return std::to_string(fn(atoi(value.substr(0, first).c_str()), value.substr(first + 1, second - first - 1).c_str(),
                             value.substr(second + 1).c_str()));
  }
  if (name == "logger-state") {
    // The methods are called directly on the library's object, so the host must be built with the
    // same ILogger declaration as the library.
    auto* logger = reinterpret_cast<ILogger*>(symbol<decltype(halvexGetLoggerNative)>("halvexGetLoggerNative")());
    return "level=" + std::to_string(logger->getMaxLevel()) + " syslog=" + std::to_string(logger->isSyslogEnabled());
  }
  if (name == "nics") {
    return symbol<decltype(halvexGetNetworkInterfaceDevices)>("halvexGetNetworkInterfaceDevices")();
  }
  if (name == "hwreport") {
    return std::string("[") + symbol<decltype(halvexGetHardwareReport)>("halvexGetHardwareReport")() + "]";
  }
  if (name == "policy") {
    g_policy = value;
    return "0";
  }
  if (name == "identity") {
    g_identity = value;
    return "0";
  }
  if (name == "init" || name == "init-null") {
    InitializeFn* fn = symbol<InitializeFn>("halvexInitialize");
    if (!fn) {
      return "missing";
    }
    // init-null passes three null pointers and ignores any stored policy and identity.
    return std::to_string(name == "init" ? fn(g_policy.c_str(), g_identity.c_str(), "")
                                         : fn(nullptr, nullptr, nullptr));
  }
  if (name == "shutdown-in-timer") {
    // Answers at once; the shutdown follows on the next phase 2 call, so a timer function must be
    // registered for it to happen.
    g_shutdownInTimer = true;
    return "0";
  }
  if (name == "start" || name == "stop" || name == "shutdown") {
    // Subtracting 32 turns an ASCII lower-case letter into upper case: "start" becomes
    // "halvexStart".
    return callLifecycle(("halvex" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1)).c_str());
  }
  if (name == "wait-threads") {
    return threadNamesOnceNamed(value);
  }
  if (name == "threads") {
    return threadNames();
  }
  if (name == "callbacks") {
    auto* fn = symbol<int32_t(const HalvexEvents_t*)>("halvexRegisterEventCallbacks");
    // Zeroed first, so a slot that fillTable does not set is null. The table is local and lasts
    // only until this call has been answered.
    HalvexEvents_t table = {};
    fillTable(table);
    return fn ? std::to_string(fn(&table)) : "missing";
  }
  if (name == "wait-event") {
    return waitForEvent(value) ? "found" : "timeout";
  }
  if (name == "storm-start") {
    startStorm(atoi(value.c_str()));
    return "0";
  }
  if (name == "storm-stop") {
    stopStorm();
    return "0";
  }
  if (name == "signal") {
    std::FILE* marker = std::fopen(value.c_str(), "w");
    // "0" requires both the open and the close to succeed. The marker stays empty, since its
    // existence is the whole message.
    return marker != nullptr && std::fclose(marker) == 0 ? "0" : "-1";
  }
  if (name == "await") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only existence is tested, so a marker left over from before is found at once; each exchange
    // needs a path of its own.
    while (access(value.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return "timeout";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the directory, not a wait for time
    }
    return "found";
  }
  if (name == "wait-line") {
    return waitForHookLine(value) ? "found" : "timeout";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the library is loaded, or the library's threads could end up among those
  // left out of the names.
  g_runtimeThreads = RuntimeThreads::settle();
  if (!HostLibrary::load(argc, argv)) {
    // Nothing has been called yet at this point. Later results appear in the output only and do
    // not change the exit status.
    return 2;
  }
  bool close = true;
  for (int i = 2; i < argc; ++i) {
    // May stand anywhere among the calls: it prints no result line, and the calls after it still
    // run.
    if (std::strcmp(argv[i], "noclose") == 0) {
      close = false;
      continue;
    }
    const std::string result = run(argv[i]);
    // Repeats only the part before the equals sign, so "level=3" is reported as "= level" followed
    // by the result.
    emit("= " + std::string(argv[i]).substr(0, std::string(argv[i]).find('=')) + " " + result);
  }
  if (close) {
    HostLibrary::unload();
    // Read after the unload, so a thread that outlived the library would show here beside the
    // host's own.
    emit("= unloaded " + threadNames());
  }
  return 0;
}
