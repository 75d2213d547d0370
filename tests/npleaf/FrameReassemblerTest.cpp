/*
 * Checks how a byte stream from the relay is cut back into whole frames, and which headers are
 * refused. The tests follow the reader's own loop: copy at most missing() bytes to
 * writePosition(), report them with advance(), and act on the result, where rFrame means frame()
 * and frameSize() can be read and rNeedMore means carry on. Frames from RelayDouble::buildFrame
 * have wire-order headers, so expected values are swapped to host order before they are compared.
 */
#include "npleaf/FrameReassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "npleaf/ProtocolUtils.h"
#include "support/relay/RelayDouble.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Fed {
  std::vector<Bytes> frames;  // host-order frames
  FrameReassembler::Result_t fault = FrameReassembler::rNeedMore;
};

// Feeds the stream in chunks of the given sizes (cycled), as reads of at most
// what the reassembler asks for.
Fed feed(const Bytes& stream, const std::vector<size_t>& chunks) {
  FrameReassembler reassembler;
  Fed fed;
  size_t offset = 0;
  size_t chunk = 0;
  while (offset < stream.size()) {
    // The cap at missing() keeps a read inside the current header or payload. With a plan of
    // 32768, the first take is still just the 10 header bytes.
    size_t take = std::min({chunks[chunk++ % chunks.size()], reassembler.missing(), stream.size() - offset});
    std::copy(stream.begin() + static_cast<long>(offset), stream.begin() + static_cast<long>(offset + take),
              reassembler.writePosition());
    offset += take;
    const FrameReassembler::Result_t result = reassembler.advance(take);
    if (result == FrameReassembler::rFrame) {
      // Copied at once, because the same reassembler goes on to take in the next frame.
      fed.frames.emplace_back(reassembler.frame(), reassembler.frame() + reassembler.frameSize());
    } else if (result != FrameReassembler::rNeedMore) {
      fed.fault = result;
      break;
    }
  }
  return fed;
}

TEST(FrameReassembler, FramesComeOutWholeInHostOrderWhateverTheCuts) {
  Bytes stream;
  std::vector<Bytes> sent;
  for (uint16_t i = 0; i < 40; ++i) {
    // Lengths jump about below 700: i = 0 gives an empty payload, i = 7 would give 679, and i = 8
    // gives 776 % 700 = 76.
    Bytes payload(static_cast<size_t>(i) * 97 % 700);
    for (size_t j = 0; j < payload.size(); ++j) {
      payload[j] = static_cast<uint8_t>(i + j);
    }
    if (i == 7) {
      payload.assign(ProtocolUtils::kMaxPayloadSize, 0xEE);  // the largest frame
    }
    const Bytes frame = RelayDouble::buildFrame(static_cast<uint16_t>(i + 1), 1000u + i, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(frame);
  }
  std::mt19937 random(20240607);
  std::vector<size_t> randomCuts(64);
  for (size_t& cut : randomCuts) {
    // Cuts run from 1 to 900; the 1 keeps a cut from being empty and a round from making no
    // progress.
    cut = 1 + random() % 900;
  }
  const std::vector<std::vector<size_t>> plans = {{1}, {3, 7}, {10}, {32768}, randomCuts};
  for (const auto& plan : plans) {
    // The random plan is recognised by its 64 entries, so a fixed plan of that length would be
    // mislabelled.
    SCOPED_TRACE(plan.size() == 64 ? "random cuts" : std::to_string(plan[0]));
    const Fed fed = feed(stream, plan);
    EXPECT_EQ(fed.fault, FrameReassembler::rNeedMore);
    ASSERT_EQ(fed.frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      Bytes expected = sent[i];
      ProtocolUtils::swapHeaderByteOrder(expected.data());
      ASSERT_EQ(fed.frames[i], expected) << "frame " << i;
      const ProtocolUtils::FrameHeader_t header = ProtocolUtils::readHostOrderHeader(fed.frames[i].data());
      EXPECT_EQ(header.op, i + 1);
      EXPECT_EQ(header.transactionId, 1000u + i);
    }
  }
}

TEST(FrameReassembler, AZeroLengthFrameIsCompleteWithItsHeader) {
  FrameReassembler reassembler;
  const Bytes frame = RelayDouble::buildFrame(17, 0, {});
  std::copy(frame.begin(), frame.end(), reassembler.writePosition());
  EXPECT_EQ(reassembler.advance(frame.size()), FrameReassembler::rFrame);
  EXPECT_EQ(reassembler.frameSize(), 10u);
  EXPECT_EQ(reassembler.missing(), 10u) << "the next header";
}

TEST(FrameReassembler, BadHeadersAreFaultsAndOnlyGoodOnesCountAsAccepted) {
  struct Case {
    const char* name;
    Bytes header;
    FrameReassembler::Result_t result;
  };
  // The last row declares 31744 payload bytes but delivers none, so an accepted header shows as
  // rNeedMore.
  const Case cases[] = {
      {"version byte 2", RelayDouble::buildFrame(9, 0, {}, 2), FrameReassembler::rBadVersion},
      {"length 31745", RelayDouble::buildFrame(9, 0, {}, 1, 31745), FrameReassembler::rBadLength},
      {"length 31744", RelayDouble::buildFrame(9, 0, {}, 1, 31744), FrameReassembler::rNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReassembler reassembler;
    EXPECT_FALSE(reassembler.headerAccepted());
    std::copy(c.header.begin(), c.header.end(), reassembler.writePosition());
    EXPECT_EQ(reassembler.advance(10), c.result);
    EXPECT_EQ(reassembler.headerAccepted(), c.result == FrameReassembler::rNeedMore);
  }
  EXPECT_STREQ(FrameReassembler::faultText(FrameReassembler::rBadVersion), "invalid protocol version");
  EXPECT_STREQ(FrameReassembler::faultText(FrameReassembler::rBadLength), "invalid payload size");
}

}  // namespace
