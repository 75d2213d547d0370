// The test relay as a separate process (halvex-relay-double), driven by JSON
// lines: for tests that need the relay to die as a process dies.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

// Runs the relay as a child process and talks to it over two pipes, one to its standard input and
// one from its standard output.
class RelayDoubleProgram {
 public:
  RelayDoubleProgram() {
    const char* directory = std::getenv("HALVEX_TEST_BINARY_DIR");
    const std::string path = std::string(directory ? directory : ".") + "/tests/support/hosts/halvex-relay-double";
    int in[2], out[2];
    // Close-on-exec drops these descriptors in the started program, while the dup2 copies on 0 and
    // 1 lack the flag and stay open. An inherited in[1] would keep the program's input from
    // reaching end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~RelayDoubleProgram() {
    if (m_pid > 0) {
      send({{"cmd", "quit"}});
    }
    ::close(m_in);
    int status = 0;
    if (m_pid > 0) {
      waitpid(m_pid, &status, 0);
    }
    ::close(m_out);
  }

  // Ends the program at once, as a crash would: no close_notify.
  void kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
      // Marks the child as reaped, so the destructor neither sends quit nor waits for this pid
      // again.
      m_pid = -1;
    }
  }

  void send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    (void)!::write(m_in, line.data(), line.size());
  }

  // The next event of that name (others are skipped); null after the deadline.
  nlohmann::json waitFor(const std::string& event, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        // With exceptions off, a malformed line parses to a discarded value, which is no object
        // and is skipped like an event of another name.
        const nlohmann::json parsed = nlohmann::json::parse(m_buffer.substr(0, end), nullptr, false);
        m_buffer.erase(0, end + 1);
        if (parsed.is_object() && parsed.value("event", "") == event) {
          return parsed;
        }
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry = {m_out, POLLIN, 0};
      // The time left is worked out anew each round, so skipped events and partial lines don't
      // extend the wait.
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return nullptr;
      }
      char chunk[65536];
      const ssize_t got = ::read(m_out, chunk, sizeof(chunk));
      // End of file means the program closed its output, so the wait ends before the deadline.
      if (got <= 0) {
        return nullptr;
      }
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  // Bytes read but not yet consumed. One read may bring several lines, and the rest serve the next
  // waitFor.
  std::string m_buffer;
};
