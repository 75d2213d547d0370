/*
 * Carries datagrams through an application's device control function in place of a socket. start()
 * starts the device and then a reader thread, which keeps asking for datagrams and hands each one
 * to the receiver; stop() clears m_running, waits for that thread and then stops the device.
 * enqueue() and recv() call the device on the caller's thread and leave the reader's buffer alone.
 * The two semaphores let start() and stop() wait for the reader's beginning and end.
 */
#include "engine/core/AppTransport.h"

#include <chrono>

#include "engine/core/PlatformNetworkDevice.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/Platform.h"

namespace {

// Every operation carries this text.
constexpr const char* kOperationText = "{}";
constexpr const char* kReaderLogTag = "Engine";

}  // namespace

AppTransport::AppTransport(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t ctx,
                           HalvexNetworkDeviceCtlFn control, int16_t deviceId, const IClock& clock)
    : IDatagramSocketConnection(name, packetType, receiver, ctx),
      m_control(control),
      m_deviceId(deviceId),
      m_clock(clock) {
  g_logger->i(kLogTag, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport() {
  g_logger->i(kLogTag, "~dtor() %p", static_cast<void*>(this));
  // A std::thread destroyed while still joinable terminates the process, and the reader uses this
  // object's members until it ends.
  stop();
}

bool AppTransport::start() {
  if (m_running) {
    return true;
  }
  g_logger->i(kLogTag, "start() %p", static_cast<void*>(this));
  // The device comes first because the reader asks it for datagrams as soon as it runs; a refusal
  // leaves m_running false and no thread behind.
  if (PlatformAppNetworkDeviceStart(m_deviceId, kOperationText, m_control) != 0) {
    return false;
  }
  // Set before the thread exists, since the reader loops on this flag and would end at once if it
  // were still false.
  m_running = true;
  m_reportedBadCount = false;
  // Signals left from an earlier run must not satisfy the waits for the new reader.
  m_readerStarted.reset();
  m_readerDone.reset();
  m_reader = std::thread(&AppTransport::readerThread, this);
  m_readerStarted.wait();
  return true;
}

bool AppTransport::stop() {
  g_logger->i(kLogTag, "stop() %p", static_cast<void*>(this));
  // The exchange reads and clears the flag in one step. A second stop(), or the destructor's after
  // an explicit one, finds it false and does not reach the device again.
  if (!m_running.exchange(false)) {
    return true;
  }
  // The device hears of the stop once the reader's last receive returned: a
  // reader that had just seen the flag set could otherwise still ask it for
  // a datagram after its stop.
  if (m_reader.joinable()) {
    m_readerDone.wait();
    m_reader.join();
  }
  PlatformAppNetworkDeviceStop(m_deviceId, kOperationText, m_control);
  return true;
}

void AppTransport::readerThread() {
  PlatformSetThreadName("appTransRdr");
  g_logger->d(kReaderLogTag, "{%p} starting reader", static_cast<void*>(this));
  // start() is let go before the receiver is told, so a slow connected call does not hold up the
  // engine queue.
  m_readerStarted.notify();
  if (m_receiver != nullptr) {
    m_receiver->onPacketReceiverConnected(m_ctx);
  }
  while (m_running) {
    const int64_t askedMs = m_clock.nowMs();
    const int32_t count = PlatformAppNetworkDeviceRecvHalvexDatagram(m_deviceId, m_buffer.data(), m_buffer.size(),
                                                                     kReaderWaitMs, kOperationText, m_control);
    if (count > 0 && isValidCount(count)) {
      deliver(static_cast<size_t>(count));
      continue;
    }
    // The time already spent in the receive counts towards the pause: an empty answer after 3 ms
    // is followed by 7 ms of sleep, while one that waited the full 500 ms gives -490 and no sleep.
    const int64_t pauseMs = kIdlePauseMs - (m_clock.nowMs() - askedMs);
    // m_running is tested once more so that a stop seen by now is not delayed by the pause.
    if (count <= 0 && pauseMs > 0 && m_running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  // Told before the done signal, so the receiver gets no further call from this reader once stop()
  // has returned.
  if (m_receiver != nullptr) {
    m_receiver->onPacketReceiverDisconnected(m_ctx);
  }
  m_readerDone.notify();
  g_logger->d(kReaderLogTag, "{%p} done", static_cast<void*>(this));
}

bool AppTransport::isValidCount(int32_t count) {
  // Callers pass positive counts; a negative one would turn into a huge size_t here. 4096 is
  // accepted and 4097 is not.
  if (static_cast<size_t>(count) <= kReceiveBufferSize) {
    return true;
  }
  // The first bad count is logged and later ones stay silent until the next start(). The exchange
  // keeps it to one line even when the reader and a recv() caller meet bad counts at the same
  // time.
  if (!m_reportedBadCount.exchange(true)) {
    g_logger->e(kLogTag, "{%p} device %d reported %d bytes received into a buffer of %zu; dropped",
                static_cast<void*>(this), m_deviceId, count, kReceiveBufferSize);
  }
  return false;
}

void AppTransport::deliver(size_t count) {
  if (m_receiver == nullptr) {
    return;
  }
  ReferencedBuffer* buffer = m_receiver->onPacketReceiverAllocateReferencedBuffer(m_ctx, m_buffer.data(), count);
  // A null buffer means the receiver provided none, and the datagram is dropped.
  if (buffer != nullptr) {
    m_receiver->onPacketReceived(m_ctx, buffer);  // the receiver owns it now
  }
}

void AppTransport::enqueue(IPooledPacket* packet) {
  if (packet == nullptr) {
    return;
  }
  PlatformAppNetworkDeviceSendHalvexDatagram(m_deviceId, packet->getBuffer(), packet->getSize(), 0, kOperationText,
                                             m_control);
  // The packet is given up whatever the device answered, so a caller must not touch it after
  // enqueue().
  packet->release();
}

void AppTransport::enqueue(ReferencedBuffer*) { g_logger->i(kLogTag, "enqueue(referenced buffer) %p", static_cast<void*>(this)); }

bool AppTransport::isQueueEmpty() {
  g_logger->i(kLogTag, "isQueueEmpty %p", static_cast<void*>(this));
  return true;
}

int AppTransport::recv(IPooledPacket* packet, int timeoutMs) {
  if (packet == nullptr) {
    return -1;
  }
  // A local buffer, because the reader may be filling m_buffer on its own thread at this moment.
  std::array<uint8_t, kReceiveBufferSize> buffer;
  const int32_t count = PlatformAppNetworkDeviceRecvHalvexDatagram(m_deviceId, buffer.data(), buffer.size(), timeoutMs,
                                                                   kOperationText, m_control);
  // Zero and the device's negative codes pass through unchanged, so -1 may come from the device as
  // well as from a null packet or an impossible count.
  if (count <= 0) {
    return count;
  }
  if (!isValidCount(count)) {
    return -1;
  }
  packet->assignBuffer(buffer.data(), static_cast<size_t>(count));
  return count;
}
