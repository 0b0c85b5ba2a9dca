/*
 * Checks how 32-bit V1190 data words are decoded and how a fragment's payload is walked as a
 * sequence of them. The word tests build raw values by hand, with type_bits supplying the type
 * code and the remaining bits the fields, then read them back through the accessors. An accessor
 * used on a word of the wrong type must throw WrongV1190Word. The fragment tests pass word lists
 * through pack_words, which fills whole 64-bit units, and lay a V1190Fragment over the result, so
 * an odd word count also exposes the pad word.
 */
#include "Data/V1190Fragment.hh"
#include "sim/PackWords.h"

#include "test/common/ExpectCetException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using zorv::V1190Fragment;
using zorv::sim::pack_words;
using Word = V1190Fragment::Word;

namespace {

  // The type code sits in the top five bits, 27 to 31: global_header is 8, which gives 0x40000000.
  // The conversion to std::uint32_t comes before the shift because 16 << 27 needs bit 31, the sign
  // bit of a 32-bit int.
  constexpr std::uint32_t type_bits(Word::types t)
  {
    return std::uint32_t{ t } << 27;
  }

} // namespace

TEST(V1190Word, TypeOfEveryWord)
{
  struct Case
  {
    std::uint32_t raw;
    unsigned type;
  };
  // Rows with the low 27 bits set show that field bits do not disturb the type: 0xC7FFFFFF >> 27
  // is still 24. A code without an enumerator is returned as a number and is not rejected.
  Case const cases[] = {
    { 0x00000000, Word::measurement_w },
    { 0x07FFFFFF, Word::measurement_w },
    { 0x08000000, Word::tdc_header },
    { 0x18000000, Word::tdc_trailer },
    { 0x20000000, Word::tdc_error },
    { 0x40000000, Word::global_header },
    { 0x80000000, Word::trailer },
    { 0x88000000, Word::extended_time_tag_w },
    { 0xC0000000, Word::filler },
    { 0xC7FFFFFF, 24 },
    { 0xF8000000, 31 }, // names no type, still decoded
  };
  for (auto const& c : cases)
    EXPECT_EQ(Word{ c.raw }.type(), c.type) << std::hex << c.raw;
}

TEST(V1190Word, FieldsFromWords)
{
  using Get = std::function<std::uint64_t(Word const&)>;
  struct Case
  {
    char const* what;
    std::uint32_t raw;
    // The accessors differ in return type; widening the results to 64 bits lets one table hold
    // them.
    Get get;
    std::uint64_t expected;
  };
  // Several rows read one raw word through different accessors, with neighbouring fields set so
  // that a wrong shift or mask shows. For 1u << 26 | 3u << 19 | 1000, the channel must be 3
  // without picking up the edge bit above it. The error flags row sets bits 0 to 15, one more than
  // the field has, and expects 0x7FFF.
  Case const cases[] = {
    // measurement: bit 26 trailing edge, channel 19-25, value 0-18
    { "trailing edge", 1u << 26 | 3u << 19 | 1000, [](Word const& w) { return w.trailing_edge(); },
      1 },
    { "channel", 1u << 26 | 3u << 19 | 1000, [](Word const& w) { return w.channel(); }, 3 },
    { "measurement", 1u << 26 | 3u << 19 | 1000, [](Word const& w) { return w.measurement(); },
      1000 },
    { "leading edge", 127u << 19 | 0x7FFFF, [](Word const& w) { return w.trailing_edge(); }, 0 },
    { "channel 127", 127u << 19 | 0x7FFFF, [](Word const& w) { return w.channel(); }, 127 },
    { "measurement max", 127u << 19 | 0x7FFFF, [](Word const& w) { return w.measurement(); },
      0x7FFFF },
    // global header: geo 0-4, event count 5-26
    { "header geo", type_bits(Word::global_header) | 0x00000001,
      [](Word const& w) { return w.geo(); }, 1 },
    { "header geo max", type_bits(Word::global_header) | 0x07FFFFFF,
      [](Word const& w) { return w.geo(); }, 31 },
    { "event count", type_bits(Word::global_header) | 12345u << 5 | 1,
      [](Word const& w) { return w.event_count(); }, 12345 },
    // TDC header: bunch id 0-11, event id 12-23, tdc 24-25
    { "bunch id", type_bits(Word::tdc_header) | 2u << 24 | 0xABCu << 12 | 0x123,
      [](Word const& w) { return w.bunch_id(); }, 0x123 },
    { "event id", type_bits(Word::tdc_header) | 2u << 24 | 0xABCu << 12 | 0x123,
      [](Word const& w) { return w.event_id(); }, 0xABC },
    { "tdc of header", type_bits(Word::tdc_header) | 2u << 24 | 0xABCu << 12 | 0x123,
      [](Word const& w) { return w.tdc(); }, 2 },
    // TDC trailer: word count 0-11, event id 12-23, tdc 24-25
    { "tdc word count", type_bits(Word::tdc_trailer) | 3u << 24 | 0x00Fu << 12 | 0x02A,
      [](Word const& w) { return w.tdc_word_count(); }, 42 },
    { "trailer event id", type_bits(Word::tdc_trailer) | 3u << 24 | 0x00Fu << 12 | 0x02A,
      [](Word const& w) { return w.event_id(); }, 15 },
    { "tdc of trailer", type_bits(Word::tdc_trailer) | 3u << 24 | 0x00Fu << 12 | 0x02A,
      [](Word const& w) { return w.tdc(); }, 3 },
    // TDC error: flags 0-14
    { "error flags", type_bits(Word::tdc_error) | 1u << 24 | 0xFFFF,
      [](Word const& w) { return w.error_flags(); }, 0x7FFF },
    { "tdc of error", type_bits(Word::tdc_error) | 1u << 24 | 0xFFFF,
      [](Word const& w) { return w.tdc(); }, 1 },
    // extended trigger time tag: 0-26
    { "extended time tag", type_bits(Word::extended_time_tag_w) | 0x07FFFFFF,
      [](Word const& w) { return w.extended_time_tag(); }, 0x07FFFFFF },
    // global trailer: geo 0-4, word count 5-20, status 24-26
    { "trailer geo", type_bits(Word::trailer) | 5u << 24 | 77u << 5 | 1,
      [](Word const& w) { return w.geo(); }, 1 },
    { "word count", type_bits(Word::trailer) | 5u << 24 | 77u << 5 | 1,
      [](Word const& w) { return w.word_count(); }, 77 },
    { "status", type_bits(Word::trailer) | 5u << 24 | 77u << 5 | 1,
      [](Word const& w) { return w.status(); }, 5 },
  };
  for (auto const& c : cases)
    EXPECT_EQ(c.get(Word{ c.raw }), c.expected) << c.what;
}

// A field read from a word of another type is a data error, reported with both types.
TEST(V1190Word, CheckedFieldsNameBothTypes)
{
  using Read = std::function<void(Word const&)>;
  struct Case
  {
    char const* what;
    std::uint32_t raw;
    // The result is discarded, since these calls are expected to throw before returning one.
    Read read;
    // The first number is the type the word has, the second a type the accessor accepts. Where
    // several are accepted, the message names one of them: geo reports 8 although types 3 and 16
    // pass as well.
    char const* message;
  };
  Case const cases[] = {
    { "channel of a global header", type_bits(Word::global_header),
      [](Word const& w) { w.channel(); }, "type is 8 while request is for 0" },
    { "geo of a measurement", 3u << 19, [](Word const& w) { w.geo(); },
      "type is 0 while request is for 8" },
    { "trailing edge of a filler", type_bits(Word::filler),
      [](Word const& w) { w.trailing_edge(); }, "type is 24 while request is for 0" },
    { "measurement of a tdc header", type_bits(Word::tdc_header),
      [](Word const& w) { w.measurement(); }, "type is 1 while request is for 0" },
    { "geo of an unknown type", 0xF8000000, [](Word const& w) { w.geo(); },
      "type is 31 while request is for 8" },
    { "word count of a tdc trailer", type_bits(Word::tdc_trailer),
      [](Word const& w) { w.word_count(); }, "type is 3 while request is for 16" },
    { "tdc of a measurement", 0, [](Word const& w) { w.tdc(); },
      "type is 0 while request is for 1" },
    { "event id of a tdc error", type_bits(Word::tdc_error), [](Word const& w) { w.event_id(); },
      "type is 4 while request is for 1" },
    { "extended time tag of a trailer", type_bits(Word::trailer),
      [](Word const& w) { w.extended_time_tag(); }, "type is 16 while request is for 17" },
  };
  for (auto const& c : cases)
    EXPECT_TRUE(throws_cet([&] { c.read(Word{ c.raw }); }, "WrongV1190Word", c.message)) << c.what;

  // Any of the listed types passes; geo is valid in three of them.
  for (auto t : { Word::global_header, Word::tdc_trailer, Word::trailer })
    EXPECT_NO_THROW(Word{ type_bits(t) }.geo());
  // The word matches the second type in the list, so a check that stopped at the first would throw
  // here.
  EXPECT_NO_THROW(
    Word{ type_bits(Word::tdc_trailer) }.check_type(Word::global_header, Word::tdc_trailer));
}

TEST(V1190Fragment, WalkCoversTheWholePayload)
{
  // One event followed by a filler. Channel 5 has a leading edge at 200 and a trailing edge at
  // 260. The TDC trailer counts 4 words, from the TDC header through itself, and the global
  // trailer counts 6, from the global header through itself; the filler is outside both counts.
  std::vector<std::uint32_t> const words{
    type_bits(Word::global_header) | 7u << 5 | 1,
    type_bits(Word::tdc_header),
    5u << 19 | 200,
    1u << 26 | 5u << 19 | 260,
    type_bits(Word::tdc_trailer) | 4,
    type_bits(Word::trailer) | 6u << 5 | 1,
    type_bits(Word::filler),
  };
  // The second argument is the value of the pad word. A pad of zero would decode as a measurement
  // on channel 0, so a filler is used to keep the walk free of a false hit.
  auto const frag = pack_words(words, type_bits(Word::filler));
  V1190Fragment const v{ frag };
  EXPECT_EQ(v.dataEnd() - v.dataBegin(), 8); // seven words and the pad of the last 64-bit unit
  EXPECT_EQ(v.size_words(), 8u);
  std::vector<unsigned> types;
  for (auto const* w = v.dataBegin(); w != v.dataEnd(); ++w)
    types.push_back(w->type());
  // The final 24 is the pad; the one before it is the filler from the list.
  EXPECT_EQ(types, (std::vector<unsigned>{ 8, 1, 0, 0, 3, 16, 24, 24 }));
  EXPECT_EQ(v.dataBegin()[2].channel(), 5);
  EXPECT_EQ(v.dataBegin()[3].measurement(), 260u);
  // The board id is the geo field of the first word, so both calls must agree.
  EXPECT_EQ(v.front().geo(), 1);
  EXPECT_EQ(v.board_id(), 1);
}

TEST(V1190Fragment, EmptyPayload)
{
  artdaq::Fragment const frag;
  V1190Fragment const v{ frag };
  EXPECT_EQ(v.dataBegin(), v.dataEnd());
  EXPECT_TRUE(v.empty());
  // Without a first word, board_id reports -1 as a value while front throws, so a caller of
  // board_id has to test for -1.
  EXPECT_EQ(v.board_id(), -1);
  EXPECT_TRUE(throws_cet([&] { v.front(); }, "WrongV1190Word", "fragment holds no word"));
}

TEST(V1190Fragment, BoardIdNeedsAGlobalHeader)
{
  // The first word is a filler whose low five bits are zero. Reading geo without testing the type
  // would give board 0, which could not be told from a real board.
  auto const frag = pack_words(std::vector<std::uint32_t>{ type_bits(Word::filler), 0x00000001 });
  EXPECT_EQ(V1190Fragment{ frag }.board_id(), -1);
}

TEST(V1190Fragment, MetadataLayout)
{
  using md = V1190Fragment::metadata;
  // The metadata is stored as raw bytes with the fragment, so a moved field would make existing
  // data read wrongly. These numbers pin the layout; reordering or resizing a field must fail
  // here.
  EXPECT_EQ(sizeof(md), 24u);
  EXPECT_EQ(offsetof(md, serial0), 0u);
  EXPECT_EQ(offsetof(md, serial1), 2u);
  EXPECT_EQ(offsetof(md, firmware_version), 4u);
  EXPECT_EQ(offsetof(md, resolution_ps), 6u);
  EXPECT_EQ(offsetof(md, gate_ns), 8u);
  EXPECT_EQ(offsetof(md, pre_trigger_ns), 12u);
  EXPECT_EQ(offsetof(md, unused), 16u);
}
