// Loads libhalvex.so with dlopen and races calls of every family against
// whole lives of the engine: worker threads call the security, store, RIFF,
// mission, logging, event and device exports without pause while the main thread
// initialises, starts, stops and shuts down again and again, for a bounded
// time. A call that touches a queue or an engine that shutdown freed shows
// under AddressSanitizer, which ends the program.
//
//   halvex-race-host <library> POLICYFILE CERTFILE KEYFILE STOREFILE MILLISECONDS THREADS
//
// THREADS is the number of worker threads per family.
// Prints "= cycles <n>" and "= calls <n>" and exits 0 when every life
// succeeded; the store file is created by the host.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "halvex/Halvex.h"
#include "HostLibrary.h"

namespace {

using HostLibrary::symbol;

constexpr const char* kPassword = "0A0B";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The exports the workers and the main thread call, looked up once.
struct Exports {
  decltype(&halvexInitialize) initialize = symbol<decltype(halvexInitialize)>("halvexInitialize");
  decltype(&halvexStart) start = symbol<decltype(halvexStart)>("halvexStart");
  decltype(&halvexStop) stop = symbol<decltype(halvexStop)>("halvexStop");
  decltype(&halvexShutdown) shutdown = symbol<decltype(halvexShutdown)>("halvexShutdown");
  decltype(&halvexVerifySignature) verify = symbol<decltype(halvexVerifySignature)>("halvexVerifySignature");
  decltype(&halvexGenerateSignature) sign = symbol<decltype(halvexGenerateSignature)>("halvexGenerateSignature");
  decltype(&halvexVerifyRiff) verifyRiff = symbol<decltype(halvexVerifyRiff)>("halvexVerifyRiff");
  decltype(&halvexGetRiffDescriptor) describeRiff = symbol<decltype(halvexGetRiffDescriptor)>("halvexGetRiffDescriptor");
  decltype(&halvexGenerateMission) mission = symbol<decltype(halvexGenerateMission)>("halvexGenerateMission");
  decltype(&halvexGenerateMissionUsingCertStore) missionFromStore =
      symbol<decltype(halvexGenerateMissionUsingCertStore)>("halvexGenerateMissionUsingCertStore");
  decltype(&halvexCreateCertStore) createStore = symbol<decltype(halvexCreateCertStore)>("halvexCreateCertStore");
  decltype(&halvexSetCertStoreCertificatePem) putPem =
      symbol<decltype(halvexSetCertStoreCertificatePem)>("halvexSetCertStoreCertificatePem");
  decltype(&halvexGetCertStoreDescriptor) describeStore =
      symbol<decltype(halvexGetCertStoreDescriptor)>("halvexGetCertStoreDescriptor");
  decltype(&halvexQueryCertStoreContents) queryStore =
      symbol<decltype(halvexQueryCertStoreContents)>("halvexQueryCertStoreContents");
  decltype(&halvexLogMsg) logMsg = symbol<decltype(halvexLogMsg)>("halvexLogMsg");
  decltype(&halvexSetLogLevel) setLogLevel = symbol<decltype(halvexSetLogLevel)>("halvexSetLogLevel");
  decltype(&halvexRegisterEventCallbacks) registerCallbacks =
      symbol<decltype(halvexRegisterEventCallbacks)>("halvexRegisterEventCallbacks");
  decltype(&halvexEnableNotifications) enableNotifications =
      symbol<decltype(halvexEnableNotifications)>("halvexEnableNotifications");
  // The device exports run on the caller's thread, not on a queue.
  decltype(&halvexAudioDeviceRegister) registerAudio =
      symbol<decltype(halvexAudioDeviceRegister)>("halvexAudioDeviceRegister");
  decltype(&halvexAudioDeviceUnregister) unregisterAudio =
      symbol<decltype(halvexAudioDeviceUnregister)>("halvexAudioDeviceUnregister");
  decltype(&halvexAudioDeviceWriteBuffer) writeAudio =
      symbol<decltype(halvexAudioDeviceWriteBuffer)>("halvexAudioDeviceWriteBuffer");
  decltype(&halvexNetworkDeviceRegister) registerNetwork =
      symbol<decltype(halvexNetworkDeviceRegister)>("halvexNetworkDeviceRegister");
  decltype(&halvexNetworkDeviceUnregister) unregisterNetwork =
      symbol<decltype(halvexNetworkDeviceUnregister)>("halvexNetworkDeviceUnregister");
  decltype(&halvexGetAudioDevices) audioDevices = symbol<decltype(halvexGetAudioDevices)>("halvexGetAudioDevices");

  bool complete() const {
    return initialize && start && stop && shutdown && verify && sign && verifyRiff && describeRiff && mission &&
           missionFromStore && createStore && putPem && describeStore && queryStore && logMsg && setLogLevel &&
           registerCallbacks && enableNotifications && registerAudio && unregisterAudio && writeAudio &&
           registerNetwork && unregisterNetwork && audioDevices;
  }
};

const std::string kSignedData = "signed data";
const uint8_t* signedBytes() { return reinterpret_cast<const uint8_t*>(kSignedData.data()); }

std::atomic<uint64_t> g_delivered{0};
void onEngineEvent(const char*) { g_delivered++; }

int32_t onAudioControl(int16_t, int16_t, HalvexAudioDeviceCtlOp_t op, uintptr_t) {
  return op == HALVEX_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}
int32_t onNetworkControl(int16_t, HalvexNetworkDeviceCtlOp_t, const char*, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t) {
  return 0;
}

// One worker per family; each calls until told to end.
std::vector<std::function<void()>> families(const Exports& x, const std::string& signature,
                                            const std::string& store) {
  return {
      [&x, signature] { x.verify(signedBytes(), kSignedData.size(), signature.c_str()); },
      [&x, store] { x.verifyRiff(store.c_str()); },  // no RIFF file: only the trust set is built
      [&x, store] { x.describeRiff(store.c_str()); },
      // Refused on "apiCallQ" at once: a whole mission would hold the queue
      // for long, and the lives of the engine would be few.
      [&x] { x.mission("a key phrase", 1001, "relay.example.org", "Race"); },
      [&x, store] {
        const std::string absent = store + ".absent";
        x.missionFromStore("a key phrase", 1, "relay.example.org", "Race", absent.c_str(), kPassword, "");
      },
      [&x, store] {
        x.describeStore();
        x.queryStore(store.c_str(), kPassword);
      },
      [&x] {
        x.setLogLevel(HALVEX_LOG_LEVEL_FATAL);
        x.logMsg(HALVEX_LOG_LEVEL_DEBUG, "Race", "line");
      },
      [&x] {
        const int32_t id = x.registerAudio(
            R"({"direction":1,"samplingRate":16000,"channels":1,"name":"race mic","isDefault":false})",
            onAudioControl);
        const int16_t samples[160] = {};
        x.writeAudio(static_cast<int16_t>(id), 1, samples, 160);
        x.unregisterAudio(static_cast<int16_t>(id));
      },
      [&x] {
        const int32_t id = x.registerNetwork(R"({"name":"race net"})", onNetworkControl);
        x.unregisterNetwork(static_cast<int16_t>(id));
      },
      [&x] { x.audioDevices(); },
      [&x] {
        HalvexEvents_t table{};
        table.onEngineStarted = onEngineEvent;
        table.onEngineStopped = onEngineEvent;
        x.registerCallbacks(&table);
        x.enableNotifications(1);
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 || !HostLibrary::load(argc, argv)) {
    std::fprintf(stderr, "usage: %s <library> POLICYFILE CERTFILE KEYFILE STOREFILE MILLISECONDS THREADS\n",
                 argv[0]);
    return 2;
  }
  const Exports x;
  if (!x.complete()) {
    std::fprintf(stderr, "an export is missing\n");
    return 2;
  }
  const std::string policy = readFile(argv[2]);
  const std::string certificate = readFile(argv[3]);
  const std::string key = readFile(argv[4]);
  const std::string store = argv[5];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(argv[6]));
  const int threadsPerFamily = std::stoi(argv[7]);

  x.setLogLevel(HALVEX_LOG_LEVEL_FATAL);
  if (x.createStore(store.c_str(), kPassword) != HALVEX_RESULT_OK ||
      x.putPem("node", certificate.c_str(), key.c_str(), "-enginedefault") != HALVEX_RESULT_OK) {
    std::fprintf(stderr, "cannot make the store\n");
    return 2;
  }
  const std::string request = "{\"certificate\":\"" + escaped(certificate) + "\",\"key\":\"" + escaped(key) + "\"}";
  const std::string signature = x.sign(signedBytes(), kSignedData.size(), request.c_str());

  std::atomic<bool> racing{true};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> workers;
  for (const std::function<void()>& call : families(x, signature, store)) {
    for (int copy = 0; copy < threadsPerFamily; ++copy) {
      workers.emplace_back([&racing, &calls, call] {
        while (racing) {
          call();
          calls++;
        }
      });
    }
  }
  int cycles = 0;
  bool allSucceeded = true;
  while (std::chrono::steady_clock::now() < until) {
    allSucceeded = allSucceeded && x.initialize(policy.c_str(), "{}", "") == HALVEX_RESULT_OK;
    allSucceeded = allSucceeded && x.start() == HALVEX_RESULT_OK;
    x.stop();
    allSucceeded = allSucceeded && x.shutdown() == HALVEX_RESULT_OK;
    cycles++;
  }
  racing = false;
  for (std::thread& worker : workers) {
    worker.join();
  }
  std::printf("= cycles %d\n= calls %llu\n= all-succeeded %d\n", cycles, static_cast<unsigned long long>(calls.load()),
              allSucceeded ? 1 : 0);
  std::fflush(stdout);
  HostLibrary::unload();
  return allSucceeded ? 0 : 1;
}
