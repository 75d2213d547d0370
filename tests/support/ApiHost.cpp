/*
 * Runs a host program as a child process and turns its standard output into lines that tests can
 * search. The arguments are the path of the shared library followed by the calls, and the
 * environment is the inherited one with overrides. Output is collected through a pipe until the
 * child closes it or the deadline passes; then the child is reaped and its exit code recorded.
 */
#include "ApiHost.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ApiHost {

namespace {

std::string binaryDir() {
  const char* dir = std::getenv("HALVEX_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  // These defaults are set first, so an entry of the caller with the same name replaces them.
  std::map<std::string, std::string> values = {{"HALVEX_LOG_USE_COLORS", "n"}, {"HALVEX_LOG_USE_EMOJI", "n"}};
  for (const auto& entry : extra) {
    values[entry.first] = entry.second;
  }
  std::vector<std::string> result;
  for (char** variable = environ; *variable; ++variable) {
    const std::string text(*variable);
    // An inherited variable is skipped when its name is in the map, so the child gets one
    // definition, not two. "A=1=2" has the name "A", as only the first "=" counts.
    if (values.count(text.substr(0, text.find('='))) == 0) {
      result.push_back(text);
    }
  }
  for (const auto& entry : values) {
    result.push_back(entry.first + "=" + entry.second);
  }
  return result;
}

// The pointers refer to the caller's strings, which must outlive the call and stay unchanged. The
// null at the end is how posix_spawn finds the end of a list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// "a\n\nb" gives "a", "" and "b": empty lines are kept and a last line needs no line break, while
// a final line break adds no extra line.
void splitLines(const std::string& output, std::vector<std::string>& lines) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      end = output.size();
    }
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string Run::result(const std::string& call, size_t occurrence) const {
  const std::string prefix = "= " + call + " ";
  for (const std::string& line : lines) {
    // The count goes down only on a matching line, because the prefix is tested first. Occurrence
    // 0 is therefore the first match, and 1 the second.
    if (line.compare(0, prefix.size(), prefix) == 0 && occurrence-- == 0) {
      return line.substr(prefix.size());
    }
  }
  return "<no result>";
}

std::vector<std::string> Run::linesWith(const std::string& text) const {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

long Run::indexOf(const std::string& text) const {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

Run run(const std::vector<std::string>& calls, const std::map<std::string, std::string>& environment, int timeoutMs) {
  return runHost("halvex-api-host", calls, environment, timeoutMs);
}

Run runHost(const std::string& host, const std::vector<std::string>& calls,
            const std::map<std::string, std::string>& environment, int timeoutMs) {
  std::vector<std::string> arguments = {binaryDir() + "/tests/support/hosts/" + host, binaryDir() + "/libhalvex.so"};
  arguments.insert(arguments.end(), calls.begin(), calls.end());
  std::vector<std::string> variables = childEnvironment(environment);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(variables);

  Run outcome;
  int output[2];
  if (pipe(output) != 0) {
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its writing end, or read would not report the end of output after the
  // child exits.
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    // posix_spawn returns the error instead of setting errno. The message is stored as a line so
    // that a failing test can show it.
    outcome.lines.push_back(std::string("spawn failed: ") + std::strerror(spawned));
    return outcome;
  }

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd wanted{output[0], POLLIN, 0};
    // A timeout or an interrupted wait leads back to the top, where the remaining time is computed
    // afresh and decides whether to stop.
    if (poll(&wanted, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t got = read(output[0], chunk, sizeof(chunk));
    if (got <= 0) {
      break;  // the child closed its output
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(output[0]);
  if (timedOut) {
    // The kill comes before waitpid, which would otherwise block on a child that is still running.
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A timeout and a death by signal both give -1; only a normal exit passes on the child's own
  // code. Output read before a timeout is still split into lines.
  outcome.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  splitLines(text, outcome.lines);
  return outcome;
}

}  // namespace ApiHost
