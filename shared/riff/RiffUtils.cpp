/*
 * Writes 16-bit PCM samples as a WAVE file and reads such files back, with optional metadata and a
 * signature. Writing checks the sizes, puts down a placeholder RIFF header, streams the chunks
 * while feeding the signer and counting bytes, then rewrites the header with the count. Reading
 * takes two passes over one open file, because the verifier needs the certificate before the first
 * signed byte while the writer stores it behind the samples. Both directions must feed the same
 * bytes in the same order, so a change to what one side feeds needs its match on the other.
 */
#include "shared/riff/RiffUtils.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/log/Logger.h"
#include "shared/utils/Files.h"
#include "shared/utils/Text.h"

// Header fields go through the put and get helpers, which work on any host; only the samples are
// copied as raw int16_t memory and depend on this.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are written and read in host order");

namespace {

constexpr const char* kTag = "RiffUtils";
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kFmtBytes = 16;
// The RIFF size field counts every byte after itself.
constexpr uint64_t kMaxRiffSize = UINT32_MAX;

void putU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void putU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t getU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// Each byte is widened before its shift: a uint8_t promotes to int, and a top byte of 0x80 or more
// shifted by 24 would not fit one.
uint32_t getU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

// Space a chunk takes in the file: header, data and the pad byte of odd data. A length of 5 gives
// 8 + 5 + 1 = 14.
uint64_t chunkBytes(uint64_t length) { return kChunkHeaderBytes + length + (length & 1); }

// The signer gets the bytes before the file does, and total grows only after a complete write. A
// failed write therefore leaves signer and file out of step, and the caller has to give up the
// whole file.
bool writeFed(FILE* file, const void* data, size_t length, size_t* total, ISigner* signer) {
  if (signer != nullptr) {
    signer->addData(static_cast<const uint8_t*>(data), length);
  }
  if (std::fwrite(data, 1, length, file) != length) {
    return false;
  }
  if (total != nullptr) {
    *total += length;
  }
  return true;
}

bool readExact(FILE* file, void* out, size_t length) { return std::fread(out, 1, length, file) == length; }

// The added terminator ends the text even when the stored bytes carry none. If they do, the copy
// simply holds a second one behind it.
char* newText(const char* text, size_t length) {
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// ------------------------------------------------------------------ writing

// Sizes that fit the format; refused before anything is written.
bool checkWritable(const char* path, int channels, int rate, const int16_t* samples, size_t sampleCount,
                   const char* metadata) {
  // These limits keep the fmt fields from being cut: channels * 2 stays within 65534 for the
  // 16-bit field, and the bytes per second fit 32 bits.
  if (channels < 1 || channels > INT16_MAX || rate < 1 ||
      static_cast<uint64_t>(channels) * static_cast<uint64_t>(rate) * 2 > UINT32_MAX ||
      (samples == nullptr && sampleCount > 0)) {
    g_logger->e(kTag, "invalid format or samples for '%s'", path);
    return false;
  }
  // Starts at 4 for "WAVE" plus 24 for the fmt chunk. Metadata "{}" is stored with its terminator
  // as 3 bytes and adds 12, and 3 samples add 14, giving 54. The certificate and signature are not
  // known yet, so the writer checks the real total again at the end.
  uint64_t size = 4 + chunkBytes(kFmtBytes);
  if (metadata != nullptr) size += chunkBytes(std::strlen(metadata) + 1);
  // The count is tested first, so that doubling it in 64 bits cannot wrap and slip past the second
  // test.
  if (sampleCount > kMaxRiffSize / 2 || size + chunkBytes(2 * static_cast<uint64_t>(sampleCount)) > kMaxRiffSize) {
    g_logger->e(kTag, "'%s' would exceed the size a RIFF file can hold", path);
    return false;
  }
  return true;
}

// The signer's certificate and signature chunks; the signature is not fed.
const char* writeSignature(FILE* file, size_t* total, ISigner* signer) {
  const char* certificate = signer->getCertificatePem();
  if (certificate == nullptr) return "no certificate available for '%s'";
  if (*certificate == '\0') return "no certificate data for '%s'";
  if (!RiffUtils::writeChunk(file, "cert", reinterpret_cast<const uint8_t*>(certificate), std::strlen(certificate) + 1,
                             total, signer)) {
    return "failed to write riff certificate chunk for '%s'";
  }
  signer->finalize();
  // Asked only after finalize, so this one test also catches a failure while any earlier chunk was
  // being fed.
  if (signer->getErrorEncountered()) return "no signature available for '%s'";
  const char* signature = signer->getSignatureHexString();
  if (signature == nullptr) return "no signature generated for '%s'";
  if (*signature == '\0') return "no signature data generated for '%s'";
  // A null signer: the signature cannot cover itself, and the reader leaves this chunk out in the
  // same way.
  if (!RiffUtils::writeChunk(file, "sig ", reinterpret_cast<const uint8_t*>(signature), std::strlen(signature) + 1,
                             total, nullptr)) {
    return "failed to write riff signature chunk for '%s'";
  }
  return nullptr;
}

// Every chunk after the RIFF header; the failure's message, or null.
const char* writeBody(FILE* file, int channels, int rate, const int16_t* samples, size_t sampleCount,
                      const char* metadata, ISigner* signer, size_t* total) {
  if (!writeFed(file, "WAVE", 4, total, signer)) return "failed to write riff wave format for '%s'";
  if (metadata != nullptr && !RiffUtils::writeChunk(file, "json", reinterpret_cast<const uint8_t*>(metadata),
                                                    std::strlen(metadata) + 1, total, signer)) {
    return "failed to write riff json chunk for '%s'";
  }
  uint8_t fmt[kFmtBytes];
  // The fields in order: format 1 (PCM), channels, rate, bytes per second, bytes per frame, bits
  // per sample. Two channels at 16000 give 64000 bytes per second and 4 bytes per frame.
  putU16(fmt, 1);
  putU16(fmt + 2, static_cast<uint16_t>(channels));
  putU32(fmt + 4, static_cast<uint32_t>(rate));
  putU32(fmt + 8, static_cast<uint32_t>(channels) * static_cast<uint32_t>(rate) * 2);
  putU16(fmt + 12, static_cast<uint16_t>(channels * 2));
  putU16(fmt + 14, 16);
  if (!RiffUtils::writeChunk(file, "fmt ", fmt, sizeof(fmt), total, signer)) {
    return "failed to write riff fmt chunk for '%s'";
  }
  if (!RiffUtils::writeChunk(file, "data", reinterpret_cast<const uint8_t*>(samples), sampleCount * 2, total,
                             signer)) {
    return "failed to write riff data chunk for '%s'";
  }
  return signer != nullptr ? writeSignature(file, total, signer) : nullptr;
}

}  // namespace

// Leaves the file position at 8, right where the body begins. The header goes neither to a signer
// nor into a total, so it can be rewritten after signing without changing what was signed.
bool RiffUtils::writeRiffHeader(FILE* file, uint32_t size) {
  uint8_t header[kChunkHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  putU32(header + 4, size);
  return std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(header, 1, sizeof(header), file) == sizeof(header);
}

bool RiffUtils::writeChunk(FILE* file, const char* id, const uint8_t* data, size_t length, size_t* total,
                           ISigner* signer) {
  // The largest length let through is 4294967294. One more would be odd, and rounding it up to an
  // even size would wrap the 32-bit field to 0.
  if (length > kMaxRiffSize - 1) {
    return false;
  }
  uint8_t header[kChunkHeaderBytes];
  std::memcpy(header, id, 4);
  // The stored size includes the pad byte, so a reader moves to the next chunk by this number
  // alone. Three bytes of data are stored with size 4.
  putU32(header + 4, static_cast<uint32_t>(length + (length & 1)));
  if (!writeFed(file, header, sizeof(header), total, signer)) return false;
  if (data == nullptr || length == 0) return true;
  if (!writeFed(file, data, length, total, signer)) return false;
  const uint8_t pad = 0;
  return (length & 1) == 0 || writeFed(file, &pad, 1, total, signer);
}

bool RiffUtils::writePcm16BitWaveFile(const char* path, int channels, int rate, const int16_t* samples,
                                      size_t sampleCount, const char* metadata, ISigner* signer) {
  g_logger->d(kTag, "writing riff of %zu samples", sampleCount);
  if (path == nullptr || !checkWritable(path, channels, rate, samples, sampleCount, metadata)) {
    return false;
  }
  // A file that cannot be opened is left alone: nothing of ours is in it.
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    g_logger->e(kTag, "cannot open '%s' for writing", path);
    return false;
  }
  size_t total = 0;
  // Size 0 holds the place until the body is written and its length known. From here on, failure
  // keeps the first error's message and the later steps are skipped.
  const char* failure = writeRiffHeader(file, 0) ? nullptr : "failed to write riff header for '%s'";
  if (failure == nullptr) {
    failure = writeBody(file, channels, rate, samples, sampleCount, metadata, signer, &total);
  }
  // total excludes the 8-byte RIFF header, which is just what the size field counts. The limit is
  // tested again because the certificate and signature were not part of the first check.
  if (failure == nullptr && (total + (total & 1) > kMaxRiffSize ||
                             !writeRiffHeader(file, static_cast<uint32_t>(total + (total & 1))) ||
                             std::fflush(file) != 0)) {
    failure = "failed to update riff header for '%s'";
  }
  // Closed on every path, as buffered data may reach the disk only now and fail there. An earlier
  // failure keeps its own message.
  if (std::fclose(file) != 0 && failure == nullptr) {
    failure = "failed to update riff header for '%s'";
  }
  if (failure != nullptr) {
    g_logger->e(kTag, failure, path);
    std::remove(path);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ reading

namespace {

// Kept as raw bytes, so the verifier can be fed exactly what the file holds.
struct ChunkHeader {
  uint8_t bytes[kChunkHeaderBytes];
  bool is(const char* id) const { return std::memcmp(bytes, id, 4) == 0; }
  uint32_t size() const { return getU32(bytes + 4); }
};

// One read of one file: the walk's state and the outputs it fills.
class RiffReader {
 public:
  RiffReader(const char* path, FILE* file, uint64_t fileSize, IVerifier* verifier)
      : m_path(path), m_file(file), m_fileSize(fileSize), m_verifier(verifier) {}

  // Pass 1: the first "cert" chunk goes to the output and the verifier.
  bool findCertificate(char** certificateOut);
  // Pass 2: every chunk in order, fed to the verifier as stored.
  bool walk(int* channels, int* rate, char** metadataOut, char** signatureOut);
  // Call only after a successful walk and with a verifier present; it uses m_verifier without
  // testing it.
  bool verifySignature();
  bool hadMetadata() const { return m_sawJson; }
  int rate() const { return m_rate; }
  int channels() const { return m_channels; }
  std::vector<uint8_t>& data() { return m_data; }

 private:
  bool fail(const char* format) {
    g_logger->e(kTag, format, m_path);
    return false;
  }
  void feed(const void* bytes, size_t length) {
    if (m_verifier != nullptr) m_verifier->addData(static_cast<const uint8_t*>(bytes), length);
  }
  // Allocates the size a chunk claims, so callers first compare that size with the file's.
  bool readChunkData(uint32_t size, std::vector<uint8_t>& out) {
    out.resize(size);
    return size == 0 || readExact(m_file, out.data(), size);
  }
  // With fed false the content is kept from the verifier, as the signature needs.
  bool readText(const ChunkHeader& header, char** out, const char* shortRead, bool fed);
  bool readRiffHeader(ChunkHeader& header);
  bool walkChunk(const ChunkHeader& header, int* channels, int* rate, char** metadataOut, char** signatureOut);

  const char* m_path;
  FILE* m_file;
  uint64_t m_fileSize;
  IVerifier* m_verifier;
  // These flags reject a second chunk of the same kind. They also tell afterwards whether a
  // description is wanted, the format is known and a signature can be checked.
  bool m_sawJson = false;
  bool m_sawFmt = false;
  bool m_sawSig = false;
  int m_rate = 0;
  int m_channels = 0;
  // Hex digits only, cut at the first terminator.
  std::string m_signature;
  // Raw bytes of the data chunks, joined in file order when there are several.
  std::vector<uint8_t> m_data;
};

bool RiffReader::findCertificate(char** certificateOut) {
  ChunkHeader riff;
  uint8_t wave[4];
  bool found = false;
  // A damaged layout only ends the search here. Without a verifier that is no error yet, and the
  // walk then meets the same damage and reports it.
  if (m_fileSize >= 12 && readExact(m_file, riff.bytes, kChunkHeaderBytes) && riff.is("RIFF") &&
      riff.size() == m_fileSize - 8 && readExact(m_file, wave, 4) && std::memcmp(wave, "WAVE", 4) == 0) {
    uint64_t at = 12;
    ChunkHeader header;
    while (at + kChunkHeaderBytes <= m_fileSize && readExact(m_file, header.bytes, kChunkHeaderBytes) &&
           header.size() <= riff.size()) {
      if (header.is("cert")) {
        std::vector<uint8_t> text;
        if (!readChunkData(header.size(), text)) text.clear();
        // Cuts off the stored terminator and a possible pad byte.
        const size_t length = strnlen(reinterpret_cast<const char*>(text.data()), text.size());
        const std::string certificate(reinterpret_cast<const char*>(text.data()), length);
        if (certificateOut != nullptr) *certificateOut = newText(certificate.c_str(), certificate.size());
        // The verifier has to be initialised before the walk feeds it the first byte.
        if (m_verifier != nullptr && !m_verifier->init(certificate.c_str())) {
          return fail("'%s' has an invalid certificate");
        }
        found = true;
        break;
      }
      at += kChunkHeaderBytes + header.size();
      if (std::fseek(m_file, static_cast<long>(header.size()), SEEK_CUR) != 0) break;
    }
  }
  if (!found && m_verifier != nullptr) {
    return fail("'%s' has no certificate");
  }
  // The walk reads from the RIFF header again.
  return std::fseek(m_file, 0, SEEK_SET) == 0;
}

bool RiffReader::readRiffHeader(ChunkHeader& riff) {
  if (m_fileSize < 8) return fail("'%s' has an invalid file size(1)");
  if (!readExact(m_file, riff.bytes, kChunkHeaderBytes)) return fail("cannot read chunk header (RIFF) from '%s'");
  if (!riff.is("RIFF")) return false;
  // The size must match exactly, so both a truncated file and one with extra bytes at its end are
  // refused.
  if (riff.size() != m_fileSize - 8) {
    g_logger->e(kTag, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", m_path,
                static_cast<size_t>(m_fileSize - 8), riff.size());
    return false;
  }
  uint8_t wave[4];
  if (!readExact(m_file, wave, 4)) return fail("failed to read format FOURCC from '%s'");
  if (std::memcmp(wave, "WAVE", 4) != 0) return fail("format of '%s' is not WAVE");
  // Feeding starts at offset 8, where the writer's signer started.
  feed(wave, 4);
  return true;
}

bool RiffReader::readText(const ChunkHeader& header, char** out, const char* shortRead, bool fed) {
  std::vector<uint8_t> bytes;
  if (!readChunkData(header.size(), bytes)) return fail(shortRead);
  if (fed) feed(bytes.data(), bytes.size());
  if (out != nullptr) *out = newText(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (header.is("sig ")) {
    // A signature of 512 digits is stored with terminator and pad byte as 514 bytes; strnlen
    // brings it back to 512.
    m_signature.assign(reinterpret_cast<const char*>(bytes.data()),
                       strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return true;
}

bool RiffReader::walkChunk(const ChunkHeader& header, int* channels, int* rate, char** metadataOut,
                           char** signatureOut) {
  // Handled before the feed below, so neither the header nor the content of this chunk reaches the
  // verifier.
  if (header.is("sig ")) {
    if (m_sawSig) return fail("duplicate 'esig' chunk from %s");
    m_sawSig = true;
    if (header.size() == 0) return fail("corrupted sig element '%s'");
    return readText(header, signatureOut, "failed to read 'sig' chunk from %s", false);
  }
  feed(header.bytes, kChunkHeaderBytes);
  if (header.is("json")) {
    if (m_sawJson) return fail("duplicate 'json' chunk from %s");
    m_sawJson = true;
    if (header.size() == 0) return fail("corrupted json element '%s'");
    return readText(header, metadataOut, "failed to read 'json' chunk from %s", true);
  }
  if (header.is("fmt ")) {
    if (m_sawFmt) return fail("duplicate 'fmt' chunk from %s");
    m_sawFmt = true;
    if (header.size() != kFmtBytes) return fail("invalid 'fmt' chunk size from %s");
    uint8_t fmt[kFmtBytes];
    if (!readExact(m_file, fmt, sizeof(fmt))) return fail("failed to read 'fmt' chunk from %s");
    feed(fmt, sizeof(fmt));
    // The mask drops the top bit, so the rate is never negative as an int.
    m_rate = static_cast<int>(getU32(fmt + 4) & INT_MAX);
    m_channels = getU16(fmt + 2);
    if (channels != nullptr) *channels = m_channels;
    if (rate != nullptr) *rate = m_rate;
    return true;
  }
  if (header.is("data")) {
    // Appends behind what earlier data chunks left, and feeds only the newly read part.
    const size_t at = m_data.size();
    m_data.resize(at + header.size());
    if (header.size() > 0 && !readExact(m_file, m_data.data() + at, header.size())) {
      return fail("failed to read 'data' chunk from %s");
    }
    feed(m_data.data() + at, header.size());
    return true;
  }
  // Other chunks, the certificate among them on this pass, can be skipped when nobody verifies.
  // With a verifier their content has to be read, because it is part of what was signed.
  if (m_verifier == nullptr) {
    return std::fseek(m_file, static_cast<long>(header.size()), SEEK_CUR) == 0 ||
           fail("failed to read chunk from '%s'");
  }
  std::vector<uint8_t> bytes;
  if (!readChunkData(header.size(), bytes)) {
    g_logger->e(kTag, "failed to read chunk %c%c%c%c from '%s'", header.bytes[0], header.bytes[1], header.bytes[2],
                header.bytes[3], m_path);
    return false;
  }
  feed(bytes.data(), bytes.size());
  return true;
}

bool RiffReader::walk(int* channels, int* rate, char** metadataOut, char** signatureOut) {
  ChunkHeader riff;
  if (!readRiffHeader(riff)) return false;
  // 64-bit arithmetic throughout: a size near 4 GiB must not wrap the check.
  uint64_t remaining = m_fileSize - 12;
  while (remaining != 0) {
    ChunkHeader header;
    if (!readExact(m_file, header.bytes, kChunkHeaderBytes)) return fail("cannot read chunk header from '%s'");
    // Keeps the subtraction below from wrapping, and bounds what a chunk may allocate by the
    // file's own size.
    if (kChunkHeaderBytes + static_cast<uint64_t>(header.size()) > remaining) {
      return fail("corruption detected in '%s'");
    }
    if (!walkChunk(header, channels, rate, metadataOut, signatureOut)) return false;
    remaining -= kChunkHeaderBytes + header.size();
  }
  // A file without a data chunk passes and yields zero samples.
  return m_sawFmt || fail("'%s' has no fmt chunk");
}

bool RiffReader::verifySignature() {
  if (!m_sawSig) return fail("cannot verify '%s' as it has no signature");
  if (m_signature.empty() || m_signature.size() % 2 != 0) return fail("'%s' has an invalid signature data length");
  std::vector<uint8_t> bytes(m_signature.size() / 2);
  // A digit pair that does not convert leaves the count short and fails before the verifier is
  // asked. "0AFF" has to give 2 bytes.
  if (Utils::hexStringToBytes(m_signature.c_str(), bytes.data(), bytes.size()) != bytes.size() ||
      !m_verifier->verify(bytes.data(), bytes.size())) {
    return fail("'%s' failed signature verification!");
  }
  return true;
}

// The metadata a file without any describes itself with: an audio event of
// the group named by its directory. Built as JSON, so any path is escaped.
// "samples" counts the values of every channel; "ms" is the playing time.
char* describeFile(const char* path, int channels, int rate, size_t sampleCount) {
  struct stat info;
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    return nullptr;
  }
  // The file's modification time stands for the end of the recording, and the start is reckoned
  // back from it.
  const uint64_t ended =
      static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000;
  const double frames = static_cast<double>(sampleCount) / (channels > 0 ? channels : 1);
  // Rounded to a tenth of a millisecond: 48000 values in 2 channels are 24000 frames, at 16000 per
  // second 1500.0 ms. A rate of 0 gives 0 instead of a division by zero.
  const double ms = rate > 0 ? std::round(frames / (rate / 1000.0) * 10.0) / 10.0 : 0.0;
  const auto wholeMs = static_cast<uint64_t>(ms);
  nlohmann::ordered_json event;
  event["id"] = Utils::getFileBaseName(path);
  event["groupId"] = Utils::getFileParentDirName(path);
  event["type"] = 1;
  event["direction"] = 4;
  // The values are unsigned, so a playing time longer than the timestamp is clamped to 0 rather
  // than wrapping.
  event["started"] = ended > wholeMs ? ended - wholeMs : 0;
  event["ended"] = ended;
  event["inProgress"] = false;
  event["audio"] = {{"ms", ms}, {"samples", sampleCount}};
  event["uri"] = std::string("file://") + path;
  const nlohmann::ordered_json description = {{"halvexEvent", event}};
  // Bytes of a path that are not UTF-8 become U+FFFD instead of failing.
  const std::string text = description.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return newText(text.c_str(), text.size());
}

}  // namespace

bool RiffUtils::readPcm16BitWaveFile(const char* path, int* channels, int* rate, int16_t** samples,
                                     size_t* sampleCount, char** metadata, IVerifier* verifier, bool describe,
                                     char** certificate, char** signature) {
  if (path == nullptr) {
    return false;
  }
  const Utils::NamedFile file(path, Utils::FileKind_t::riff);
  if (!file.isOpen()) {
    g_logger->e(kTag, "cannot open '%s' for read: %s", path, file.failure().c_str());
    return false;
  }
  RiffReader reader(path, file.stream(), file.size(), verifier);
  // The order matters: the first pass readies the verifier and rewinds the file for the second.
  const bool walked = reader.findCertificate(certificate) && reader.walk(channels, rate, metadata, signature);
  const size_t count = reader.data().size() / 2;
  // Set before the signature is checked, so the count can be filled in although the call returns
  // false.
  if (walked && sampleCount != nullptr) *sampleCount = count;
  const bool read = walked && (verifier == nullptr || reader.verifySignature());
  if (!read) {
    return false;
  }
  // With no samples the caller's pointer stays as it was, which is why it should be null
  // beforehand.
  if (samples != nullptr && count > 0) {
    *samples = new int16_t[count];
    std::memcpy(*samples, reader.data().data(), count * 2);
  }
  // Becomes null when the file's status cannot be read; the call still succeeds.
  if (describe && metadata != nullptr && !reader.hadMetadata()) {
    *metadata = describeFile(path, reader.channels(), reader.rate(), count);
  }
  return true;
}
