// The time line's costs on the engine queue, each beside a baseline of the
// same run:
// - a 20 ms block (640 samples) written into a full 30 s window at 16 kHz
//   stereo: the recording buffer's ring, a window that slides by moving its
//   held samples to the front on every overflow, and a bare memcpy of the
//   block (the goal: the ring within 2x of the copy);
// - a reception's first 30 s: a fresh window written one 60 ms frame
//   (3840 bytes) at a time, as a received talker fills it, whose pages the
//   kernel maps as they are reached; "faults" counts the page faults per
//   frame;
// - a filtered time-line query returning 50 of 10,000 rows, beside a bare
//   prepared SELECT that steps the same 50 rows;
// - signing a committed event (RSA 2048, EC P-256): a Signer opened from the
//   PEM texts, as every commit once did, beside one opened from an identity
//   parsed once; alone and with the event's text signed.
// - the periodic save of a time line with four active audio events (each a
//   row written, inline here; the recordings are not final, so no file):
//   "heapAllocs" per event saved, with each write preparing its statement
//   (kept:0) and with the manager's kept statements (kept:1).
// The ratios are printed after all runs.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/Engine.h"
#include "shared/crypto/Certificates.h"
#include "shared/crypto/Signatures.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/RowStatements.h"
#include "shared/timeline/Timeline.h"
#include "shared/utils/SqlUtils.h"
#include "support/HeapCounter.h"

namespace {

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr size_t kWindowMs = 30000;
constexpr size_t kBlock = 640;
constexpr size_t kWindow = kRate / 1000 * kWindowMs * kChannels;

const std::vector<int16_t>& block() {
  static const std::vector<int16_t> samples(kBlock, 1234);
  return samples;
}

void BM_WindowRing(benchmark::State& state) {
  ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
  buffer->setFormat(kRate, kChannels);
  buffer->fixSize(kWindowMs);
  for (size_t held = 0; held < kWindow; held += kBlock) buffer->write(block().data(), kBlock);
  for (auto _ : state) {
    buffer->write(block().data(), kBlock);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(int16_t)));
}

void BM_FreshWindow(benchmark::State& state) {
  constexpr size_t kFrame = kRate / 1000 * 60 * kChannels;
  const std::vector<int16_t> frame(kFrame, 1234);
  uint64_t frames = 0;
  long faults = 0;
  // Each window stays until the next sixteen are made, so that each one's
  // memory is new to the process, as it is for a reception that the heap
  // has no freed window for.
  std::vector<ReferenceHandle<AudioRecordingBuffer>> kept;
  for (auto _ : state) {
    state.PauseTiming();
    if (kept.size() == 16) kept.clear();
    ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
    buffer->setFormat(kRate, kChannels);
    buffer->fixSize(kWindowMs);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    state.ResumeTiming();
    for (size_t held = 0; held + kFrame <= kWindow; held += kFrame) {
      buffer->write(frame.data(), kFrame);
      ++frames;
    }
    state.PauseTiming();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    faults += after.ru_minflt - before.ru_minflt;
    kept.push_back(buffer);
    state.ResumeTiming();
  }
  state.counters["framesPerWindow"] = static_cast<double>(kWindow / kFrame);
  state.counters["faults"] = frames > 0 ? static_cast<double>(faults) / static_cast<double>(frames) : 0;
  state.counters["nsPerFrame"] = benchmark::Counter(static_cast<double>(frames),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A window kept oldest first at the front of its array: each overflowing
// write moves everything it keeps.
void BM_WindowSlide(benchmark::State& state) {
  std::vector<int16_t> window(kWindow);
  size_t used = kWindow;
  for (auto _ : state) {
    const size_t drop = used + kBlock - kWindow;
    std::memmove(window.data(), window.data() + drop, (used - drop) * sizeof(int16_t));
    used -= drop;
    std::memcpy(window.data() + used, block().data(), kBlock * sizeof(int16_t));
    used += kBlock;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(int16_t)));
}

void BM_WindowCopy(benchmark::State& state) {
  std::vector<int16_t> target(kBlock);
  for (auto _ : state) {
    std::memcpy(target.data(), block().data(), kBlock * sizeof(int16_t));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(int16_t)));
}

// 10,000 rows of one group, 50 of them with the alias the query asks for.
struct QueryFixture {
  QueryFixture() {
    const std::string uri = "file:/halvex-bench-" + std::to_string(getpid()) + "?vfs=memdb";
    sqlite3_open_v2(uri.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    Engine::createDatabaseSchema(writer);
    SqlUtils::executeSql(writer, nullptr, nullptr, "BEGIN;");
    SqlUtils::Statement insert(writer,
                               "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                               "ts_ended, in_progress, alias, metadata) VALUES (?1, '{G}', 1, 1, ?2, ?3, 0, ?4, ?5);");
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "{EVENT-" + std::to_string(100000 + i) + "}";
      const std::string alias = i % 200 == 0 ? "match" : "other";
      const nlohmann::json event = {{"id", id},      {"type", 1},        {"started", 1000 + i}, {"ended", 2000 + i},
                                    {"alias", alias}, {"groupId", "{G}"}, {"direction", 1},       {"txId", i}};
      insert.reset();
      insert.bindText(1, id);
      insert.bindInt64(2, 1000 + i);
      insert.bindInt64(3, 2000 + i);
      insert.bindText(4, alias);
      insert.bindText(5, nlohmann::json{{"halvexEvent", event}}.dump());
      insert.run();
    }
    SqlUtils::executeSql(writer, nullptr, nullptr, "COMMIT;");
    sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    TimelineSettings_t settings;
    settings.queryDatabase = reader;
    timeline = ReferenceHandle<Timeline>(new Timeline("{G}", "G", settings));
  }
  ~QueryFixture() {
    timeline.reset();
    sqlite3_close(reader);
    sqlite3_close(writer);
  }
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  ReferenceHandle<Timeline> timeline;
};

QueryFixture& queryFixture() {
  static QueryFixture fixture;
  return fixture;
}

void BM_QueryFiltered(benchmark::State& state) {
  Timeline& timeline = *queryFixture().timeline;
  size_t count = 0;
  for (auto _ : state) {
    const std::string result = timeline.query(R"({"onlyAlias":"match","mostRecentFirst":true})");
    count = nlohmann::json::parse(result)["count"];
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["rows"] = static_cast<double>(count);
}

void BM_QueryBare(benchmark::State& state) {
  sqlite3* reader = queryFixture().reader;
  size_t count = 0;
  for (auto _ : state) {
    SqlUtils::Statement select(reader,
                               "SELECT metadata FROM timeline_events WHERE group_id = ?1 AND in_progress = 0 AND "
                               "alias = ?2 ORDER BY ts_started DESC LIMIT ?3;");
    select.bindText(1, "{G}");
    select.bindText(2, "match");
    select.bindInt64(3, 50);
    count = 0;
    while (select.step() == SQLITE_ROW) {
      benchmark::DoNotOptimize(select.columnText(0));
      count++;
    }
  }
  state.counters["rows"] = static_cast<double>(count);
}

// A self-signed certificate and its key, as a node's configuration holds them.
struct SigningMaterial {
  explicit SigningMaterial(bool rsa) {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    certificatePem = Crypto::X509_to_PEM(certificate);
    keyPem = Crypto::privateKey_to_PEM(key);
    std::string error;
    identity = Crypto::SigningIdentity::load(certificatePem.c_str(), keyPem.c_str(), error);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  std::string certificatePem;
  std::string keyPem;
  std::shared_ptr<const Crypto::SigningIdentity> identity;
};

// Argument 0: RSA 2048; 1: EC P-256.
const SigningMaterial& signingMaterial(int64_t type) {
  static const SigningMaterial rsa(true);
  static const SigningMaterial ec(false);
  return type == 0 ? rsa : ec;
}

// The compact text of a typical committed application event.
const std::string& eventText() {
  static const std::string text = nlohmann::json{
      {"id", "{6F1C2A9E-3B7D-4E21-9A58-0C4D7E1B2F63}"},
      {"type", 3},
      {"direction", 0},
      {"started", 1766887200123LL},
      {"ended", 1766887204567LL},
      {"alias", "unit 42"},
      {"nodeId", "{NODE-0000-1111}"},
      {"groupId", "{GROUP-2222-3333}"},
      {"txId", 1234567}}.dump();
  return text;
}

template <bool kFromTexts, bool kSign>
void signerRun(benchmark::State& state) {
  const SigningMaterial& material = signingMaterial(state.range(0));
  if (!material.identity) {
    state.SkipWithError("no signing material");
    return;
  }
  const std::string& text = eventText();
  Crypto::Signer signer;
  for (auto _ : state) {
    const bool opened = kFromTexts ? signer.open(material.certificatePem.c_str(), material.keyPem.c_str())
                                   : signer.open(material.identity);
    if (kSign && opened) {
      signer.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      signer.finalize();
    }
    benchmark::DoNotOptimize(opened);
    signer.close();
  }
}

void BM_SignerOpenFromTexts(benchmark::State& state) { signerRun<true, false>(state); }
void BM_SignerOpenFromIdentity(benchmark::State& state) { signerRun<false, false>(state); }
void BM_SignEventFromTexts(benchmark::State& state) { signerRun<true, true>(state); }
void BM_SignEventFromIdentity(benchmark::State& state) { signerRun<false, true>(state); }

// Four active audio events of one time line, its database and store in a
// directory of the run's own.
struct SaveFixture {
  static constexpr size_t kEvents = 4;

  explicit SaveFixture(bool keptStatements) {
    char directory[] = "/tmp/halvex-bench-save-XXXXXX";
    root = mkdtemp(directory) != nullptr ? directory : "";
    sqlite3_open_v2((root + "/timeline.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Engine::createDatabaseSchema(db);
    TimelineSettings_t settings;
    settings.thisNodeId = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
    settings.storageDirectory = root + "/{G}";
    settings.database = db;
    settings.rowStatements = keptStatements ? &kept : nullptr;
    settings.signingDisabled = true;
    timeline = ReferenceHandle<Timeline>(new Timeline("{G}", "Group", settings));
    for (size_t i = 0; i < kEvents; ++i) {
      events.push_back(timeline->allocateEvent(2, TimelineEvent::atAudioRecording, 1));
      events.back()->setAlias("ALIAS");
      events.back()->setNodeId("{c9a646d3-9c61-4cb7-bfcd-ee2522c8f633}");
      events.back()->getRecordingBuffer()->setFormat(kRate, kChannels);
      events.back()->writeAudio(block().data(), block().size());
    }
  }
  ~SaveFixture() {
    for (ReferenceHandle<TimelineEvent>& event : events) timeline->abandonEvent(event.get());
    events.clear();
    timeline.reset();
    kept.clear();
    sqlite3_close(db);
    std::remove((root + "/timeline.db").c_str());
    std::remove((root + "/{G}").c_str());
    std::remove(root.c_str());
  }

  std::string root;
  sqlite3* db = nullptr;
  RowStatements kept{TimelineEvent::kRowWriteSql};
  ReferenceHandle<Timeline> timeline;
  std::vector<ReferenceHandle<TimelineEvent>> events;
};

void BM_ActiveEventsSave(benchmark::State& state) {
  SaveFixture fixture(state.range(0) != 0);
  fixture.timeline->markUnsaved();
  fixture.timeline->save();  // the kept statement and the directory exist from here on
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    for (const ReferenceHandle<TimelineEvent>& event : fixture.events) {
      event->writeAudio(block().data(), block().size());  // what changed since the last save
    }
    fixture.timeline->save();
  }
  state.counters["heapAllocs"] = benchmark::Counter(
      static_cast<double>(HeapCounter::allocations() - before) / static_cast<double>(SaveFixture::kEvents),
      benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_WindowRing);
BENCHMARK(BM_FreshWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowSlide);
BENCHMARK(BM_WindowCopy);
BENCHMARK(BM_QueryFiltered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignerOpenFromTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignerOpenFromIdentity)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignEventFromTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignEventFromIdentity)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActiveEventsSave)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Prints each comparison of the run once every benchmark has reported.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) m_ns[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("ring / memcpy (goal <= 2)", "BM_WindowRing", "BM_WindowCopy");
    ratio("slide / memcpy", "BM_WindowSlide", "BM_WindowCopy");
    ratio("filtered query / bare select", "BM_QueryFiltered", "BM_QueryBare");
    const std::pair<const char*, const char*> keys[] = {{"/0", "RSA 2048"}, {"/1", "EC P-256"}};
    for (const auto& [arg, name] : keys) {
      ratio(std::string("signer open, texts / identity, ") + name, std::string("BM_SignerOpenFromTexts") + arg,
            std::string("BM_SignerOpenFromIdentity") + arg);
      ratio(std::string("signed event, texts / identity, ") + name, std::string("BM_SignEventFromTexts") + arg,
            std::string("BM_SignEventFromIdentity") + arg);
    }
  }

 private:
  static double multiplier(const Run& run) {
    switch (run.time_unit) {
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
      default:
        return 1.0;
    }
  }
  void ratio(const std::string& what, const std::string& run, const std::string& base) {
    const auto a = m_ns.find(run);
    const auto b = m_ns.find(base);
    if (a != m_ns.end() && b != m_ns.end() && b->second > 0) {
      std::printf("ratio %s: %.2f\n", what.c_str(), a->second / b->second);
    }
  }
  std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
