// The denoiser an audio entity can be given. No noise suppressor is built
// in, so it passes the samples through untouched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AudioUtils {

// Called on the owning entity's thread ("engineMainQ").
class Denoiser {
 public:
  virtual ~Denoiser() = default;
  // Leaves the samples as they are; returns 0.
  virtual int process(int16_t* samples, size_t count) { return 0; }
};

}  // namespace AudioUtils
