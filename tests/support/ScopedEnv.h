// Sets (or, with null, removes) an environment variable for one scope and
// puts the previous value back afterwards.
#pragma once

#include <cstdlib>
#include <string>

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* previous = getenv(name);
    m_hadValue = previous != nullptr;
    if (m_hadValue) {
      m_previous = previous;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_hadValue) {
      setenv(m_name.c_str(), m_previous.c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_previous;
  bool m_hadValue = false;
};
