// Runs the library host program (tests/support/hosts/api_host.cpp) as a child
// process, so each scenario gets a fresh process with one engine, and
// collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ApiHost {

struct Run {
  int exitCode = -1;  // -1 when it did not end on its own within the limit
  std::vector<std::string> lines;

  // The result of the n-th (0-based) call of that name ("= <name> <result>").
  std::string result(const std::string& call, size_t occurrence = 0) const;
  // Lines holding the text, and their count.
  std::vector<std::string> linesWith(const std::string& text) const;
  size_t count(const std::string& text) const { return linesWith(text).size(); }
  // Position of the first line holding the text, or -1.
  long indexOf(const std::string& text) const;
};

// Runs the host with the calls; `environment` is added to this process's
// (colours and symbols are switched off). Ends the child after timeoutMs.
Run run(const std::vector<std::string>& calls, const std::map<std::string, std::string>& environment = {},
        int timeoutMs = 120000);
// The same with another host program of tests/support/hosts (by file name).
Run runHost(const std::string& host, const std::vector<std::string>& calls,
            const std::map<std::string, std::string>& environment = {}, int timeoutMs = 120000);

}  // namespace ApiHost
