/*
 * Provides a logger that discards its lines and installs it as g_logger's initial value.
 */
#include "shared/runtime/Logger.h"

namespace {

class SilentLogger final : public ILogger {
 public:
  void d(const char*, const char*, ...) override {}
  void i(const char*, const char*, ...) override {}
  void w(const char*, const char*, ...) override {}
  void e(const char*, const char*, ...) override {}
  void f(const char*, const char*, ...) override {}
};

}  // namespace

ILogger* silentLogger() {
  // Built at the first call, even one from a static initialiser.
  static SilentLogger logger;
  return &logger;
}

ILogger* g_logger = silentLogger();
