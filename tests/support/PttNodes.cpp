/*
 * Runs host processes side by side and reads results back from the lines they printed. Meeting
 * synchronises them through marker files: signal() creates one and await() polls for it.
 * runTogether() gives each host a thread and collects the runs, which events(), sequence() and
 * tone() then parse, with fields() splitting the lines.
 */
#include "PttNodes.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace PttNodes {

namespace {

// With count 3, "a|b|c|d" gives "a", "b" and "c|d". A line with too few bars gives fewer parts, so
// callers check the size before indexing.
std::vector<std::string> fields(const std::string& line, size_t count) {
  // The last field takes the rest of the line: details may hold '|'.
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < count) {
    const size_t bar = line.find('|', start);
    if (bar == std::string::npos) break;
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

}  // namespace

void Meeting::signal(const std::string& name) const {
  const std::string path = m_directory.path() + "/" + name + ".marker";
  // The temporary stream closes at the end of this statement, so the content is written before the
  // rename. The marker then appears under its final name in one step, never half written.
  std::ofstream(path + ".part") << "test\n";
  std::rename((path + ".part").c_str(), path.c_str());
}

bool Meeting::await(const std::string& name, int seconds) const {
  const auto exists = [&](const std::string& marker) {
    struct stat info;
    return ::stat((m_directory.path() + "/" + marker + ".marker").c_str(), &info) == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The awaited marker is tested before "abort", so when both exist the meeting still counts as
    // reached.
    if (exists(name)) return true;
    if (exists("abort")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the directory, not a wait for time
  }
  return false;
}

std::vector<ApiHost::Run> runTogether(const std::vector<std::vector<std::string>>& callsPerNode, int timeoutMs) {
  return runTogether(callsPerNode, timeoutMs, [] {});
}

std::vector<ApiHost::Run> runTogether(const std::vector<std::vector<std::string>>& callsPerNode, int timeoutMs,
                                      const std::function<void()>& alongside) {
  std::vector<ApiHost::Run> runs(callsPerNode.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < callsPerNode.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector sized beforehand, so no lock is needed; the joins below make the
    // results ready to return.
    threads.emplace_back([&, i] { runs[i] = ApiHost::runHost("halvex-ptt-host", callsPerNode[i], {}, timeoutMs); });
  }
  alongside();
  for (std::thread& thread : threads) thread.join();
  return runs;
}

std::vector<Event_t> events(const ApiHost::Run& run, const std::string& name) {
  std::vector<Event_t> found;
  for (const std::string& line : run.lines) {
    if (line.compare(0, 6, "EVENT|") != 0) continue;
    // The json field of the data shapes holds one '|' itself, so the detail
    // is whatever follows the last one.
    const std::vector<std::string> parts = fields(line.substr(6), 3);
    if (parts.size() < 3) continue;
    Event_t event{parts[0], parts[1], parts[2], ""};
    // A remainder of "x|y|z" becomes json "x|y" and detail "z". Without a bar it all stays in json
    // and detail is empty.
    const size_t last = event.json.rfind('|');
    if (last != std::string::npos) {
      event.detail = event.json.substr(last + 1);
      event.json.resize(last);
    }
    if (name.empty() || event.name == name) found.push_back(event);
  }
  return found;
}

std::vector<std::string> sequence(const ApiHost::Run& run, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const Event_t& event : events(run)) {
    // A name listed twice in `names` is added twice for each matching event.
    for (const std::string& name : names) {
      if (event.name == name) found.push_back(name);
    }
  }
  return found;
}

Tone_t tone(const ApiHost::Run& run, int hz, size_t occurrence) {
  const std::string prefix = "TONE|" + std::to_string(hz) + "|";
  for (const std::string& line : run.lines) {
    // The prefix is compared first, so `occurrence` counts down on matching lines alone. Its
    // closing bar keeps 100 from matching a line for 1000.
    if (line.compare(0, prefix.size(), prefix) != 0 || occurrence-- != 0) continue;
    const std::vector<std::string> parts = fields(line.substr(prefix.size()), 3);
    // A cut-off measurement ends the search and gives the default Tone_t, the same result as
    // finding none.
    if (parts.size() < 3) break;
    return Tone_t{std::atof(parts[0].c_str()), std::strtoul(parts[1].c_str(), nullptr, 10),
                  std::strtoul(parts[2].c_str(), nullptr, 10)};
  }
  return Tone_t{};
}

}  // namespace PttNodes
