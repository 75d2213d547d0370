/*
 * Drives a UdpSocketPoller with real UDP sockets on loopback and checks when its thread starts,
 * ends and calls back. LoopbackSocket supplies descriptors and datagrams, RecordingNotifications
 * counts the callbacks made on the poller's thread, and the test thread waits on those counts
 * instead of sleeping. Thread lifetime is observed from outside through /proc, so the tests need
 * Linux. Sockets and notifications are declared before the poller in each test, so the poller is
 * destroyed first, while the pointers it was given are still valid.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shared/net/UdpSocketPoller.h"

namespace {

// Upper bound for the waits below. They return as soon as their condition holds, so only a failing
// run spends this long.
constexpr auto kDeadline = std::chrono::seconds(20);

// A UDP socket bound to an ephemeral loopback port.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The bind asked for port 0, so the kernel chose the port; receiveOne needs the real one as
    // its destination.
    socklen_t length = sizeof(m_address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &length);
  }
  ~LoopbackSocket() { closeNow(); }
  int fd() const { return m_fd; }
  // Resetting to -1 makes a second call harmless: the destructor cannot close a number that now
  // belongs to another descriptor.
  void closeNow() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Sends one datagram to this socket (queued at once on loopback).
  void receiveOne() const {
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const char byte = 'x';
    ::sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address));
    ::close(sender);
  }

 private:
  int m_fd = -1;
  sockaddr_in m_address{};
};

// Counts notifications, drains each datagram and answers with `keep`; an
// optional hook runs inside the readable notification.
class RecordingNotifications : public IUdpSocketPollerNotifications {
 public:
  bool keep = true;
  std::function<void(int call)> onReadable;

  // The datagram has to be taken out, since poll reports a socket as readable for as long as data
  // is queued. MSG_DONTWAIT keeps a notification without data from blocking the poller's thread.
  bool onUdpSocketPollerReadable(void*, int socket) override {
    char byte;
    ::recv(socket, &byte, 1, MSG_DONTWAIT);
    int call;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      call = ++m_readable;
    }
    // Runs without m_lock, so the hook may block or call the poller while the test thread reads
    // the counts. The count is already raised here, so a waiter can return before the hook has
    // finished.
    if (onReadable) onReadable(call);
    m_changed.notify_all();
    return keep;
  }
  void onUdpSocketPollerError(void*, int, int16_t events) override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_errors;
    m_lastEvents = events;
    m_changed.notify_all();
  }

  // Counts are totals since construction: the wait for a second notification passes 2, not 1.
  bool waitForReadable(int count) { return waitUntil([&] { return m_readable >= count; }); }
  bool waitForErrors(int count) { return waitUntil([&] { return m_errors >= count; }); }
  int readable() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_readable;
  }
  int16_t lastEvents() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastEvents;
  }

 private:
  template <typename Predicate>
  bool waitUntil(Predicate done) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, kDeadline, done);
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_readable = 0;
  int m_errors = 0;
  int16_t m_lastEvents = 0;
};

// Threads of this process whose kernel name is "udpPoller".
int pollerThreads() {
  int count = 0;
  // The kernel keeps one directory per thread here, with the thread's name in its comm file. A
  // thread that exits during the walk fails to open and is not counted.
  DIR* const tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "udpPoller") ++count;
  }
  ::closedir(tasks);
  return count;
}

// Runs an action that must return; a hang (a deadlock) fails and ends the run.
void mustReturn(const std::function<void()>& action, const char* what) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::thread runner([&] {
    action();
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    done.notify_all();
  });
  std::unique_lock<std::mutex> guard(lock);
  if (!done.wait_for(guard, kDeadline, [&] { return finished; })) {
    ADD_FAILURE() << what << " did not return";
    // Ends the process without running destructors: the runner still uses the locals of this
    // function, and destroying a joinable std::thread would call std::terminate.
    std::_Exit(1);
  }
  guard.unlock();
  runner.join();
}

TEST(UdpSocketPoller, OneThreadPerPollerStartedByTheFirstSocketAndJoinedWithTheLast) {
  LoopbackSocket a, b;
  RecordingNotifications notifications;
  UdpSocketPoller poller;
  poller.addSocket(a.fd(), nullptr, &notifications);
  // A repeated descriptor is counted once, so three adds give two sockets and a single removal is
  // enough for it.
  poller.addSocket(a.fd(), nullptr, &notifications);
  poller.addSocket(b.fd(), nullptr, &notifications);
  EXPECT_EQ(poller.socketCount(), 2u);
  EXPECT_TRUE(poller.isRunning());

  b.receiveOne();
  ASSERT_TRUE(notifications.waitForReadable(1));  // the thread has named itself by now
  EXPECT_EQ(pollerThreads(), 1);

  poller.removeSocket(a.fd());
  EXPECT_TRUE(poller.isRunning());
  poller.removeSocket(b.fd());
  EXPECT_FALSE(poller.isRunning());
  // Removing the last socket joins the thread before it returns, so this needs no wait.
  EXPECT_EQ(pollerThreads(), 0) << "joined";
}

TEST(UdpSocketPoller, DecliningTheLastSocketEndsTheThreadAndAnAddStartsANewOne) {
  LoopbackSocket socket;
  RecordingNotifications notifications;
  notifications.keep = false;
  UdpSocketPoller poller;
  poller.addSocket(socket.fd(), nullptr, &notifications);
  socket.receiveOne();
  ASSERT_TRUE(notifications.waitForReadable(1));
  EXPECT_EQ(poller.socketCount(), 0u);

  notifications.keep = true;
  poller.addSocket(socket.fd(), nullptr, &notifications);
  EXPECT_TRUE(poller.isRunning());
  socket.receiveOne();
  EXPECT_TRUE(notifications.waitForReadable(2));
  EXPECT_EQ(pollerThreads(), 1);
}

TEST(UdpSocketPoller, AFailedSocketIsForgottenBeforeItsErrorIsReported) {
  LoopbackSocket socket;
  RecordingNotifications notifications;
  UdpSocketPoller poller;
  poller.addSocket(socket.fd(), nullptr, &notifications);
  socket.receiveOne();
  ASSERT_TRUE(notifications.waitForReadable(1));  // the thread polls this descriptor
  // Nothing may open a descriptor between here and the error: the kernel could reuse the number,
  // and the poll would then find it valid.
  socket.closeNow();                               // the next poll reports it invalid
  ASSERT_TRUE(notifications.waitForErrors(1));
  EXPECT_NE(notifications.lastEvents() & POLLNVAL, 0);
  EXPECT_EQ(poller.socketCount(), 0u);
  // The thread has ended by itself after losing its only socket; a stop from another thread must
  // cope with that.
  mustReturn([&] { poller.stop(); }, "stop after a self-stop");
}

TEST(UdpSocketPoller, StopDuringAPollThatSeesADatagramReturns) {
  // Whether the poll wakes for the datagram or for the stop depends on timing, so the race is run
  // repeatedly.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LoopbackSocket socket;
    RecordingNotifications notifications;
    UdpSocketPoller poller;
    poller.addSocket(socket.fd(), nullptr, &notifications);
    socket.receiveOne();
    ASSERT_TRUE(notifications.waitForReadable(1));  // now inside the next poll
    mustReturn(
        [&] {
          socket.receiveOne();
          poller.stop();
        },
        "stop");
    EXPECT_FALSE(poller.isRunning());
  }
}

TEST(UdpSocketPoller, ASocketRemovedEarlierInAPassIsNotNotified) {
  LoopbackSocket first, second;
  ASSERT_LT(first.fd(), second.fd());  // the pass runs in descriptor order
  RecordingNotifications firstNotifications, secondNotifications;
  UdpSocketPoller poller;

  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, proceed = false;
  // Call 1 takes the first datagram and waits. Meanwhile the test queues one datagram on each
  // socket, so the next pass finds both ready; call 2 then removes the second socket before its
  // turn.
  firstNotifications.onReadable = [&](int call) {
    if (call == 1) {
      // Hold the poller here while both sockets receive, so the next poll
      // reports them in the same pass.
      std::unique_lock<std::mutex> guard(lock);
      inside = true;
      changed.notify_all();
      changed.wait_for(guard, kDeadline, [&] { return proceed; });
    } else if (call == 2) {
      poller.removeSocket(second.fd());  // re-entrant, from inside the pass
    }
  };
  poller.addSocket(first.fd(), nullptr, &firstNotifications);
  poller.addSocket(second.fd(), nullptr, &secondNotifications);
  first.receiveOne();
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, kDeadline, [&] { return inside; }));
    first.receiveOne();
    second.receiveOne();
    proceed = true;
    changed.notify_all();
  }
  ASSERT_TRUE(firstNotifications.waitForReadable(2));
  // The count reaches 2 before the hook removes the second socket, so a zero read at that point
  // could be too early. A third call can only come from a later pass.
  first.receiveOne();
  ASSERT_TRUE(firstNotifications.waitForReadable(3));  // the pass with the removal is over
  EXPECT_EQ(secondNotifications.readable(), 0);
  EXPECT_EQ(poller.socketCount(), 1u);
}

}  // namespace
