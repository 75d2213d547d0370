#include "shared/net/UdpSocketPoller.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"

namespace {

const char* const kTag = "UdpSocketPoller";
constexpr int kPollTimeoutMs = 500;

}  // namespace

UdpSocketPoller::~UdpSocketPoller() {
  stopThread();
  RecursiveMutexLock guard(m_lock);
  m_sockets.clear();
}

void UdpSocketPoller::addSocket(int socket, void* context, IUdpSocketPollerNotifications* notifications) {
  RecursiveMutexLock guard(m_lock);
  if (m_sockets.count(socket) != 0) {
    return;
  }
  m_sockets[socket] = SocketTracker{socket, context, notifications};
  m_changed = true;
  if (m_sockets.size() == 1) {
    if (g_logger->proceedAtLevel(ILogger::debug)) {
      g_logger->d(kTag, "adding %d and starting thread", socket);
    }
    startThreadLocked();
  } else if (g_logger->proceedAtLevel(ILogger::debug)) {
    g_logger->d(kTag, "adding %d", socket);
  }
  m_wake.notify_all();
}

void UdpSocketPoller::removeSocket(int socket) {
  std::thread finished;
  {
    RecursiveMutexLock guard(m_lock);
    removeSocketLocked(socket);
    if (!m_sockets.empty() || !m_running) {
      return;
    }
    if (g_logger->proceedAtLevel(ILogger::debug)) {
      g_logger->d(kTag, "stopping thread");
    }
    m_running = false;
    m_changed = false;
    finished = takeThreadLocked();
    m_wake.notify_all();
  }
  joinOutsideLock(finished);
}

void UdpSocketPoller::removeSocketWithoutStop(int socket) {
  RecursiveMutexLock guard(m_lock);
  removeSocketLocked(socket);
}

void UdpSocketPoller::removeSocketLocked(int socket) {
  if (m_sockets.erase(socket) != 0) {
    if (g_logger->proceedAtLevel(ILogger::debug)) {
      g_logger->d(kTag, "removing %d", socket);
    }
    m_changed = true;
  }
}

void UdpSocketPoller::startThread() {
  RecursiveMutexLock guard(m_lock);
  startThreadLocked();
}

void UdpSocketPoller::startThreadLocked() {
  if (m_running) {
    return;
  }
  m_changed = true;
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_running = true;  // a notification restarting its own poller: the thread carries on
      return;
    }
    // A thread that stopped itself has released the lock for good and, seeing
    // running still clear, ends: join it before the flag goes up again.
    m_thread.join();
  }
  m_running = true;
  m_thread = std::thread(&UdpSocketPoller::pollerThread, this);
}

void UdpSocketPoller::stopThread() {
  std::thread finished;
  {
    RecursiveMutexLock guard(m_lock);
    m_running = false;
    m_changed = false;
    finished = takeThreadLocked();
    m_wake.notify_all();
  }
  // Joined without the lock, which the thread takes after every poll.
  joinOutsideLock(finished);
}

void UdpSocketPoller::stop() { stopThread(); }

void UdpSocketPoller::start() {
  stopThread();
  RecursiveMutexLock guard(m_lock);
  m_sockets.clear();
}

size_t UdpSocketPoller::socketCount() {
  RecursiveMutexLock guard(m_lock);
  return m_sockets.size();
}

std::thread UdpSocketPoller::takeThreadLocked() {
  if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
    return std::thread();
  }
  return std::move(m_thread);
}

void UdpSocketPoller::joinOutsideLock(std::thread& thread) {
  if (thread.joinable()) {
    thread.join();
  }
}

void UdpSocketPoller::pollerThread() {
  PlatformSetThreadName("udpPoller");
  if (g_logger->proceedAtLevel(ILogger::debug)) {
    g_logger->d(kTag, "poller thread started");
  }
  std::vector<pollfd> entries;
  while (m_running) {
    {
      RecursiveMutexLock guard(m_lock);
      if (m_sockets.empty()) {
        // Woken early by a new socket or a stop. The wait releases and
        // retakes the lock; the analysis does not follow it into the
        // predicate, which runs with the lock held.
        m_wake.wait_for(m_lock, std::chrono::milliseconds(kPollTimeoutMs),
                        [this]() HALVEX_NO_THREAD_SAFETY_ANALYSIS { return !m_running || !m_sockets.empty(); });
        continue;
      }
      if (m_changed) {
        m_changed = false;
        entries.clear();
        for (const auto& watched : m_sockets) {
          entries.push_back(pollfd{watched.first, POLLIN, 0});
        }
      }
    }

    const int ready = poll(entries.data(), entries.size(), kPollTimeoutMs);
    if (ready == 0) {
      continue;
    }
    RecursiveMutexLock guard(m_lock);
    if (ready < 0) {
      const int error = errno;
      const char* const text = error == EAGAIN ? "errno == EAGAIN"
                               : error == EINTR ? "errno == EINTR"
                               : error == EINVAL ? "errno == EINVAL"
                                                 : nullptr;
      if (text != nullptr && g_logger->proceedAtLevel(ILogger::warning)) {
        g_logger->w(kTag, "%s", text);
      }
      continue;
    }
    if (g_logger->proceedAtLevel(ILogger::debug)) {
      g_logger->d(kTag, "pollerThread detected %d descriptor changes", ready);
    }
    for (const pollfd& entry : entries) {
      if (!m_running) {
        break;
      }
      handleReadyLocked(entry);
    }
  }
  if (g_logger->proceedAtLevel(ILogger::debug)) {
    g_logger->d(kTag, "poller thread ended");
  }
}

void UdpSocketPoller::handleReadyLocked(const pollfd& entry) {
  if (entry.revents == 0) {
    return;
  }
  // The map, not the array, says who is watched now: a notification earlier in
  // this pass may have removed (and its owner deleted) a later socket.
  const auto watched = m_sockets.find(entry.fd);
  if (watched == m_sockets.end()) {
    return;
  }
  const SocketTracker tracker = watched->second;
  if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    removeSocketLocked(tracker.socket);
    tracker.notifications->onUdpSocketPollerError(tracker.context, tracker.socket, entry.revents);
    if (m_sockets.empty() && m_running) {
      selfStopLocked("pollerThread self-stopping due to error on last remaining socket");
    }
    return;
  }
  if (entry.revents & POLLIN) {
    if (!tracker.notifications->onUdpSocketPollerReadable(tracker.context, tracker.socket)) {
      removeSocketLocked(tracker.socket);
      if (m_sockets.empty() && m_running) {
        selfStopLocked("pollerThread self-stopping due to socket close request");
      }
    }
  }
}

// The thread object stays joinable and is joined by the next start, stop or
// the destructor; detaching it would let it outlive the poller.
void UdpSocketPoller::selfStopLocked(const char* why) {
  if (g_logger->proceedAtLevel(ILogger::warning)) {
    g_logger->w(kTag, "%s", why);
  }
  m_running = false;
}
