/*
 * Owns the buffers of one audio queue and moves them from the caller to the device loop and back.
 * enqueue marks a buffer busy and links it into the FIFO; the backend's loop takes the head, plays
 * or fills it and calls complete, which clears the mark and then runs the callback. m_mutex guards
 * records, FIFO and flags for short spans, while start and stop take m_lifecycleMutex first and
 * hold it across opening, joining and closing. m_changed wakes a waiting loop for a new buffer or
 * a stop.
 */
#include "platform/linux/PaQueue.h"

#include <algorithm>

#include "shared/runtime/Platform.h"

namespace {
// A buffer larger than this is a caller's mistake (about 20 s of 48 kHz
// stereo), not a device period.
constexpr uint32_t kMaxBufferBytes = 4u * 1024u * 1024u;
}  // namespace

PaQueue::PaQueue(PaDirection_t direction, const PaFormat_t& format, PaOutputCallback output, PaInputCallback input,
                 void* user)
    : m_direction(direction), m_format(format), m_outputCallback(output), m_inputCallback(input), m_user(user) {}

// A derived queue stops itself in its own destructor, while its loop and
// device still exist; this stop only finds a stopped queue.
PaQueue::~PaQueue() = default;

PaQueue::Clock::duration PaQueue::durationOf(size_t bytes) const {
  // A trailing partial frame is not counted: 4800 bytes of 48 kHz stereo are 1200 frames, or 25
  // ms.
  const uint64_t frames = bytes / frameBytes();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(frames * 1000000000ULL / static_cast<uint64_t>(m_format.sampleRate)));
}

PaQueue::Record_t* PaQueue::findLocked(const PaBuffer_t* buffer) {
  for (const auto& record : m_records) {
    // Only addresses are compared, so a pointer that is not this queue's is refused without being
    // read.
    if (&record->buffer == buffer) {
      return record.get();
    }
  }
  return nullptr;
}

void PaQueue::pushLocked(Record_t* record) {
  record->next = nullptr;
  if (m_fifoTail != nullptr) {
    m_fifoTail->next = record;
  } else {
    m_fifoHead = record;
  }
  m_fifoTail = record;
}

void PaQueue::unlinkLocked(Record_t* record) {
  Record_t* previous = nullptr;
  for (Record_t* at = m_fifoHead; at != nullptr; previous = at, at = at->next) {
    if (at != record) {
      continue;
    }
    (previous != nullptr ? previous->next : m_fifoHead) = at->next;
    // With A then B queued, removing B makes A the tail; removing a sole record leaves head and
    // tail null.
    if (m_fifoTail == at) {
      m_fifoTail = previous;
    }
    at->next = nullptr;
    return;
  }
}

PaQueue::Record_t* PaQueue::popLocked() {
  Record_t* const record = m_fifoHead;
  if (record != nullptr) {
    m_fifoHead = record->next;
    if (m_fifoHead == nullptr) {
      // A tail left behind would make the next push link onto a record that is no longer queued.
      m_fifoTail = nullptr;
    }
    record->next = nullptr;
  }
  return record;
}

int PaQueue::setCurrentDevice(const char* uid) {
  if (uid == nullptr) {
    return paErrInvalidArgument;
  }
  {
    MutexLock lock(m_mutex);
    if (m_running) {
      return paErrWrongState;
    }
  }
  if (!knowsDevice(uid)) {
    return paErrUnknownDevice;
  }
  MutexLock lock(m_mutex);
  // Only stored here; the next start passes it to openDevice.
  m_deviceUid = uid;
  return paOk;
}

int PaQueue::allocateBuffer(uint32_t bytes, PaBuffer_t** buffer) {
  if (buffer == nullptr || bytes == 0 || bytes > kMaxBufferBytes) {
    return paErrInvalidArgument;
  }
  auto record = std::make_unique<Record_t>();
  record->storage = std::make_unique<uint8_t[]>(bytes);
  record->buffer.data = record->storage.get();
  record->buffer.capacityBytes = bytes;
  MutexLock lock(m_mutex);
  *buffer = &record->buffer;
  // The vector holds pointers, so the address given to the caller stays valid as more records are
  // added.
  m_records.push_back(std::move(record));
  return paOk;
}

int PaQueue::enqueue(PaBuffer_t* buffer) {
  MutexLock lock(m_mutex);
  Record_t* const record = findLocked(buffer);
  if (record == nullptr) {
    return paErrInvalidArgument;
  }
  if (record->enqueued) {
    return paErrBufferBusy;
  }
  // An output must have dataBytes set before this call; an input offers its whole capacity. Either
  // needs at least one frame, so 3 bytes of 16-bit stereo are refused.
  const size_t bytes = m_direction == paDirOutput ? buffer->dataBytes : buffer->capacityBytes;
  if (bytes < frameBytes() || bytes > buffer->capacityBytes) {
    return paErrInvalidArgument;
  }
  record->enqueued = true;
  pushLocked(record);
  m_changed.notify_all();
  return paOk;
}

int PaQueue::start() {
  // A callback waiting for m_lifecycleMutex could deadlock, because stop holds it while joining
  // this very thread.
  if (m_loopThread.load() == std::this_thread::get_id()) {
    return paErrThread;
  }
  MutexLock lifecycle(m_lifecycleMutex);
  std::string uid;
  {
    MutexLock lock(m_mutex);
    if (m_running) {
      return paOk;
    }
    uid = m_deviceUid;
  }
  const int opened = openDevice(uid);
  if (opened != paOk) {
    return opened;
  }
  {
    MutexLock lock(m_mutex);
    // Cleared before the thread exists, or the new loop would see the last run's stop and end at
    // once.
    m_stopRequested = false;
    m_running = true;
  }
  try {
    m_thread = std::thread(&PaQueue::threadMain, this);
  } catch (const std::system_error&) {
    {
      MutexLock lock(m_mutex);
      m_running = false;
    }
    closeDevice();
    return paErrThread;
  }
  return paOk;
}

int PaQueue::stop() {
  // The join below would wait for this very thread.
  if (m_loopThread.load() == std::this_thread::get_id()) {
    return paErrThread;
  }
  MutexLock lifecycle(m_lifecycleMutex);
  {
    MutexLock lock(m_mutex);
    if (!m_running) {
      return paOk;
    }
    m_stopRequested = true;
  }
  m_changed.notify_all();
  wakeLoop();
  m_thread.join();
  // The system may reuse a finished thread's id, and a later caller with that id would be taken
  // for the loop.
  m_loopThread.store(std::thread::id());
  closeDevice();
  MutexLock lock(m_mutex);
  // Kept true until the loop has ended, so that freeBuffer refuses a buffer the loop may still be
  // using.
  m_running = false;
  // Buffers still queued get no callback and must be enqueued again, whereas those enqueued after
  // this stop wait for the next start.
  while (popLocked() != nullptr) {
  }
  // Queued ones and the one that was in flight when the loop ended.
  for (const auto& record : m_records) {
    record->enqueued = false;
  }
  return paOk;
}

int PaQueue::freeBuffer(PaBuffer_t* buffer) {
  MutexLock lock(m_mutex);
  Record_t* const record = findLocked(buffer);
  if (record == nullptr) {
    return paErrInvalidArgument;
  }
  if (record->enqueued) {
    if (m_running) {
      return paErrBufferBusy;
    }
    // With the queue stopped nothing is in flight, so a busy record must be in the FIFO.
    unlinkLocked(record);
  }
  m_records.erase(std::find_if(m_records.begin(), m_records.end(),
                               [record](const std::unique_ptr<Record_t>& r) { return r.get() == record; }));
  return paOk;
}

PaQueueStats_t PaQueue::stats() {
  MutexLock lock(m_mutex);
  return m_stats;
}

bool PaQueue::stopRequested() {
  MutexLock lock(m_mutex);
  return m_stopRequested;
}

PaBuffer_t* PaQueue::takeNext() {
  MutexLock lock(m_mutex);
  Record_t* const record = popLocked();
  // The record stays marked as enqueued, so enqueue and freeBuffer refuse it until complete.
  return record != nullptr ? &record->buffer : nullptr;
}

size_t PaQueue::peekNextBytes() {
  MutexLock lock(m_mutex);
  if (m_fifoHead == nullptr) {
    return 0;
  }
  const PaBuffer_t& buffer = m_fifoHead->buffer;
  return m_direction == paDirOutput ? buffer.dataBytes : buffer.capacityBytes;
}

bool PaQueue::waitForBuffer() {
  UniqueMutexLock lock(m_mutex);
  lock.wait(m_changed, [this]() HALVEX_REQUIRES(m_mutex) { return m_stopRequested || m_fifoHead != nullptr; });
  // A stop wins even when buffers are queued.
  return !m_stopRequested;
}

bool PaQueue::sleepUntil(Clock::time_point deadline) {
  UniqueMutexLock lock(m_mutex);
  return !lock.waitUntil(m_changed, deadline, [this]() HALVEX_REQUIRES(m_mutex) { return m_stopRequested; });
}

void PaQueue::complete(PaBuffer_t* buffer, uint64_t timestampNs) {
  {
    MutexLock lock(m_mutex);
    Record_t* const record = findLocked(buffer);
    if (record == nullptr) {
      return;
    }
    // Cleared first: the callback usually enqueues the same buffer again.
    record->enqueued = false;
    // Counted even when no callback is set.
    ++m_stats.buffersReturned;
  }
  if (m_direction == paDirOutput) {
    if (m_outputCallback != nullptr) {
      m_outputCallback(m_user, this, buffer);
    }
  } else if (m_inputCallback != nullptr) {
    m_inputCallback(m_user, this, buffer, timestampNs, static_cast<uint32_t>(buffer->dataBytes / frameBytes()));
  }
}

void PaQueue::countUnderrun() {
  MutexLock lock(m_mutex);
  ++m_stats.underruns;
}

void PaQueue::countOverrun() {
  MutexLock lock(m_mutex);
  ++m_stats.overruns;
}

void PaQueue::threadMain() {
  // Stored before the loop runs, so a callback's start or stop is recognised from the first buffer
  // on.
  m_loopThread.store(std::this_thread::get_id());
  PlatformSetThreadName(m_direction == paDirOutput ? "paOut" : "paIn");
  runLoop();
}
