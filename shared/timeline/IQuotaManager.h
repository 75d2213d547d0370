// The storage quota that recording buffers draw on, in bytes. Callable from
// any thread.
#pragma once

#include <cstddef>

class IQuotaManager {
 public:
  virtual ~IQuotaManager() = default;
  // Grants at most the request; 0 when nothing is left.
  virtual size_t allocateQuotaBytes(size_t bytes) = 0;
  virtual void releaseQuotaBytes(size_t bytes) = 0;
};
