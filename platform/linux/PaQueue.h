// The queue behind PlatformAudio.h: its buffers, the FIFO of enqueued ones,
// the thread that serves them and the callback. A backend derives from it
// and supplies the device and the loop that paces the buffers.
//
// Public operations: any thread. The loop: the queue's own thread, between
// start and stop. Callbacks run with no lock held, so they may enqueue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/PlatformAudio.h"
#include "shared/runtime/ThreadAnnotations.h"

class PaQueue {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PaQueue();
  PaQueue(const PaQueue&) = delete;
  PaQueue& operator=(const PaQueue&) = delete;

  int setCurrentDevice(const char* uid) HALVEX_EXCLUDES(m_mutex);
  int allocateBuffer(uint32_t bytes, PaBuffer_t** buffer) HALVEX_EXCLUDES(m_mutex);
  int enqueue(PaBuffer_t* buffer) HALVEX_EXCLUDES(m_mutex);
  int start() HALVEX_EXCLUDES(m_mutex);
  int stop() HALVEX_EXCLUDES(m_mutex);
  int freeBuffer(PaBuffer_t* buffer) HALVEX_EXCLUDES(m_mutex);
  PaQueueStats_t stats() HALVEX_EXCLUDES(m_mutex);

  PaDirection_t direction() const { return m_direction; }
  const PaFormat_t& format() const { return m_format; }
  size_t frameBytes() const { return static_cast<size_t>(m_format.channels) * sizeof(int16_t); }
  // Real time that `bytes` of this queue's format take to play.
  Clock::duration durationOf(size_t bytes) const;

 protected:
  PaQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output, PaInputCallback input,
          void* user);

  // Backend hooks. knowsDevice and openDevice run on the caller's thread
  // (openDevice in start, before the thread exists), runLoop on the queue's
  // thread until stopRequested, closeDevice in stop after the join.
  virtual bool knowsDevice(const std::string& uid) = 0;
  virtual int openDevice(const std::string& uid) = 0;
  virtual void runLoop() = 0;
  virtual void closeDevice() = 0;
  // Stop was asked: make a loop that waits outside the queue's own waits
  // (the virtual hub's) look at stopRequested.
  virtual void wakeLoop() {}

  // For the loop.
  bool stopRequested() HALVEX_EXCLUDES(m_mutex);
  // The head of the FIFO, taken out ("in flight" until completed); null when
  // none is queued.
  PaBuffer_t* takeNext() HALVEX_EXCLUDES(m_mutex);
  // Bytes of the head buffer (capacity for input, data for output); 0 when
  // none is queued.
  size_t peekNextBytes() HALVEX_EXCLUDES(m_mutex);
  // Until a buffer is queued or stop; false on stop.
  bool waitForBuffer() HALVEX_EXCLUDES(m_mutex);
  // Until the deadline or stop; false on stop.
  bool sleepUntil(Clock::time_point deadline) HALVEX_EXCLUDES(m_mutex);
  // Hands an in-flight buffer back through the callback.
  void complete(PaBuffer_t* buffer, uint64_t timestampNs) HALVEX_EXCLUDES(m_mutex);
  void countUnderrun() HALVEX_EXCLUDES(m_mutex);
  void countOverrun() HALVEX_EXCLUDES(m_mutex);

 private:
  struct Record_t {
    PaBuffer_t buffer;
    std::unique_ptr<uint8_t[]> storage;
    bool enqueued = false;  // in the FIFO or in flight
    Record_t* next = nullptr;  // the FIFO's link
  };

  Record_t* findLocked(const PaBuffer_t* buffer) HALVEX_REQUIRES(m_mutex);
  // The FIFO is linked through the records, so enqueueing never allocates.
  void pushLocked(Record_t* record) HALVEX_REQUIRES(m_mutex);
  Record_t* popLocked() HALVEX_REQUIRES(m_mutex);
  void unlinkLocked(Record_t* record) HALVEX_REQUIRES(m_mutex);
  void threadMain();

  const PaDirection_t m_direction;
  const PaFormat_t m_format;
  const PaOutputCallback m_outputCallback;
  const PaInputCallback m_inputCallback;
  void* const m_user;

  Mutex m_mutex;
  std::condition_variable m_changed;  // a buffer queued, or stop asked
  std::vector<std::unique_ptr<Record_t>> m_records HALVEX_GUARDED_BY(m_mutex);
  Record_t* m_fifoHead HALVEX_GUARDED_BY(m_mutex) = nullptr;
  Record_t* m_fifoTail HALVEX_GUARDED_BY(m_mutex) = nullptr;
  std::string m_deviceUid HALVEX_GUARDED_BY(m_mutex);
  bool m_running HALVEX_GUARDED_BY(m_mutex) = false;
  bool m_stopRequested HALVEX_GUARDED_BY(m_mutex) = false;
  PaQueueStats_t m_stats HALVEX_GUARDED_BY(m_mutex);
  Mutex m_lifecycleMutex;  // start and stop, held across the join
  std::thread m_thread HALVEX_GUARDED_BY(m_lifecycleMutex);
  // The loop's thread, for refusing a stop or start from a callback.
  std::atomic<std::thread::id> m_loopThread{};
};

// The backends.
namespace PaVirtualBackend {
std::unique_ptr<PaQueue> makeQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output,
                                   PaInputCallback input, void* user);
bool listDevices(PaDirection_t direction, std::vector<PaDeviceInfo_t>* devices);
bool defaultDeviceUid(PaDirection_t direction, std::string* uid);
}  // namespace PaVirtualBackend

namespace PaAlsaBackend {
std::unique_ptr<PaQueue> makeQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output,
                                   PaInputCallback input, void* user);
bool listDevices(PaDirection_t direction, std::vector<PaDeviceInfo_t>* devices);
bool defaultDeviceUid(PaDirection_t direction, std::string* uid);
bool cardPresent();
}  // namespace PaAlsaBackend
