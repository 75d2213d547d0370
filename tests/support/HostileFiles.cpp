/*
 * Creates file system entries that can block or never end a reader, and runs a call against them
 * under a time limit. The constructor makes them in the temporary directory and holds the bound
 * socket open until destruction. The runner thread and the waiting caller share a flag under a
 * mutex; a late call is prodded through the FIFO until its thread can be joined.
 */
#include "HostileFiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

HostileFiles::HostileFiles()
    : m_fifo(m_directory.path() + "/fifo"),
      m_socket(m_directory.path() + "/socket"),
      m_subdirectory(m_directory.path() + "/directory"),
      m_fifoLink(m_directory.path() + "/fifo-link"),
      m_endlessLink(m_directory.path() + "/zero-link") {
  if (::mkfifo(m_fifo.c_str(), 0600) != 0 || ::mkdir(m_subdirectory.c_str(), 0700) != 0 ||
      ::symlink(m_fifo.c_str(), m_fifoLink.c_str()) != 0 || ::symlink(m_endless.c_str(), m_endlessLink.c_str()) != 0) {
    throw std::runtime_error("cannot make the hostile files");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, 107 characters
  // still pass.
  if (m_socket.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path too long");
  }
  std::strcpy(address.sun_path, m_socket.c_str());
  m_socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socketFd < 0 || ::bind(m_socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot make the socket file");
  }
}

HostileFiles::~HostileFiles() {
  if (m_socketFd >= 0) {
    ::close(m_socketFd);
  }
}

std::vector<HostileFiles::Entry> HostileFiles::all() const {
  return {{"fifo", m_fifo},
          {"link to a fifo", m_fifoLink},
          {"socket", m_socket},
          {"directory", m_subdirectory},
          {"/dev/zero", m_endless},
          {"link to /dev/zero", m_endlessLink}};
}

bool HostileFiles::finishesWithin(const std::function<void()>& call, std::chrono::milliseconds deadline) const {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  // Capturing the call by reference holds because the thread is joined before this function
  // returns.
  std::thread runner([&call, state] {
    call();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  });
  bool inTime;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate also covers a call that finished before this wait began.
    inTime = state->changed.wait_for(lock, deadline, [&] { return state->done; });
  }
  while (!inTime) {
    // A reader blocked in the FIFO's open is let through by a writer, which
    // leaves again at once: the reader then sees the end of the file.
    const int writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With no reader at the FIFO the nonblocking open fails, and the next round tries again.
    if (writer >= 0) {
      ::close(writer);
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    // inTime stays false here, so a released call still counts as late.
    if (state->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return state->done; })) {
      break;
    }
  }
  runner.join();
  return inTime;
}
