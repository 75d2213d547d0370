#include "shared/net/UdpDatagramSender.h"

#include <sched.h>

#include <algorithm>

#include "shared/log/Logger.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/Platform.h"

// The messages of one sendmmsg and the item and destination of each.
struct UdpDatagramSender::SendBatch_t {
  mmsghdr messages[kMessages];
  iovec vectors[kMessages];
  size_t item[kMessages];
  size_t destination[kMessages];
};

UdpDatagramSender::UdpDatagramSender(const char* logTag, const void* logId, IUdpDatagramSenderOwner& owner)
    : m_logTag(logTag), m_logId(logId), m_owner(owner), m_batch(new SendBatch_t()) {}

UdpDatagramSender::~UdpDatagramSender() {
  stop();
  clear();
}

// ---------------------------------------------------------------------------
// start and stop

void UdpDatagramSender::start(Route_t route) {
  m_route = std::move(route);
  m_failures = 0;
  {
    MutexLock guard(m_queueLock);
    m_running = true;
  }
  m_thread = std::thread(&UdpDatagramSender::senderThread, this);
  m_started.wait();
  wakeSender();  // items queued meanwhile go out
}

void UdpDatagramSender::stop() {
  {
    // Under the lock, so that a sender about to wait and an enqueue about to
    // send see it.
    MutexLock guard(m_queueLock);
    m_running = false;
  }
  m_senderWake.notify_one();
  if (m_thread.joinable()) {
    m_thread.join();
  }
  // An enqueue's send does not block; the socket stays open until it ends.
  UniqueMutexLock guard(m_queueLock);
  guard.wait(m_directEnded, [this]() HALVEX_REQUIRES(m_queueLock) { return !m_directSending; });
}

void UdpDatagramSender::clear() {
  SendItem_t items[kBatch];
  while (true) {
    size_t count;
    {
      MutexLock guard(m_queueLock);
      count = takeBatchLocked(items, kBatch);
    }
    if (count == 0) {
      return;
    }
    // Released without the lock: a pool's return may take locks of its own.
    for (size_t i = 0; i < count; ++i) {
      releaseItem(items[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// The queue

void UdpDatagramSender::enqueue(SendItem_t item) {
  SendItem_t oldest;
  bool overflowing = false;
  bool signal = false;
  bool direct = false;
  {
    MutexLock guard(m_queueLock);
    // Nothing queued and nobody sending: nothing can be overtaken, and the
    // turn keeps anyone else from sending until this item is out or queued.
    direct = m_running && m_queueCount == 0 && !m_senderBusy && !m_directSending;
    if (direct) {
      m_directSending = true;
    } else {
      if (m_queueCount == kQueueBound) {
        oldest = m_queue[m_queueHead];
        m_queueHead = (m_queueHead + 1) % kQueueBound;
        --m_queueCount;
        overflowing = true;
      }
      m_queue[(m_queueHead + m_queueCount) % kQueueBound] = item;
      ++m_queueCount;
      signal = raiseWakeLocked();
    }
  }
  if (direct) {
    sendDirect(item);
    return;
  }
  if (overflowing) {
    discard(&oldest, 1);
  }
  if (signal) {
    m_senderWake.notify_one();
  }
}

void UdpDatagramSender::sendDirect(SendItem_t item) {
  const SendOutcome_t outcome = internalSend(&item, 1, MSG_DONTWAIT);
  const bool whole = outcome.item == 1;
  if (whole) {
    m_failures = 0;
  } else {
    item.firstDestination = outcome.destination;
  }
  size_t dropped = 0;
  bool signal = false;
  bool stopping;
  {
    MutexLock guard(m_queueLock);
    // What did not go out is the oldest item: it goes in front of those
    // queued meanwhile, and the sender retries it, blocking, and counts it
    // if it fails.
    if (!whole) {
      dropped = putBackLocked(&item, 1);
    }
    m_directSending = false;
    if (m_queueCount > 0) {
      signal = raiseWakeLocked();
    }
    stopping = !m_running;
  }
  if (stopping) {
    m_directEnded.notify_all();
  }
  if (signal) {
    m_senderWake.notify_one();
  }
  if (whole) {
    releaseItem(item);
  } else if (dropped > 0) {
    discard(&item, 1);
  }
}

bool UdpDatagramSender::raiseWakeLocked() {
  m_wakePending = true;
  if (m_directSending) {
    return false;  // the enqueue that sends wakes the sender when it ends
  }
  // The first item to find the sender waiting signals it; the ones queued
  // while it wakes up find the flag cleared and signal nothing.
  const bool signal = m_senderWaiting;
  m_senderWaiting = false;
  return signal;
}

void UdpDatagramSender::wakeSender() {
  {
    MutexLock guard(m_queueLock);
    m_wakePending = true;
  }
  m_senderWake.notify_one();
}

bool UdpDatagramSender::isQueueEmpty() {
  MutexLock guard(m_queueLock);
  return m_queueCount == 0;
}

size_t UdpDatagramSender::takeBatchLocked(SendItem_t* items, size_t most) {
  const size_t count = std::min(most, m_queueCount);
  for (size_t i = 0; i < count; ++i) {
    items[i] = m_queue[m_queueHead];
    m_queue[m_queueHead] = SendItem_t();
    m_queueHead = (m_queueHead + 1) % kQueueBound;
  }
  m_queueCount -= count;
  return count;
}

size_t UdpDatagramSender::putBackLocked(const SendItem_t* items, size_t count) {
  // Newest first, each in front of the ones after it; beyond the bound they
  // are the oldest, so they are the ones discarded.
  size_t left = count;
  while (left > 0 && m_queueCount < kQueueBound) {
    --left;
    m_queueHead = (m_queueHead + kQueueBound - 1) % kQueueBound;
    m_queue[m_queueHead] = items[left];
    ++m_queueCount;
  }
  return left;
}

void UdpDatagramSender::discard(const SendItem_t* items, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    g_logger->w(m_logTag, "{%p} queue overflowing - discarding a packet", m_logId);
    m_discarded.fetch_add(1);
    releaseItem(items[i]);
  }
}

void UdpDatagramSender::releaseItem(const SendItem_t& item) {
  if (item.packet != nullptr) {
    item.packet->release();
  }
  if (item.buffer != nullptr) {
    item.buffer->__release_a_reference();
  }
}

// ---------------------------------------------------------------------------
// The sender thread

void UdpDatagramSender::senderThread() {
  PlatformSetThreadName("udpSocketSender");
  g_logger->d(m_logTag, "{%p} starting sender", m_logId);
  m_started.notify();

  // As many items at once as fit one sendmmsg with every destination.
  const size_t destinations = std::max<size_t>(1, m_route.destinations.size());
  const size_t most = std::max<size_t>(1, std::min(kBatch, kMessages / destinations));
  SendItem_t items[kBatch];
  bool givenUp = false;
  while (!givenUp && m_running) {
    const size_t count = waitAndTakeBatch(items, most);
    givenUp = count > 0 && !drain(items, count, most);
  }
  {
    MutexLock guard(m_queueLock);
    m_senderBusy = false;
  }
  clear();
  g_logger->d(m_logTag, "{%p} sender ended", m_logId);
}

size_t UdpDatagramSender::waitAndTakeBatch(SendItem_t* items, size_t most) {
  UniqueMutexLock guard(m_queueLock);
  // Waiting is set again before every wait: an enqueue clears it when it
  // signals, and a wake-up that finds nothing to do must be signalled anew.
  // While an enqueue sends, what is queued waits behind its item.
  while ((!m_wakePending || m_directSending) && m_running) {
    m_senderWaiting = true;
    guard.wait(m_senderWake);
  }
  m_senderWaiting = false;
  if (!m_running) {
    return 0;
  }
  m_wakePending = false;
  const size_t count = takeBatchLocked(items, most);
  m_senderBusy = count > 0;
  return count;
}

bool UdpDatagramSender::drain(SendItem_t* items, size_t count, size_t most) {
  while (count > 0) {
    const size_t sent = internalSend(items, count, 0).item;
    // Every item that went out, and the one that failed, is done with.
    for (size_t i = 0; i < std::min(count, sent + 1); ++i) {
      releaseItem(items[i]);
    }
    if (sent == count) {
      m_failures = 0;
      if (!m_running) {
        return true;
      }
      count = takeMore(items, most);
      continue;
    }
    if (sent > 0) {
      m_failures = 0;
    }
    // Counted while the turn is held: an enqueue's send resets the count.
    const bool givingUp = m_failures >= kFailureLimit - 1;
    m_failures = givingUp ? 0 : m_failures + 1;
    // The items after the failed one were not tried: they go back to the
    // front of the queue, for the sender's next turn.
    putBack(items + sent + 1, count - sent - 1, givingUp);
    g_logger->w(m_logTag, items[sent].packet != nullptr ? "{%p} internalSend[2-IPooledPacket] failed"
                                                        : "{%p} internalSend[ReferencedBuffer-2] failed",
                m_logId);
    if (givingUp) {
      g_logger->w(m_logTag, "{%p} send failures exceeded limit - scheduling object restart", m_logId);
      m_owner.onSendFailureLimit();
      return false;
    }
    return true;
  }
  return true;
}

size_t UdpDatagramSender::takeMore(SendItem_t* items, size_t most) {
  // A producer that shares this core, or was woken by a release, is often
  // about to queue the next item: one yield lets it, where a wait would cost
  // it a signal and this thread a wake-up per item. Without anything else to
  // run, the yield returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      MutexLock guard(m_queueLock);
      const size_t count = takeBatchLocked(items, most);
      if (count > 0 || attempt == 1) {
        if (m_queueCount == 0) {
          m_wakePending = false;  // raised by the items just taken: nothing is left to wake for
        }
        m_senderBusy = count > 0;
        return count;
      }
    }
    sched_yield();
  }
  return 0;
}

void UdpDatagramSender::putBack(const SendItem_t* items, size_t count, bool givingUp) {
  size_t dropped;
  {
    MutexLock guard(m_queueLock);
    dropped = putBackLocked(items, count);
    m_senderBusy = false;
    if (givingUp) {
      m_running = false;  // and no enqueue sends on these sockets any more
    }
    if (m_queueCount > 0) {
      m_wakePending = true;  // the sender's next turn takes them
    }
  }
  discard(items, dropped);
}

// ---------------------------------------------------------------------------
// Sending

bool UdpDatagramSender::itemBytes(const SendItem_t& item, const uint8_t*& bytes, size_t& length) const {
  if (item.packet != nullptr) {
    bytes = item.packet->getBuffer();
    length = item.packet->getSize();
    return true;
  }
  const SmartBuffer<unsigned char>& data = item.buffer->data;
  if (data.count <= m_route.bufferOffset) {
    return false;  // nothing after the offset
  }
  bytes = data.data + m_route.bufferOffset;
  length = data.count - m_route.bufferOffset;
  return true;
}

UdpDatagramSender::SendOutcome_t UdpDatagramSender::internalSend(const SendItem_t* items, size_t count, int flags) {
  SendBatch_t& batch = *m_batch;
  const std::vector<Destination_t>& destinations = m_route.destinations;
  size_t messages = 0;
  SendOutcome_t unsent;
  // Hands the messages over; false (and unsent at the failed message) when
  // one did not go out whole: the rest of that item is not tried.
  const auto flush = [&]() -> bool {
    if (messages == 0) {
      return true;
    }
    const int sent = sendmmsg(m_route.socket, batch.messages, static_cast<unsigned>(messages), flags);
    const size_t accepted = sent < 0 ? 0 : static_cast<size_t>(sent);
    for (size_t m = 0; m < messages; ++m) {
      if (m >= accepted || batch.messages[m].msg_len != batch.vectors[m].iov_len) {
        unsent = {batch.item[m], batch.destination[m]};
        messages = 0;
        return false;
      }
    }
    messages = 0;
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!itemBytes(items[i], bytes, length)) {
      continue;  // counts as sent
    }
    for (size_t d = items[i].firstDestination; d < destinations.size(); ++d) {
      if (messages == kMessages && !flush()) {
        return unsent;
      }
      batch.vectors[messages] = {const_cast<uint8_t*>(bytes), length};
      msghdr& header = batch.messages[messages].msg_hdr;
      header = msghdr();
      header.msg_name = const_cast<void*>(destinations[d].address);
      header.msg_namelen = destinations[d].length;
      header.msg_iov = &batch.vectors[messages];
      header.msg_iovlen = 1;
      batch.messages[messages].msg_len = 0;
      batch.item[messages] = i;
      batch.destination[messages] = d;
      messages++;
    }
  }
  if (!flush()) {
    return unsent;
  }
  return {count, 0};
}
