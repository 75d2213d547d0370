/*
 * Checks the capture files that PCapper writes by reading them back byte by byte. Most tests open
 * a capper on a path in a temporary directory, write records, and pass the file to readCapture,
 * which checks the global header and every record's framing before returning the payloads. File
 * sizes are compared while the capper is still open, so they also depend on each write reaching
 * the file at once. The last two tests cover the size cap's arithmetic and the building of capture
 * paths.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/net/PacketCapturer.h"

namespace {

// Reads in the host's byte order, as the capture's own headers are written; memcpy avoids an
// unaligned access, since records start at arbitrary offsets.
uint32_t host32(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
uint16_t host16(const unsigned char* at) {
  uint16_t value;
  std::memcpy(&value, at, 2);
  return value;
}
// For fields inside the captured frame, which are in network byte order, unlike the record headers
// around it.
uint16_t net16(const unsigned char* at) { return ntohs(host16(at)); }

struct Record {
  uint32_t seconds;
  std::vector<unsigned char> headers;  // the 42 network header bytes
  std::vector<unsigned char> payload;
};

// Reads a whole capture back, failing the test on any inconsistent length.
std::vector<Record> readCapture(const std::string& path) {
  // A file that cannot be opened yields no bytes and is reported by the size check below.
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Record> records;
  EXPECT_GE(bytes.size(), 24u);
  // EXPECT_GE does not end the function, so this return keeps the header reads in range.
  if (bytes.size() < 24) return records;
  EXPECT_EQ(host32(&bytes[0]), 0xA1B2C3D4u);
  EXPECT_EQ(host16(&bytes[4]), 2);
  EXPECT_EQ(host16(&bytes[6]), 4);
  EXPECT_EQ(host32(&bytes[8]), 0u);
  EXPECT_EQ(host32(&bytes[12]), 0u);
  EXPECT_EQ(host32(&bytes[16]), 2097152u);
  EXPECT_EQ(host32(&bytes[20]), 1u);
  size_t at = 24;
  while (at < bytes.size()) {
    // The smallest record is a 16-byte record header plus 42 bytes of network headers.
    if (bytes.size() - at < 16 + 42) {
      ADD_FAILURE() << "truncated record at " << at;
      break;
    }
    const uint32_t captured = host32(&bytes[at + 8]);
    // Captured and original length must agree: payloads are never stored cut short.
    EXPECT_EQ(host32(&bytes[at + 12]), captured);
    // Testing for 42 first keeps the subtraction for n from wrapping; the check above already
    // ensures that 16 can be taken off the remainder.
    if (captured < 42 || bytes.size() - at - 16 < captured) {
      ADD_FAILURE() << "record length " << captured << " past the end at " << at;
      break;
    }
    const unsigned char* frame = &bytes[at + 16];
    const size_t n = captured - 42;
    EXPECT_EQ(net16(frame + 12), 0x0800);
    EXPECT_EQ(frame[14], 0x45);
    // The 42 bytes are 14 of Ethernet, 20 of IPv4 and 8 of UDP, so the IPv4 length is n + 28 and
    // the UDP length n + 8.
    EXPECT_EQ(net16(frame + 16), n + 28);
    EXPECT_EQ(frame[22], 63);
    EXPECT_EQ(frame[23], 17);
    EXPECT_EQ(net16(frame + 34), 998);
    EXPECT_EQ(net16(frame + 36), 999);
    EXPECT_EQ(net16(frame + 38), n + 8);
    // The fraction of the timestamp is in microseconds and must stay below one second.
    EXPECT_LT(host32(&bytes[at + 4]), 1000000u);
    records.push_back(Record{host32(&bytes[at]), std::vector<unsigned char>(frame, frame + 42),
                             std::vector<unsigned char>(frame + 42, frame + captured)});
    at += 16 + captured;
  }
  return records;
}

class PCapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's files.
    directory = std::filesystem::temp_directory_path() /
                ("halvex-pcap-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
    path = (directory / "rx.pcap").string();
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::filesystem::path directory;
  std::string path;
};

TEST_F(PCapperTest, FreshFileHoldsOnlyTheGlobalHeaderAndRecordsParseBack) {
  PCapper capper;
  ASSERT_TRUE(capper.open(path.c_str(), true, 0));
  EXPECT_EQ(std::filesystem::file_size(path), 24u);
  EXPECT_TRUE(readCapture(path).empty());

  std::vector<unsigned char> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
  // The clock is read on both sides of the write, so the record's second must lie between the two
  // values.
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  capper.writeRecord(payload.data(), payload.size());
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // 16 + 42 + 100 = 158 bytes for the record.
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 158u) << "flushed at once";

  const std::vector<Record> records = readCapture(path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload, payload);
  EXPECT_GE(records[0].seconds, static_cast<uint32_t>(before));
  EXPECT_LE(records[0].seconds, static_cast<uint32_t>(after));
  EXPECT_EQ(net16(&records[0].headers[16]), 128) << "IPv4 total length";
  EXPECT_EQ(net16(&records[0].headers[38]), 108) << "UDP length";
}

TEST_F(PCapperTest, NothingIsWrittenForEmptyPayloadsOrAClosedCapper) {
  PCapper capper;
  ASSERT_TRUE(capper.open(path.c_str(), true, 1));
  const unsigned char byte = 1;
  capper.writeRecord(&byte, 0);
  // A null payload is skipped even though its length is not zero.
  capper.writeRecord(nullptr, 10);
  EXPECT_EQ(std::filesystem::file_size(path), 24u);
  capper.writeRecord(&byte, 1);
  capper.close();
  EXPECT_FALSE(capper.isOpen());
  capper.writeRecord(&byte, 1);
  EXPECT_FALSE(capper.isOpen()) << "a closed capper is not reopened by a write";
  EXPECT_EQ(readCapture(path).size(), 1u);

  // The parent directory does not exist, so the open has to fail and leave the capper closed.
  EXPECT_FALSE(capper.open((directory / "missing" / "tx.pcap").c_str(), true, 0));
  EXPECT_FALSE(capper.isOpen());
}

TEST_F(PCapperTest, ReadingOpensWithoutTouchingTheFile) {
  {
    // The inner scope destroys the writer before the reader opens the same path.
    PCapper writer;
    ASSERT_TRUE(writer.open(path.c_str(), true, 0));
    const unsigned char bytes[3] = {1, 2, 3};
    writer.writeRecord(bytes, 3);
  }
  PCapper reader;
  ASSERT_TRUE(reader.open(path.c_str(), false, 0));
  // The one record takes 16 + 42 + 3 = 61 bytes, and opening for reading must not truncate it.
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 61u);
}

TEST_F(PCapperTest, TheCapRestartsTheFileWithTheRecordThatWouldPassIt) {
  PCapper capper;
  ASSERT_TRUE(capper.open(path.c_str(), true, 1));
  std::vector<unsigned char> payload(1000);
  // With the 24-byte global header, 945 records make 999834 bytes; one more would reach 1000892
  // and pass the cap of 1000000.
  const size_t fitting = 1000000 / (1000 + 58);  // 945 records of 1058 bytes
  for (size_t i = 0; i < fitting; ++i) {
    payload[0] = static_cast<unsigned char>(i);
    capper.writeRecord(payload.data(), payload.size());
  }
  EXPECT_EQ(readCapture(path).size(), fitting);
  EXPECT_EQ(std::filesystem::file_size(path), 24 + fitting * 1058);

  // The last fitting record starts with 0xB0 (944 cut to a byte), so 0xEE shows that the survivor
  // is the new record.
  payload[0] = 0xEE;
  capper.writeRecord(payload.data(), payload.size());
  const std::vector<Record> records = readCapture(path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].payload[0], 0xEE);
}

TEST(PCapper, CapsAbove4GBDoNotWrap) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("halvex-pcap-cap-" + std::to_string(::getpid()) + ".pcap")).string();
  PCapper capper;
  // 5000 million is beyond 32 bits; a product computed in 32 bits would wrap to 705032704.
  ASSERT_TRUE(capper.open(path.c_str(), true, 5000));
  EXPECT_EQ(capper.capBytes(), 5000000000ULL);
  capper.close();
  std::filesystem::remove(path);
}

TEST(PCapper, CapturePathsStayInsideTheCaptureDirectory) {
  struct Case {
    const char* groupId;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"{00010203-0405-0607-0809-0A0B0C0D0E0F}", "/data/capture/{00010203-0405-0607-0809-0A0B0C0D0E0F}/rx.pcap"},
      {"plain-name", "/data/capture/plain-name/rx.pcap"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../etc", nullptr},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {"x..y", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groupId);
    // The preset value shows that a refused group id leaves the output string alone.
    std::string path = "unchanged";
    EXPECT_EQ(PCapper::capturePath("/data", c.groupId, "rx.pcap", &path), c.path != nullptr);
    EXPECT_EQ(path, c.path ? c.path : "unchanged");
  }
  std::string path;
  // A trailing slash on the base directory must not be doubled in the result.
  ASSERT_TRUE(PCapper::capturePath("/data/", "g", "tx.pcap", &path));
  EXPECT_EQ(path, "/data/capture/g/tx.pcap");
  // The explicit length keeps the NUL and the "b" behind it; without it the string would end at
  // "a" and be a valid name.
  const std::string withNul("a\0b", 3);
  EXPECT_FALSE(PCapper::capturePath("/data", withNul, "rx.pcap", &path));
}

}  // namespace
