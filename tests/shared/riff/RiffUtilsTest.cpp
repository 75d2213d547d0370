/*
 * Checks the 16-bit PCM WAVE writer and reader of RiffUtils against each other and against a small
 * container parser and builder kept here. Typically a test writes a file, splits it with chunksOf,
 * changes the chunks, rebuilds it with fileOf and reads it back through readRiff. Since fileOf
 * recomputes the sizes, a refusal comes from the change itself and not from a stale length. The
 * RiffTest fixture adds an authority, a leaf certificate issued by it, a verifier that accepts the
 * authority, and a logger whose captured errors show which check refused a file. The log
 * accumulates, so the loops clear it before each case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/riff/CertificateSinks.h"
#include "shared/riff/RiffUtils.h"
#include "support/CapturingLogger.h"
#include "support/HostileFiles.h"
#include "support/crypto/TestPki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ----------------------------------------------------------------- an independent view of the container

struct Chunk {
  // Four characters including any trailing space, as in "fmt " and "sig "; fileOf writes them
  // unchanged and adds no padding.
  std::string id;
  Bytes data;  // as stored, pad byte included
};

// The top byte is widened to unsigned before the shift: as an int, a byte of 0x80 or more shifted
// by 24 would not fit.
uint32_t u32(const uint8_t* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24); }
uint16_t u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

using TestPki::readFile;
using TestPki::writeFile;

// Starts at 12, behind RIFF, the size and WAVE. Sizes are not checked against the end of the file,
// so this is only for files known to be well formed. The next chunk is expected right after the
// stored size, with no extra pad byte, because this format counts the pad in the size.
std::vector<Chunk> chunksOf(const Bytes& file) {
  std::vector<Chunk> chunks;
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = u32(&file[at + 4]);
    chunks.push_back({std::string(file.begin() + at, file.begin() + at + 4),
                      Bytes(file.begin() + at + 8, file.begin() + at + 8 + size)});
    at += 8 + size;
  }
  return chunks;
}

// The RIFF size covers WAVE, the chunks and the trailing bytes, but not its own 8-byte header.
// Chunks of 16 and 20 bytes give 4 + 24 + 28 = 56 in a file of 64 bytes. Trailing bytes are
// included so that they reach the reader as an incomplete chunk rather than as a size mismatch.
Bytes fileOf(const std::vector<Chunk>& chunks, const Bytes& trailing = {}) {
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const Chunk& chunk : chunks) {
    body.insert(body.end(), chunk.id.begin(), chunk.id.end());
    put32(body, static_cast<uint32_t>(chunk.data.size()));
    body.insert(body.end(), chunk.data.begin(), chunk.data.end());
  }
  body.insert(body.end(), trailing.begin(), trailing.end());
  Bytes file = {'R', 'I', 'F', 'F'};
  put32(file, static_cast<uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Text as the writer stores it: with a terminating zero, then padded to an even length. "AB" takes
// 3 bytes and becomes 4, while "ABC" is exactly 4.
Bytes textData(const std::string& text) {
  Bytes data(text.begin(), text.end());
  data.push_back(0);
  if (data.size() % 2) data.push_back(0);
  return data;
}

// Returns the first match. The pointer goes into the vector, so it is invalid once chunks are
// inserted or erased. Callers use it unchecked where the chunk is known to exist.
Chunk* find(std::vector<Chunk>& chunks, const std::string& id) {
  for (Chunk& chunk : chunks) {
    if (chunk.id == id) return &chunk;
  }
  return nullptr;
}

// ----------------------------------------------------------------- reading

struct ReadResult {
  bool ok = false;
  // The -1 in channels and rate shows that the reader stored nothing there.
  int channels = -1;
  int rate = -1;
  std::vector<int16_t> samples;
  // Separates no buffer at all from a buffer, which an empty vector alone could not show.
  bool gotSamples = false;
  size_t count = 0;
  // Tells a null result from an empty text, as both leave meta empty.
  const char* metaState = "null";
  std::string meta;
  std::string certificate;
  std::string signature;
};

// With describe set, the reader builds a description for a file that has no metadata. Without
// wantRate it gets a null rate pointer, and rate stays -1.
ReadResult readRiff(const std::string& path, IVerifier* verifier = nullptr, bool describe = false,
                    bool wantRate = true) {
  ReadResult result;
  int16_t* samples = nullptr;
  char* meta = nullptr;
  char* certificate = nullptr;
  char* signature = nullptr;
  result.ok = RiffUtils::readPcm16BitWaveFile(path.c_str(), &result.channels, wantRate ? &result.rate : nullptr,
                                              &samples, &result.count, &meta, verifier, describe, &certificate,
                                              &signature);
  if (samples) {
    result.gotSamples = true;
    result.samples.assign(samples, samples + result.count);
  }
  if (meta) {
    result.metaState = "set";
    result.meta = meta;
  }
  if (certificate) result.certificate = certificate;
  if (signature) result.signature = signature;
  // The buffers belong to the caller and are freed whether or not the read succeeded; delete[]
  // accepts those still null.
  delete[] samples;
  delete[] meta;
  delete[] certificate;
  delete[] signature;
  return result;
}

std::vector<int16_t> tone(size_t count) {
  std::vector<int16_t> samples(count);
  // Starts at -32768 and climbs by 977 until it wraps: sample 67 is 32691 and sample 68 is -31868.
  // As 977 is odd, no value repeats within 65536 samples, so a shifted, swapped or lost sample
  // shows in a comparison.
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>((i * 977) % 65536 - 32768);
  return samples;
}

// ----------------------------------------------------------------- fixture

class RiffTest : public ::testing::Test {
 protected:
  RiffTest()
      : installed(&log),
        authority(TestPki::makeAuthority("time line authority", TestPki::KeyType::ecP256)),
        leaf(TestPki::makeLeaf("time line", &authority, TestPki::KeyType::ecP256)),
        samples(tone(1600)) {
    EXPECT_TRUE(signer.init(leaf.certificatePem().c_str(), leaf.keyPem().c_str()));
    EXPECT_TRUE(verifier.addTrustedCertificatePem(authority.certificatePem().c_str()));
  }

  // The default name is the same throughout a test, so each write replaces the file before it.
  std::string path(const std::string& name = "event.wav") const { return dir.path() + "/" + name; }

  bool writeSigned(const std::string& file, const char* meta = "{\"event\":1}") {
    // A signer serves one file, so each call sets up its own from the same certificate and key.
    CertificateSigner fresh;
    EXPECT_TRUE(fresh.init(leaf.certificatePem().c_str(), leaf.keyPem().c_str()));
    // The count is in single values, not frames: 1600 values in two channels are 800 frames.
    return RiffUtils::writePcm16BitWaveFile(file.c_str(), 2, 16000, samples.data(), samples.size(), meta, &fresh);
  }

  // Puts the file name in place of the first %s, which the format must contain, and looks for the
  // result among the logged errors.
  bool logged(const std::string& format, const std::string& file) {
    const size_t at = format.find("%s");
    return log.contains(ILogger::error, format.substr(0, at) + file + format.substr(at + 2));
  }

  // Members are built in this order: the logger is installed once log exists, and the leaf is
  // issued by an authority that is already there. Destruction runs backwards, so installed goes
  // before the log it points to.
  CapturingLogger log;
  ScopedLogger installed;
  TestPki::TempDir dir;
  TestPki::Identity authority;
  TestPki::Identity leaf;
  CertificateSigner signer;
  TrustedCertificateVerifier verifier;
  std::vector<int16_t> samples;
};

// ----------------------------------------------------------------- round trips

TEST_F(RiffTest, WrittenFilesReadBackWithTheirFormatSamplesAndMetadata) {
  // The stored size is the text plus its zero, rounded up to even: "abc" takes 4, "abcd" takes 5
  // and becomes 6, and an empty text still takes 2. Null metadata writes no json chunk at all,
  // which is why it is listed apart from the empty text.
  const struct {
    const char* meta;
    uint32_t jsonSize;
  } metas[] = {{nullptr, 0}, {"", 2}, {"abc", 4}, {"abcd", 6}};
  for (int channels : {1, 2}) {
    for (const auto& meta : metas) {
      for (bool signed_ : {false, true}) {
        const std::string where = std::to_string(channels) + "/" + (meta.meta ? meta.meta : "null") + "/" +
                                  (signed_ ? "signed" : "plain");
        const std::string file = path();
        CertificateSigner fileSigner;
        ASSERT_TRUE(fileSigner.init(leaf.certificatePem().c_str(), leaf.keyPem().c_str()));
        ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), channels, 8000, samples.data(), samples.size(),
                                                     meta.meta, signed_ ? &fileSigner : nullptr))
            << where;
        const Bytes bytes = readFile(file);
        // The RIFF size leaves out the 8 bytes made up of the tag and the size itself.
        EXPECT_EQ(u32(&bytes[4]), bytes.size() - 8) << where;
        std::vector<Chunk> chunks = chunksOf(bytes);
        std::vector<std::string> order;
        for (const Chunk& chunk : chunks) order.push_back(chunk.id);
        std::vector<std::string> expected;
        if (meta.meta) expected.push_back("json");
        expected.insert(expected.end(), {"fmt ", "data"});
        // Certificate and signature come last, in this order. The verification test relies on it
        // when it drops the signature with pop_back and the certificate as the last but one.
        if (signed_) expected.insert(expected.end(), {"cert", "sig "});
        EXPECT_EQ(order, expected) << where;
        if (meta.meta) {
          EXPECT_EQ(find(chunks, "json")->data.size(), meta.jsonSize) << where;
          EXPECT_EQ(find(chunks, "json")->data.back(), 0) << where;
        }
        const Bytes& fmt = find(chunks, "fmt ")->data;
        ASSERT_EQ(fmt.size(), 16u);
        // Format 1 is plain PCM.
        EXPECT_EQ(u16(&fmt[0]), 1);
        EXPECT_EQ(u16(&fmt[2]), channels);
        EXPECT_EQ(u32(&fmt[4]), 8000u);
        // Bytes per second are rate x channels x 2 bytes: 16000 for mono and 32000 for stereo. The
        // next field, bytes per frame, is 2 or 4.
        EXPECT_EQ(u32(&fmt[8]), 8000u * channels * 2) << where;
        EXPECT_EQ(u16(&fmt[12]), channels * 2) << where;
        EXPECT_EQ(u16(&fmt[14]), 16);

        const ReadResult result = readRiff(file, signed_ ? &verifier : nullptr);
        ASSERT_TRUE(result.ok) << where;
        EXPECT_EQ(result.channels, channels);
        EXPECT_EQ(result.rate, 8000);
        EXPECT_EQ(result.samples, samples) << where;
        EXPECT_EQ(result.meta, meta.meta ? meta.meta : "") << where;
        if (signed_) {
          EXPECT_EQ(result.certificate, leaf.certificatePem());
          // The signature is hex text with two digits per byte, so an odd length cannot be right.
          EXPECT_EQ(result.signature.size() % 2, 0u);
        } else {
          // Passing a verifier makes a signature compulsory: the unsigned file that has just been
          // read without one is now refused.
          log.clear();
          EXPECT_FALSE(readRiff(file, &verifier).ok);
          EXPECT_TRUE(logged("'%s' has no certificate", file)) << where;
        }
      }
    }
  }
}

TEST_F(RiffTest, AFileWithoutSamplesReadsWithACountOfZero) {
  const std::string file = path();
  // A null sample pointer is accepted together with a count of zero. On reading, success then
  // comes without a buffer, so callers must not take a true result to mean that samples is set.
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, nullptr, 0, nullptr, nullptr));
  const ReadResult result = readRiff(file);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.count, 0u);
  EXPECT_FALSE(result.gotSamples);
}

// ----------------------------------------------------------------- verification

TEST_F(RiffTest, AnyChangeToASignedFileFailsVerificationWithItsReason) {
  const std::string file = path();
  ASSERT_TRUE(writeSigned(file));
  const std::vector<Chunk> good = chunksOf(readFile(file));
  // Shows that the untouched file verifies, so the refusals below come from the changes.
  ASSERT_TRUE(readRiff(file, &verifier).ok);

  // The signature of other content, by the same signer.
  ASSERT_TRUE(writeSigned(path("other.wav"), "{\"event\":2}"));
  std::vector<Chunk> other = chunksOf(readFile(path("other.wav")));
  // Sibling has the same issuer as the signing leaf but its own key. Stranger has no issuer that
  // the verifier knows.
  const TestPki::Identity sibling = TestPki::makeLeaf("sibling", &authority, TestPki::KeyType::ecP256);
  const TestPki::Identity stranger = TestPki::makeLeaf("stranger", nullptr, TestPki::KeyType::ecP256);
  // The file referred to holds the very certificate that signed, so a reader that followed the
  // reference would accept it. Refusal shows that the chunk is taken as PEM text only.
  const std::string referenced = "@file://" + dir.write("trusted.pem", leaf.certificatePem());

  const struct {
    const char* what;
    // Edits the parsed chunks; the sizes are recomputed afterwards, so the container stays well
    // formed and verification has to catch the change. Flipping the low bit of fmt byte 4 turns
    // 16000 Hz into 16001, still a plausible rate. The three-digit signature is refused for its
    // length, before any comparison with the content.
    std::function<void(std::vector<Chunk>&)> change;
    const char* reason;
  } cases[] = {
      {"sample byte", [](std::vector<Chunk>& c) { find(c, "data")->data[100] ^= 1; },
       "'%s' failed signature verification!"},
      {"json byte", [](std::vector<Chunk>& c) { find(c, "json")->data[2] ^= 1; },
       "'%s' failed signature verification!"},
      {"fmt byte", [](std::vector<Chunk>& c) { find(c, "fmt ")->data[4] ^= 1; },
       "'%s' failed signature verification!"},
      {"other signature", [&](std::vector<Chunk>& c) { find(c, "sig ")->data = find(other, "sig ")->data; },
       "'%s' failed signature verification!"},
      {"odd signature", [](std::vector<Chunk>& c) { find(c, "sig ")->data = textData("ABC"); },
       "'%s' has an invalid signature data length"},
      {"no signature", [](std::vector<Chunk>& c) { c.pop_back(); }, "cannot verify '%s' as it has no signature"},
      {"no certificate", [](std::vector<Chunk>& c) { c.erase(c.end() - 2); }, "'%s' has no certificate"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the changes of one case do not carry over to the next.
    std::vector<Chunk> changed = good;
    c.change(changed);
    writeFile(file, fileOf(changed));
    log.clear();
    EXPECT_FALSE(readRiff(file, &verifier).ok) << c.what;
    EXPECT_TRUE(logged(c.reason, file)) << c.what;
    // Without a verifier the same file is just audio.
    EXPECT_TRUE(readRiff(file).ok) << c.what;
  }

  // Another certificate in the file: one the trust set vouches for but that
  // did not sign, one nobody vouches for, and a reference instead of PEM.
  const struct {
    std::string certificate;
    const char* reason;
  } certificates[] = {
      {sibling.certificatePem(), "'%s' failed signature verification!"},
      {stranger.certificatePem(), "'%s' has an invalid certificate"},
      {referenced, "'%s' has an invalid certificate"},
  };
  for (const auto& c : certificates) {
    std::vector<Chunk> changed = good;
    find(changed, "cert")->data = textData(c.certificate);
    writeFile(file, fileOf(changed));
    log.clear();
    EXPECT_FALSE(readRiff(file, &verifier).ok) << c.certificate.substr(0, 20);
    EXPECT_TRUE(logged(c.reason, file)) << c.certificate.substr(0, 20);
  }
}

TEST_F(RiffTest, AFileResignedWithAnotherCertificateIsNotVerified) {
  const TestPki::Identity forger = TestPki::makeLeaf("forger", nullptr, TestPki::KeyType::ecP256);
  CertificateSigner forged;
  ASSERT_TRUE(forged.init(forger.certificatePem().c_str(), forger.keyPem().c_str()));
  const std::string file = path();
  ASSERT_TRUE(
      RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), samples.size(), "{}", &forged));
  // The signature does match this file's content; what is missing is a known issuer, so the reason
  // names the certificate and not the signature.
  EXPECT_FALSE(readRiff(file, &verifier).ok);
  EXPECT_TRUE(logged("'%s' has an invalid certificate", file));

  // Self-consistent is not enough, and nothing to check against means no.
  TrustedCertificateVerifier trustsNothing;
  ASSERT_TRUE(writeSigned(file));
  EXPECT_FALSE(readRiff(file, &trustsNothing).ok);
  // A self-signed certificate the application trusts (its own, say) does.
  TrustedCertificateVerifier trustsForger;
  // The certificate is added directly, so it is accepted without any authority above it.
  trustsForger.addTrustedCertificate(forger.certificate.get());
  ASSERT_TRUE(forged.init(forger.certificatePem().c_str(), forger.keyPem().c_str()));  // one file per signing
  ASSERT_TRUE(
      RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), samples.size(), "{}", &forged));
  EXPECT_TRUE(readRiff(file, &trustsForger).ok);
}

// ----------------------------------------------------------------- structure

TEST_F(RiffTest, MalformedContainersAreRefusedWithTheirReason) {
  const std::string file = path();
  // Ten samples with "abc" give json (4 bytes), fmt (16) and data (20), so chunks[0], [1] and [2]
  // below are these. With 12 + 12 + 24 + 28 the file has 76 bytes and its RIFF size is 68.
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), 10, "abc", nullptr));
  const Bytes good = readFile(file);
  const std::vector<Chunk> chunks = chunksOf(good);
  auto plus = [](std::vector<Chunk> c, const Chunk& extra) {
    c.push_back(extra);
    return c;
  };
  auto with = [&](const std::vector<Chunk>& c, const Chunk& extra) { return fileOf(plus(c, extra)); };
  Bytes riffSizeOff = good;
  // Raises the stated size from 68 to 70 while the file keeps its length; the expected message
  // quotes both numbers.
  riffSizeOff[4] += 2;
  Bytes hugeChunk = good;
  const uint8_t hugeSize[] = {0xF8, 0xFF, 0xFF, 0xFF};
  // Offset 16 is the size field of the first chunk. 0xFFFFFFF8 plus the 8-byte chunk header wraps
  // to 0 in 32 bits, so a bounds check done in that width would let it pass.
  std::memcpy(&hugeChunk[12 + 4], hugeSize, 4);
  Bytes notWave = good;
  // Byte 8 is the first letter of WAVE.
  notWave[8] = 'X';
  std::vector<Chunk> noFmt = chunks;
  noFmt.erase(noFmt.begin() + 1);
  // A data chunk claiming 64 bytes with 8 left.
  Bytes pastTheEnd = fileOf({chunks[0], chunks[1], {"data", Bytes(8)}});
  // Counted from the end there are 8 data bytes and the 4 size bytes before them, so this is the
  // low byte of the size: 0x40 is 64.
  pastTheEnd[pastTheEnd.size() - 12] = 0x40;
  Chunk bigFmt = chunks[1];
  // Other WAVE files may carry an 18-byte fmt chunk; this reader accepts 16 bytes only.
  bigFmt.data.resize(18);

  const struct {
    const char* what;
    Bytes image;
    // The full expected message, so a file refused for a different reason fails its case. The 1
    // and 7 trailing bytes are the shortest and longest tails that cannot hold an 8-byte chunk
    // header.
    std::string reason;
  } cases[] = {
      {"riff size", riffSizeOff,
       "'" + file + "' has mismatched sizing remainingBytes=" + std::to_string(good.size() - 8) +
           ", chunk.size=" + std::to_string(good.size() - 6)},
      {"chunk past the end", pastTheEnd, "corruption detected in '" + file + "'"},
      {"size 0xFFFFFFF8", hugeChunk, "corruption detected in '" + file + "'"},
      {"1 trailing byte", fileOf(chunks, Bytes(1)), "cannot read chunk header from '" + file + "'"},
      {"7 trailing bytes", fileOf(chunks, Bytes(7)), "cannot read chunk header from '" + file + "'"},
      {"duplicate json", with(chunks, chunks[0]), "duplicate 'json' chunk from " + file},
      {"duplicate fmt", with(chunks, chunks[1]), "duplicate 'fmt' chunk from " + file},
      {"duplicate sig", with(plus(chunks, {"sig ", textData("AB")}), {"sig ", textData("CD")}),
       "duplicate 'esig' chunk from " + file},
      {"empty json", fileOf({{"json", {}}, chunks[1], chunks[2]}), "corrupted json element '" + file + "'"},
      {"empty sig", with(chunks, {"sig ", {}}), "corrupted sig element '" + file + "'"},
      {"fmt of 18", fileOf({chunks[0], bigFmt, chunks[2]}), "invalid 'fmt' chunk size from " + file},
      {"no fmt", fileOf(noFmt), "'" + file + "' has no fmt chunk"},
      {"not wave", notWave, "format of '" + file + "' is not WAVE"},
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), "'" + file + "' has an invalid file size(1)"},
  };
  for (const auto& c : cases) {
    writeFile(file, c.image);
    log.clear();
    const ReadResult result = readRiff(file);
    EXPECT_FALSE(result.ok) << c.what;
    // A refused file hands out no samples, even where its data chunk was intact.
    EXPECT_FALSE(result.gotSamples) << c.what;
    EXPECT_TRUE(log.contains(ILogger::error, c.reason)) << c.what;
  }
  log.clear();
  EXPECT_FALSE(readRiff(dir.path() + "/absent.wav").ok);
  EXPECT_TRUE(log.contains(ILogger::error, "cannot open '" + dir.path() + "/absent.wav' for read"));
}

TEST_F(RiffTest, PathsThatNameNoRegularFileFailAtOnce) {
  const HostileFiles files;
  for (const auto& entry : files.all()) {
    SCOPED_TRACE(entry.name);
    log.clear();
    ReadResult result;
    // Starts as true, so a read that never stored its result cannot pass for a refusal.
    result.ok = true;
    EXPECT_TRUE(files.finishesWithin([&] { result = readRiff(entry.path); }));
    EXPECT_FALSE(result.ok);
    // The text after the colon is left open, as the cause can differ from entry to entry.
    EXPECT_TRUE(log.contains(ILogger::error, "cannot open '" + entry.path + "' for read: "));
  }
}

TEST_F(RiffTest, DataChunksAreJoinedAndUnknownChunksSkipped) {
  const std::string file = path();
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), 6, nullptr, nullptr));
  std::vector<Chunk> chunks = chunksOf(readFile(file));
  // Without metadata the chunks are fmt and data, so index 1 is the data chunk. This is a copy and
  // is not affected by the insert below.
  Chunk second = chunks[1];
  // Two little-endian samples, 1 and 2.
  second.data = {1, 0, 2, 0};
  // The order becomes fmt, LIST, data, data. The reader has to step over the LIST chunk by its
  // size and append the second data chunk to the first, giving 6 + 2 samples.
  chunks.insert(chunks.begin() + 1, {"LIST", textData("unknown")});
  chunks.push_back(second);
  writeFile(file, fileOf(chunks));
  const ReadResult result = readRiff(file);
  ASSERT_TRUE(result.ok);
  std::vector<int16_t> expected(samples.begin(), samples.begin() + 6);
  expected.insert(expected.end(), {1, 2});
  EXPECT_EQ(result.samples, expected);
}

// ----------------------------------------------------------------- writer failures

class ScriptedSigner : public ISigner {
 public:
  // The defaults let a write go through as far as the signer is concerned, so each case below
  // changes a single answer.
  const char* certificate = "-----BEGIN CERTIFICATE-----";
  const char* signature = "ABCD";
  bool failFinalize = false;
  bool error = false;

  bool init(const char*, const char*) override { return true; }
  void deinit() override {}
  void addData(const uint8_t*, size_t) override {}
  // A failure shows only through getErrorEncountered, which the writer therefore has to ask after
  // finalizing. Once set, the error stays.
  void finalize() override { error = error || failFinalize; }
  bool getErrorEncountered() override { return error; }
  const char* getCertificatePem() override { return certificate; }
  const char* getSignatureHexString() override { return signature; }
};

TEST_F(RiffTest, WriterFailuresLeaveNoFile) {
  const std::string file = path();
  const struct {
    const char* what;
    ScriptedSigner signer;
    const char* reason;
  } cases[] = {
      {"finalize fails", [] { ScriptedSigner s; s.failFinalize = true; return s; }(), "no signature available for '%s'"},
      {"no certificate", [] { ScriptedSigner s; s.certificate = nullptr; return s; }(),
       "no certificate available for '%s'"},
      {"empty certificate", [] { ScriptedSigner s; s.certificate = ""; return s; }(), "no certificate data for '%s'"},
      {"no signature", [] { ScriptedSigner s; s.signature = nullptr; return s; }(), "no signature generated for '%s'"},
      {"empty signature", [] { ScriptedSigner s; s.signature = ""; return s; }(),
       "no signature data generated for '%s'"},
  };
  for (const auto& c : cases) {
    // Finalizing changes the signer and the table is const, so each case runs on its own copy.
    ScriptedSigner scripted = c.signer;
    log.clear();
    EXPECT_FALSE(
        RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), samples.size(), "{}", &scripted))
        << c.what;
    EXPECT_TRUE(logged(c.reason, file)) << c.what;
    // A failed write must not leave a partial file behind that could pass for a recording.
    EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
  }

  // A real signer whose key does not load never produces a file either.
  CertificateSigner broken;
  EXPECT_FALSE(broken.init(leaf.certificatePem().c_str(), "not a key"));
  // The signer is passed on although its init failed; the writer has to notice that by itself.
  EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), 8, nullptr, &broken));
  EXPECT_FALSE(std::filesystem::exists(file));

  // The parent directories do not exist, and the writer does not create them.
  const std::string unwritable = dir.path() + "/no/such/dir/event.wav";
  EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(unwritable.c_str(), 1, 16000, samples.data(), 8, nullptr, nullptr));
  EXPECT_TRUE(logged("cannot open '%s' for writing", unwritable));

  // Sizes a RIFF file cannot hold, and nonsense formats, are refused up front.
  EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), size_t{1} << 31, nullptr,
                                                nullptr));
  // The count just above stands for 2^31 x 2 = 2^32 bytes, one more than a 32-bit size can
  // express. The buffer holds only 1600 values, so that refusal has to come before the samples are
  // read. Zero channels and a zero rate are refused as well.
  EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 0, 16000, samples.data(), 8, nullptr, nullptr));
  EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 0, samples.data(), 8, nullptr, nullptr));
  EXPECT_FALSE(std::filesystem::exists(file));

  // A file that could not be opened for writing is not deleted.
  const std::string readOnlyDir = dir.path() + "/locked";
  std::filesystem::create_directory(readOnlyDir);
  const std::string existing = readOnlyDir + "/kept.wav";
  writeFile(existing, {1, 2, 3});
  // Only the file is read-only. Its directory still allows deletion, so a cleanup after the failed
  // open would really remove the file.
  ASSERT_EQ(chmod(existing.c_str(), 0444), 0);
  if (geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(existing.c_str(), 1, 16000, samples.data(), 8, nullptr, nullptr));
    EXPECT_EQ(readFile(existing), (Bytes{1, 2, 3}));
  }
}

// ----------------------------------------------------------------- built description

TEST_F(RiffTest, RecordingsDescribeThemselvesAsAudioEventsOfTheirDirectory) {
  // Path texts go into the description escaped: quotes in the group's
  // directory, a backslash further up (the uri carries the whole path).
  for (const std::string group : {"{6A1F0C2E-1111-2222-3333-444455556666}", "odd \"group\" name"}) {
    // The group is the name of the directory that holds the recording, and the backslash sits one
    // level higher, where only the uri shows it.
    const std::string folder = dir.path() + "/back\\slash/" + group;
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/{0B2C-EVENT}.wav";
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 2, 16000, samples.data(), samples.size(), nullptr,
                                                 nullptr));
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Nanoseconds are cut off, not rounded: 5 s and 1999999 ns give 5001 ms. The comparisons below
    // are exact, so this must match the reader's own conversion.
    const uint64_t mtimeMs =
        static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000;

    for (bool wantRate : {true, false}) {
      // Without a rate pointer the reader must still take the rate from the file, or the duration
      // below could not come out right.
      const ReadResult result = readRiff(file, nullptr, true, wantRate);
      ASSERT_TRUE(result.ok);
      const nlohmann::json description = nlohmann::json::parse(result.meta);
      const nlohmann::json& event = description.at("halvexEvent");
      // The id is the file name without its extension, braces included.
      EXPECT_EQ(event["id"], "{0B2C-EVENT}");
      EXPECT_EQ(event["groupId"], group);
      EXPECT_EQ(event["type"], 1);
      EXPECT_EQ(event["direction"], 4);
      EXPECT_EQ(event["inProgress"], false);
      EXPECT_DOUBLE_EQ(event["audio"]["ms"].get<double>(), 50.0);  // 1600 values, 2 channels, 16000 Hz
      // Counts values over both channels, 1600, and not the 800 frames.
      EXPECT_EQ(event["audio"]["samples"], samples.size());
      EXPECT_EQ(event["ended"], mtimeMs);
      // The modification time stands for the end of the recording, so the start lies one duration,
      // 50 ms, before it.
      EXPECT_EQ(event["started"], mtimeMs - 50);
      EXPECT_EQ(event["uri"], "file://" + file);
    }
    // A description is built only on request; otherwise missing metadata stays null.
    EXPECT_STREQ(readRiff(file, nullptr, false).metaState, "null");
  }
  // A file with metadata keeps its own.
  const std::string file = path();
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 1, 16000, samples.data(), 8, "{\"own\":1}", nullptr));
  // Asking for a description does not replace metadata that the file already carries.
  EXPECT_EQ(readRiff(file, nullptr, true).meta, "{\"own\":1}");
}

}  // namespace
