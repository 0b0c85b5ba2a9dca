/*
 * Checks the overlay that reads a V172x board event: four header words, then 16-bit samples
 * divided equally among the channels named in the mask. The helpers board_event and ramp build
 * such events, pack_words turns them into fragments, and V172xFragment derives the sample ranges
 * from both the header and the real payload length. Several tests make those two disagree on
 * purpose, since the ranges must then stay within the payload. The sample pointers refer to the
 * packed fragment's own memory, so it has to outlive them.
 */
#include "Data/V172xFragment.hh"
#include "sim/PackWords.h"

#include "test/common/ExpectCetException.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using zorv::V172xFragment;
using zorv::sim::pack_words;

namespace {

  // A board event: header words then samples, two to a word, lower half first.
  std::vector<std::uint32_t> board_event(std::uint32_t word0, std::uint32_t word1,
                                         std::vector<std::uint16_t> const& samples,
                                         std::uint32_t word2 = 0, std::uint32_t word3 = 0)
  {
    std::vector<std::uint32_t> words{ word0, word1, word2, word3 };
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      // An odd sample count leaves the last upper half zero, which then reads as one extra sample:
      // 1, 2, 3 become 0x00020001 and 0x00000003.
      std::uint32_t const hi = i + 1 < samples.size() ? samples[i + 1] : 0;
      words.push_back(samples[i] | (hi << 16));
    }
    return words;
  }

  // Consecutive values make a sample's position readable from its value. The cast wraps past
  // 65535.
  std::vector<std::uint16_t> ramp(std::size_t n, std::uint16_t first = 0)
  {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
      v[i] = static_cast<std::uint16_t>(first + i);
    return v;
  }

} // namespace

TEST(V172xFragment, HeaderFieldsFromWords)
{
  struct Case
  {
    std::uint32_t w0, w1, w2, w3;
    std::size_t event_size;
    unsigned board_id, channel_mask, pattern;
    std::uint32_t event_counter, trigger_time_tag;
  };
  // Word 1 holds the mask in bits 0 to 7, the pattern in bits 8 to 23 and the board id in bits 27
  // to 31: 0x0812345A splits into 0x5A, 0x1234 and 1. The event counter is the low 24 bits of word
  // 2, so 0x12ABCDEF gives 0xABCDEF.
  Case const cases[] = {
    // bits 28-31 of word 0 are not part of the size
    { 0xF0000010, 0x00000003, 0, 0, 16, 0, 0x03, 0, 0, 0 },
    { 0x00000010, 0xF8000000, 0, 0, 16, 31, 0, 0, 0, 0 },
    { 0x00000010, 0x10000000, 0, 0, 16, 2, 0, 0, 0, 0 },
    // unused bits 24-26 of word 1 belong to no field
    { 0x0FFFFFFF, 0x07FFFFFF, 0, 0, 0x0FFFFFFF, 0, 0xFF, 0xFFFF, 0, 0 },
    { 0x00000004, 0x0812345A, 0x12ABCDEF, 0xDEADBEEF, 4, 1, 0x5A, 0x1234, 0xABCDEF, 0xDEADBEEF },
  };
  for (auto const& c : cases) {
    // No samples follow the header, yet event_size must still return what the header states;
    // limiting it to the payload happens in the sample counts.
    auto const frag = pack_words(board_event(c.w0, c.w1, {}, c.w2, c.w3));
    V172xFragment const v{ frag };
    SCOPED_TRACE(testing::Message() << std::hex << c.w0 << " " << c.w1);
    EXPECT_EQ(v.event_size(), c.event_size);
    EXPECT_EQ(v.board_id(), c.board_id);
    EXPECT_EQ(v.channel_mask(), c.channel_mask);
    EXPECT_EQ(v.pattern(), c.pattern);
    EXPECT_EQ(v.event_counter(), c.event_counter);
    EXPECT_EQ(v.trigger_time_tag(), c.trigger_time_tag);
  }
  EXPECT_EQ(V172xFragment::header_size_words(), 4u);
}

TEST(V172xFragment, ChannelBlocksFollowTheMask)
{
  // event_size 16 with channels 0 and 5: 24 samples, 12 per channel
  auto const samples = ramp(24, 100);
  auto const frag = pack_words(board_event(0xA0000010, 0x00000021, samples));
  V172xFragment const v{ frag };

  EXPECT_EQ(v.total_adc_values(), 24u);
  EXPECT_EQ(v.enabled_channels(), 2u);
  EXPECT_EQ(v.adc_values_for_channel(), 12u);
  // The range runs one past each end of the eight channels, where the answer must be false.
  for (int ch = -1; ch <= 8; ++ch)
    EXPECT_EQ(v.channel_present(ch), ch == 0 || ch == 5) << "channel " << ch;

  EXPECT_EQ(v.chDataBegin(0), v.dataBegin());
  EXPECT_EQ(v.chDataEnd(0) - v.chDataBegin(0), 12);
  // Blocks are packed without gaps for absent channels. Channel 5 is the second one enabled, so
  // its block starts at sample 12, not at 5 * 12.
  EXPECT_EQ(v.chDataBegin(5), v.dataBegin() + 12);
  EXPECT_EQ(v.chDataEnd(5), v.dataEnd());
  EXPECT_EQ(v.chDataBegin(0)[0], 100);
  EXPECT_EQ(v.chDataBegin(0)[11], 111);
  EXPECT_EQ(v.chDataBegin(5)[0], 112);
  EXPECT_EQ(v.chDataBegin(5)[11], 123);
}

TEST(V172xFragment, AbsentChannelHasNoBlock)
{
  auto const frag = pack_words(board_event(0x00000010, 0x00000021, ramp(24)));
  V172xFragment const v{ frag };
  for (int ch : { 1, 4, 7 })
    EXPECT_TRUE(throws_cet([&] { v.chDataBegin(ch); }, "V172xFragment",
                           "channel " + std::to_string(ch) +
                             " is not present in the data (channel mask 0x21)"));
  // Numbers outside 0 to 7 have no mask bit and must throw like an absent channel.
  for (int ch : { -1, 8, 100 })
    EXPECT_THROW(v.chDataBegin(ch), cet::exception);
}

// A header that does not match the payload must never make the overlay point outside it.
TEST(V172xFragment, InconsistentHeadersStayInsideThePayload)
{
  struct Case
  {
    char const* what;
    std::vector<std::uint32_t> words;
    std::size_t event_size, total, per_channel;
  };
  // The header words and the payload length are set independently here, which is how the
  // mismatches arise. Each added word holds two samples of value 1.
  auto with_payload = [](std::uint32_t w0, std::uint32_t w1, std::size_t data_words) {
    auto words = board_event(w0, w1, {});
    words.resize(4 + data_words, 0x00010001);
    return words;
  };
  // The total is twice the smaller of event_size and the payload words, less the four header
  // words, and zero if that is negative. A size of 1000 over 12 words gives (12 - 4) * 2 = 16, and
  // a size of 6 gives 4. The share per channel is rounded down, so 2 samples over 8 channels give
  // 0, as does an empty mask. With fewer than four words even event_size reads as 0.
  Case const cases[] = {
    { "consistent", with_payload(12, 0xFF, 8), 12, 16, 2 },
    { "event_size beyond the payload", with_payload(1000, 0x03, 8), 1000, 16, 8 },
    { "event_size shorter than the payload", with_payload(6, 0x03, 8), 6, 4, 2 },
    { "event_size below the header", with_payload(2, 0x03, 8), 2, 0, 0 },
    { "event_size 0", with_payload(0, 0x03, 8), 0, 0, 0 },
    { "channel_mask 0", with_payload(12, 0x00, 8), 12, 16, 0 },
    { "more channels than samples", with_payload(5, 0xFF, 1), 5, 2, 0 },
    { "payload shorter than the header", { 0x0FFFFFFF, 0xFF }, 0, 0, 0 },
    { "empty payload", {}, 0, 0, 0 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const frag = pack_words(c.words);
    V172xFragment const v{ frag };
    EXPECT_EQ(v.event_size(), c.event_size);
    EXPECT_EQ(v.total_adc_values(), c.total);
    EXPECT_EQ(v.adc_values_for_channel(), c.per_channel);

    // The limits come from the fragment itself, so they do not rely on the overlay's own
    // arithmetic.
    auto const* const payload_begin = reinterpret_cast<std::uint16_t const*>(frag.dataBeginBytes());
    auto const* const payload_end = payload_begin + frag.dataSizeBytes() / 2;
    EXPECT_LE(payload_begin, v.dataBegin());
    EXPECT_LE(v.dataBegin(), v.dataEnd());
    EXPECT_LE(v.dataEnd(), payload_end);
    for (int ch = 0; ch < 8; ++ch) {
      // chDataBegin throws for an absent channel, so those are skipped. With an empty mask the
      // loop checks nothing.
      if (!v.channel_present(ch)) continue;
      EXPECT_LE(v.dataBegin(), v.chDataBegin(ch));
      EXPECT_LE(v.chDataEnd(ch), v.dataEnd());
    }
  }
}

TEST(V172xFragment, SampleRangeCheck)
{
  auto samples = ramp(8, 4090); // 4090 ... 4097: the last two do not fit in 12 bits
  auto const frag = pack_words(board_event(8, 0x01, samples));
  V172xFragment const v{ frag };
  EXPECT_TRUE(v.fastVerify(13));
  EXPECT_FALSE(v.fastVerify(12));
  // The result points at the first sample out of range: 4090 + 6 is 4096, the lowest value that
  // needs 13 bits. The message from checkADCData counts from the same start.
  EXPECT_EQ(v.findBadADC(12), v.dataBegin() + 6);
  EXPECT_NO_THROW(v.checkADCData(14));
  EXPECT_TRUE(throws_cet([&] { v.checkADCData(12); }, "V172xFragment",
                         "sample 6 holds 4096, which does not fit in 12 bits"));
  // The range is two to the power of the bit count, so valid samples lie below it. A negative
  // count gives 0, as shifting by it would be undefined.
  EXPECT_EQ(V172xFragment::adc_range(12), 4096u);
  EXPECT_EQ(V172xFragment::adc_range(0), 1u);
  EXPECT_EQ(V172xFragment::adc_range(-1), 0u);
}

TEST(V172xFragment, MetadataLayout)
{
  using md = V172xFragment::metadata;
  EXPECT_EQ(sizeof(md), 32u);
  EXPECT_EQ(md::size_words, 8u);
  EXPECT_EQ(offsetof(md, serial_number), 0u);
  EXPECT_EQ(offsetof(md, roc_firmware), 4u);
  EXPECT_EQ(offsetof(md, amc_firmware), 10u);
  EXPECT_EQ(offsetof(md, v17xx_model), 16u);
  EXPECT_EQ(offsetof(md, sample_bits), 17u);
  EXPECT_EQ(offsetof(md, sample_rate_MHz), 18u);
  EXPECT_EQ(offsetof(md, record_length), 20u);
  EXPECT_EQ(offsetof(md, post_trigger), 24u);
  EXPECT_EQ(offsetof(md, unused), 26u);

  // Read back through the framework's metadata access, in place before the payload.
  auto frag = pack_words(board_event(8, 0x01, ramp(8)));
  // Braces zero the fields that are not set below.
  md m{};
  m.sample_rate_MHz = 250;
  m.record_length = 6000;
  m.post_trigger = 90;
  // The metadata goes in front of the payload and can move it, so the overlay is made afterwards.
  // The counts below must match those of the same event without metadata.
  frag.setMetadata(m);
  ASSERT_TRUE(frag.hasMetadata());
  EXPECT_EQ(frag.metadata<md>()->record_length, 6000u);
  V172xFragment const v{ frag };
  EXPECT_EQ(v.adc_values_for_channel(), 8u);
  EXPECT_EQ(v.chDataBegin(0)[7], 7);
}
