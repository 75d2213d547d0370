// An event's file and row, and reading an event back from its file.
//
// The .json file is {"halvexEvent":<event object>,"signature":{"cert":PEM,
// "sig":HEX}}, the signature over exactly the compact event object as it
// stands in the file. The WAVE file carries the wrapped event text as its
// "json" chunk and, when signed, the certificate and signature chunks. Both
// are written durably (EventFiles). Nothing here verifies a .json signature
// on read: the rebuild and the queries trust what the store holds.
//
// Row writes and signed WAVE writes are "save" tasks on "timelineIo". Each
// task owns what it needs; one that the queue refuses or drops unrun does its
// work where it is destroyed, so no file or row is lost and no statement
// outlives the connection.
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "shared/log/Logger.h"
#include "shared/riff/CertificateSinks.h"
#include "shared/riff/RiffUtils.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/EventFiles.h"
#include "shared/timeline/RowStatements.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"
#include "shared/utils/Files.h"
#include "shared/utils/SqlUtils.h"

const char* const TimelineEvent::kRowWriteSql =
    "INSERT OR REPLACE INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, "
    "ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

namespace {

constexpr const char* kFileScheme = "file://";

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool canSign(const TimelineSettings_t& settings) {
  return !settings.signingDisabled &&
         (settings.signingIdentity || (!settings.certificate.empty() && !settings.key.empty()));
}

// The parsed identity costs no PEM parse on the engine queue; the texts are
// the fallback for settings that carry none.
bool initSigner(CertificateSigner& signer, const TimelineSettings_t& settings) {
  if (settings.signingIdentity) {
    return signer.init(settings.signingIdentity);
  }
  return signer.init(settings.certificate.c_str(), settings.key.c_str());
}

double elapsedNs(const IClock& clock, int64_t startedNs) { return static_cast<double>(clock.nowNanos() - startedNs); }

bool writeWave(const std::string& path, const int16_t* samples, const AudioRecordingBuffer::Description_t& audio,
               const std::string& text, ISigner* signer) {
  return EventFiles::writeDurably(path, [&](const std::string& temporaryPath) {
    return RiffUtils::writePcm16BitWaveFile(temporaryPath.c_str(), audio.channels, audio.rate, samples,
                                            audio.samples, text.c_str(), signer);
  });
}

// The signed WAVE write of one finalized recording.
class SignedWaveWrite {
 public:
  SignedWaveWrite(ReferenceHandle<TimelineEvent> event, ReferenceHandle<AudioRecordingBuffer> buffer,
                  std::unique_ptr<CertificateSigner> signer, std::string path, std::string text, const IClock& clock,
                  int64_t startedNs)
      : m_event(std::move(event)),
        m_buffer(std::move(buffer)),
        m_signer(std::move(signer)),
        m_path(std::move(path)),
        m_text(std::move(text)),
        m_clock(clock),
        m_startedNs(startedNs) {}
  ~SignedWaveWrite() {
    if (!m_done) {
      run(false);
    }
  }
  SignedWaveWrite(const SignedWaveWrite&) = delete;
  SignedWaveWrite& operator=(const SignedWaveWrite&) = delete;

  void run(bool offloaded) {
    m_done = true;
    try {
      m_buffer->withFinalizedSamples([this](const int16_t* samples, const AudioRecordingBuffer::Description_t& audio) {
        writeWave(m_path, samples, audio, m_text, m_signer.get());
      });
    } catch (const std::exception& error) {
      g_logger->e(TimelineEvent::kLogTag, "cannot write '%s' (%s)", m_path.c_str(), error.what());
    }
    m_signer->deinit();
    const double ns = elapsedNs(m_clock, m_startedNs);
    g_logger->d(TimelineEvent::kLogTag, "%s i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
                offloaded ? "offloaded" : "inline", m_event->id.c_str(), m_path.c_str(), ns, ns / 1000000.0);
    // Written: the recording's memory and quota can go now.
    m_buffer->unpin();
    m_buffer->unload();
  }

 private:
  ReferenceHandle<TimelineEvent> m_event;
  ReferenceHandle<AudioRecordingBuffer> m_buffer;
  std::unique_ptr<CertificateSigner> m_signer;
  const std::string m_path;
  const std::string m_text;
  const IClock& m_clock;
  const int64_t m_startedNs;
  bool m_done = false;
};

// One INSERT OR REPLACE of an event's row: the values as they stood when it
// was asked for, bound and run where it runs, through one of the time lines'
// kept statements when there are any (one serves every write in turn on
// "timelineIo"), else a statement of its own.
class RowWrite {
 public:
  RowWrite(TimelineEvent::RowValues_t row, const TimelineSettings_t& settings, const IClock& clock, int64_t startedNs)
      : m_row(std::move(row)),
        m_writerLock(settings.writerLock),
        m_kept(settings.rowStatements),
        m_database(settings.database),
        m_clock(clock),
        m_startedNs(startedNs) {}
  ~RowWrite() {
    if (!m_done) {
      run(false);
    }
  }
  RowWrite(const RowWrite&) = delete;
  RowWrite& operator=(const RowWrite&) = delete;

  void run(bool offloaded) {
    m_done = true;
    std::unique_ptr<SqlUtils::Statement> statement =
        m_kept != nullptr ? m_kept->take(m_database)
                          : std::make_unique<SqlUtils::Statement>(m_database, TimelineEvent::kRowWriteSql);
    m_row.bindTo(*statement);  // the values stay until the statement is reset below
    bool written = false;
    if (m_writerLock != nullptr) {
      MutexLock lock(*m_writerLock);
      written = statement->run();
    } else {
      written = statement->run();
    }
    if (!written) {
      g_logger->e(TimelineEvent::kLogTag, "database error %d on INSERT OR REPLACE in offloaded event i/o",
                  statement->errorCode());
    }
    if (m_kept != nullptr) {
      m_kept->give(std::move(statement), m_database);
    }
    statement.reset();
    if (offloaded) {
      const double ns = elapsedNs(m_clock, m_startedNs);
      g_logger->d(TimelineEvent::kLogTag, "offloaded event i/o operation for %s completed in %f nanoseconds (%f milliseconds)",
                  m_row.id.c_str(), ns, ns / 1000000.0);
    }
  }

 private:
  const TimelineEvent::RowValues_t m_row;
  Mutex* const m_writerLock;
  RowStatements* const m_kept;
  sqlite3* const m_database;
  const IClock& m_clock;
  const int64_t m_startedNs;
  bool m_done = false;
};

// Queues the work as a "save" task; without a queue it runs here and now.
template <typename Work>
bool offload(TaskExecutor* queue, std::shared_ptr<Work> work) {
  if (queue == nullptr) {
    work->run(false);
    return false;
  }
  // A refused or dropped task dies unrun, and its work then runs inline.
  return queue->isAcceptingWork() && queue->submit("save", [work] { work->run(true); });
}

}  // namespace

bool TimelineEvent::writeFileAndRow() {
  Timeline* const timeline = m_timeline;
  if (timeline == nullptr) {
    return true;
  }
  const TimelineSettings_t& settings = timeline->settings();
  const int64_t startedNs = timeline->clock().nowNanos();
  std::string text = toJsonString(true);
  if (uri.compare(0, std::char_traits<char>::length(kFileScheme), kFileScheme) != 0) {
    g_logger->f(kLogTag, "unsupported event uri '%s'", uri.c_str());
    throw std::runtime_error("unsupported event uri");
  }
  const std::string path = uri.substr(std::char_traits<char>::length(kFileScheme));
  bool offloadedWave = false;
  // A time line without a storage directory stores no files.
  if (!settings.storageDirectory.empty()) {
    // Also for an event committed before its time line's first save.
    Utils::makePath(settings.storageDirectory.c_str(), 0775);
    if (!getAttachment()) {
      writeJsonFile(path, settings, text);
    } else if (getRecordingBuffer() != nullptr) {
      offloadedWave = writeWaveFile(path, settings, text, startedNs);
    }
  }
  if (settings.database != nullptr) {
    writeRow(settings, std::move(text), startedNs);  // the text's last use
  }
  if (!offloadedWave) {
    const double ns = elapsedNs(timeline->clock(), startedNs);
    g_logger->d(kLogTag, "inline event i/o operation for %s completed in %f nanoseconds (%f milliseconds)", id.c_str(),
                ns, ns / 1000000.0);
  }
  return true;
}

void TimelineEvent::writeJsonFile(const std::string& path, const TimelineSettings_t& settings, std::string& text) {
  nlohmann::json file = {{"halvexEvent", toJson()}};
  if (canSign(settings)) {
    CertificateSigner signer;
    if (!initSigner(signer, settings)) {
      g_logger->e(kLogTag, "cannot initialize signer for event '%s'", id.c_str());
    } else {
      const std::string eventText = compact(file["halvexEvent"]);
      signer.addData(reinterpret_cast<const uint8_t*>(eventText.data()), eventText.size());
      signer.finalize();
      const char* certificate = signer.getCertificatePem();
      const char* signature = signer.getSignatureHexString();
      if (!signer.getErrorEncountered() && certificate != nullptr && signature != nullptr) {
        file["signature"] = {{"cert", certificate}, {"sig", signature}};
      }
    }
    signer.deinit();
  }
  const std::string fileText = compact(file);
  if (EventFiles::writeTextDurably(path, fileText)) {
    text = fileText;
  } else {
    g_logger->e(kLogTag, "cannot write event file '%s'", path.c_str());
  }
}

bool TimelineEvent::writeWaveFile(const std::string& path, const TimelineSettings_t& settings, const std::string& text,
                                  int64_t startedNs) {
  AudioRecordingBuffer* const buffer = getRecordingBuffer();
  if (!buffer->isFinalized()) {
    return false;  // the samples are written once, at commit
  }
  std::unique_ptr<CertificateSigner> signer;
  if (canSign(settings)) {
    signer = std::make_unique<CertificateSigner>();
    if (!initSigner(*signer, settings)) {
      g_logger->e(kLogTag, "cannot initialize signer for event '%s'", id.c_str());
      signer.reset();
    }
  }
  if (!signer) {
    buffer->withFinalizedSamples([&](const int16_t* samples, const AudioRecordingBuffer::Description_t& audio) {
      writeWave(path, samples, audio, text, nullptr);
    });
    return false;
  }
  buffer->pin();
  auto work = std::make_shared<SignedWaveWrite>(ReferenceHandle<TimelineEvent>(this),
                                                ReferenceHandle<AudioRecordingBuffer>(buffer), std::move(signer), path,
                                                text, m_timeline->clock(), startedNs);
  return offload(settings.queue, std::move(work));
}

void TimelineEvent::writeRow(const TimelineSettings_t& settings, std::string metadata, int64_t startedNs) {
  offload(settings.queue,
          std::make_shared<RowWrite>(rowValues(std::move(metadata)), settings, m_timeline->clock(), startedNs));
}

bool TimelineEvent::restoreFromFile(const char* path, bool verify) {
  TrustedCertificateVerifier verifier;
  if (verify && m_timeline != nullptr) {
    const TimelineSettings_t& settings = m_timeline->settings();
    if (!settings.certificate.empty()) verifier.addTrustedCertificatePem(settings.certificate.c_str());
    for (const std::string& trusted : settings.trustedCertificates) verifier.addTrustedCertificatePem(trusted.c_str());
  }
  char* metadata = nullptr;
  int channels = 0;
  int rate = 0;
  size_t sampleCount = 0;
  const bool read = RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, nullptr, &sampleCount, &metadata,
                                                    verify ? &verifier : nullptr, true, nullptr, nullptr);
  const std::unique_ptr<char[]> owned(metadata);
  if (!read) {
    g_logger->e(kLogTag, "failed to load event from '%s'", path ? path : "");
    return false;
  }
  if (metadata == nullptr || *metadata == '\0') {
    g_logger->e(kLogTag, "no json payload found for event file '%s'", path);
    return false;
  }
  if (!deserialize(metadata)) {
    return false;
  }
  if (inProgress) {
    inProgress = false;
    crashed = true;
  }
  if (attachmentType == atAudioRecording) {
    const ReferenceHandle<AudioRecordingBuffer> buffer(
        new AudioRecordingBuffer(m_timeline != nullptr ? m_timeline->clock() : SystemClock::instance()));
    buffer->restoreUnloaded(rate, channels, sampleCount);
    setAttachment(buffer.get());
  }
  restored = true;
  return true;
}
