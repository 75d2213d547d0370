// What every codec wrapper would otherwise repeat over its base (IEncoder or
// IDecoder): the tag of its log lines, which is its class name as
// Derived::kLogTag gives it, and, for a library of one fixed format, that
// rate and channel count. A wrapper whose format follows the pipeline or a
// module derives from CodecWrapper and says its format itself.
//
// Threads: as the base, "engineMainQ" only.
#pragma once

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
