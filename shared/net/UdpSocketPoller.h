// Watches many sockets with one thread, "udpPoller", and tells each socket's
// notification object when it is readable or has failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>

#include "shared/runtime/ThreadAnnotations.h"

class IUdpSocketPollerNotifications {
 public:
  virtual ~IUdpSocketPollerNotifications() = default;
  // The socket has data; false makes the poller forget it.
  virtual bool onUdpSocketPollerReadable(void* context, int socket) = 0;
  // Error, hang-up or invalid descriptor (the poll event bits); the socket is
  // already forgotten.
  virtual void onUdpSocketPollerError(void* context, int socket, int16_t events) = 0;
};

// Notifications run on the poller thread with the poller's lock held, and may
// add and remove sockets. stop, stopThread, start and the destructor wait for
// the thread and must not be called from a notification.
class UdpSocketPoller {
 public:
  struct SocketTracker {
    int socket;
    void* context;
    IUdpSocketPollerNotifications* notifications;
  };

  UdpSocketPoller() = default;
  UdpSocketPoller(const UdpSocketPoller&) = delete;
  UdpSocketPoller& operator=(const UdpSocketPoller&) = delete;
  virtual ~UdpSocketPoller();

  // The first socket starts the thread; a socket already watched is left as it is.
  void addSocket(int socket, void* context, IUdpSocketPollerNotifications* notifications);
  // The last socket stops the thread.
  void removeSocket(int socket);
  void removeSocketWithoutStop(int socket);
  void startThread();
  void stopThread();
  void stop();
  // Stops the thread and forgets every socket.
  void start();

  bool isRunning() const { return m_running.load(); }
  size_t socketCount();

 private:
  void pollerThread();
  void startThreadLocked() HALVEX_REQUIRES(m_lock);
  void removeSocketLocked(int socket) HALVEX_REQUIRES(m_lock);
  void handleReadyLocked(const struct pollfd& entry) HALVEX_REQUIRES(m_lock);
  void selfStopLocked(const char* why) HALVEX_REQUIRES(m_lock);
  // Hands back the thread to join, unless it is the calling thread (a
  // notification), which ends by itself and is joined later.
  std::thread takeThreadLocked() HALVEX_REQUIRES(m_lock);
  static void joinOutsideLock(std::thread& thread);

  // Any thread adds and removes; the poller thread notifies with the lock
  // held, and a notification may come back in.
  RecursiveMutex m_lock;
  std::condition_variable_any m_wake;  // sockets added or the thread stopped
  std::map<int, SocketTracker> m_sockets HALVEX_GUARDED_BY(m_lock);
  bool m_changed HALVEX_GUARDED_BY(m_lock) = false;
  std::atomic<bool> m_running{false};
  std::thread m_thread HALVEX_GUARDED_BY(m_lock);
};
