// A microphone that plays an audio file: a reader thread "fileMicrophone"
// loads the whole file in the pipeline format, then the engine's 10 ms core
// tick hands it to the capture pipeline one chunk (uriStreamingIntervalMs) at
// a time, for one pass plus the repeats, or without end.
//
// Threads: start, stop and the ticks run on "engineMainQ"; the reader only
// loads, converts and hands the result to the queue as a task. The flags the
// three share are atomics; the streaming state belongs to the queue. Every
// event is raised on the queue, where the entity subscriber is set, and none
// that the reader posted survives a stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "engine/audio/AudioInput.h"
#include "engine/audio/CachedAudioResource.h"
#include "engine/audio/IAudioEntityNotification.h"
#include "engine/audio/IFileAudioServices.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/HighResTimer.h"

class FileMicrophone : public AudioInput, public IHighResTimerNotification {
 public:
  static constexpr const char* kLogTag = "FileMicrophone";
  static constexpr uint64_t kTickIntervalNs = 10000000;
  static constexpr int kTickMs = 10;

  explicit FileMicrophone(IFileAudioServices& services);
  // Stops the reader when it still runs.
  ~FileMicrophone() override;

  // The file to play, and the passes after the first; a negative count plays
  // without end. Before start.
  void setFile(const std::string& path, int repeatCount);
  const std::string& getPath() const { return m_path; }

  // Starts the reader; true at once while running.
  bool start() override;
  // Clears running, wakes and joins the reader, and only then unregisters
  // from the tick, so a registration the reader caused is always undone.
  // neStopped once per start.
  bool stop() override;

  bool isRunning() const { return m_running.load(); }

  void onHighResTimerPreTick(uint64_t, uint64_t) override {}
  void onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) override;
  void onHighResTimerPostTick(uint64_t, uint64_t) override {}
  // The timer holds the microphone while it is registered.
  void onAddHighResTimerReference() override { __add_a_reference(); }
  void onReleaseHighResTimerReference() override { __release_a_reference(); }

 protected:
  enum ReaderStage_t { rsLoading, rsBeforeStreaming };
  // Called by the reader as it reaches each stage; nothing here.
  virtual void onReaderStage(ReaderStage_t) {}
  // Blocks the calling thread until the microphone stops running.
  void waitWhileRunning();

 private:
  void readerMain(uint64_t generation);
  // On the queue: takes the loaded file and registers for the tick, unless a
  // stop came since the reader was started.
  void _internal_beginStreaming(const ReferenceHandle<CachedAudioResource>& resource, uint64_t generation);
  void _internal_completePlayback();
  void raise(IAudioEntityNotification::NotificationEvent_t event);
  // From the reader: raised by a queue task unless a stop came meanwhile.
  void raiseOnQueue(IAudioEntityNotification::NotificationEvent_t event, uint64_t generation);
  void clearRunning();

  IFileAudioServices& m_services;
  std::string m_path;
  uint32_t m_repeatCount = 0;
  bool m_infinite = false;

  std::atomic<bool> m_running{false};
  std::mutex m_wakeMutex;
  std::condition_variable m_wake;
  std::thread m_reader;

  // "engineMainQ" only.
  bool m_started = false;
  uint64_t m_generation = 0;  // moves on with every stop
  ReferenceHandle<CachedAudioResource> m_resource;
  uint32_t m_repeatsLeft = 0;
  size_t m_ticksPerChunk = 0;
  size_t m_ticksLeft = 0;
  size_t m_chunkSamples = 0;
  size_t m_position = 0;
};
