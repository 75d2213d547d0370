/*
 * Checks SHA-256 and MD5 against known digests, and the digest of a file against the sha256sum
 * command. Two helpers feed a message in pieces of a given size, so the same text must come out
 * however the input is split. A digester goes through open, add and finalize before its getters
 * have a result, and one test pins what happens outside that order. Digests are compared as
 * upper-case hex text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "shared/crypto/Crypto.h"
#include "shared/utils/Text.h"
#include "support/crypto/TestPki.h"

namespace {

const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Hashes the message in pieces of chunk bytes; chunk must not be zero, or the loop would not
// advance. An empty message makes no add call, so finalize has to give the digest of no input.
// With 56 bytes and chunk 3 there are 18 full pieces and a last one of 2.
std::string sha256(const std::string& message, size_t chunk) {
  Crypto::Digester digester;
  EXPECT_TRUE(digester.open());
  for (size_t at = 0; at < message.size(); at += chunk) {
    EXPECT_TRUE(digester.add(bytes(message) + at, std::min(chunk, message.size() - at)));
  }
  EXPECT_TRUE(digester.finalize());
  EXPECT_EQ(digester.getDigestSize(), 32u);
  return digester.getDigestHexString();
}

std::string md5(const std::string& message, size_t chunk) {
  Crypto::MyMd5::MD5Context context;
  Crypto::MyMd5::md5Init(&context);
  for (size_t at = 0; at < message.size(); at += chunk) {
    Crypto::MyMd5::md5Update(&context, bytes(message) + at, std::min(chunk, message.size() - at));
  }
  Crypto::MyMd5::md5Finalize(&context);
  return Utils::bytesToHexString(context.digest, sizeof(context.digest));
}

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Every message is also digested in pieces that straddle the 64-byte blocks.
const size_t kChunkSizes[] = {1, 3, 63, 64, 65, 1000};

TEST(Digests, Sha256KnownAnswers) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunkSizes) {
      // Chunk 65 still runs on the million bytes: 15384 full pieces and a last one of 40.
      if (c.message.size() > 100000 && chunk < 64) {
        continue;  // the long message once per block-sized chunking is enough
      }
      EXPECT_EQ(sha256(c.message, chunk), c.digest) << c.message.size() << " bytes in " << chunk;
    }
  }
}

TEST(Digests, Md5MatchesTheRfc1321Suite) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
      // 56 bytes: the padding needs a second block.
      {std::string(56, 'x'), "668A72D5BA17F08E62DABCAFAD6DB14B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crypto::md5Digest(bytes(c.message), c.message.size()), c.digest) << c.message;
    for (size_t chunk : kChunkSizes) {
      EXPECT_EQ(md5(c.message, chunk), c.digest) << c.message << " in " << chunk;
    }
  }
}

TEST(Digests, DigesterStepsOutOfOrderFailAndCloseKeepsTheText) {
  Crypto::Digester digester;
  EXPECT_FALSE(digester.add(bytes("x"), 1));
  EXPECT_FALSE(digester.finalize());
  EXPECT_EQ(digester.getDigest(), nullptr);

  ASSERT_TRUE(digester.open());
  ASSERT_TRUE(digester.add(bytes("abc"), 3));
  ASSERT_TRUE(digester.finalize());
  ASSERT_NE(digester.getDigest(), nullptr);
  EXPECT_EQ(Utils::bytesToHexString(digester.getDigest(), digester.getDigestSize()), digester.getDigestHexString());
  digester.close();
  EXPECT_EQ(digester.getDigest(), nullptr);
  EXPECT_EQ(digester.getDigestSize(), 0u);
  // The hex text outlives close, while the raw digest and its size are gone.
  EXPECT_EQ(digester.getDigestHexString(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_FALSE(digester.add(bytes("x"), 1));
}

// Gives the first 64 characters of the command's output in upper case, or an empty string if the
// command cannot be started or prints nothing. The single quotes keep the shell from splitting a
// path at spaces.
std::string sha256sum(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  char line[256] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  pclose(pipe);
  return read ? upper(std::string(line, 64)) : std::string();
}

TEST(Digests, FileDigestCoversTheWholeFileOrFails) {
  TestPki::TempDir dir;
  // Covers an empty file and the sizes just below, at and just above 2048, where a reader working
  // in blocks would go wrong first.
  for (size_t size : {0, 1, 2047, 2048, 2049, 4096, 10000}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      // The bytes run 7, 38, 69 and so on, wrapping at 256, so swapped or repeated blocks of
      // unequal content change the digest.
      content[i] = static_cast<char>(i * 31 + 7);
    }
    const std::string path = dir.write("file" + std::to_string(size), content);
    const std::string expected = sha256sum(path);
    // Stops here if the command gave nothing, since an empty expected text would equal the empty
    // result of a failed fileDigest.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(Crypto::fileDigest(path.c_str()), expected) << size;
  }
  EXPECT_EQ(Crypto::fileDigest((dir.path() + "/missing").c_str()), "");
  EXPECT_EQ(Crypto::fileDigest(nullptr), "");
  // A directory opens but every read fails: no digest of nothing.
  EXPECT_EQ(Crypto::fileDigest(dir.path().c_str()), "");
}

}  // namespace
