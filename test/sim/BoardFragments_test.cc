// The boards' fragments as the simulator encodes them, read back through the readers the
// modules use: every field where the reader finds it, for the corners of each format.

#include "sim/BoardFragments.h"

#include "Data/V1190Fragment.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"
#include "cetlib_except/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

using namespace zorv::sim;
using zorv::V1190Fragment;
using zorv::V1495Fragment;
using zorv::V172xFragment;

namespace {

  // A sample that tells its channel and place apart.
  std::uint16_t sample_of(int ch, std::uint32_t i)
  {
    // Channels lie 509 apart and neighbouring samples 7, so the short records used here never
    // share a value: channel 1, sample 2 gives 523. The mask keeps the result within 12 bits.
    return static_cast<std::uint16_t>((ch * 509 + i * 7) & 0xFFF);
  }

} // namespace

TEST(BoardFragments, DigitizerEventDecodesBack)
{
  // The input of the encoder and the one value that is not read off directly, the time tag after
  // its conversion to clock ticks and its wrap.
  struct Case
  {
    int board_id;
    // Bit n stands for channel n, so 0x05 means channels 0 and 2.
    unsigned mask;
    std::uint32_t counter;
    double trigger_ns;
    std::uint32_t record_length;
    std::uint32_t time_tag; // 8 ns clock, 31 bits
  };
  // In the second case the time is 0x80000003 ticks of 8 ns, of which 31 bits leave 3, and the
  // counter keeps 0x234567. In the third, 123456789 / 8 is cut down to 15432098.
  Case const cases[] = {
    { 0, 0xFF, 1, 0, 6, 0 },
    { 31, 0x05, 0x1234567, 8.0 * 0x80000003, 4, 3 }, // 24-bit counter and 31-bit time tag wrap
    { 3, 0x80, 77, 123456789.0, 2, 15432098 },
    { 4, 0x00, 5, 1000, 8, 125 }, // no channel: the header alone
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mask);
    // The encoder takes the records of the present channels one after another in channel order,
    // with no gap for an absent one.
    std::vector<std::uint16_t> samples;
    for (int ch = 0; ch < 8; ++ch)
      if ((c.mask >> ch) & 1u)
        for (std::uint32_t i = 0; i < c.record_length; ++i)
          samples.push_back(sample_of(ch, i));
    auto const frag =
      v172x_fragment(c.board_id, c.mask, c.counter, c.trigger_ns, c.record_length, samples);
    EXPECT_EQ(frag.type(), v172x_type);
    EXPECT_EQ(frag.fragmentID(), c.board_id);
    // The fragment's own header keeps the full counter and the time in nanoseconds; the wrapped
    // values are in the board's words, checked further down.
    EXPECT_EQ(frag.sequenceID(), c.counter);
    EXPECT_EQ(frag.timestamp(), static_cast<std::uint64_t>(c.trigger_ns));

    V172xFragment const v{ frag };
    auto const present = static_cast<unsigned>(std::popcount(c.mask));
    EXPECT_EQ(v.board_id(), c.board_id);
    EXPECT_EQ(v.channel_mask(), c.mask);
    EXPECT_EQ(v.event_counter(), c.counter & 0xFFFFFF);
    EXPECT_EQ(v.trigger_time_tag(), c.time_tag);
    // Four header words, then two samples to a word: eight channels of 6 samples make 4 + 8 * 6 /
    // 2 = 28 words, and an empty mask leaves 4.
    EXPECT_EQ(v.event_size(), 4 + present * c.record_length / 2);
    EXPECT_EQ(v.enabled_channels(), present);
    EXPECT_EQ(v.total_adc_values(), samples.size());
    for (int ch = 0; ch < 8; ++ch) {
      if (!((c.mask >> ch) & 1u)) continue;
      // An assertion, as the loop below indexes up to this length. It is reached just for a
      // present channel, so the case with an empty mask never asks for it.
      ASSERT_EQ(v.adc_values_for_channel(), c.record_length);
      // With mask 0x05, channel 2 is the second record stored, so the reader must find it by
      // counting the present channels below it and not by its number.
      for (std::uint32_t i = 0; i < c.record_length; ++i)
        EXPECT_EQ(v.chDataBegin(ch)[i], sample_of(ch, i)) << "channel " << ch << " sample " << i;
    }
  }

  // Samples that do not fill the present channels' records are refused.
  std::vector<std::uint16_t> const three(3, 100);
  EXPECT_THROW(v172x_fragment(0, 0x01, 1, 0, 4, three), cet::exception);
  // Here the count of samples does match the record length, but three samples cannot fill whole
  // words of two.
  EXPECT_THROW(v172x_fragment(0, 0x01, 1, 0, 3, three), cet::exception);
}

TEST(BoardFragments, TriggerRecordDecodesBack)
{
  struct Case
  {
    TriggerRecord r;
    std::uint32_t ticks; // counter ticks per 100 ns the run's firmware uses
  };
  // Runs 5799 and 5800 stand on either side of the change in tick rate. The other values reach the
  // ends of their fields, such as a trigger pattern of 40 bits, which needs more than one 32-bit
  // word.
  Case const cases[] = {
    { { 5799, 4097, V1495Fragment::laser, 0xFFFFFF, 49999999, 49999991, 0x8000000001ull, 0xFFFF,
        123, 250, 5000 },
      5 },
    { { 5800, 12, V1495Fragment::tpc, 17, 1, 49999990, 0x00FFFFFFFFull, 5, 0, 0, 0xFFFFFFFF }, 1 },
    { { 65535, 0xFFFFFFFF, 15, 0, 0, 0, 0, 0, 0xFFFFFFFF, 7, 9 }, 1 },
  };
  for (auto const& c : cases) {
    auto const& r = c.r;
    SCOPED_TRACE(r.board_run);
    EXPECT_EQ(v1495_ticks_per_100ns(r.board_run), c.ticks);
    auto const words = v1495_words(r);
    auto const frag = v1495_fragment(words, r.trigger_counter, 2.5e9);
    EXPECT_EQ(frag.type(), v1495_type);
    EXPECT_EQ(frag.sequenceID(), r.trigger_counter);
    // 2500000000 is more than a signed 32-bit integer can hold, so a conversion through one would
    // show.
    EXPECT_EQ(frag.timestamp(), 2500000000u);

    V1495Fragment const v{ frag };
    ASSERT_TRUE(v.fast_verify());
    EXPECT_EQ(v.event_size(), trigger_record_words);
    EXPECT_EQ(v.run_number(), r.board_run);
    EXPECT_EQ(static_cast<int>(v.trigger_type()), r.trigger_type);
    // The ordinal is the low 12 bits of the counter, so 4097 reads back as 1, while the counter
    // itself is stored whole.
    EXPECT_EQ(v.trigger_ordinal(), r.trigger_counter & 0xFFF);
    EXPECT_EQ(v.board_id(), trigger_board_id);
    EXPECT_EQ(v.gps_coarse_s(), r.gps_coarse_s);
    EXPECT_EQ(v.gps_fine_20ns(), r.gps_fine_20ns);
    EXPECT_EQ(v.gps_pps_20ns(), r.gps_pps_20ns);
    EXPECT_EQ(v.trigger_pattern(), r.trigger_pattern);
    EXPECT_EQ(v.tpc_digital_sum(), r.digital_sum);
    EXPECT_EQ(v.trigger_counter(), r.trigger_counter);
    EXPECT_EQ(v.total_inhibit_time_us(), r.total_inhibit_us);
    // The record holds raw counter ticks and the reader gives units of 100 ns: at 5 ticks a unit,
    // 250 counts read as 50 and 5000 as 1000.
    EXPECT_EQ(v.incremental_inhibit_time_100ns(), r.inhibit_counts / c.ticks);
    EXPECT_EQ(v.live_time_100ns(), r.live_counts / c.ticks);

    // What a board writes short of the whole record does not pass for one.
    auto const part =
      v1495_fragment({ words.data(), trigger_record_words - 1 }, r.trigger_counter, 0);
    EXPECT_FALSE(V1495Fragment{ part }.fast_verify());
  }
}

TEST(BoardFragments, TdcBufferDecodesBack)
{
  using Word = V1190Fragment::Word;
  struct Case
  {
    char const* what;
    std::vector<TdcHit> hits;
    bool trailing_edges;
    std::uint32_t width;
  };
  // The cases cover an empty buffer, regrouping by chip, a trailing edge that would pass the end
  // of the counter, and channel numbers just outside 0 to 127.
  Case const cases[] = {
    { "no hit", {}, true, 300 },
    { "hits of every chip, given out of chip order",
      { { 100, 7 }, { 3, 5 }, { 40, 1 }, { 31, 9 }, { 127, 2 }, { 64, 0 } },
      false,
      1 },
    { "trailing edges, the last one held at the counter's end",
      { { 0, 10 }, { 33, 20 }, { 33, 21 }, { 96, tdc_max_measurement - 2 } },
      true,
      300 },
    { "channels the board does not have are not written",
      { { -1, 4 }, { 128, 4 }, { 5, 4 } },
      true,
      1 },
  };
  // The event count keeps 0x000123 of this and the event id 0x123.
  std::uint32_t const counter = 0x400123;      // past the 22-bit event count and 12-bit event id
  // The time tag counts units of 800 ns, and 27 bits of 0x8000005 leave 5. The bunch id counts 32
  // to such a unit: 32 * 0x8000005 is 0x1000000A0, whose low 12 bits are 0x0A0.
  double const trigger_ns = 800.0 * 0x8000005; // 27-bit time tag and 12-bit bunch id wrap
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    for (int geo : { 0, 1 }) {
      auto const words = v1190_words(geo, counter, trigger_ns, c.hits, c.trailing_edges, c.width);
      auto const frag = v1190_fragment(geo, words, counter, trigger_ns);
      EXPECT_EQ(frag.type(), v1190_type);
      EXPECT_EQ(frag.fragmentID(), 200 + geo);
      V1190Fragment const v{ frag };
      // The fragment holds an even number of words, so an odd buffer gains one filler. With four
      // chips and no hit there are 1 + 4 * 2 + 2 = 11 words, stored as 12.
      ASSERT_EQ(v.size_words(), words.size() + words.size() % 2);
      EXPECT_EQ(v.dataEnd()[-1].type(), words.size() % 2 != 0 ? Word::filler : Word::trailer);
      EXPECT_EQ(v.board_id(), geo);

      Word const* w = v.dataBegin();
      ASSERT_EQ(w->type(), Word::global_header);
      EXPECT_EQ(w->event_count(), counter & 0x3FFFFF);
      ++w;
      std::vector<TdcHit> read;
      // From here w walks the buffer in order. A chip without hits still has its header and
      // trailer, so the loop expects both for all chips.
      for (int chip = 0; chip < tdc_chips; ++chip) {
        Word const* const header = w;
        ASSERT_EQ(w->type(), Word::tdc_header);
        EXPECT_EQ(w->tdc(), chip);
        EXPECT_EQ(w->event_id(), counter & 0xFFF);
        EXPECT_EQ(w->bunch_id(), 0x0A0u);
        for (++w; w->type() == Word::measurement_w; ++w) {
          EXPECT_EQ(w->channel() / 32, chip);
          if (!w->trailing_edge()) {
            read.push_back({ w->channel(), w->measurement() });
            continue;
          }
          ASSERT_TRUE(c.trailing_edges);
          ASSERT_FALSE(read.empty());
          EXPECT_EQ(w->channel(), read.back().channel);
          // A trailing edge directly follows its leading edge, so it is checked against the last
          // hit read. With a width of 300, a hit at 20 ends at 320, and one at tdc_max_measurement
          // - 2 is held at the maximum.
          EXPECT_EQ(w->measurement(),
                    std::min(read.back().measurement + c.width, tdc_max_measurement));
        }
        ASSERT_EQ(w->type(), Word::tdc_trailer);
        EXPECT_EQ(w->tdc(), chip);
        // The count includes the header and the trailer, where w now stands: 2 for a chip without
        // hits, 6 for one with two hits and their trailing edges.
        EXPECT_EQ(w->tdc_word_count(), static_cast<std::size_t>(w - header + 1));
        ++w;
      }
      ASSERT_EQ(w->type(), Word::extended_time_tag_w);
      EXPECT_EQ(w->extended_time_tag(), 0x0000005u);
      ++w;
      ASSERT_EQ(w->type(), Word::trailer);
      EXPECT_EQ(w->geo(), geo);
      // The trailer counts the words the board wrote, without the filler that the fragment may add
      // after it.
      EXPECT_EQ(w->word_count(), words.size());

      // Every hit of a channel the board has, each under its chip in the order given.
      std::vector<TdcHit> expected;
      // Going through the hits once per chip groups them without sorting: channels 100, 3, 40, 31,
      // 127, 64 come out as 3, 31, 40, 64, 100, 127.
      for (int chip = 0; chip < tdc_chips; ++chip)
        for (auto const& h : c.hits)
          if (h.channel >= 0 && h.channel < tdc_channels && h.channel / 32 == chip)
            expected.push_back(h);
      ASSERT_EQ(read.size(), expected.size());
      for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].channel, expected[i].channel);
        EXPECT_EQ(read[i].measurement, expected[i].measurement);
      }
    }
  }
}
