// The comparison run: one signal (the tone of E2eSignal.h, replayed at real
// time pace to a multicast group on the loopback interface) received by the
// engine (a halvex-ptt-host node with the group's password, its speaker read
// as an application reads it: 20 ms every 20 ms, into a tone meter), by the
// floors (receive + decrypt + decode into a ring per talker, with the same
// paced 20 ms pull of the mix and the same tone meter; a bare receive loop;
// bare opus_decode) and by a GStreamer pipeline, at each talker count, with
// the wake-ups and heap allocations per talker-frame of the engine's node and
// the floor (an allocation counter preloaded into both, e2e_alloc_count.cpp);
// then the send path: the engine transmitting from its
// application microphone, the send floor (encode + encrypt + send) and a
// GStreamer send pipeline. CPU time is that of the receiving or sending
// process over the replay window, per talker-frame; the table and the ratios
// go to standard output. The engine runs twice at each step: with the
// policy's time lines on (the default: every reception and transmission
// recorded) and off, one after the other in the same run.
//
//   e2e_bench BUILD_DIR [SECONDS] [TALKERS,...]
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eSignal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "4856455842454E4348";  // the group's password for the run

struct Paths {
  std::string build;
  std::string work;  // this run's files
  std::string library() const { return build + "/libhalvex.so"; }
  std::string host() const { return build + "/tests/support/hosts/halvex-ptt-host"; }
  std::string program(const std::string& name) const { return build + "/bench/e2e/" + name; }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileHas(const std::string& path, const std::string& text) {
  return readFile(path).find(text) != std::string::npos;
}

// Until the file holds the text (true) or the deadline passed.
bool awaitText(const std::string& path, const std::string& text, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (fileHas(path, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Until the node left the marker (true), gave up (its "abort" marker) or the
// deadline passed.
bool awaitMarker(const std::string& directory, const std::string& name, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (fileExists(directory + "/" + name + ".marker")) return true;
    if (fileExists(directory + "/abort.marker")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process with its standard output and error in a file.
struct Child {
  pid_t pid = -1;
  std::string output;
};

// The allocation counter preloaded into the engine's node and the floor, so
// both are counted alike; empty when the run has none.
std::vector<std::string> g_counted;

Child spawn(const std::vector<std::string>& arguments, const std::string& output, bool countAllocations = false) {
  std::vector<char*> envp;
  std::vector<std::string> added = countAllocations ? g_counted : std::vector<std::string>{};
  for (std::string& entry : added) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (added.empty() || std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  Child child;
  child.output = output;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

int finish(Child& child, int signal = 0) {
  if (child.pid <= 0) return -1;
  if (signal != 0) kill(child.pid, signal);
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runToEnd(const std::vector<std::string>& arguments, const std::string& output) {
  Child child = spawn(arguments, output);
  return finish(child);
}

// The line of the output that starts with the prefix, without it.
std::string lineAfter(const std::string& path, const std::string& prefix) {
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

// ---- the node's files -----------------------------------------------------------------

bool writePem(const std::string& path, int (*write)(FILE*, void*), void* object) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  const bool written = write(file, object) == 1;
  return std::fclose(file) == 0 && written;
}

int writeCertificate(FILE* file, void* certificate) { return PEM_write_X509(file, static_cast<X509*>(certificate)); }
int writeKey(FILE* file, void* key) {
  return PEM_write_PrivateKey(file, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}

// A self-signed P-256 certificate and key for the nodes of the run.
bool makeIdentity(const std::string& certificatePath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate) return false;
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24L * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halvex-bench"), -1, -1,
                             0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return false;
  const mode_t previous = umask(077);
  const bool written =
      writePem(certificatePath, writeCertificate, certificate.get()) && writePem(keyPath, writeKey, key.get());
  umask(previous);
  return written;
}

std::string writePolicy(const Paths& paths, const std::string& name, bool timelines = true) {
  const std::string data = paths.work + "/" + name + "-data";
  mkdir(data.c_str(), 0700);
  const nlohmann::json policy = {
      {"dataDirectory", data},
      {"networking", {{"defaultNic", "lo"}}},
      {"security",
       {{"certificate",
         {{"certificate", "@file://" + paths.work + "/node-certificate.pem"},
          {"key", "@file://" + paths.work + "/node-key.pem"}}}}},
      {"timelines", {{"enabled", timelines}}}};
  const std::string path = paths.work + "/" + name + "-policy.json";
  std::ofstream(path) << policy.dump();
  return path;
}

std::string writeGroup(const Paths& paths, const std::string& address, int port) {
  const nlohmann::json group = {{"type", 1},
                                {"id", "{b3a1e2d4-bench-0000-0000-000000000001}"},
                                {"name", "bench"},
                                {"alias", "bench"},
                                {"rx", {{"address", address}, {"port", port}}},
                                {"tx", {{"address", address}, {"port", port}}},
                                {"txAudio", {{"encoder", 21}}},  // Opus 8 kbit/s, what an empty txAudio reads as
                                {"cryptoPassword", kPassword}};
  const std::string path = paths.work + "/group.json";
  std::ofstream(path) << group.dump();
  return path;
}

// ---- measurements ---------------------------------------------------------------------

struct Setup {
  Paths paths;
  std::string address;
  int port = 0;
  int seconds = 20;
  std::string policy;
  std::string policyWithoutTimelines;
  std::string group;
  bool gstreamer = false;
  int run = 0;  // numbers the meeting directories
};

std::string meetingDirectory(Setup& setup) {
  const std::string directory = setup.paths.work + "/meet-" + std::to_string(++setup.run);
  mkdir(directory.c_str(), 0700);
  return directory;
}

double framesPerTalker(const Setup& setup) { return setup.seconds * 1000.0 / E2eSignal::kFramingMs; }

using ThreadProfile = std::map<std::string, E2eSignal::ThreadCounters_t>;

// What a receiving process spent while the replay ran: CPU microseconds,
// the times its threads went to sleep of their own accord (each one a later
// wake-up) and, when it runs with the counter preloaded, its heap
// allocations (-1 without) once the talk spurts have begun: from the
// replay's fourth second on, so what a spurt's start allocates once is not
// spread over its frames. The packet pool is one of those: it grows until
// the thread that gives packets back (the speaker's reader) spills its first
// cache, 34 packets, two seconds of one talker.
struct Usage_t {
  double cpuMicros = 0.0;
  long wakeups = 0;
  long allocations = -1;
  double allocationSeconds = 0.0;  // the window the allocations were counted in
};

constexpr int kAllocationSkipSeconds = 3;

long allocationCount(const Setup& setup, pid_t pid) {
  if (g_counted.empty()) return -1;
  const std::string counted = readFile(setup.paths.work + "/allocs/" + std::to_string(pid) + ".allocs");
  uint64_t count = 0;
  if (counted.size() < sizeof(count)) return -1;
  std::memcpy(&count, counted.data(), sizeof(count));
  return static_cast<long>(count);
}

long wakeupsOf(const ThreadProfile& threads) {
  long wakeups = 0;
  for (const auto& entry : threads) wakeups += entry.second.wakeups;
  return wakeups;
}

// With a profile, also what each of its threads added.
Usage_t usageDuringReplay(Setup& setup, pid_t receiver, int talkers, const std::string& password, bool split,
                          ThreadProfile* profile = nullptr) {
  const ThreadProfile threadsBefore = E2eSignal::threadCounters(receiver);
  const double before = E2eSignal::processCpuMicros(receiver);
  std::vector<std::string> arguments = {setup.paths.program("e2e_replay"), setup.address, std::to_string(setup.port),
                                        std::to_string(talkers), std::to_string(setup.seconds), password};
  if (split) arguments.push_back("split");
  const std::string output = setup.paths.work + "/replay.out";
  Child replay = spawn(arguments, output);
  const int skip = setup.seconds > 2 * kAllocationSkipSeconds ? kAllocationSkipSeconds : 0;
  std::this_thread::sleep_for(std::chrono::seconds(skip));
  const auto counted = Clock::now();
  const long allocationsBefore = allocationCount(setup, receiver);
  finish(replay);
  Usage_t usage;
  usage.cpuMicros = E2eSignal::processCpuMicros(receiver) - before;
  const long allocationsAfter = allocationCount(setup, receiver);
  usage.allocationSeconds = std::chrono::duration<double>(Clock::now() - counted).count();
  if (allocationsBefore >= 0 && allocationsAfter >= 0) usage.allocations = allocationsAfter - allocationsBefore;
  const ThreadProfile threads = E2eSignal::threadDelta(threadsBefore, E2eSignal::threadCounters(receiver));
  usage.wakeups = wakeupsOf(threads);
  if (profile) *profile = threads;
  return usage;
}

// A receiver's usage per talker-frame of the replay.
struct PerFrame_t {
  double cpu = -1;
  double wakeups = -1;
  double allocations = -1;
  std::string tone;  // the level its speaker played at the tone, when it measures one
};

PerFrame_t perFrame(const Setup& setup, const Usage_t& usage, int talkers) {
  const double frames = talkers * framesPerTalker(setup);
  PerFrame_t result;
  result.cpu = usage.cpuMicros / frames;
  result.wakeups = static_cast<double>(usage.wakeups) / frames;
  const double countedFrames = talkers * usage.allocationSeconds * 1000.0 / E2eSignal::kFramingMs;
  result.allocations =
      usage.allocations >= 0 && countedFrames > 0 ? static_cast<double>(usage.allocations) / countedFrames : -1;
  return result;
}

std::string toneOf(const std::string& output) {
  const std::string tone = lineAfter(output, "TONE|1000|");
  return tone.substr(0, tone.find('|'));
}

struct EngineReceive {
  PerFrame_t usage;
  ThreadProfile threads;
};

EngineReceive engineReceive(Setup& setup, int talkers, const std::string& policy) {
  EngineReceive result;
  const std::string meet = meetingDirectory(setup);
  const std::string output = setup.paths.work + "/engine-rx-" + std::to_string(talkers) + ".out";
  Child node = spawn({setup.paths.host(), setup.paths.library(), "meet=" + meet, "level=2",
                      "policy-file=" + policy, "callbacks", "init", "start", "speaker=16000,1",
                      "group-file=" + setup.group, "create", "join", "wait-event=onGroupConnected", "signal=joined",
                      "await=replayed,900", "measure=1000", "leave", "shutdown"},
                     output, true);
  if (!awaitMarker(meet, "joined", 60)) {
    std::fprintf(stderr, "the engine node did not join (see %s)\n", output.c_str());
    finish(node, SIGKILL);
    return result;
  }
  const Usage_t usage = usageDuringReplay(setup, node.pid, talkers, kPassword, false, &result.threads);
  std::ofstream(meet + "/replayed.marker") << "1\n";
  finish(node);
  result.usage = perFrame(setup, usage, talkers);
  result.usage.tone = toneOf(output);
  return result;
}

PerFrame_t floorReceive(Setup& setup, int talkers, const std::string& mode) {
  const std::string output = setup.paths.work + "/floor-" + mode + "-" + std::to_string(talkers) + ".out";
  Child receiver = spawn({setup.paths.program("e2e_floor_rx"), setup.address, std::to_string(setup.port), mode,
                          kPassword},
                         output, true);
  if (!awaitText(output, "READY", 30)) {
    finish(receiver, SIGKILL);
    return PerFrame_t{};
  }
  const Usage_t usage = usageDuringReplay(setup, receiver.pid, talkers, kPassword, false);
  finish(receiver, SIGTERM);
  PerFrame_t result = perFrame(setup, usage, talkers);
  result.tone = toneOf(output);
  return result;
}

double bareDecode(Setup& setup, int talkers) {
  const std::string output = setup.paths.work + "/decode-" + std::to_string(talkers) + ".out";
  runToEnd({setup.paths.program("e2e_opus_decode"), std::to_string(talkers), "3000"}, output);
  const std::string line = lineAfter(output, "DECODE|");
  const double frames = std::atof(line.c_str());
  const double cpu = std::atof(line.substr(line.find('|') + 1).c_str());
  return frames > 0 ? cpu / frames : -1;
}

// One udpsrc per talker (talker i on port + i), each with its own jitter
// buffer, depayloader and decoder, mixed into a fake sink.
std::vector<std::string> gstReceivePipeline(const Setup& setup, int talkers) {
  std::vector<std::string> arguments = {"gst-launch-1.0", "-q", "audiomixer", "name=mix", "!", "fakesink", "sync=true"};
  for (int t = 0; t < talkers; ++t) {
    const std::vector<std::string> branch = {
        "udpsrc", "address=" + setup.address, "port=" + std::to_string(setup.port + t), "multicast-iface=lo",
        "auto-multicast=true",
        "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=118", "!", "rtpjitterbuffer",
        "latency=100", "!", "rtpopusdepay", "!", "opusdec", "!", "audioconvert", "!", "audioresample", "!",
        "audio/x-raw,rate=16000,channels=1", "!", "mix."};
    arguments.insert(arguments.end(), branch.begin(), branch.end());
  }
  return arguments;
}

std::string gstLaunch() {
  for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(directory) + "/gst-launch-1.0";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// gst-launch prints nothing with -q; its pipeline runs once its sockets are
// bound, which a probe send cannot tell, so it is given a moment to come up.
bool awaitGstUp(const Child& child) {
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    if (waitpid(child.pid, nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

double gstReceive(Setup& setup, int talkers) {
  std::vector<std::string> arguments = gstReceivePipeline(setup, talkers);
  arguments[0] = gstLaunch();
  const std::string output = setup.paths.work + "/gst-rx-" + std::to_string(talkers) + ".out";
  Child pipeline = spawn(arguments, output);
  if (!awaitGstUp(pipeline)) {
    std::fprintf(stderr, "the GStreamer receive pipeline did not start (see %s)\n", output.c_str());
    finish(pipeline, SIGKILL);
    return -1;
  }
  const Usage_t usage = usageDuringReplay(setup, pipeline.pid, talkers, "-", true);
  finish(pipeline, SIGTERM);
  return usage.cpuMicros / (talkers * framesPerTalker(setup));
}

// The counting receiver beside a sender, for the frames it really sent.
struct Counter {
  Child child;
  bool start(Setup& setup, const std::string& name) {
    child = spawn({setup.paths.program("e2e_floor_rx"), setup.address, std::to_string(setup.port), "udp", kPassword},
                  setup.paths.work + "/" + name + "-count.out");
    return awaitText(child.output, "READY", 30);
  }
  long stop() {
    finish(child, SIGTERM);
    return std::atol(lineAfter(child.output, "RECEIVED|").c_str());
  }
};

struct SendResult {
  double cpuPerFrame = -1;
  long frames = 0;
  double allocations = -1;  // heap allocations per frame in the window (the engine's only)
  ThreadProfile threads;  // the engine's only
};

SendResult engineSend(Setup& setup, const std::string& policy) {
  SendResult result;
  const std::string meet = meetingDirectory(setup);
  const std::string output = setup.paths.work + "/engine-tx.out";
  Child node = spawn({setup.paths.host(), setup.paths.library(), "meet=" + meet, "level=2",
                      "policy-file=" + policy, "callbacks", "init", "start", "mic=16000,1",
                      "group-file=" + setup.group, "create", "join", "wait-event=onGroupConnected", "tone=1000", "tx=1",
                      "wait-event=onGroupTxStarted", "signal=sending", "await=measured,900", "endtx",
                      "wait-event=onGroupTxEnded", "leave", "shutdown"},
                     output, true);
  Counter counter;
  if (!awaitMarker(meet, "sending", 60) || !counter.start(setup, "engine-tx")) {
    std::fprintf(stderr, "the engine node did not transmit (see %s)\n", output.c_str());
    finish(node, SIGKILL);
    counter.stop();
    return result;
  }
  const ThreadProfile threadsBefore = E2eSignal::threadCounters(node.pid);
  const double before = E2eSignal::processCpuMicros(node.pid);
  // Allocations as on the receive side: from the window's fourth second on,
  // so what the transmission's start allocates once (its time line event,
  // the packet pool growing to the frames in flight) is not spread over its
  // frames.
  const int skip = setup.seconds > 2 * kAllocationSkipSeconds ? kAllocationSkipSeconds : 0;
  std::this_thread::sleep_for(std::chrono::seconds(skip));
  const long allocationsBefore = allocationCount(setup, node.pid);
  const auto counted = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(setup.seconds - skip));  // the rest of the measured window
  const double after = E2eSignal::processCpuMicros(node.pid);
  const long allocationsAfter = allocationCount(setup, node.pid);
  const double countedFrames =
      std::chrono::duration<double>(Clock::now() - counted).count() * 1000.0 / E2eSignal::kFramingMs;
  if (allocationsBefore >= 0 && allocationsAfter >= 0 && countedFrames > 0) {
    result.allocations = static_cast<double>(allocationsAfter - allocationsBefore) / countedFrames;
  }
  result.threads = E2eSignal::threadDelta(threadsBefore, E2eSignal::threadCounters(node.pid));
  result.frames = counter.stop();
  std::ofstream(meet + "/measured.marker") << "1\n";
  finish(node);
  result.cpuPerFrame = (after - before) / framesPerTalker(setup);
  return result;
}

SendResult floorSend(Setup& setup) {
  SendResult result;
  Counter counter;
  if (!counter.start(setup, "floor-tx")) return result;
  const std::string output = setup.paths.work + "/floor-tx.out";
  runToEnd({setup.paths.program("e2e_floor_tx"), setup.address, std::to_string(setup.port),
            std::to_string(setup.seconds), kPassword, setup.group, setup.policy},
           output);
  result.frames = counter.stop();
  const std::string line = lineAfter(output, "CPU|");
  result.cpuPerFrame = std::atof(line.c_str()) / framesPerTalker(setup);
  return result;
}

SendResult gstSend(Setup& setup) {
  SendResult result;
  const std::string output = setup.paths.work + "/gst-tx.out";
  Child pipeline = spawn({gstLaunch(), "-q", "audiotestsrc", "is-live=true", "freq=1000", "wave=sine", "!",
                          "audio/x-raw,rate=16000,channels=1", "!", "opusenc", "bitrate=8000", "frame-size=60",
                          "audio-type=voice", "!", "rtpopuspay", "pt=118", "!", "udpsink", "host=" + setup.address,
                          "port=" + std::to_string(setup.port), "multicast-iface=lo", "auto-multicast=true",
                          "loop=true"},
                         output);
  Counter counter;
  if (!awaitGstUp(pipeline) || !counter.start(setup, "gst-tx")) {
    finish(pipeline, SIGKILL);
    counter.stop();
    return result;
  }
  const double before = E2eSignal::processCpuMicros(pipeline.pid);
  std::this_thread::sleep_for(std::chrono::seconds(setup.seconds));  // the measured window
  const double after = E2eSignal::processCpuMicros(pipeline.pid);
  result.frames = counter.stop();
  finish(pipeline, SIGTERM);
  result.cpuPerFrame = (after - before) / framesPerTalker(setup);
  return result;
}

std::string number(double value) {
  if (value < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof(text), value < 10 ? "%.2f" : "%.1f", value);
  return text;
}

std::string ratio(double a, double b) {
  if (a < 0 || b <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2fx", a / b);
  return text;
}

// Where an engine node's time went: per thread name, CPU microseconds per
// frame of the measure and wake-ups per second, busiest first.
void printThreadProfile(const char* title, const ThreadProfile& threads, double frames, int seconds) {
  std::vector<std::pair<std::string, E2eSignal::ThreadCounters_t>> rows(threads.begin(), threads.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.cpuMicros > b.second.cpuMicros; });
  std::printf("%s\n", title);
  for (const auto& [name, counters] : rows) {
    if (counters.cpuMicros < 0.001 * frames) continue;  // under a nanosecond a frame: idle threads
    std::printf("  %-18s %10s us %10s wake-ups/s\n", name.c_str(), number(counters.cpuMicros / frames).c_str(),
                number(static_cast<double>(counters.wakeups) / seconds).c_str());
  }
}

double processCpuNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The machine's price of a thread hand-off, the unit the engine's design pays
// in: a thread woken every 20 ms (as a host's speaker reader is), alone, and
// then asking a second thread for work and waiting for its answer each time
// (as every speaker read does of "engineMainQ"). CPU microseconds per period.
struct HandOffCost {
  double pacedWakeup = 0.0;
  double roundTrip = 0.0;  // over the paced wake-up alone
};

HandOffCost measureHandOff(int periods) {
  const auto period = std::chrono::milliseconds(20);
  double start = processCpuNow();
  auto next = Clock::now();
  for (int i = 0; i < periods; ++i) std::this_thread::sleep_until(next += period);
  const double paced = (processCpuNow() - start) / periods;

  std::mutex lock;
  std::condition_variable changed;
  int asked = 0, answered = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> held(lock);
    while (true) {
      changed.wait(held, [&] { return stop || asked > answered; });
      if (stop) return;
      ++answered;
      changed.notify_all();
    }
  });
  start = processCpuNow();
  next = Clock::now();
  for (int i = 0; i < periods; ++i) {
    std::this_thread::sleep_until(next += period);
    std::unique_lock<std::mutex> held(lock);
    ++asked;
    changed.notify_all();
    changed.wait(held, [&] { return answered == asked; });
  }
  const double withRoundTrip = (processCpuNow() - start) / periods;
  {
    std::lock_guard<std::mutex> held(lock);
    stop = true;
  }
  changed.notify_all();
  worker.join();
  return {paced, withRoundTrip - paced};
}

std::vector<int> talkerCounts(const char* text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) counts.push_back(std::atoi(part.c_str()));
  return counts;
}

int freePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t length = sizeof(local);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  close(fd);
  return ntohs(local.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUILD_DIR [SECONDS] [TALKERS,...]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Setup setup;
  setup.paths.build = argv[1];
  setup.seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::vector<int> counts = talkerCounts(argc > 3 ? argv[3] : "1,4,16,64");
  char work[] = "/tmp/halvex-bench-XXXXXX";
  if (!mkdtemp(work)) return 2;
  setup.paths.work = work;
  if (!makeIdentity(setup.paths.work + "/node-certificate.pem", setup.paths.work + "/node-key.pem")) return 2;
  setup.address = "239.93." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(getpid() / 250 % 250 + 1);
  setup.port = freePort();
  setup.policy = writePolicy(setup.paths, "node");
  setup.policyWithoutTimelines = writePolicy(setup.paths, "node-no-timelines", false);
  setup.group = writeGroup(setup.paths, setup.address, setup.port);
  setup.gstreamer = !gstLaunch().empty();
  const std::string counter = setup.paths.program("libe2e_alloc_count.so");
  if (fileExists(counter) && mkdir((setup.paths.work + "/allocs").c_str(), 0700) == 0) {
    g_counted = {"LD_PRELOAD=" + counter, "HALVEX_ALLOC_COUNT_DIR=" + setup.paths.work + "/allocs"};
  }
  std::printf("signal: %.0f Hz tone, Opus %d bit/s, %d ms frames, 16 kHz mono; %d s per run; group %s:%d; files in %s\n",
              E2eSignal::kToneHz, E2eSignal::kBitRate, E2eSignal::kFramingMs, setup.seconds, setup.address.c_str(),
              setup.port, work);
  std::printf("\nreceive path: CPU microseconds per talker-frame of the receiving process (engine and floor each\n"
              "pull 20 ms of their mix every 20 ms and run the same tone meter on it)\n");
  std::printf("%-8s %10s %12s %10s %12s %10s %12s %12s %12s %12s %10s %10s\n", "talkers", "engine", "floor",
              "udp-only", "opus_decode", "gstreamer", "engine/floor", "gst/engine", "engine tone", "floor tone",
              "tl-off", "tl on/off");
  bool held = true;
  std::vector<std::pair<int, ThreadProfile>> receiveProfiles;
  std::vector<std::pair<PerFrame_t, PerFrame_t>> engineAndFloor;
  std::vector<PerFrame_t> engineWithoutTimelines;
  for (const int talkers : counts) {
    const EngineReceive engine = engineReceive(setup, talkers, setup.policy);
    receiveProfiles.emplace_back(talkers, engine.threads);
    const EngineReceive withoutTimelines = engineReceive(setup, talkers, setup.policyWithoutTimelines);
    const PerFrame_t floor = floorReceive(setup, talkers, "full");
    const PerFrame_t udp = floorReceive(setup, talkers, "udp");
    const double decode = bareDecode(setup, talkers);
    const double gst = setup.gstreamer ? gstReceive(setup, talkers) : -1;
    const double cpu = engine.usage.cpu;
    std::printf("%-8d %10s %12s %10s %12s %10s %12s %12s %12s %12s %10s %10s\n", talkers, number(cpu).c_str(),
                number(floor.cpu).c_str(), number(udp.cpu).c_str(), number(decode).c_str(), number(gst).c_str(),
                ratio(cpu, floor.cpu).c_str(), ratio(gst, cpu).c_str(),
                (engine.usage.tone.empty() ? std::string("n/a") : engine.usage.tone + " dBFS").c_str(),
                (floor.tone.empty() ? std::string("n/a") : floor.tone + " dBFS").c_str(),
                number(withoutTimelines.usage.cpu).c_str(), ratio(cpu, withoutTimelines.usage.cpu).c_str());
    std::fflush(stdout);
    engineAndFloor.emplace_back(engine.usage, floor);
    engineWithoutTimelines.push_back(withoutTimelines.usage);
    held = held && cpu >= 0 && cpu <= 1.5 * floor.cpu && (!setup.gstreamer || gst >= (talkers == 1 ? 3 : 5) * cpu);
  }
  std::printf("\nreceive path: wake-ups and heap allocations per talker-frame of the receiving process (allocations\n"
              "from the replay's fourth second on; the engine's also without time lines, whose saving allocates)\n");
  std::printf("%-8s %12s %12s %12s %14s %12s\n", "talkers", "engine wake", "floor wake", "engine alloc",
              "tl-off alloc", "floor alloc");
  for (size_t i = 0; i < counts.size(); ++i) {
    const PerFrame_t& engine = engineAndFloor[i].first;
    const PerFrame_t& floor = engineAndFloor[i].second;
    std::printf("%-8d %12s %12s %12s %14s %12s\n", counts[i], number(engine.wakeups).c_str(),
                number(floor.wakeups).c_str(), number(engine.allocations).c_str(),
                number(engineWithoutTimelines[i].allocations).c_str(), number(floor.allocations).c_str());
  }
  std::printf("\nsend path: CPU microseconds per frame of the sending process (frames: datagrams a receiver counted in the window;\n"
              "allocations from the window's fourth second on)\n");
  std::printf("%-10s %10s %10s\n", "", "per frame", "frames");
  const SendResult engine = engineSend(setup, setup.policy);
  const SendResult withoutTimelines = engineSend(setup, setup.policyWithoutTimelines);
  const SendResult floor = floorSend(setup);
  const SendResult gst = setup.gstreamer ? gstSend(setup) : SendResult{};
  std::printf("%-10s %10s %10ld   %s allocations per frame\n", "engine", number(engine.cpuPerFrame).c_str(), engine.frames,
              number(engine.allocations).c_str());
  std::printf("%-10s %10s %10ld   %s allocations per frame\n", "tl-off", number(withoutTimelines.cpuPerFrame).c_str(),
              withoutTimelines.frames, number(withoutTimelines.allocations).c_str());
  std::printf("%-10s %10s %10ld\n", "floor", number(floor.cpuPerFrame).c_str(), floor.frames);
  std::printf("%-10s %10s %10ld\n", "gstreamer", number(gst.cpuPerFrame).c_str(), gst.frames);
  std::printf("engine/floor %s, gstreamer/engine %s, time lines on/off %s\n",
              ratio(engine.cpuPerFrame, floor.cpuPerFrame).c_str(), ratio(gst.cpuPerFrame, engine.cpuPerFrame).c_str(),
              ratio(engine.cpuPerFrame, withoutTimelines.cpuPerFrame).c_str());
  held = held && engine.cpuPerFrame >= 0 && engine.cpuPerFrame <= 1.5 * floor.cpuPerFrame &&
         (!setup.gstreamer || gst.cpuPerFrame >= 5 * engine.cpuPerFrame);

  std::printf("\nwhere the engine node's time goes (time lines on): CPU per talker-frame, and wake-ups\n");
  for (const auto& [talkers, threads] : receiveProfiles) {
    const std::string title = "receive, " + std::to_string(talkers) + (talkers == 1 ? " talker" : " talkers");
    printThreadProfile(title.c_str(), threads, talkers * framesPerTalker(setup), setup.seconds);
  }
  printThreadProfile("send", engine.threads, framesPerTalker(setup), setup.seconds);
  const HandOffCost handOff = measureHandOff(std::max(50, setup.seconds * 25));
  std::printf("\nthis machine: a thread woken every 20 ms costs %s us of CPU per wake-up; asking another thread\n"
              "for work and waiting for its answer adds %s us (two more wake-ups)\n",
              number(handOff.pacedWakeup).c_str(), number(handOff.roundTrip).c_str());

  std::printf("\nfigures %s (engine at most 1.5x its floor; GStreamer at least 5x the engine, 3x at 1 talker)\n",
              held ? "hold" : "missed");
  return 0;
}
