// Push-to-talk nodes for the end-to-end tests: each node a process of its own
// (tests/support/hosts/ptt_host.cpp, one engine per process), all started
// together and run side by side, meeting at named points in a directory of
// the run, on the loopback interface.
//
//   PttNodes::Meeting meeting;
//   auto runs = PttNodes::runTogether({
//       {meeting.call(), "policy=...", "init", "start", "signal=a-ready", ...},
//       {meeting.call(), "policy=...", "init", "start", "await=a-ready", ...}});
//   PttNodes::events(runs[1], "onGroupRxStarted");
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/ApiHost.h"
#include "support/crypto/TestPki.h"

namespace PttNodes {

// The directory where the nodes of one run leave their markers; the test
// can meet them there too.
class Meeting {
 public:
  std::string call() const { return "meet=" + m_directory.path(); }
  const std::string& path() const { return m_directory.path(); }
  // Leaves the marker, as a node's "signal=NAME".
  void signal(const std::string& name) const;
  // Until a node left the marker (true), one gave up ("abort") or the
  // deadline passed.
  bool await(const std::string& name, int seconds = 60) const;

 private:
  TestPki::TempDir m_directory;
};

// Runs one host per list of calls, each from a thread of its own, and returns
// their runs in the same order once all have ended (or were ended after
// timeoutMs).
std::vector<ApiHost::Run> runTogether(const std::vector<std::vector<std::string>>& callsPerNode,
                                      int timeoutMs = 120000);
// The same, with `alongside` run on the calling thread while the hosts run.
std::vector<ApiHost::Run> runTogether(const std::vector<std::vector<std::string>>& callsPerNode, int timeoutMs,
                                      const std::function<void()>& alongside);

// An event line of a host: "EVENT|<name>|<id>|<json>|<detail>".
struct Event_t {
  std::string name;
  std::string id;
  std::string json;  // the JSON, count, pair or data of the callback shape
  std::string detail;
};

// Every event the host printed, in order; with a name only those.
std::vector<Event_t> events(const ApiHost::Run& run, const std::string& name = "");
// The names of the events, in order, of those in `names`.
std::vector<std::string> sequence(const ApiHost::Run& run, const std::vector<std::string>& names);

// A measurement of the host: "TONE|<hz>|<dBFS>|<active windows>|<windows>".
struct Tone_t {
  double dbfs = -1000.0;  // -1000: no such measurement
  size_t activeWindows = 0;
  size_t windows = 0;
};
// The n-th (0-based) measurement at that frequency.
Tone_t tone(const ApiHost::Run& run, int hz, size_t occurrence = 0);

}  // namespace PttNodes
