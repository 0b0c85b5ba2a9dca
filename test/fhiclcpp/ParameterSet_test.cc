// fhicl::ParameterSet: reading values as C++ types, the errors when they do not convert,
// editing, printing, and the customisation point for other types.

#include "fhiclcpp/ParameterSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A type outside fhicl that reads itself from a "label:instance" string.
namespace custom {
  // Filled by decode() below; OtherTypesPlugInThroughDecode reads it both alone and as an element
  // of a vector.
  struct Tag
  {
    std::string label;
    std::string instance;
  };
  // Kept in the same namespace as Tag, where argument-dependent lookup can find it for an
  // unqualified call, so fhicl needs no knowledge of the type.
  void decode(std::any const& a, Tag& tag)
  {
    std::string text;
    // The conversion to text is left to fhicl's own decode, so a value that is not a text, such as
    // a table, throws the usual type_mismatch.
    fhicl::detail::decode(a, text);
    // The first colon splits the text: for "daq:V1720" it is at position 3, so the label is "daq"
    // and the instance starts at 4. Without a colon, substr up to npos takes the whole text as the
    // label, and the instance stays empty.
    auto const colon = text.find(':');
    tag.label = text.substr(0, colon);
    tag.instance = colon == std::string::npos ? "" : text.substr(colon + 1);
  }
}

namespace {

  using fhicl::ParameterSet;

  // Runs the call and gives back a copy of the fhicl exception it threw, or nullopt when it threw
  // nothing. An exception of another type is not caught and fails the test by itself.
  std::optional<fhicl::exception> error_of(std::function<void()> const& f)
  {
    try {
      f();
    } catch (fhicl::exception const& e) {
      return e;
    }
    return std::nullopt;
  }

  // Parsed once on first use and shared by the reading tests; it is const, so no test can change
  // what another one sees.
  ParameterSet const& sample()
  {
    // Many values sit just beyond a type's limit: big exceeds a 32-bit int (2147483647), huge is
    // the largest 64-bit unsigned number, over is beyond even that, and fbig is beyond the largest
    // float, about 3.4e38.
    static ParameterSet const ps = ParameterSet::make(R"(
      i: -5  u: 7  big: 3000000000  huge: 18446744073709551615  f: 2.5  e: 1e3  x: 0x10  integral: 1.0
      neg: -1  frac: 3.5  word: abc  quoted: "5"  yes: true  inf: infinity  over: 1e20  fbig: 1e39
      nil: @nil
      s: [1, 2, 3]  m: [[1.5, 2], [], [3]]  ps: [{a: 1}, {a: 2}]  pair: [name, 4]  bad: [1, x, 3]
      t: { n: { v: 9 } list: [{k: 1}] }
      tag: "daq:V1720"  tags: [one, "two:b"]
    )");
    return ps;
  }

  // A number converts to any type that can hold its value, however it was written: 1e3 reads as
  // 1000, 0x10 as 16 and 1.0 as the int 1. A quoted "5" reads as a number too. In the other
  // direction, a number read as a string comes out in its normal form, so 1.0 gives "1".
  TEST(ParameterSetGet, ConvertsNumbersStringsAndBooleans)
  {
    ParameterSet const& ps = sample();
    EXPECT_EQ(ps.get<int>("i"), -5);
    EXPECT_EQ(ps.get<long>("i"), -5);
    EXPECT_EQ(ps.get<double>("i"), -5.0);
    EXPECT_EQ(ps.get<unsigned>("u"), 7u);
    EXPECT_EQ(ps.get<unsigned long>("u"), 7ul);
    EXPECT_EQ(ps.get<long long>("big"), 3000000000LL);
    EXPECT_EQ(ps.get<unsigned long long>("huge"), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(ps.get<double>("f"), 2.5);
    EXPECT_EQ(ps.get<float>("f"), 2.5f);
    EXPECT_EQ(ps.get<int>("e"), 1000);
    EXPECT_EQ(ps.get<int>("x"), 16);
    EXPECT_EQ(ps.get<int>("integral"), 1);
    EXPECT_EQ(ps.get<int>("quoted"), 5);
    EXPECT_EQ(ps.get<double>("over"), 1e20);
    EXPECT_EQ(ps.get<double>("inf"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(ps.get<bool>("yes"));
    EXPECT_EQ(ps.get<std::string>("word"), "abc");
    EXPECT_EQ(ps.get<std::string>("quoted"), "5");
    EXPECT_EQ(ps.get<std::string>("f"), "2.5");
    EXPECT_EQ(ps.get<std::string>("integral"), "1");
    EXPECT_EQ(ps.get<std::string>("yes"), "true");
  }

  TEST(ParameterSetGet, ContainersAndPaths)
  {
    ParameterSet const& ps = sample();
    EXPECT_EQ(ps.get<std::vector<int>>("s"), (std::vector<int>{ 1, 2, 3 }));
    EXPECT_EQ(ps.get<std::vector<std::string>>("s"), (std::vector<std::string>{ "1", "2", "3" }));
    // The empty row in the middle must survive as an empty vector and not be dropped.
    EXPECT_EQ(ps.get<std::vector<std::vector<double>>>("m"),
              (std::vector<std::vector<double>>{ { 1.5, 2 }, {}, { 3 } }));
    // The extra parentheses keep the preprocessor from taking the comma in the template arguments
    // as a separator between macro arguments.
    EXPECT_EQ((ps.get<std::array<unsigned long, 3>>("s")),
              (std::array<unsigned long, 3>{ 1, 2, 3 }));
    EXPECT_EQ((ps.get<std::pair<std::string, int>>("pair")),
              (std::pair<std::string, int>{ "name", 4 }));
    auto const tables = ps.get<std::vector<ParameterSet>>("ps");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1].get<int>("a"), 2);
    // A table that was read out is a ParameterSet of its own, with paths that start inside it; the
    // next line reaches the same value in one step from the top.
    EXPECT_EQ(ps.get<ParameterSet>("t").get<int>("n.v"), 9);
    EXPECT_EQ(ps.get<int>("t.n.v"), 9);
    EXPECT_EQ(ps.get<int>("s[1]"), 2);
    EXPECT_EQ(ps.get<double>("m[0][0]"), 1.5);
    EXPECT_EQ(ps.get<int>("t.list[0].k"), 1);
    EXPECT_EQ(ps.get<int>("ps[1].a"), 2);

    // Presence does not depend on the value: a nil and an empty sequence count as present.
    for (char const* present : { "t.n", "s[2]", "nil", "m[1]" })
      EXPECT_TRUE(ps.has_key(present)) << present;
    // Covers an index past the end, an unknown name, a step into a plain number, and malformed
    // paths. has_key answers false for all of them and does not throw.
    for (char const* absent :
         { "s[3]", "t.x", "i.j", "s[x]", "", "t..n", "t.", "s[1", "[0]", "s[-1]" })
      EXPECT_FALSE(ps.has_key(absent)) << absent;
  }

  // A default replaces an absent key and nothing else: "i" keeps its -5 although 4 is offered. A
  // key that is present but nil is still an error, as the next test shows with get<int>("nil", 3).
  TEST(ParameterSetGet, DefaultsOnlyForAbsentKeys)
  {
    ParameterSet const& ps = sample();
    EXPECT_EQ(ps.get<int>("missing", 4), 4);
    EXPECT_EQ(ps.get<int>("i", 4), -5);
    EXPECT_EQ(ps.get("missing", "fallback"), "fallback");
    EXPECT_EQ(ps.get<std::vector<int>>("t.missing", { 8 }), (std::vector<int>{ 8 }));
    int value = 0;
    EXPECT_FALSE(ps.get_if_present("missing", value));
    EXPECT_TRUE(ps.get_if_present("u", value));
    EXPECT_EQ(value, 7);
  }

  TEST(ParameterSetGet, ErrorsNameTheKeyAndTheProblem)
  {
    ParameterSet const& ps = sample();
    struct Case
    {
      // The read is wrapped in a function so that it runs inside error_of() and not while the
      // table of cases is being built.
      std::function<void()> call;
      fhicl::error code;
      std::string message; // expected part of the message
    };
    using fhicl::number_is_overflow;
    using fhicl::type_mismatch;
    // The two codes divide as follows: a value of the wrong kind, such as a negative number for an
    // unsigned type, a fraction or infinity for an int, is a type_mismatch, while a finite number
    // too large for the type is number_is_overflow. Numbers appear in the messages in their normal
    // form, so 3000000000 is reported as 3e9.
    Case const cases[] = {
      { [&] { ps.get<unsigned>("neg"); }, type_mismatch,
        "\"neg\": cannot convert the negative value -1 to unsigned int" },
      { [&] { ps.get<unsigned long>("i"); }, type_mismatch,
        "\"i\": cannot convert the negative value -5" },
      { [&] { ps.get<int>("frac"); }, type_mismatch, "\"frac\": 3.5 is not an integer" },
      { [&] { ps.get<int>("big"); }, number_is_overflow, "\"big\": 3e9 is out of range for int" },
      { [&] { ps.get<long long>("huge"); }, number_is_overflow, "\"huge\"" },
      { [&] { ps.get<unsigned long long>("over"); }, number_is_overflow,
        "\"over\": 1e20 is out of range" },
      { [&] { ps.get<float>("fbig"); }, number_is_overflow, "\"fbig\"" },
      { [&] { ps.get<int>("word"); }, type_mismatch, "\"word\": cannot convert \"abc\" to int" },
      { [&] { ps.get<int>("inf"); }, type_mismatch, "\"inf\": cannot convert +infinity to int" },
      { [&] { ps.get<bool>("u"); }, type_mismatch, "\"u\": cannot convert 7 to bool" },
      { [&] { ps.get<int>("t"); }, type_mismatch, "\"t\": cannot convert a table to int" },
      { [&] { ps.get<std::string>("s"); }, type_mismatch,
        "\"s\": cannot convert a sequence to std::string" },
      { [&] { ps.get<std::vector<int>>("i"); }, type_mismatch,
        "\"i\": cannot convert -5 to a sequence" },
      { [&] { ps.get<ParameterSet>("i"); }, type_mismatch, "\"i\": cannot convert -5 to a table" },
      { [&] { ps.get<int>("nil"); }, type_mismatch, "\"nil\": the value is nil" },
      { [&] { ps.get<std::string>("nil"); }, type_mismatch, "is nil" },
      { [&] { ps.get<int>("nil", 3); }, type_mismatch, "is nil" },
      { [&] { ps.get<ParameterSet>("nil"); }, type_mismatch, "is nil" },
      { [&] { ps.get<std::vector<int>>("bad"); }, type_mismatch,
        "\"bad\": element [1]: cannot convert \"x\" to int" },
      { [&] { ps.get<std::array<int, 2>>("s"); }, type_mismatch,
        "expected a sequence of 2 elements, found 3" },
      { [&] { ps.get<std::pair<int, int>>("s"); }, type_mismatch,
        "expected a sequence of 2 elements, found 3" },
      { [&] { ps.get<std::vector<std::vector<int>>>("s"); }, type_mismatch,
        "element [0]: cannot convert 1 to a sequence" },
      { [&] { ps.get<int>("t.n.missing"); }, fhicl::cant_find, "t.n.missing" },
      { [&] { ps.get<int>("s[7]"); }, fhicl::cant_find, "s[7]" },
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.message);
      auto const e = error_of(c.call);
      // ASSERT, because the lines below dereference the optional.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->categoryCode(), c.code);
      EXPECT_EQ(e->category(), fhicl::error_name(c.code));
      EXPECT_NE(e->explain_self().find(c.message), std::string::npos) << e->explain_self();
    }
    // For an absent key the explanation is exactly the full path that was asked for, with no other
    // text around it.
    auto const missing = error_of([&] { ps.get<std::string>("physics.producers.x"); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->category(), "Can't find key");
    EXPECT_EQ(missing->explain_self(), "physics.producers.x");
  }

  TEST(ParameterSetGet, OtherTypesPlugInThroughDecode)
  {
    ParameterSet const& ps = sample();
    auto const tag = ps.get<custom::Tag>("tag");
    EXPECT_EQ(tag.label, "daq");
    EXPECT_EQ(tag.instance, "V1720");
    // The vector is read element by element through the same decode(). In the sample "two:b" is
    // quoted because of its colon, while the bare word one needs no quotes.
    auto const tags = ps.get<std::vector<custom::Tag>>("tags");
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].label, "one");
    EXPECT_EQ(tags[1].instance, "b");
    // The failure arises in the conversion to text inside custom::decode, which does not know the
    // key, yet the message must name it.
    auto const e = error_of([&] { ps.get<custom::Tag>("t"); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->categoryCode(), fhicl::type_mismatch);
    EXPECT_NE(e->explain_self().find("\"t\""), std::string::npos);
  }

  TEST(ParameterSetEdit, PutReplaceEraseAndInspect)
  {
    ParameterSet ps;
    EXPECT_TRUE(ps.is_empty());
    ps.put("b", 1);
    ps.put("a", std::string{ "text" });
    ps.put("t.inner.v", 2.5); // creates the tables
    ps.put("s", std::vector<int>{ 1, 2, 3 });
    // A put without a value stores a nil, which counts as an atom and can later turn into a table.
    ps.put("n");
    EXPECT_FALSE(ps.is_empty());
    // Names come back in the order they were put. get_pset_names() below lists just the tables of
    // this level, so "t" is there and "t.inner" is not.
    EXPECT_EQ(ps.get_names(), (std::vector<std::string>{ "b", "a", "t", "s", "n" }));
    EXPECT_EQ(ps.get_pset_names(), (std::vector<std::string>{ "t" }));
    EXPECT_TRUE(ps.is_key_to_table("t.inner"));
    EXPECT_TRUE(ps.is_key_to_sequence("s"));
    EXPECT_TRUE(ps.is_key_to_atom("s[0]"));
    EXPECT_TRUE(ps.is_key_to_atom("n"));
    EXPECT_FALSE(ps.is_key_to_atom("missing"));
    EXPECT_FALSE(ps.is_key_to_table("s"));

    // Refused in turn: a name that already exists, a name with a space, an index past the end of
    // the sequence, a path that goes through a number, and NaN. All of them report cant_insert.
    for (auto const& [key, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           { "b", [&] { ps.put("b", 2); } },
           { "a b", [&] { ps.put("a b", 2); } },
           { "s[5]", [&] { ps.put_or_replace("s[5]", 2); } },
           { "b.c", [&] { ps.put_or_replace("b.c", 2); } },
           { "nan", [&] { ps.put("nan", std::numeric_limits<double>::quiet_NaN()); } } }) {
      auto const e = error_of(call);
      ASSERT_TRUE(e.has_value()) << key;
      EXPECT_EQ(e->categoryCode(), fhicl::cant_insert) << key;
    }
    // The refused calls, among them two aimed at "b", must have left the old value in place.
    EXPECT_EQ(ps.get<int>("b"), 1);

    ps.put_or_replace("b", 3);
    ps.put_or_replace("s[1]", 20);
    ps.put_or_replace("n.x", true); // a nil becomes a table
    // Printing sorts the names, unlike get_names(), which keeps the order of definition.
    EXPECT_EQ(ps.to_string(), R"(a:"text" b:3 n:{x:true} s:[1,20,3] t:{inner:{v:2.5}})");

    // Erasing an element closes the gap: [1,20,3] becomes [20,3]. Erasing the last name of a table
    // leaves an empty table behind, and erasing something that is not there returns false without
    // an error.
    EXPECT_TRUE(ps.erase("s[0]"));
    EXPECT_TRUE(ps.erase("t.inner.v"));
    EXPECT_TRUE(ps.erase("a"));
    EXPECT_FALSE(ps.erase("a"));
    EXPECT_FALSE(ps.erase("s[9]"));
    EXPECT_FALSE(ps.erase("b.c"));
    EXPECT_EQ(ps.to_string(), "b:3 n:{x:true} s:[20,3] t:{inner:{}}");
    // "b" is still first, so replacing a value keeps the place of its name.
    EXPECT_EQ(ps.get_names(), (std::vector<std::string>{ "b", "t", "s", "n" })); // definition order
  }

  TEST(ParameterSetEdit, WhatIsPutReadsBackAndPrintsAsFhicl)
  {
    ParameterSet inner;
    inner.put("k", -1);
    ParameterSet ps;
    ps.put("text", std::string{ "quote \" back \\ newline \n tab \t bell \a" });
    ps.put("f", 0.1f);
    ps.put("tiny", 1e-300);
    ps.put("big", 18446744073709551615ull);
    ps.put("flags", std::vector<bool>{ true, false });
    ps.put("tables", std::vector<ParameterSet>{ inner, ParameterSet{} });
    ps.put("nested", std::vector<std::vector<double>>{ { 1.5 }, {} });
    ps.put("pair", std::pair<std::string, int>{ "x", 1 });
    ps.put("empty", ParameterSet{});

    EXPECT_EQ(ps.get<std::string>("text"), "quote \" back \\ newline \n tab \t bell \a");
    // The float must be stored as the decimal 0.1. Widened to double in binary it would read back
    // as about 0.100000001 and differ from the double 0.1.
    EXPECT_EQ(ps.get<double>("f"), 0.1);
    EXPECT_EQ(ps.get<double>("tiny"), 1e-300);
    EXPECT_EQ(ps.get<unsigned long long>("big"), 18446744073709551615ull);
    EXPECT_EQ(ps.get<std::vector<bool>>("flags"), (std::vector<bool>{ true, false }));
    EXPECT_EQ(ps.get<std::vector<ParameterSet>>("tables")[0], inner);

    // Both printed forms must parse back into an equal set, so quotes, backslashes and control
    // characters have to be escaped on the way out.
    for (std::string const& text : { ps.to_string(), ps.to_indented_string() }) {
      SCOPED_TRACE(text);
      ParameterSet const back = ParameterSet::make(text);
      EXPECT_EQ(back, ps);
      // Printed alphabetically: the same names, in another order.
      auto names = ps.get_names();
      std::sort(names.begin(), names.end());
      EXPECT_EQ(back.get_names(), names);
    }
  }

  // Shows the three faces of a string that was put: how it is stored, how it reads as a text, and
  // whether it reads as a sequence of ints. A lone quote character is not a quoted string, so it
  // is kept as it is; an unfinished "[1, 2" and a sequence followed by more text stay plain texts.
  TEST(ParameterSetEdit, StringsPutAsFhiclText)
  {
    struct Case
    {
      std::string put;
      std::string stored; // to_string() of {v: <put>}
      std::string as_text;
      // Left unset, it means that reading the value as a sequence must throw type_mismatch. An
      // empty vector is different: "[]" does read as a sequence, one without elements.
      std::optional<std::vector<int>> as_ints = std::nullopt; // nullopt: not a sequence
    };
    std::vector<Case> const cases{
      { .put = "plain", .stored = R"(v:"plain")", .as_text = "plain" },
      // A text written as a FHiCL string is that string, without its quotes.
      { .put = R"("quoted")", .stored = R"(v:"quoted")", .as_text = "quoted" },
      { .put = R"("a \"b\"")", .stored = R"(v:"a \"b\"")", .as_text = R"(a "b")" },
      { .put = R"(")", .stored = R"(v:"\"")", .as_text = R"(")" },
      // A text that is a FHiCL sequence reads as one, and still as its text.
      { .put = "[1,2]", .stored = R"(v:"[1,2]")", .as_text = "[1,2]", .as_ints = { { 1, 2 } } },
      { .put = R"(" [ 3, 0x10 ]")",
        .stored = R"(v:" [ 3, 0x10 ]")",
        .as_text = " [ 3, 0x10 ]",
        .as_ints = { { 3, 16 } } },
      { .put = "[]", .stored = R"(v:"[]")", .as_text = "[]", .as_ints = std::vector<int>{} },
      { .put = "[1, 2", .stored = R"(v:"[1, 2")", .as_text = "[1, 2" },
      { .put = "[1] w: 2", .stored = R"(v:"[1] w: 2")", .as_text = "[1] w: 2" },
      // Reading a text as a sequence never reads a file.
      { .put = "[1]\n#include \"/dev/null\"",
        .stored = R"(v:"[1]\n#include \"/dev/null\"")",
        .as_text = "[1]\n#include \"/dev/null\"" },
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.put);
      ParameterSet ps;
      ps.put("v", c.put);
      EXPECT_EQ(ps.to_string(), c.stored);
      EXPECT_EQ(ps.get<std::string>("v"), c.as_text);
      if (c.as_ints) {
        EXPECT_EQ(ps.get<std::vector<int>>("v"), *c.as_ints);
      } else {
        auto const e = error_of([&] { ps.get<std::vector<int>>("v"); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->categoryCode(), fhicl::type_mismatch);
      }
      // Holds for every case, so a text that looks like a sequence or holds quotes is not turned
      // into something else by printing and parsing.
      EXPECT_EQ(ParameterSet::make(ps.to_string()), ps);
    }
  }

  TEST(ParameterSetEdit, IndentedText)
  {
    // Names alphabetically, three spaces per level, one sequence element per line.
    auto const ps =
      ParameterSet::make("s: [1, 2.50] t: { e: {} b: x } a: 1 l: [{c: 1}, [], [1e-3]]");
    // Numbers appear in their normal form, so 2.50 becomes 2.5, and empty tables and sequences
    // stay on one line. This form ends with a newline, while the one-line form checked below does
    // not.
    EXPECT_EQ(ps.to_indented_string(), "a: 1\n"
                                       "l: [\n"
                                       "   {\n"
                                       "      c: 1\n"
                                       "   },\n"
                                       "   [],\n"
                                       "   [\n"
                                       "      1e-3\n"
                                       "   ]\n"
                                       "]\n"
                                       "s: [\n"
                                       "   1,\n"
                                       "   2.5\n"
                                       "]\n"
                                       "t: {\n"
                                       "   b: \"x\"\n"
                                       "   e: {}\n"
                                       "}\n");
    EXPECT_EQ(ps.to_string(), R"(a:1 l:[{c:1},[],[1e-3]] s:[1,2.5] t:{b:"x" e:{}})");
  }

  TEST(ParameterSetEdit, EqualityIgnoresOrderButNotValues)
  {
    // A short name for the static function, so that each comparison fits on one line.
    auto const make = ParameterSet::make;
    // The order of names does not matter at the top or in an inner table, but the order of
    // sequence elements does, as [1, 2] against [2, 1] shows.
    EXPECT_EQ(make("a: 1 b: {x: 1 y: 2}"), make("b: {y: 2 x: 1} a: 1"));
    EXPECT_EQ(make("a: 1.0"), make("a: 1"));
    EXPECT_EQ(make("a: x"), make("a: \"x\""));
    EXPECT_FALSE(make("a: 1") == make("a: 2"));
    EXPECT_FALSE(make("a: [1]") == make("a: 1"));
    EXPECT_FALSE(make("a: [1, 2]") == make("a: [2, 1]"));
    EXPECT_FALSE(make("a: 1") == make("a: 1 b: 1"));
    EXPECT_FALSE(make("a: {}") == make("a: []"));
    // A quoted number is a string and so differs from the number, although get<int> can read
    // either of them.
    EXPECT_FALSE(make("a: \"1\"") == make("a: 1"));
  }

} // namespace

// Once record_reads() has been called, a set keeps the top-level names its reader asked for, so
// that names nobody looked at can be found. The record is shared with copies, but not with a table
// taken out or with a set stored elsewhere.
TEST(ParameterSet, RecordsTheNamesItsReaderLookedUp)
{
  auto ps = ParameterSet::make("a: 1 b: { c: 2 } d: [1, 2] e: 5 unread: 6");
  EXPECT_TRUE(ps.names_not_read().empty()) << "nothing is recorded before record_reads()";
  ps.record_reads();
  ps.get<int>("a");
  ps.get<int>("missing", 0); // asked for, absent: a known name all the same
  auto const copy = ps;      // a copy the reader made shares the record
  // A path counts for its first name: b.c marks "b", and the has_key call below marks "d", since
  // asking whether a key exists counts as looking it up.
  copy.get<int>("b.c");
  ps.has_key("d[1]");
  auto const sub = ps.get<ParameterSet>("b");
  sub.get_names(); // the table's own names, not the reader's
  // The unread names come in the order of definition, while names_read() is a sorted set and
  // includes "missing", which the set does not hold.
  EXPECT_EQ(ps.names_not_read(), (std::vector<std::string>{ "e", "unread" }));
  EXPECT_EQ(ps.names_read(), (std::set<std::string>{ "a", "b", "d", "missing" }));

  // A table stored inside another set is a plain value again.
  ParameterSet outer;
  outer.put("inner", ps);
  auto inner = outer.get<ParameterSet>("inner");
  EXPECT_TRUE(inner.names_read().empty());
  inner.record_reads();
  // Reads "e" through the stored set's own record; the next line checks that "e" still counts as
  // unread in the original.
  inner.get<int>("e");
  EXPECT_EQ(ps.names_not_read(), (std::vector<std::string>{ "e", "unread" }));

  // Listing or printing the names looks at every one of them.
  for (auto const& look : std::vector<std::function<void(ParameterSet const&)>>{
         [](ParameterSet const& p) { p.get_names(); },
         [](ParameterSet const& p) { p.get_pset_names(); },
         [](ParameterSet const& p) { p.to_string(); },
         [](ParameterSet const& p) { p.to_indented_string(); } }) {
    // A fresh set for each way of looking, so that one call's record cannot hide that another call
    // records nothing.
    auto p = ParameterSet::make("x: 1 y: 2");
    p.record_reads();
    look(p);
    EXPECT_TRUE(p.names_not_read().empty());
    EXPECT_EQ(p.names_read(), (std::set<std::string>{ "x", "y" }));
  }
}
