/*
 * Covers the RTP header document and the blob description that embeds it. A header whose payload
 * type is -1 counts as absent and is written as null, alone or inside a blob. The tables also pin
 * how each number wraps or is refused, which differs between fields. Later steps reuse filled
 * objects to show what a failed read, a new read and initForDocumenting leave behind.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(RtpHeader, NullExactlyWhenThePayloadTypeIsMinusOne) {
  EXPECT_EQ(readOf<RtpHeader>("{}").serialize(-1), "null");
  EXPECT_EQ(RtpHeader{}.serialize(-1), "null");
  // Only -1 means absent, so -2 still gives an object. The string "96" is not converted, which
  // leaves the default -1 and hence null even though a pt was supplied. A ts of 4294967296.5 first
  // loses its fraction and then wraps at 2^32 to 0.
  expectOddValues<RtpHeader>({
      {R"({"pt":96})", "", R"({"marker":false,"pt":96,"seq":0,"ssrc":0,"ts":0})"},
      {R"({"pt":-2})", "", R"({"marker":false,"pt":-2,"seq":0,"ssrc":0,"ts":0})"},
      {R"({"pt":-1,"seq":5})", "", "null"},
      {R"({"pt":"96"})", "", "null"},
      {R"({"pt":0,"seq":65537})", "/seq", "1"},
      {R"({"pt":0,"ssrc":-1})", "/ssrc", "4294967295"},
      {R"({"pt":0,"ts":4294967296.5})", "/ts", "0"},
      {R"({"pt":0,"marker":1})", "/marker", "false"},
      {R"({"pt":true,"marker":true})", "", R"({"marker":true,"pt":1,"seq":0,"ssrc":0,"ts":0})"},
  });
  RtpHeader header;
  header.pt = 127;
  header.marker = true;
  header.seq = 65535;
  header.ssrc = 4294967295u;
  header.ts = 87654321;
  expectGolden(header, R"({"marker":true,"pt":127,"seq":65535,"ssrc":4294967295,"ts":87654321})");
  EXPECT_FALSE(header.deserialize("{"));
  // The refused text must leave the earlier header untouched.
  EXPECT_EQ(header.pt, 127);

  header.initForDocumenting();
  EXPECT_FALSE(header.isDocumenting());
  // Unlike the transmit request, this type overwrites its fields with sample values. Payload type
  // 0 makes the header present, so the next check starts from an object and not from null.
  EXPECT_EQ(header.serialize(-1), R"({"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321})");
  expectEveryKeyTakesEveryKind<RtpHeader>({header.serialize(-1), true});
}

TEST(BlobInfo, SizeTakesABooleanAndThePayloadTypeDoesNot) {
  const char* const empty = R"({"payloadType":0,"rtpHeader":null,"size":0,"source":"","target":""})";
  EXPECT_EQ(writeOf(readOf<BlobInfo>("{}")), empty);
  // size is 64 bits wide and turns -1 into 2^64 - 1; payloadType is 32 bits wide and turns it into
  // 2^32 - 1. true gives size 1 but leaves payloadType at 0.
  expectOddValues<BlobInfo>({
      {R"({"size":true})", "/size", "1"},
      {R"({"size":false})", "/size", "0"},
      {R"({"size":2.9})", "/size", "2"},
      {R"({"size":-1})", "/size", "18446744073709551615"},
      {R"({"size":"5"})", "/size", "0"},
      {R"({"payloadType":true})", "/payloadType", "0"},
      {R"({"payloadType":-1})", "/payloadType", "4294967295"},
      {R"({"payloadType":7.9})", "/payloadType", "7"},
      {R"({"payloadType":"7"})", "/payloadType", "0"},
      {R"({"rtpHeader":{"pt":100,"ts":7}})", "/rtpHeader", R"({"marker":false,"pt":100,"seq":0,"ssrc":0,"ts":7})"},
      {R"({"rtpHeader":"x"})", "/rtpHeader", "null"},
      {R"({"source":"{A}","target":5})", "", R"({"payloadType":0,"rtpHeader":null,"size":0,"source":"{A}","target":""})"},
  });

  BlobInfo blob;
  blob.size = 18446744073709551615u;
  blob.source = "{00000000-0000-0000-0000-000000000000}";
  blob.target = "{11111111-2222-3333-4444-555555555555}";
  blob.payloadType = 4294967295u;
  // Setting the payload type is enough to make the header appear, with its other fields at zero.
  blob.rtpHeader.pt = 99;
  expectGolden(blob, R"({"payloadType":4294967295,"rtpHeader":{"marker":false,"pt":99,"seq":0,"ssrc":0,"ts":0},)"
                     R"("size":18446744073709551615,"source":"{00000000-0000-0000-0000-000000000000}",)"
                     R"("target":"{11111111-2222-3333-4444-555555555555}"})");

  BlobInfo reused = blob;
  ASSERT_TRUE(reused.deserialize(R"({"size":3})"));
  // The header was present before this read; since the new text lacks it, it goes back to null.
  EXPECT_EQ(writeOf(reused), R"({"payloadType":0,"rtpHeader":null,"size":3,"source":"","target":""})");

  blob.initForDocumenting();
  EXPECT_FALSE(blob.isDocumenting());
  // Only the nested header gets sample values, while the blob's own fields return to zero and
  // empty.
  EXPECT_EQ(writeOf(blob), R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":0,"seq":123,"ssrc":12345678,)"
                           R"("ts":87654321},"size":0,"source":"","target":""})");
  expectEveryKeyTakesEveryKind<BlobInfo>({writeOf(blob), true});
}

}  // namespace
