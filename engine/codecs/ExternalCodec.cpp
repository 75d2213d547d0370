/*
 * Passes encoder and decoder calls on to a loadable module through a table of function pointers
 * taken at construction. Each wrapper counts itself on its module for its whole life, and start
 * obtains a handle that the later calls hand back to the module. Table entries are tested for null
 * before use, so a missing one skips its step or yields nothing. The encoder gives samples
 * straight to the module and later asks it for packets; sizes and counts that come back are
 * checked before they are passed on.
 */
#include "engine/codecs/ExternalCodec.h"

#include <cstring>
#include <limits>

#include "shared/log/Logger.h"
#include "engine/codecs/LoadableModule.h"

namespace {

// The module has one create entry for both directions; this argument tells it which kind to make.
const char* const kEncoderKind = "{\"type\":\"encoder\"}";
const char* const kDecoderKind = "{\"type\":\"decoder\"}";

// Without a module the table is an empty one, so createLibraryState finds no create entry and
// start reports failure.
ExternalCodecModuleTable tableOf(LoadableModule* module) {
  return module != nullptr ? module->table() : ExternalCodecModuleTable();
}

// Modules get the pipeline's samples as they are: a module built for another
// format is told once per start, since nothing here converts for it.
void warnIfFormatDiffers(const char* tag, const void* codec, const char* name, const AudioEntity& entity,
                         int declaredRate, int declaredChannels) {
  if (declaredRate == entity.getPipelineSamplingRate() && declaredChannels == entity.getPipelineChannels()) {
    return;
  }
  g_logger->w(tag, "{%p} module '%s' declares %d Hz with %d channel(s) but is given the pipeline's %d Hz with %d",
              codec, name, declaredRate, declaredChannels, entity.getPipelineSamplingRate(),
              entity.getPipelineChannels());
}

}  // namespace

// ---- encoder -------------------------------------------------------------------

ExternalEncoder::ExternalEncoder(LoadableModule* module) : m_module(module), m_table(tableOf(module)) {
  if (m_module != nullptr) {
    m_module->addWrapper();
  }
}

ExternalEncoder::~ExternalEncoder() {
  // The handle is destroyed while the wrapper is still counted, because that runs the module's own
  // code. The count drops only after the last call into the module.
  releaseLibraryState();
  if (m_module != nullptr) {
    m_module->removeWrapper();
  }
}

uint16_t ExternalEncoder::rtpTsMultiplierOf(int32_t declared) {
  // The range is tested before narrowing: 65536 would be cut to 0 by the cast, but gets the
  // default here, as do 0 and negative values.
  if (declared < 1 || declared > std::numeric_limits<uint16_t>::max()) {
    return kDefaultRtpTsMultiplier;
  }
  return static_cast<uint16_t>(declared);
}

const char* ExternalEncoder::moduleName() const { return m_module != nullptr ? m_module->settings.name.c_str() : ""; }

int ExternalEncoder::getImplementationSamplingRate() const {
  return m_module != nullptr ? m_module->codecDescriptor.samplingRate : -1;
}

int ExternalEncoder::getImplementationChannels() const {
  return m_module != nullptr ? m_module->codecDescriptor.channels : -1;
}

bool ExternalEncoder::start() {
  const bool started = IEncoder::start();
  // A failed start gives no format warning, since no samples will reach the module.
  if (started) {
    warnIfFormatDiffers(kLogTag, this, moduleName(), *this, getImplementationSamplingRate(),
                        getImplementationChannels());
  }
  return started;
}

bool ExternalEncoder::createLibraryState() {
  // The handle is assigned inside the condition, so a failed create leaves it null. Past this
  // point m_module is not null either, as the create entry came from its table.
  if (m_table.create == nullptr || (m_handle = m_table.create(kEncoderKind)) == nullptr) {
    return false;
  }
  g_logger->d(kLogTag, "{%p} created encoder '%s'", static_cast<void*>(this), moduleName());
  setRtpTsMultiplier(rtpTsMultiplierOf(m_module->codecDescriptor.rtpTsMultiplier));
  // The module learns its framing before its own start is called.
  if (m_table.setFramingMs != nullptr) {
    m_table.setFramingMs(m_handle, getFramingMs());
  }
  if (m_table.start != nullptr) {
    m_table.start(m_handle);
  }
  // The buffer outlives stop, so a restart reuses it.
  if (!m_packet) {
    m_packet = std::make_unique<uint8_t[]>(kMaxPacketBytes);
  }
  return true;
}

void ExternalEncoder::destroyLibraryState() {
  if (m_handle == nullptr) {
    return;
  }
  g_logger->d(kLogTag, "{%p} destroyed encoder '%s'", static_cast<void*>(this), moduleName());
  if (m_table.destroy != nullptr) {
    m_table.destroy(m_handle);
  }
  // With the handle null, feed, reset and extract no longer call the module until another start
  // creates one.
  m_handle = nullptr;
}

void ExternalEncoder::reset() {
  if (m_handle != nullptr && m_table.reset != nullptr) {
    m_table.reset(m_handle);
  }
  // The base is reset even when there is no handle.
  IEncoder::reset();
}

void ExternalEncoder::feed(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) {
  // Samples go to the module directly and not into the base's cache, so the module decides when it
  // has enough for a packet.
  if (m_handle != nullptr && m_table.feed != nullptr && samples != nullptr) {
    m_table.feed(m_handle, samples, count, static_cast<int>(voice));
  }
}

size_t ExternalEncoder::extract(uint8_t* out, size_t capacity, size_t* sampleCount) {
  size_t unused = 0;
  // A caller may pass no sampleCount. The count is zeroed first and filled in only at the end, so
  // every early return reports 0 samples.
  size_t* const samples = sampleCount != nullptr ? sampleCount : &unused;
  *samples = 0;
  if (m_handle == nullptr || m_table.extract == nullptr || out == nullptr) {
    return 0;
  }
  // The module is promised kMaxPacketBytes: it writes into the caller's
  // buffer only when that holds as much.
  uint8_t* const target = capacity >= kMaxPacketBytes ? out : m_packet.get();
  size_t covered = 0;
  const size_t length = m_table.extract(m_handle, target, &covered);
  if (length == 0) {
    return 0;
  }
  // Tested ahead of the copy below, which could otherwise read past the end of m_packet. The flag
  // limits the log to one line while each such packet is still dropped.
  if (length > kMaxPacketBytes) {
    if (!m_reportedOversized) {
      m_reportedOversized = true;
      g_logger->e(kLogTag, "{%p} module '%s' gave a packet of %zu bytes, more than %zu - packets dropped",
                  static_cast<void*>(this), moduleName(), length, kMaxPacketBytes);
    }
    return 0;
  }
  // The packet is in m_packet because the caller's buffer is smaller than the promised size. With
  // a capacity of 100, a 60-byte packet is copied over and a 120-byte one is dropped.
  if (target != out) {
    if (length > capacity) {
      if (!m_reportedTooLarge) {
        m_reportedTooLarge = true;
        g_logger->e(kLogTag, "{%p} a packet of %zu bytes does not fit the %zu-byte buffer - packets dropped",
                    static_cast<void*>(this), length, capacity);
      }
      return 0;
    }
    std::memcpy(out, target, length);
  }
  *samples = covered;
  return length;
}

// ---- decoder -------------------------------------------------------------------

ExternalDecoder::ExternalDecoder(LoadableModule* module) : m_module(module), m_table(tableOf(module)) {
  if (m_module != nullptr) {
    m_module->addWrapper();
  }
}

ExternalDecoder::~ExternalDecoder() {
  // Same order as in the encoder: destroy the handle first, then give up the count on the module.
  releaseLibraryState();
  if (m_module != nullptr) {
    m_module->removeWrapper();
  }
}

const char* ExternalDecoder::moduleName() const { return m_module != nullptr ? m_module->settings.name.c_str() : ""; }

int ExternalDecoder::getImplementationSamplingRate() const {
  return m_module != nullptr ? m_module->codecDescriptor.samplingRate : -1;
}

int ExternalDecoder::getImplementationChannels() const {
  return m_module != nullptr ? m_module->codecDescriptor.channels : -1;
}

bool ExternalDecoder::start() {
  const bool started = IDecoder::start();
  if (started) {
    warnIfFormatDiffers(kLogTag, this, moduleName(), *this, getImplementationSamplingRate(),
                        getImplementationChannels());
  }
  return started;
}

bool ExternalDecoder::createLibraryState() {
  // As in the encoder, a null module ends here through its empty table. The new handle needs no
  // framing or RTP multiplier, so only the module's start follows.
  if (m_table.create == nullptr || (m_handle = m_table.create(kDecoderKind)) == nullptr) {
    return false;
  }
  g_logger->d(kLogTag, "{%p} created decoder '%s'", static_cast<void*>(this), moduleName());
  if (m_table.start != nullptr) {
    m_table.start(m_handle);
  }
  return true;
}

void ExternalDecoder::destroyLibraryState() {
  if (m_handle == nullptr) {
    return;
  }
  g_logger->d(kLogTag, "{%p} destroyed decoder '%s'", static_cast<void*>(this), moduleName());
  if (m_table.destroy != nullptr) {
    m_table.destroy(m_handle);
  }
  // Makes reset and decodePayload skip the module until the next start.
  m_handle = nullptr;
}

void ExternalDecoder::reset() {
  if (m_handle != nullptr && m_table.reset != nullptr) {
    m_table.reset(m_handle);
  }
}

int ExternalDecoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  if (m_handle == nullptr || m_table.decode == nullptr) {
    return 0;
  }
  const int decoded = m_table.decode(m_handle, payload, length, out, maxSamples);
  // The count becomes the number of valid samples in out, so it must lie within 0 to maxSamples:
  // for a capacity of 960, 960 passes while 961 and -1 are turned into 0.
  if (decoded < 0 || static_cast<size_t>(decoded) > maxSamples) {
    if (!m_reportedBadCount) {
      m_reportedBadCount = true;
      g_logger->e(kLogTag, "{%p} module '%s' decoded %d samples into a capacity of %zu - frames dropped",
                  static_cast<void*>(this), moduleName(), decoded, maxSamples);
    }
    return 0;
  }
  return decoded;
}
