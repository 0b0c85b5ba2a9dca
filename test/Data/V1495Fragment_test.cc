/*
 * Checks the decoding of the thirteen-word V1495 trigger record. Most tests fill a Record, turn it
 * into a fragment through record_fragment and read it back through a V1495Fragment overlay. Some
 * results depend on more than one word: the run number in word 0 selects the scale of the time
 * counters in words 11 and 12, and the channel pattern is joined from words 6 and 7. Short
 * payloads are covered too, where words that are not there must read as zero.
 */
#include "Data/V1495Fragment.hh"
#include "sim/PackWords.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using zorv::V1495Fragment;
using zorv::sim::pack_words;

namespace {

  using Record = std::array<std::uint32_t, 13>;

  // Thirteen words are an odd count, so the packed payload is rounded up to fourteen, or 56 bytes.
  artdaq::Fragment record_fragment(Record const& words)
  {
    return pack_words(std::vector<std::uint32_t>(words.begin(), words.end()));
  }

  // The other words stay zero, so an accessor that reads the wrong word returns 0 and not the
  // expected value. The index is unchecked and must be below 13.
  Record with_word(std::size_t n, std::uint32_t value)
  {
    Record r{};
    r[n] = value;
    return r;
  }

} // namespace

TEST(V1495Fragment, FieldsFromWords)
{
  using Get = std::function<std::uint64_t(V1495Fragment const&)>;
  struct Case
  {
    char const* accessor;
    std::size_t word;
    std::uint32_t raw;
    Get get;
    std::uint64_t expected;
  };
  // Other bits of each word are set to show that they do not leak into the field.
  Case const cases[] = {
    { "event_size", 0, 0xFFFF000D, [](auto& v) { return v.event_size(); }, 13 },
    { "run_number", 0, 0x16A8FFFF, [](auto& v) { return v.run_number(); }, 5800 },
    { "trigger_type", 1, 0xFFFF7ABC, [](auto& v) { return v.trigger_type(); }, 7 },
    { "trigger_ordinal", 1, 0xFFFF7ABC, [](auto& v) { return v.trigger_ordinal(); }, 0xABC },
    { "status_register", 1, 0x1234FFFF, [](auto& v) { return v.status_register(); }, 0x1234 },
    { "trigger_mask", 2, 0xFFFF4321, [](auto& v) { return v.trigger_mask(); }, 0x4321 },
    { "majority_setup", 2, 0x0042FFFF, [](auto& v) { return v.majority_setup(); }, 0x42 },
    { "gps_coarse_s", 3, 0x03000064, [](auto& v) { return v.gps_coarse_s(); }, 100 },
    { "gps_coarse_s, all bits", 3, 0xFFFFFFFF, [](auto& v) { return v.gps_coarse_s(); }, 0xFFFFFF },
    { "board_id", 3, 0x05FFFFFF, [](auto& v) { return v.board_id(); }, 5 },
    { "gps_fine_20ns", 4, 0xFEDCBA98, [](auto& v) { return v.gps_fine_20ns(); }, 0xFEDCBA98 },
    { "gps_pps_20ns", 5, 49999999, [](auto& v) { return v.gps_pps_20ns(); }, 49999999 },
    { "tpc_he_events_prescale", 7, 0xFFFF10FF, [](auto& v) { return v.tpc_he_events_prescale(); },
      0x10 },
    { "tpc_digital_sum", 7, 0x0BB8FFFF, [](auto& v) { return v.tpc_digital_sum(); }, 3000 },
    { "trigger_counter", 8, 123456789, [](auto& v) { return v.trigger_counter(); }, 123456789 },
    { "total_inhibit_time_us", 10, 0xCAFEF00D, [](auto& v) { return v.total_inhibit_time_us(); },
      0xCAFEF00D },
  };
  // Two examples of the splits: in 0xFFFF7ABC the low 12 bits are the ordinal 0xABC and the next
  // four the type 7, while in 0xFFFF10FF bits 8 to 15 give the prescale 0x10 and the low byte
  // belongs to the trigger pattern.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.accessor);
    auto const frag = record_fragment(with_word(c.word, c.raw));
    EXPECT_EQ(c.get(V1495Fragment{ frag }), c.expected);
  }
}

TEST(V1495Fragment, TriggerTypeKeepsEveryFourBitValue)
{
  // Values 0 and 10 to 15 have no enumerator tested below, yet they must come back unchanged. The
  // ordinal bits beneath the type are set to show that they stay out of it.
  for (std::uint32_t t = 0; t < 16; ++t) {
    auto const frag = record_fragment(with_word(1, t << 12 | 0x0FFF));
    EXPECT_EQ(static_cast<unsigned>(V1495Fragment{ frag }.trigger_type()), t);
  }
  // These numbers are the codes found in the data, since the accessor returns the four-bit field
  // as this type. Renumbering an enumerator would change the meaning of recorded events.
  EXPECT_EQ(V1495Fragment::tpc_high, 1);
  EXPECT_EQ(V1495Fragment::laser, 2);
  EXPECT_EQ(V1495Fragment::external, 3);
  EXPECT_EQ(V1495Fragment::pulser, 4);
  EXPECT_EQ(V1495Fragment::random, 5);
  EXPECT_EQ(V1495Fragment::tpc_low, 6);
  EXPECT_EQ(V1495Fragment::tpc, 7);
  EXPECT_EQ(V1495Fragment::veto_ls, 8);
  EXPECT_EQ(V1495Fragment::veto_cw, 9);
}

// Before board run 5800 the two counters tick every 20 ns, from then on every 100 ns.
TEST(V1495Fragment, RunDivisorOfTheTimeCounters)
{
  struct Case
  {
    std::uint16_t run;
    std::uint32_t raw;
    std::uint32_t expected;
  };
  // Older counts are divided by 5 to reach 100 ns units, and the remainder is dropped: 12 gives 2
  // and 4 gives 0. Run 5800 itself already uses the new unit.
  Case const cases[] = {
    { 5799, 12, 2 },
    { 5800, 12, 12 },
    { 5801, 12, 12 },
    { 0, 4, 0 },
    { 1, 10, 2 },
    { 5799, 0xFFFFFFFF, 858993459 },
    { 5800, 0xFFFFFFFF, 0xFFFFFFFF },
    { 65535, 7, 7 },
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "run " << c.run << " raw " << c.raw);
    Record r{};
    // The run is widened before the shift, as 65535 << 16 does not fit a signed int. The low half
    // is filled to show that the event size does not affect the run.
    r[0] = std::uint32_t{ c.run } << 16 | 0xFFFF;
    // Words 11 and 12 hold the inhibit and live time counters. Giving both the same raw value lets
    // one expected number serve for the two.
    r[11] = c.raw;
    r[12] = c.raw;
    auto const frag = record_fragment(r);
    V1495Fragment const v{ frag };
    EXPECT_EQ(v.live_time_100ns(), c.expected);
    EXPECT_EQ(v.incremental_inhibit_time_100ns(), c.expected);
  }
}

TEST(V1495Fragment, TriggerPatternOfTheFortyChannels)
{
  struct Case
  {
    std::uint32_t low, word7;
    std::vector<int> channels;
  };
  // Word 6 holds channels 0 to 31 and the low byte of word 7 holds channels 32 to 39, so bit 7 of
  // word 7 is channel 39.
  Case const cases[] = {
    { 0, 0xFFFFFF00, {} },                  // prescale and digital sum are not pattern bits
    { 0x00000001, 0x00000080, { 0, 39 } },  // first and last channel
    { 0x80000000, 0x00000001, { 31, 32 } }, // across the two words
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.low << " " << c.word7);
    Record r{};
    r[6] = c.low;
    r[7] = c.word7;
    auto const frag = record_fragment(r);
    V1495Fragment const v{ frag };
    std::vector<int> in;
    for (int ch = 0; ch < 40; ++ch)
      if (v.channel_in_trigger(ch)) in.push_back(ch);
    EXPECT_EQ(in, c.channels);
    EXPECT_EQ(v.trigger_multiplicity(), in.size());
    // Numbers outside 0 to 39 must answer false without being used as a shift count; shifting a
    // 64-bit pattern by -1 or 64 is undefined.
    EXPECT_FALSE(v.channel_in_trigger(-1));
    EXPECT_FALSE(v.channel_in_trigger(40));
    EXPECT_FALSE(v.channel_in_trigger(64));
  }
  Record r{};
  r[6] = 0xFFFFFFFF;
  r[7] = 0xFFFFFFFF;
  auto const frag = record_fragment(r);
  // Of the 64 bits set, 24 belong to the prescale and digital sum and must be masked off before
  // counting.
  EXPECT_EQ(V1495Fragment{ frag }.trigger_multiplicity(), 40u);
  EXPECT_EQ(V1495Fragment{ frag }.trigger_pattern(), 0xFFFFFFFFFFull);
}

TEST(V1495Fragment, ShortPayloadReadsMissingWordsAsZero)
{
  Record full;
  // The low bits carry the word's own index, so a value taken from the wrong place is
  // recognisable.
  for (std::size_t i = 0; i < full.size(); ++i)
    full[i] = 0x16A87000u + static_cast<std::uint32_t>(i); // run 5800, type 7 in word 1
  auto const whole = record_fragment(full);
  EXPECT_FALSE(V1495Fragment{ whole }.fast_verify()); // word 9 is not zero here

  // Odd lengths bring in the pad word. Length 8 ends just before the trigger counter, and 12 lacks
  // the last word alone.
  for (std::size_t n : { 0u, 1u, 2u, 4u, 8u, 9u, 12u }) {
    SCOPED_TRACE(testing::Message() << n << " words");
    auto const frag = pack_words(std::vector<std::uint32_t>(full.begin(), full.begin() + n));
    V1495Fragment const v{ frag };
    // The payload holds n words rounded up to an even count; the pad word reads as zero too.
    std::size_t const held = (n + 1) / 2 * 2;
    // This is the expected view of the payload: zero from index n on, whether the word is padding
    // or absent.
    auto word = [&](std::size_t i) { return i < n ? full[i] : 0u; };
    EXPECT_EQ(v.run_number(), held > 0 ? word(0) >> 16 : 0u);
    EXPECT_EQ(v.trigger_type(), held > 1 ? (word(1) >> 12 & 0xF) : 0u);
    EXPECT_EQ(v.trigger_counter(), word(8));
    // Word 12 is missing at each of these lengths, so the expected live time is zero throughout.
    EXPECT_EQ(v.live_time_100ns(), word(12));
    EXPECT_EQ(v.trigger_pattern(), word(6) | std::uint64_t{ word(7) & 0xFF } << 32);
    EXPECT_FALSE(v.fast_verify());
  }
}

TEST(V1495Fragment, FastVerify)
{
  Record r{};
  // The event size must state the thirteen words of the record. The check still passes with the
  // pad word that packing adds to the payload.
  r[0] = 13;
  EXPECT_TRUE(V1495Fragment{ record_fragment(r) }.fast_verify());
  r[9] = 0x100; // reserved bits of word 9
  EXPECT_FALSE(V1495Fragment{ record_fragment(r) }.fast_verify());
  EXPECT_EQ(V1495Fragment::pod_size(), 52u);
}

TEST(V1495Fragment, MetadataLayout)
{
  using md = V1495Fragment::metadata;
  // The offsets fix the stored byte layout. The microseconds at offset 8 require a 64-bit seconds
  // field, so a platform with a shorter one fails here.
  EXPECT_EQ(sizeof(md), 32u);
  EXPECT_EQ(offsetof(md, trigger_time), 0u);
  EXPECT_EQ(offsetof(md, trigger_time.tv_usec), 8u);
  EXPECT_EQ(offsetof(md, serial), 16u);
  EXPECT_EQ(offsetof(md, firmware_version), 18u);
  EXPECT_EQ(offsetof(md, threshold), 19u);
  EXPECT_EQ(offsetof(md, inhibit_20ns), 20u);
  EXPECT_EQ(offsetof(md, g2_threshold), 24u);
  EXPECT_EQ(offsetof(md, g2_gate_20ns), 26u);
  EXPECT_EQ(offsetof(md, g2_prescale), 27u);
  EXPECT_EQ(offsetof(md, g2_threshold_high), 28u);
  EXPECT_EQ(offsetof(md, unused), 30u);
}
