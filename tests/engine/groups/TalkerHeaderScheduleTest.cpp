// The talker header's place in a transmission and the RTP timestamp advance
// per frame across codecs and pipelines.
#include <gtest/gtest.h>

#include <vector>

#include "engine/groups/TalkerHeaderSchedule.h"

namespace {

// Asks the schedule once per packet and numbers packets from 1. The schedule keeps its state
// between calls, so a second call without a reset carries on where the first stopped.
std::vector<int> headerPackets(TalkerHeaderSchedule& s, int count) {
  std::vector<int> carried;
  for (int i = 1; i <= count; ++i) {
    if (s.nextPacketCarriesHeader()) carried.push_back(i);
  }
  return carried;
}

struct ScheduleCase_t {
  const char* name;
  uint8_t contentBits;
  uint32_t headerSize;
  int burst;
  int interval;
  std::vector<int> expected;  // of the first 36 packets
};

// With a burst of 5 and an interval of 10, packets 1 to 5 carry the header and the next is 5 + 10
// = 15. With no burst, packet 1 still carries it and the interval of 4 counts from there: 5, 9,
// 13. Content bit 0x04 puts it on each packet, and a header size of 0 on none.
TEST(TalkerHeaderScheduleTest, ScheduleTable) {
  std::vector<int> all;
  for (int i = 1; i <= 36; ++i) all.push_back(i);
  const ScheduleCase_t cases[] = {
      {"defaults with an alias", 0x01, 24, 5, 10, {1, 2, 3, 4, 5, 15, 25, 35}},
      {"subchannel tag", 0x05, 24, 5, 10, all},
      {"no content", 0x00, 24, 5, 10, {}},
      {"no header extensions", 0x01, 0, 5, 10, {}},
      {"no burst", 0x08, 24, 0, 4, {1, 5, 9, 13, 17, 21, 25, 29, 33}},
  };
  for (const ScheduleCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    TalkerHeaderSchedule s;
    s.reset(c.contentBits, c.headerSize, c.burst, c.interval);
    EXPECT_EQ(headerPackets(s, 36), c.expected);
  }
}

// A reset (a new transmission, the gate opening again) starts the burst over.
TEST(TalkerHeaderScheduleTest, ResetStartsTheBurstOver) {
  TalkerHeaderSchedule s;
  s.reset(0x01, 24, 5, 10);
  // Eight packets use up the burst of five and three of the interval, so the reset happens in
  // mid-interval.
  headerPackets(s, 8);
  EXPECT_EQ(s.initialBurstRemaining(), 0);
  s.reset(0x01, 24, 5, 10);
  EXPECT_EQ(headerPackets(s, 16), (std::vector<int>{1, 2, 3, 4, 5, 15}));
}

struct AdvanceCase_t {
  const char* name;
  uint16_t multiplier;
  uint32_t samples;
  uint32_t rate;
  uint32_t channels;
  uint32_t expected;
};

// For multiplier 48 the sample count covers all channels: 1920 / 2 channels / 16 per ms is 60 ms,
// times 48 is 2880. With multiplier 8 the expected advance follows the sample count itself, and
// 163 comes down to 160. Zero channels or a rate under 8 kHz must give 0.
TEST(TalkerHeaderScheduleTest, TimestampAdvanceTable) {
  const AdvanceCase_t cases[] = {
      {"8 kHz codec, 160", 8, 160, 16000, 2, 160},
      {"8 kHz codec, 163", 8, 163, 16000, 2, 160},
      {"48 kHz codec, 16 kHz mono 20 ms", 48, 320, 16000, 1, 960},
      {"48 kHz codec, 48 kHz stereo 20 ms", 48, 1920, 48000, 2, 960},
      {"48 kHz codec, 16 kHz stereo 60 ms", 48, 1920, 16000, 2, 2880},
      {"no channels", 48, 1920, 16000, 0, 0},
      {"rate below 8 kHz", 48, 1920, 4000, 1, 0},
  };
  for (const AdvanceCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TalkerHeaderSchedule::timestampAdvance(c.multiplier, c.samples, c.rate, c.channels), c.expected);
  }
}

}  // namespace
