// Loads libhalvex.so and runs the file-recording calls named on its command
// line, in order, printing "= <call> <result>" for each; the library's log
// lines reach it through the logging hook, where a recording's outcome shows.
//
//   halvex-recording-host <library> <call>...
//
// Calls: policy=JSON, init, start, stop, shutdown, begin=JSON, begin-null,
// end=ID, end-null, wait-line=TEXT (until the hook received a line holding
// TEXT), wave=PATH ("<samples> <rate> <channels>", or "none"), mic (registers
// a default application microphone of 16 kHz stereo), ramp=MS (feeds it MS of
// a ramp in real time, continuing the last), tail=PATH ("ramp" when the file holds one
// unbroken stretch of the ramp fed, in order, else what differs).
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "HostLibrary.h"
#include "halvex/Halvex.h"
#include "shared/riff/RiffUtils.h"

namespace {

using HostLibrary::symbol;

std::mutex g_lock;
std::condition_variable g_lineArrived;
std::vector<std::string> g_lines;
std::string g_policy;
size_t g_fed = 0;  // ramp samples fed so far

int16_t rampAt(size_t i) { return static_cast<int16_t>(static_cast<int32_t>(i % 65536) - 32768); }

// Creates instance 1 of the device under the ids the engine gives it; starts.
int32_t onMicrophoneControl(int16_t, int16_t, HalvexAudioDeviceCtlOp_t op, uintptr_t) {
  return op == HALVEX_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

void emit(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void onLogLine(int level, const char* tag, const char* line) {
  emit(std::string("HOOK|") + std::to_string(level) + "|" + tag + "|" + line);
  std::lock_guard<std::mutex> lock(g_lock);
  g_lines.push_back(line);
  g_lineArrived.notify_all();
}

bool waitForLine(const std::string& text) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_lineArrived.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const std::string& line : g_lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

std::string wave(const std::string& path) {
  int channels = 0;
  int rate = 0;
  size_t count = 0;
  if (!RiffUtils::readPcm16BitWaveFile(path.c_str(), &channels, &rate, nullptr, &count, nullptr, nullptr, false,
                                       nullptr, nullptr)) {
    return "none";
  }
  return std::to_string(count) + " " + std::to_string(rate) + " " + std::to_string(channels);
}

std::string feedRamp(size_t ms) {
  auto* write = symbol<decltype(halvexAudioDeviceWriteBuffer)>("halvexAudioDeviceWriteBuffer");
  if (write == nullptr) {
    return "missing";
  }
  constexpr size_t kBlock = 1600;  // 50 ms of 16 kHz stereo
  std::vector<int16_t> block(kBlock);
  // At the pace of a microphone: a burst of seconds at once would outrun the
  // capture pipeline's bounded blocks, as no real device does.
  const auto began = std::chrono::steady_clock::now();
  for (size_t done = 0; done < ms; done += 50) {
    std::this_thread::sleep_until(began + std::chrono::milliseconds(done));
    for (size_t i = 0; i < kBlock; ++i) {
      block[i] = rampAt(g_fed + i);
    }
    // The default microphone was created as device id 0, instance 1.
    if (write(0, 1, block.data(), block.size()) != 0) {
      return "refused";
    }
    g_fed += kBlock;
  }
  return "0";
}

std::string tail(const std::string& path) {
  int16_t* samples = nullptr;
  size_t count = 0;
  if (!RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, &samples, &count, nullptr, nullptr, false,
                                       nullptr, nullptr)) {
    return "none";
  }
  // One unbroken stretch of the ramp, in order. Where it ends depends on how
  // much of the last block the engine had read when the recording ended.
  std::string result = "ramp";
  if (count > g_fed) {
    result = "longer than fed";
  }
  for (size_t i = 1; i < count && result == "ramp"; ++i) {
    if (static_cast<uint16_t>(samples[i] - samples[i - 1]) != 1) {
      result = "differs at " + std::to_string(i);
    }
  }
  delete[] samples;
  return result;
}

std::string run(const std::string& call) {
  const size_t equals = call.find('=');
  const std::string name = call.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : call.substr(equals + 1);
  using TextCall = int32_t(const char*);
  using Lifecycle = int32_t();
  if (name == "policy") {
    g_policy = value;
    return "0";
  }
  if (name == "init") {
    auto* fn = symbol<int32_t(const char*, const char*, const char*)>("halvexInitialize");
    return std::to_string(fn(g_policy.c_str(), "{}", ""));
  }
  if (name == "start") {
    return std::to_string(symbol<Lifecycle>("halvexStart")());
  }
  if (name == "stop") {
    return std::to_string(symbol<Lifecycle>("halvexStop")());
  }
  if (name == "shutdown") {
    return std::to_string(symbol<Lifecycle>("halvexShutdown")());
  }
  if (name == "begin" || name == "begin-null") {
    TextCall* fn = symbol<TextCall>("halvexBeginFileRecording");
    return fn ? std::to_string(fn(name == "begin" ? value.c_str() : nullptr)) : "missing";
  }
  if (name == "end" || name == "end-null") {
    TextCall* fn = symbol<TextCall>("halvexEndFileRecording");
    return fn ? std::to_string(fn(name == "end" ? value.c_str() : nullptr)) : "missing";
  }
  if (name == "wait-line") {
    return waitForLine(value) ? "found" : "timeout";
  }
  if (name == "wave") {
    return wave(value);
  }
  if (name == "mic") {
    auto* fn = symbol<decltype(halvexAudioDeviceRegister)>("halvexAudioDeviceRegister");
    const char* descriptor =
        "{\"direction\":1,\"samplingRate\":16000,\"channels\":2,\"name\":\"host mic\",\"isDefault\":true}";
    return fn ? std::to_string(fn(descriptor, onMicrophoneControl)) : "missing";
  }
  if (name == "ramp") {
    return feedRamp(static_cast<size_t>(std::atoi(value.c_str())));
  }
  if (name == "tail") {
    return tail(value);
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (!HostLibrary::load(argc, argv)) {
    return 2;
  }
  symbol<int32_t(HalvexLogFn)>("halvexSetLoggingOutputOverride")(onLogLine);
  for (int i = 2; i < argc; ++i) {
    const std::string result = run(argv[i]);
    emit("= " + std::string(argv[i]).substr(0, std::string(argv[i]).find('=')) + " " + result);
  }
  HostLibrary::unload();
  return 0;
}
