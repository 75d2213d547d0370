// A datagram connection over a network device of the application's own (a
// radio link, a serial bearer): each datagram is sent through the device's
// control callback, and a reader thread "appTransRdr" asks the device for
// received datagrams and hands them to the receiver as a socket reader
// would. The address, port, priority and TTL settings of the base are kept
// but mean nothing to the device.
//
// start, stop and enqueue come from the engine queue (one thread at a time);
// the receiver is called on "appTransRdr". Never stopped from a receiver call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "halvex/Halvex.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"

class AppTransport : public IDatagramSocketConnection {
 public:
  static constexpr const char* kLogTag = "AppTrans";
  static constexpr size_t kReceiveBufferSize = 4096;
  // What the reader lets each receive wait.
  static constexpr int kReaderWaitMs = 500;
  // A receive that gave nothing sooner than this is followed by a pause of
  // the rest, so a device that never blocks does not spin the reader.
  static constexpr int64_t kIdlePauseMs = 10;

  AppTransport(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t ctx,
               HalvexNetworkDeviceCtlFn control, int16_t deviceId, const IClock& clock = SystemClock::instance());
  // Stops a transport still running.
  ~AppTransport() override;

  // True at once when running; false when the device refuses to start (no
  // thread then). Returns once the reader runs.
  bool start() override;
  // Waits for the reader, which may be held up by one receive for up to its
  // wait time, then tells the device to stop; no receive follows the stop.
  bool stop() override;
  // Sends on the caller's thread, then releases the packet.
  void enqueue(IPooledPacket* packet) override;
  // Devices carry pooled packets only: nothing is sent, and the caller keeps
  // its reference.
  void enqueue(ReferencedBuffer* buffer) override;
  // The transport queues nothing.
  bool isQueueEmpty() override;
  // One receive of its own (not the reader's buffer) into the packet; the
  // byte count, or 0 or less when nothing came.
  int recv(IPooledPacket* packet, int timeoutMs) override;

  int16_t getDeviceId() const { return m_deviceId; }
  bool isRunning() const { return m_running.load(); }

 private:
  void readerThread();
  // Hands n received bytes of the reader's buffer to the receiver.
  void deliver(size_t count);
  // A device answer above the capacity names bytes it could not have written.
  bool isValidCount(int32_t count);

  const HalvexNetworkDeviceCtlFn m_control;
  const int16_t m_deviceId;
  const IClock& m_clock;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_reportedBadCount{false};
  std::thread m_reader;
  HalvexSemaphore m_readerStarted;
  HalvexSemaphore m_readerDone;
  std::array<uint8_t, kReceiveBufferSize> m_buffer{};  // the reader's
};
