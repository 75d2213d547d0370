#include "engine/groups/RxArrival.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <thread>

#include "engine/groups/IGroupReceiverOwner.h"
#include "engine/groups/RxHealth.h"
#include "engine/rtp/GroupDatagrams.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/TaskExecutor.h"

namespace {

using ConfigurationObjects::TransportImpairment;

constexpr const char* kLogTag = "Group";
// The datagrams of one read taken at once; a reader's batch is no larger.
constexpr size_t kReadChunk = 32;

}  // namespace

RxArrival::RxArrival(IGroupReceiverOwner& owner, IRxDatagramSink& sink, const void* self)
    : m_owner(owner), m_sink(sink), m_self(self) {}

RxArrival::~RxArrival() {
  MutexLock lock(m_queueLock);
  for (; m_queueCount > 0; --m_queueCount) {
    m_queue[m_queueHead].buffer->__release_a_reference();
    m_queueHead = (m_queueHead + 1) % kMaxInFlight;
  }
}

// --- the reading thread ------------------------------------------------------------

void RxArrival::onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) {
  if (buffer != nullptr && arrives(buffer)) {
    submit(ctx, &buffer, 1, false);
  }
}

void RxArrival::onPacketsReceived(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count) {
  // The impairment's delay holds the reader before each datagram: each then
  // goes on by itself, as it would have read alone.
  if (m_owner.getConfiguration().rxImpairment.applicationPercentage > 0) {
    for (size_t i = 0; i < count; ++i) {
      onPacketReceived(ctx, buffers[i]);
    }
    return;
  }
  for (size_t at = 0; at < count; at += kReadChunk) {
    ReferencedBuffer* kept[kReadChunk];
    size_t keptCount = 0;
    for (size_t i = at; i < std::min(count, at + kReadChunk); ++i) {
      if (buffers[i] != nullptr && arrives(buffers[i])) {
        kept[keptCount++] = buffers[i];
      }
    }
    submit(ctx, kept, keptCount, true);
  }
}

bool RxArrival::arrives(ReferencedBuffer* buffer) {
  if (applyRxImpairment()) {
    buffer->__release_a_reference();
    return false;
  }
  const uint8_t* const data = buffer->data.data;
  const size_t length = buffer->data.count;
  writeRxCapture(data, length);
  if (data == nullptr || length == 0) {
    buffer->__release_a_reference();
    g_logger->w(kLogTag, "{%p} no data in inbound packet", const_cast<void*>(m_self));
    return false;
  }
  if (GroupDatagrams::isRanger(data, length)) {
    buffer->__release_a_reference();
    g_logger->d(kLogTag, "{%p} not processing inbound ranger packet", const_cast<void*>(m_self));
    return false;
  }
  return true;
}

bool RxArrival::applyRxImpairment() {
  const TransportImpairment& impairment = m_owner.getConfiguration().rxImpairment;
  if (impairment.applicationPercentage <= 0 ||
      !TransportImpairment::isDrawBelow(Crypto::random32() % 100, impairment.applicationPercentage)) {
    return false;
  }
  if (impairment.lossPercentage > 0 &&
      TransportImpairment::isDrawBelow(Crypto::random32() % 100, impairment.lossPercentage)) {
    g_logger->w(kLogTag, "enforced rx loss impairment - dropping packet");
    return true;
  }
  if (impairment.jitterMs > 0) {
    const uint32_t delayMs = Crypto::random32() % static_cast<uint32_t>(impairment.jitterMs);
    if (delayMs != 0) {
      // The impairment delays the reader itself, as a slow network would.
      g_logger->w(kLogTag, "enforced rx jitter impairment - delay for %ums", delayMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
  }
  return false;
}

void RxArrival::writeRxCapture(const uint8_t* data, size_t length) {
  MutexLock lock(m_captureLock);
  if (m_rxCapture != nullptr && data != nullptr && length != 0) {
    m_rxCapture->writeRecord(data, length);
  }
}

// A task's hold on the group and on its datagrams' places in the queue: two
// words, so that the task stays inside the queue's record. It hands on as
// many datagrams as it queued, from the front of the queue: when two
// readers' tasks run in the other order, each still takes its count, and the
// datagrams go on in the order they were queued. Whatever it has not handed
// on when it goes (a task the queue refused or dropped) is released then.
class RxArrival::BatchTask {
 public:
  BatchTask(RxArrival* arrival, uint32_t count) : m_arrival(arrival), m_count(count) {
    m_arrival->m_owner.holdGroup();
  }
  BatchTask(BatchTask&& other) noexcept : m_arrival(other.m_arrival), m_count(other.m_count) {
    other.m_arrival = nullptr;
  }
  BatchTask(const BatchTask&) = delete;
  BatchTask& operator=(const BatchTask&) = delete;
  BatchTask& operator=(BatchTask&&) = delete;
  ~BatchTask() {
    if (m_arrival == nullptr) {
      return;
    }
    for (; m_count > 0; --m_count) {
      m_arrival->dequeue().buffer->__release_a_reference();
      m_arrival->m_inFlight.fetch_sub(1);
    }
    m_arrival->m_owner.releaseGroup();
  }

  void run() {
    // A datagram stays in flight until its handling is over, thrown or not.
    struct Done {
      std::atomic<uint32_t>& inFlight;
      ~Done() { inFlight.fetch_sub(1); }
    };
    for (; m_count > 0;) {
      const Queued_t next = m_arrival->dequeue();
      --m_count;
      const Done done{m_arrival->m_inFlight};
      m_arrival->m_sink.onPacketTask(next.ctx, next.buffer);
    }
  }

 private:
  RxArrival* m_arrival;
  uint32_t m_count;
};

// The queue owns the buffers' references from here: a task hands each on
// once, or releases it when it goes unrun. A datagram beyond the group's room
// is released here.
void RxArrival::submit(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count, bool fromOwnReader) {
  if (count == 0) {
    return;
  }
  TaskExecutor* const queue = m_owner.workQueue();
  const uint32_t queued = queue != nullptr ? enqueue(ctx, buffers, static_cast<uint32_t>(count)) : 0;
  for (size_t i = queued; i < count; ++i) {
    buffers[i]->__release_a_reference();
  }
  if (queue != nullptr && queued < count) {
    m_shedPending.fetch_add(count - queued);
  }
  if (queued == 0) {
    return;
  }
  auto task = [batch = BatchTask(this, queued)]() mutable { batch.run(); };
  static_assert(TaskFunction::isStoredInline<decltype(task)>(), "a read's task must not allocate");
  if (fromOwnReader) {
    queue->runHereOrSubmit("onPacketReceived", std::move(task));
  } else {
    queue->submit("onPacketReceived", std::move(task));
  }
}

uint32_t RxArrival::enqueue(uint64_t ctx, ReferencedBuffer* const* buffers, uint32_t count) {
  MutexLock lock(m_queueLock);
  const uint32_t inFlight = m_inFlight.load();
  const uint32_t room = inFlight < kMaxInFlight ? kMaxInFlight - inFlight : 0;
  const uint32_t taken = std::min(count, room);
  for (uint32_t i = 0; i < taken; ++i) {
    m_queue[(m_queueHead + m_queueCount) % kMaxInFlight] = Queued_t{buffers[i], ctx};
    ++m_queueCount;
  }
  m_inFlight.fetch_add(taken);
  return taken;
}

RxArrival::Queued_t RxArrival::dequeue() {
  MutexLock lock(m_queueLock);
  const Queued_t next = m_queue[m_queueHead];
  m_queueHead = (m_queueHead + 1) % kMaxInFlight;
  --m_queueCount;
  return next;
}

void RxArrival::setRxCapture(std::unique_ptr<PCapper> capture) {
  MutexLock lock(m_captureLock);
  m_rxCapture = std::move(capture);
}

std::unique_ptr<PCapper> RxArrival::takeRxCapture() {
  MutexLock lock(m_captureLock);
  return std::move(m_rxCapture);
}

bool RxArrival::isCapturingRx() const {
  MutexLock lock(m_captureLock);
  return m_rxCapture != nullptr;
}

// --- the receive task ("engineMainQ") --------------------------------------------

// Shed datagrams count as inbound packets the group found no room for.
void RxArrival::accountShed(uint64_t now, RxHealth& health) {
  const uint64_t shed = m_shedPending.exchange(0);
  if (shed == 0) {
    return;
  }
  health.report().inboundRtpPacketAllocationFailures += shed;
  m_shedSinceLine += shed;
  if (!m_shedLine.isDue(now)) {
    return;
  }
  g_logger->w(kLogTag, "{%p} receive work full - %" PRIu64 " inbound datagrams dropped since the last line",
              const_cast<void*>(m_self), m_shedSinceLine);
  m_shedSinceLine = 0;
}
