// What every codec wrapper would otherwise repeat over its base (IEncoder or
// IDecoder): the tag of its log lines, which is its class name as
// Derived::kLogTag gives it, and, for a library of one fixed format, that
// rate and channel count. A wrapper whose format follows the pipeline or a
// module derives from CodecWrapper and says its format itself. An encoder
// whose packets hold whole 20-ms frames also takes its framing rule here.
//
// Threads: as the base, "engineMainQ" only.
#pragma once

#include <cstdint>

#include "engine/codecs/IEncoder.h"

template <typename Base, typename Derived>
class CodecWrapper : public Base {
 protected:
  const char* logTag() const override { return Derived::kLogTag; }
};

template <typename Base, typename Derived, int Rate, int Channels = 1>
class FixedFormatCodec : public CodecWrapper<Base, Derived> {
 public:
  int getImplementationSamplingRate() const override { return Rate; }
  int getImplementationChannels() const override { return Channels; }
};

template <typename Derived, int Rate>
class TwentyMsFramesEncoder : public FixedFormatCodec<IEncoder, Derived, Rate> {
 public:
  // A multiple of 20 (0 included) as given, anything else 20.
  void setFramingMs(uint16_t ms) override { IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20); }
};
