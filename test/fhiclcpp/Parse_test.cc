// The FHiCL grammar: valid documents and the set they give, invalid documents and where the
// error points, and #include lookup through files on disk.

#include "fhiclcpp/ParameterSet.h"
#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace {

  namespace fs = std::filesystem;

  // Runs f and hands back a copy of the fhicl::exception it throws, or nullopt when f returns
  // normally. The copy lets callers look at the error after the handler has ended. An exception of
  // another type isn't caught here and goes on to the test framework, so it still shows up as a
  // failure.
  std::optional<fhicl::exception> error_of(auto&& f)
  {
    try {
      f();
    } catch (fhicl::exception const& e) {
      return e;
    }
    return std::nullopt;
  }

  // One document that must parse, with the one-line text of the set it gives.
  struct Valid
  {
    char const* name;
    // Passed straight to ParameterSet::make, so a row needs no file on disk.
    char const* text;
    // Names stand in alphabetical order within each table, whatever order the document defines
    // them in: the "nesting" row defines s before e and expects e first.
    char const* expected; // ParameterSet::to_string() of the result
  };

  // Definitions take effect one after another, and most rows show what a later one does to an
  // earlier one. Indexes count from 0, so a[1]: 5 turns [1,2,3] into [1,5,3]. Erasing s[0] closes
  // the gap, so [1,2,3] becomes [2,3], and erasing a name that was not defined is no error. Prolog
  // names stay out of the result unless the body defines them or copies them: a, b and c are all
  // in one prolog, but c is missing from "a:3 b:{y:2}" because the body leaves it alone.
  Valid const valid_cases[] = {
    { "atoms", "a: 1 b: \"x\" c: 'y' d: true e: false f: @nil g: name_1 h: infinity",
      R"(a:1 b:"x" c:"y" d:true e:false f:@nil g:"name_1" h:+infinity)" },
    { "numbers",
      "a: 007 b: -0 c: +5 d: 1.50 e: 1e3 f: 2.5E-3 g: 0x1F h: -0x10 i: -infinity j: .5 k: 1. "
      "l: 123456789012345678901234567890 m: 1e20 n: -1.25e-1 o: [-.5,+2]",
      "a:7 b:0 c:5 d:1.5 e:1000 f:2.5e-3 g:31 h:-16 i:-infinity j:5e-1 k:1 "
      "l:1.2345678901234567890123456789e29 m:1e20 n:-1.25e-1 o:[-5e-1,2]" },
    { "strings",
      R"(a: "q\"u\\o\n\t\x41" b: 'raw \n "x"' c: "# no comment" d: "// nor this" e: "true" f: '1')",
      R"(a:"q\"u\\o\n\tA" b:"raw \\n \"x\"" c:"# no comment" d:"// nor this" e:"true" f:"1")" },
    { "comments", "# top\na: 1 // after\n  # indented\nb: 2 # end", "a:1 b:2" },
    { "line ends and spacing", "a : 1\r\nb:[1,\r\n 2]\r\nc :{d:3}", "a:1 b:[1,2] c:{d:3}" },
    { "empty document", "  # nothing\n", "" },
    { "nesting", "t: { a: 1 s: [1, [2, 3], {x: 4}, []] e: {} }",
      "t:{a:1 e:{} s:[1,[2,3],{x:4},[]]}" },
    { "a later definition replaces in place", "a: 1 b: 2 a: {c: 3}", "a:{c:3} b:2" },
    { "dotted overrides", "p: { q: { r: 1 } } p.q.r: 2 p.q.s: 3 p.n.m: 4",
      "p:{n:{m:4} q:{r:2 s:3}}" },
    { "dotted definition creates tables", "x.y.z: 1", "x:{y:{z:1}}" },
    { "dotted names inside a table", "t: { a.b: 1 a.c: 2 }", "t:{a:{b:1 c:2}}" },
    { "indexed overrides", "a: [1, 2, 3] a[1]: 5 b: [{c: 1}, [7, 8]] b[0].c: 2 b[1][0]: 9",
      "a:[1,5,3] b:[{c:2},[9,8]]" },
    { "prolog and @local::",
      "BEGIN_PROLOG base: { t: X v: 1 } s: [1, 2] END_PROLOG "
      "m: @local::base n: @local::base.v q: @local::s r: @local::s[1]",
      R"(m:{t:"X" v:1} n:1 q:[1,2] r:2)" },
    { "prolog names defined by the body appear",
      "BEGIN_PROLOG a: 1 b: {x: 1} c: 0 END_PROLOG a: 3 b.y: 2", "a:3 b:{y:2}" },
    { "prologs see earlier prologs",
      "BEGIN_PROLOG a: 1 END_PROLOG BEGIN_PROLOG b: @local::a END_PROLOG c: @local::b", "c:1" },
    { "@table:: then overrides",
      "BEGIN_PROLOG base: {a: 1 b: 2} END_PROLOG t: { @table::base b: 3 c: 4 }",
      "t:{a:1 b:3 c:4}" },
    { "@table:: overrides earlier members",
      "BEGIN_PROLOG base: {a: 1} END_PROLOG t: { a: 0 z: 5 @table::base }", "t:{a:1 z:5}" },
    { "@table:: at top level", "BEGIN_PROLOG base: {a: 1 b: 2} END_PROLOG @table::base c: 3",
      "a:1 b:2 c:3" },
    { "@sequence::",
      "BEGIN_PROLOG s: [1, 2] e: [] END_PROLOG q: [0, @sequence::s, @sequence::e, 3] r: "
      "[@sequence::s]",
      "q:[0,1,2,3] r:[1,2]" },
    { "@local:: copies the value at that point", "a: {b: 1} c: @local::a a.b: 2",
      "a:{b:2} c:{b:1}" },
    { "@erase",
      "a: 1 b: {c: 1 d: 2} s: [1, 2, 3] a: @erase b.c: @erase s[0]: @erase nothing: @erase",
      "b:{d:2} s:[2,3]" },
    { "@protect_ignore", "a @protect_ignore: 1 a: 2 t @protect_ignore: {x: 1} t.x: 5 t: @erase",
      "a:1 t:{x:1}" },
    { "@protect_error without override", "a @protect_error: 1 b: 2", "a:1 b:2" },
    { "copies are not protected", "a @protect_error: {x: 1} b: @local::a b.x: 2",
      "a:{x:1} b:{x:2}" },
    { "@nil filled in later", "a: @nil a: 3 t: @nil t.x: 1 s: [@nil]", "a:3 s:[@nil] t:{x:1}" },
    { "#include only at line start", "a: 1 #include \"nothing.fcl\"\n#included is a comment\nb: 2",
      "a:1 b:2" },
  };

  TEST(FhiclParse, ValidDocuments)
  {
    // Failures inside the loop are non-fatal and exceptions are caught for each row, so one bad
    // row doesn't hide the results of the rows after it.
    for (auto const& c : valid_cases) {
      SCOPED_TRACE(c.name);
      try {
        // The text is parsed once here; the comparisons below use this set as the reference for
        // both written forms.
        fhicl::ParameterSet const ps = fhicl::ParameterSet::make(c.text);
        // The expected text has no @protect marks, even in rows that use them. The round trips
        // below therefore need equality to hold between a set parsed with protection and one
        // parsed without it.
        EXPECT_EQ(ps.to_string(), c.expected);
        // The canonical text reads back as the same set.
        EXPECT_EQ(fhicl::ParameterSet::make(ps.to_string()), ps);
        // The indented form has no expected text of its own in this table; reading back as an
        // equal set is what it is held to.
        EXPECT_EQ(fhicl::ParameterSet::make(ps.to_indented_string()), ps);
      } catch (fhicl::exception const& e) {
        // Reports the parser's message and goes on with the next row, where a rethrow would end
        // the test.
        ADD_FAILURE() << e.what();
      }
    }
  }

  // Joins `times` copies of piece; zero or a negative count gives an empty string, as the loop
  // body doesn't run. For example, "a" + repeat(".a", 2) is "a.a.a", so 299 repeats make a dotted
  // name of 300 parts.
  std::string repeat(std::string const& piece, int times)
  {
    std::string out;
    for (int i = 0; i < times; ++i)
      out += piece;
    return out;
  }

  // One document that must be refused, with the place and the kind of error expected.
  struct Invalid
  {
    // A std::string, unlike the text in Valid, because some rows build long documents by
    // concatenation.
    std::string text;
    // Both numbers count from 1. In "a 1" the offending number is at 1:3; when the input ends too
    // early the place is just past the last character, as 1:4 for the three characters of "a: ".
    char const* where; // line:column
    // A part that must occur somewhere in the message, so a row can leave out the rest of the
    // wording.
    char const* message;
    // Most rows expect a parse error and leave this out; the rows about protected names override
    // it.
    fhicl::error code = fhicl::parse_error;
  };

  // The last rows fix the nesting limit. With 300 brackets starting at column 4, the error at
  // column 260 is on the 257th, so 256 open brackets are still accepted. In the final row a name
  // of 200 parts passes alone, but its tables still count inside the braces: the second name of
  // 200 parts, starting at column 403, goes over the limit and is where the error points.
  Invalid const invalid_cases[] = {
    { "a 1", "1:3", "expected ':' after name \"a\"" },
    { "a.b 1", "1:5", "expected ':' after name \"a.b\"" },
    { "a: ", "1:4", "unexpected end of input: expected a value" },
    { "t: {b: 1\n", "2:1", "missing '}' for the table opened at line 1, column 4" },
    { "a: [1, 2", "1:9", "missing ']' for the sequence opened at line 1, column 4" },
    { "a: [1 2]", "1:7", "expected ',' or ']' in sequence, found number 2" },
    { "a: [1,]", "1:7", "expected a value, found ']'" },
    { "x: 1 }", "1:6", "expected a name, found '}'" },
    { "a: foo.bar", "1:7", "expected a name, found '.'" },
    { "a.: 1", "1:3", "expected a name after \"a.\", found ':'" },
    { "a[x]: 1", "1:3", "expected an index after \"a[\", found name \"x\"" },
    { "a: \"abc", "1:4", "unterminated string" },
    { "a: 'x\n'", "1:4", "unterminated string" },
    { "a: \"x\\q\"", "1:6", "unknown escape sequence '\\q' in string" },
    { "a: 1.2.3", "1:4", "invalid number \"1.2.3\"" },
    { "a: 1e999", "1:4", "number 1e999 is out of range" },
    { "a: 1e.5", "1:4", "invalid number \"1e.5\"" },
    { "a: -0xg", "1:4", "invalid number \"-0xg\"" },
    { "a: 0x1" + std::string(1025, 'f'), "1:4", "is out of range" },
    { "a: $", "1:4", "unexpected character '$'" },
    { "a: \x01", "1:4", "unexpected byte 0x01" },
    { "a: @foo", "1:4", "expected a value, found @foo" },
    { "a: [@erase]", "1:5", "@erase can only be the whole value of a definition" },
    { "a: @table::b", "1:4", "@table:: can only be used among the definitions of a table" },
    { "a: @local::nope", "1:4", "@local::nope: \"nope\" is not defined" },
    { "a: {b: 1}\nc: @local::a.c", "2:4", "@local::a.c: \"a.c\" is not defined" },
    { "b: 1\nt: { @table::b }", "2:6", "@table::b: \"b\" is not a table" },
    { "s: [@sequence::x]", "1:5", "@sequence::x: \"x\" is not defined" },
    { "x: 1\ns: [@sequence::x]", "2:5", "@sequence::x: \"x\" is not a sequence" },
    { "BEGIN_PROLOG\na: 1", "1:1", "BEGIN_PROLOG without END_PROLOG" },
    { "a: 1\nEND_PROLOG", "2:1", "END_PROLOG without BEGIN_PROLOG" },
    { "BEGIN_PROLOG BEGIN_PROLOG", "1:14", "BEGIN_PROLOG inside a prolog" },
    { "a @protect_ignore 1", "1:19", "expected ':' right after @protect_ignore" },
    { "a @protect_error: 1\na: 2", "2:1",
      "\"a\" is protected by @protect_error and cannot be changed", fhicl::protection_violation },
    { "a @protect_error: {b: 1}\na.b: 2", "2:1", "\"a\" is protected",
      fhicl::protection_violation },
    { "a @protect_error: 1\na: @erase", "2:1", "\"a\" is protected", fhicl::protection_violation },
    { "a: 1\na.b: 2", "2:1", "cannot assign \"a.b\": \"a\" is not a table" },
    { "a: {}\na[0]: 1", "2:1", "cannot assign \"a[0]\": \"a\" is not a sequence" },
    { "#include nofile.fcl", "1:1", "malformed #include: expected #include \"file\"" },
    { "#include \"x.fcl\" junk", "1:18", "unexpected text after #include \"x.fcl\"" },
    { "a: 1\n#include \"\"", "2:1", "malformed #include: empty file name" },
    { "a: " + std::string(300, '['), "1:260", "tables and sequences nested too deep" },
    // A dotted name makes one table per name: it counts towards the same limit.
    { "a" + repeat(".a", 299) + ": 1", "1:1", "tables and sequences nested too deep" },
    { "a" + repeat(".a", 199) + ": {b" + repeat(".b", 199) + ": 1}", "1:403",
      "tables and sequences nested too deep" },
  };

  TEST(FhiclParse, InvalidDocumentsNameLineAndColumn)
  {
    // Each row is checked for category, place, wording and form, in that order.
    for (auto const& c : invalid_cases) {
      SCOPED_TRACE(c.text);
      // The resulting set is thrown away; what matters is whether make throws.
      auto const e = error_of([&] { fhicl::ParameterSet::make(c.text); });
      // Fatal, because the lines below dereference e. A document that is wrongly accepted
      // therefore ends the whole test, and later rows are not run.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->categoryCode(), c.code);
      std::string const message = e->explain_self();
      // Text given directly to make is reported under the name "<string>". A row with where "1:3"
      // expects the message to begin with "<string>:1:3: ".
      std::string const prefix = std::string{ "<string>:" } + c.where + ": ";
      // Comparing a cut of the prefix's length ties the place to the start of the message. substr
      // stops at the end of a shorter message, which then simply compares unequal.
      EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // The message must stay on one line even when the document itself has several.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }

  // ------------------------------------------------------------------ rules of the language

  // Each rule with a small valid and invalid case. `outcome` is the to_string() of the result,
  // or "error <line>:<column> <part of the message>".
  struct RuleCase
  {
    // Names the rule a row belongs to. Several rows share one name, and it serves only to label
    // failures.
    char const* rule;
    std::string text;
    std::string outcome;
    // Read only when outcome begins with "error "; for a valid row it has no effect.
    fhicl::error code = fhicl::parse_error;
  };

  // Two groups need some arithmetic. For extension, s[5]: 6 on three elements fills indexes 3 and
  // 4 with @nil. The limit of 65536 new elements covers one whole assignment: s[40000][40000]
  // would add 40001 at each level, and either is allowed alone, but together they make 80002, so
  // the error names the inner sequence. For canonical numbers, the value counts and not the
  // spelling: 123456e0 is written as 123456, while 1000000 has seven digits and becomes 1e6.
  RuleCase const rule_cases[] = {
    // A body definition of a name a prolog bound starts from nothing.
    { "body replaces prolog", "BEGIN_PROLOG t: {a: 1 c: 2} END_PROLOG t.b: 1 u: @local::t",
      "t:{b:1} u:{b:1}" },
    { "body replaces prolog", "BEGIN_PROLOG t: {a: 1} END_PROLOG u: @local::t t: 5 v: @local::t",
      "t:5 u:{a:1} v:5" },
    { "body replaces prolog", "BEGIN_PROLOG s: [1, 2] END_PROLOG s[2]: 3", "s:[@nil,@nil,3]" },
    { "body replaces prolog", "BEGIN_PROLOG t: {a: 1} END_PROLOG t.b: 1\nu: @local::t.a",
      "error 2:4 @local::t.a: \"t.a\" is not defined" },
    // Protection from a prolog holds within the prologs only.
    { "prolog protection", "BEGIN_PROLOG x @protect_ignore: 29 END_PROLOG x: 37", "x:37" },
    { "prolog protection", "BEGIN_PROLOG x @protect_error: 29 END_PROLOG x: 37", "x:37" },
    { "prolog protection", "BEGIN_PROLOG t: {a @protect_error: 1} END_PROLOG t.a: 2", "t:{a:2}" },
    { "prolog protection",
      "BEGIN_PROLOG x @protect_ignore: 29 END_PROLOG BEGIN_PROLOG x: 30 END_PROLOG y: @local::x",
      "y:29" },
    { "prolog protection", "BEGIN_PROLOG x @protect_error: 1\nx: 2 END_PROLOG",
      "error 2:1 \"x\" is protected by @protect_error", fhicl::protection_violation },
    // Raising protection in the body.
    { "raising protection", "x @protect_ignore: 1 x @protect_ignore: 2 x: 3", "x:1" },
    { "raising protection", "x: 1\nx @protect_ignore: 2",
      "error 2:1 cannot protect \"x\": it is already defined without protection",
      fhicl::protection_violation },
    { "raising protection", "t: {a: 1}\nt.a @protect_error: 2", "error 2:1 cannot protect \"t.a\"",
      fhicl::protection_violation },
    { "raising protection", "x @protect_ignore: 1\nx @protect_error: 2",
      "error 2:1 already protected by @protect_ignore", fhicl::protection_violation },
    // Protection conflicts inside a prolog are errors as in the body.
    { "prolog protection", "BEGIN_PROLOG a: {x: 1}\na.x @protect_ignore: 2 END_PROLOG",
      "error 2:1 cannot protect \"a.x\": it is already defined without protection",
      fhicl::protection_violation },
    { "prolog protection", "BEGIN_PROLOG x @protect_ignore: 1\nx @protect_error: 2 END_PROLOG",
      "error 2:1 already protected by @protect_ignore", fhicl::protection_violation },
    // Copies: @local:: and @sequence:: keep the protection of the names inside, not their own;
    // @table:: keeps every member's.
    { "copies and protection",
      "BEGIN_PROLOG a: {x @protect_ignore: 1 y: 2} END_PROLOG b: @local::a b.x: 5 b.y: 6",
      "b:{x:1 y:6}" },
    { "copies and protection",
      "BEGIN_PROLOG a: {x @protect_error: 1} END_PROLOG b: @local::a\nb.x: 5",
      "error 2:1 \"b.x\" is protected by @protect_error", fhicl::protection_violation },
    { "copies and protection", "a @protect_error: {x: 1} b: @local::a b: 3", "a:{x:1} b:3" },
    { "copies and protection", "s: [{x @protect_ignore: 1}] t: [@sequence::s] t[0].x: 2",
      "s:[{x:1}] t:[{x:1}]" },
    { "copies and protection",
      "BEGIN_PROLOG p: {x @protect_ignore: 1 y: 2} END_PROLOG t: { @table::p } t.x: 3 t.y: 4",
      "t:{x:1 y:4}" },
    { "copies and protection",
      "BEGIN_PROLOG p: {x @protect_error: 1} END_PROLOG t: { @table::p }\nt.x: 3",
      "error 2:1 \"t.x\" is protected by @protect_error", fhicl::protection_violation },
    // Erasing a name protected by @protect_ignore does nothing.
    { "erase and protection", "x @protect_ignore: 1 x: @erase", "x:1" },
    { "erase and protection", "t: {a @protect_ignore: 1 b: 2} t.a: @erase t.b: @erase", "t:{a:1}" },
    // Indexed assignment extends with @nil, or creates the sequence.
    { "indexed extension", "s: [1,2,3] s[5]: 6", "s:[1,2,3,@nil,@nil,6]" },
    { "indexed extension", "b[2]: x", R"(b:[@nil,@nil,"x"])" },
    { "indexed extension", "t.s[1].v: 1 u: [1] u[2][1]: 3 n: @nil n[0]: 1",
      "n:[1] t:{s:[@nil,{v:1}]} u:[1,@nil,[@nil,3]]" },
    { "indexed extension", "s: 1\ns[0]: 2",
      "error 2:1 cannot assign \"s[0]\": \"s\" is not a sequence" },
    { "indexed extension", "s[70000]: 1",
      "error 1:1 index 70000 would add more than 65536 elements to \"s\"" },
    { "indexed extension", "s[40000][40000]: 1",
      "error 1:1 would add more than 65536 elements to \"s[40000]\"" },
    // Unquoted strings may begin with a digit.
    { "unquoted strings", "geometry: 3x1x1 id: 0123Aa_ e: 1e5x h: 0x1g b: 0b12 l: [2a, b3]",
      R"(b:"0b12" e:"1e5x" geometry:"3x1x1" h:"0x1g" id:"0123Aa_" l:["2a","b3"])" },
    { "unquoted strings", "a: 3x.1", "error 1:4 invalid number \"3x.1\"" },
    { "unquoted strings", "3x: 1", "error 1:1 expected a name, found string \"3x\"" },
    // Binary, wide hexadecimal and complex numbers.
    { "numbers",
      "b: 0b1011 B: 0B11 h: 0x1ffffffffffffffff w: -0xFFFFFFFFFFFFFFFFFFFF c: (1.0, -2.5e1) z: "
      "(0,+infinity)",
      "B:3 b:11 c:(1,-25) h:3.6893488147419103231e19 w:-1.208925819614629174706175e24 "
      "z:(0,+infinity)" },
    { "numbers", "c: (1, x)",
      "error 1:8 expected a number in the complex number opened at line 1, column 4" },
    { "numbers", "c: (1 2)", "error 1:7 expected ',' in complex number" },
    { "numbers", "c: (1, 2", "error 1:9 expected ')' after complex number" },
    // Parameter-set ids.
    { "@id::",
      "p: @id::0123456789abcdef0123456789ABCDEF01234567 q: "
      "[@id::ffffffffffffffffffffffffffffffffffffffff]",
      "p:@id::0123456789abcdef0123456789ABCDEF01234567 "
      "q:[@id::ffffffffffffffffffffffffffffffffffffffff]" },
    { "@id::", "p: @id::0123",
      "error 1:4 @id:: must be followed by 40 hexadecimal digits, found \"0123\"" },
    { "@id::", "p: @id::0123456789abcdef0123456789abcdef0123456g",
      "error 1:4 @id:: must be followed by 40" },
    // Prologs come first.
    { "prologs first",
      "BEGIN_PROLOG a: 1 END_PROLOG\nBEGIN_PROLOG b: @local::a END_PROLOG\nc: @local::b", "c:1" },
    { "prologs first", "a: 1\nBEGIN_PROLOG b: 2 END_PROLOG",
      "error 2:1 BEGIN_PROLOG after the first definition of the body (<string>:1:1): prologs must "
      "come before" },
    // #include only as "#include " at the start of a line; otherwise a comment, except for a
    // quote right after it, which is a mistake.
    { "#include", "a: 1\n  #include \"nothing.fcl\"\n#include\t\"x.fcl\"\n#includes\nb: 2",
      "a:1 b:2" },
    { "#include", "a: 1\n#include\"y.fcl\"",
      "error 2:1 malformed #include: expected #include \"file\" (one space" },
    { "#include", "#include  \"x.fcl\"",
      "error 1:1 malformed #include: expected #include \"file\" (one space" },
    { "#include", "#include \"x.fcl\" // why",
      "error 1:18 unexpected text after #include \"x.fcl\"" },
    { "#include", "a: 1\n#include \"x.fcl\" \t\n", "error 2:1 cannot find include file \"x.fcl\"" },
    // Canonical numbers: a whole number of at most six digits as digits, any other as d.ddde<n>.
    { "canonical form",
      "a: 100.0 b: 1e3 c: 30.0 d: 1234567 e: 0xFFFFFFFF f: 123456e0 g: 999999 h: 1000000 "
      "i: -100.0 j: 1.5 k: 123.25 l: -0x10 m: 1.2e6 n: 0.000123e7",
      "a:100 b:1000 c:30 d:1.234567e6 e:4.294967295e9 f:123456 g:999999 h:1e6 i:-100 j:1.5 "
      "k:1.2325e2 l:-16 m:1.2e6 n:1230" },
    // Canonical numbers and alphabetical names.
    { "canonical form",
      "z: 1 a: {y: 1234567.0 b: .5} c: [infinity, 0.000120, -1e0, 100, 007, 1.5e+3, 0e5, -0.0]",
      "a:{b:5e-1 y:1.234567e6} c:[+infinity,1.2e-4,-1,100,7,1500,0,0] z:1" },
  };

  TEST(FhiclRules, EachRuleWithValidAndInvalidCases)
  {
    // One loop serves both kinds of row; the start of outcome decides which checks apply.
    for (auto const& c : rule_cases) {
      // Rule names repeat, so the text is added to tell rows of the same rule apart.
      SCOPED_TRACE(std::string{ c.rule } + ": " + c.text);
      // Declared outside the lambda so that the set outlives the call, and optional so that it
      // stays empty when make throws. Exactly one of ps and e is expected to hold a value
      // afterwards.
      std::optional<fhicl::ParameterSet> ps;
      auto const e = error_of([&] { ps = fhicl::ParameterSet::make(c.text); });
      // A valid outcome can't be mistaken for an error: in to_string() text a name is followed by
      // ':' and not by a space.
      if (!c.outcome.starts_with("error ")) {
        // The text after << is evaluated only when the assertion fails, which is just when e holds
        // an exception, so e->what() doesn't touch an empty optional.
        ASSERT_FALSE(e.has_value()) << e->what();
        EXPECT_EQ(ps->to_string(), c.outcome);
        // As in ValidDocuments, both written forms must read back as an equal set.
        EXPECT_EQ(fhicl::ParameterSet::make(ps->to_string()), *ps);
        EXPECT_EQ(fhicl::ParameterSet::make(ps->to_indented_string()), *ps);
        continue;
      }
      // Reaching the failure text means that make returned, so ps is set and can be printed.
      ASSERT_TRUE(e.has_value()) << ps->to_string();
      // Position 6 is just past "error ". For "error 2:4 @local::t.a: ..." the next space is at 9,
      // so the place is the three characters "2:4" and the message part starts at 10.
      std::size_t const space = c.outcome.find(' ', 6);
      std::string const prefix = "<string>:" + c.outcome.substr(6, space - 6) + ": ";
      std::string const message = e->explain_self();
      EXPECT_EQ(e->categoryCode(), c.code) << message;
      EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
      // The rest of outcome may match anywhere in the message, so a row can quote just a piece of
      // it.
      EXPECT_NE(message.find(c.outcome.substr(space + 1)), std::string::npos) << message;
    }
  }

  // Covers the step from stored number to C++ type: exact integers, rounding, text form, refusals,
  // and then the way back through put.
  TEST(FhiclRules, NumbersReadIntoTypes)
  {
    // One document holds all the values so that the same name can be asked for as several types,
    // such as "wide" as a double, a string and an integer that is too small for it.
    auto const ps = fhicl::ParameterSet::make(
      "wide: 0x1ffffffffffffffff max: 0xffffffffffffffff bits: 0b1011 c: (1.5, -2) plain: 3 "
      "e: 1.234567e6 half: .5 inf: infinity id: @id::0123456789abcdef0123456789abcdef01234567 big: "
      "1.5e300");
    // This is 2^64 - 1, the largest value of the type. A double has 53 bits of precision and
    // couldn't hold it, so the value must not pass through one on the way.
    EXPECT_EQ(ps.get<unsigned long long>("max"), 18446744073709551615ull);
    // The value is 2^65 - 1. As a double both sides round to 2^65, so they compare equal; the
    // string on the next line still has all 20 digits.
    EXPECT_EQ(ps.get<double>("wide"), 36893488147419103231.0);
    EXPECT_EQ(ps.get<std::string>("wide"), "3.6893488147419103231e19");
    // Binary 1011 is 8 + 2 + 1.
    EXPECT_EQ(ps.get<int>("bits"), 11);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(ps.get<std::complex<double>>("c"), (std::complex<double>{ 1.5, -2 }));
    // A plain number reads as a complex one with imaginary part 0.
    EXPECT_EQ(ps.get<std::complex<float>>("plain"), (std::complex<float>{ 3, 0 }));
    // An exponent doesn't rule out an integer: 1.234567e6 is the whole number 1234567.
    EXPECT_EQ(ps.get<long>("e"), 1234567);
    // Reading a number as a string gives its canonical text and not the spelling in the document,
    // so .5 comes back as 5e-1 and infinity gains a sign.
    EXPECT_EQ(ps.get<std::string>("e"), "1.234567e6");
    EXPECT_EQ(ps.get<std::string>("half"), "5e-1");
    EXPECT_EQ(ps.get<std::string>("inf"), "+infinity");
    // As a string an id is its 40 digits, without the @id:: that to_string() writes in front.
    EXPECT_EQ(ps.get<std::string>("id"), "0123456789abcdef0123456789abcdef01234567");

    // One read that must throw, with the category and a part of the message.
    struct Bad
    {
      // Each row asks for a different type, and wrapping the call in a std::function lets them
      // share one table. The lambdas hold ps by reference, so the table must not outlive it.
      std::function<void()> call;
      fhicl::error code;
      char const* message;
    };
    // The category tells two failures apart. 1.5e300 is a whole number, so as a long long it is an
    // overflow; 5e-1 has a fraction, so as an int it is a type mismatch. For a complex number read
    // as std::complex<int>, the message names the component that doesn't fit, 1.5, and not the
    // pair.
    Bad const bad[] = {
      { [&] { ps.get<unsigned long long>("wide"); }, fhicl::number_is_overflow,
        "\"wide\": 3.6893488147419103231e19 is out of range" },
      { [&] { ps.get<long long>("big"); }, fhicl::number_is_overflow,
        "\"big\": 1.5e300 is out of range" },
      { [&] { ps.get<int>("half"); }, fhicl::type_mismatch, "\"half\": 5e-1 is not an integer" },
      { [&] { ps.get<double>("c"); }, fhicl::type_mismatch,
        "\"c\": cannot convert (1.5,-2) to double" },
      { [&] { ps.get<std::complex<int>>("c"); }, fhicl::type_mismatch,
        "\"c\": 1.5 is not an integer" },
      { [&] { ps.get<std::complex<double>>("id"); }, fhicl::type_mismatch, "cannot convert @id::" },
      { [&] { ps.get<fhicl::ParameterSet>("id"); }, fhicl::type_mismatch,
        "cannot be looked up here" },
    };
    for (auto const& b : bad) {
      SCOPED_TRACE(b.message);
      auto const e = error_of(b.call);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->categoryCode(), b.code);
      EXPECT_NE(e->explain_self().find(b.message), std::string::npos) << e->explain_self();
    }

    // Starts empty and is filled through put alone, so the text below comes from C++ values with
    // no document involved.
    fhicl::ParameterSet out;
    out.put("c", std::complex<double>{ 0.25, -1e6 });
    out.put("d", 1234567.5);
    // A float 0.1 widened to double would be 0.10000000149...; the expected 1e-1 means that the
    // digits are chosen at float precision.
    out.put("f", 0.1f);
    // Numbers put are in the reader's canonical form.
    out.put("g", 100.0);
    // Seven digits, one more than is written plainly, so even an int comes out in exponent form.
    out.put("h", 1234567);
    out.put("i", -30L);
    out.put("j", 4294967295u);
    out.put("k", 1e3f);
    EXPECT_EQ(
      out.to_string(),
      "c:(2.5e-1,-1e6) d:1.2345675e6 f:1e-1 g:100 h:1.234567e6 i:-30 j:4.294967295e9 k:1000");
    // The exponent form loses nothing: the largest 32-bit unsigned value was written as
    // 4.294967295e9 and still reads back exactly.
    EXPECT_EQ(out.get<unsigned>("j"), 4294967295u);
    EXPECT_EQ(out.get<int>("h"), 1234567);
    // Goes the whole way round, from put to text to a new set, and must give back both components.
    EXPECT_EQ(fhicl::ParameterSet::make(out.to_string()).get<std::complex<double>>("c"),
              (std::complex<double>{ 0.25, -1e6 }));
  }

  // ------------------------------------------------------------------ files

  class FhiclFiles : public ::testing::Test
  {
  protected:
    // Writes files given relative to the temporary folder.
    void write(std::map<std::string, std::string> const& files)
    {
      // The same folder serves all the rows of a test, so files from earlier rows stay in place; a
      // file of the same name is overwritten.
      for (auto const& [name, text] : files) {
        fs::path const p = dir_ / name;
        // Must come before the write, since an ofstream doesn't create folders. A folder that
        // already exists is no error.
        fs::create_directories(p.parent_path());
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the parser opens it.
        std::ofstream{ p } << text;
      }
    }
    // Gives the full path as text. An empty name gives the temporary folder itself, which the
    // search-path loop below relies on.
    std::string path(std::string const& name) const { return (dir_ / name).string(); }

    // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes
    // its value from tmp_.
    trevan::test::TempDir tmp_{ "fhicl_test" };
    fs::path const dir_ = tmp_.path();
  };

  TEST_F(FhiclFiles, IncludesAreFoundAndExpanded)
  {
    // A set of files, the document to start from, the folders to search and the resulting text.
    struct Case
    {
      char const* name;
      std::map<std::string, std::string> files;
      char const* top;         // relative to the temporary folder; "=name": looked up by name
      char const* search_path; // folders relative to the temporary folder, colon-separated
      char const* expected;
    };
    // Names in #include are resolved from the search path even in nested files: a/sub/part.fcl
    // asks for "sub/leaf.fcl", which is found from folder a. In the third row a/x.fcl lies next to
    // the including file, yet sp/x.fcl is taken. In the table row, members.fcl ends in a comment
    // without a newline, and that comment must not swallow the closing brace on the line after the
    // #include. The folder "nothing" is not created and is passed over.
    Case const cases[] = {
      { "on the search path",
        { { "inc/common.fcl", "BEGIN_PROLOG\ncommon: { v: 7 }\nEND_PROLOG\n" },
          { "main.fcl", "#include \"common.fcl\"\nx: @local::common\nx.w: 8\n" } },
        "main.fcl",
        "nothing:inc",
        "x:{v:7 w:8}" },
      { "relative names on the search path",
        { { "a/main.fcl", "#include \"sub/part.fcl\"\nm: 0\n" },
          { "a/sub/part.fcl", "#include \"sub/leaf.fcl\"\np: 1" },
          { "a/sub/leaf.fcl", "l: 2" } },
        "a/main.fcl",
        "nothing:a",
        "l:2 m:0 p:1" },
      { "the search path comes first",
        { { "a/x.fcl", "v: local" },
          { "sp/x.fcl", "v: path" },
          { "a/m.fcl", "#include \"x.fcl\"" } },
        "a/m.fcl",
        "sp",
        R"(v:"path")" },
      { "inside a table, twice",
        { { "t.fcl",
            "t: {\n#include \"members.fcl\"\n}\nu: {\n#include \"members.fcl\"\nb: 3 }\n" },
          { "members.fcl", "a: 1 b: 2 // last line without newline" } },
        "t.fcl",
        "",
        "t:{a:1 b:2} u:{a:1 b:3}" },
      { "prologs from several includes, then the body",
        { { "p1.fcl", "BEGIN_PROLOG\na: 1\nEND_PROLOG\n" },
          { "p2.fcl", "BEGIN_PROLOG\nb: @local::a\nEND_PROLOG\n" },
          { "job.fcl", "#include \"p1.fcl\"\n#include \"p2.fcl\"\nc: @local::b\n" } },
        "job.fcl",
        "",
        "c:1" },
      { "the top file on the search path",
        { { "conf/job.fcl", "#include \"inc.fcl\"\n" }, { "conf/inc.fcl", "i: 1" } },
        "=job.fcl",
        "conf",
        "i:1" },
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.name);
      write(c.files);
      std::string search;
      std::string const dirs = c.search_path;
      // Turns the relative folders into full paths. With "nothing:inc" the first pass takes
      // characters 0 to 6 and the second starts at 8. The <= gives an empty search path one pass,
      // which adds the temporary folder itself.
      for (std::size_t begin = 0; begin <= dirs.size();) {
        // find gives npos for the last folder; min turns that into the end of the string.
        std::size_t const end = std::min(dirs.find(':', begin), dirs.size());
        search += (search.empty() ? "" : ":") + path(dirs.substr(begin, end - begin));
        begin = end + 1;
      }
      // With "=" the bare name is passed on and has to be found through the search path; otherwise
      // the full path names the file directly.
      std::string const top = c.top[0] == '=' ? std::string{ c.top + 1 } : path(c.top);
      try {
        EXPECT_EQ(fhicl::make_ParameterSet(top, search).to_string(), c.expected);
      } catch (fhicl::exception const& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }

  // Here make gets text and no search path, so the included file has to be found through the
  // environment variable.
  TEST_F(FhiclFiles, MakeUsesFhiclFilePath)
  {
    write({ { "env/e.fcl", "e: 5" } });
    char const* old = std::getenv("FHICL_FILE_PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned. From here on, old is
    // only tested for null.
    std::string const saved = old ? old : "";
    setenv("FHICL_FILE_PATH", path("env").c_str(), 1);
    // Catching the parser's exception here makes sure that the code below still runs and puts the
    // variable back for the tests that follow.
    auto const e = error_of([&] {
      EXPECT_EQ(fhicl::ParameterSet::make("#include \"e.fcl\"\nf: 6").to_string(), "e:5 f:6");
    });
    // A variable that was unset is removed again and not left empty; saved alone couldn't tell the
    // two apart.
    if (old)
      setenv("FHICL_FILE_PATH", saved.c_str(), 1);
    else
      unsetenv("FHICL_FILE_PATH");
    // Checked only after the environment has been restored.
    EXPECT_FALSE(e.has_value()) << e->what();
  }

  TEST_F(FhiclFiles, IncludeErrorsNameTheFileAndPlace)
  {
    // All the files are written at once, as the rows below refer to them only by the top file;
    // ping and pong include each other.
    write({ { "missing.fcl", "a: 1\n#include \"gone.fcl\"\n" },
            { "self.fcl", "a: 1\n#include \"self.fcl\"\n" },
            { "ping.fcl", "#include \"pong.fcl\"\n" },
            { "pong.fcl", "x: 1\n#include \"ping.fcl\"\n" },
            { "outer.fcl", "ok: 1\n#include \"inc/bad.fcl\"\n" },
            { "inc/bad.fcl", "fine: 2\nbad 2\n" },
            { "beside/top.fcl", "#include \"near.fcl\"\n" },
            { "beside/near.fcl", "n: 1\n" },
            { "late.fcl", "a: 1\n#include \"prolog.fcl\"\n" },
            { "prolog.fcl", "BEGIN_PROLOG\nb: 2\nEND_PROLOG\n" } });
    struct Case
    {
      char const* top;
      // Contains the temporary folder's path, known only at run time, hence a std::string.
      std::string expected_start;
      // May be empty, in which case the find below matches at once and only the start is checked.
      std::string expected_part;
    };
    Case const cases[] = {
      { "missing.fcl", path("missing.fcl") + ":2:1: cannot find include file \"gone.fcl\"",
        "on the search path \"/nonexistent/a:/nonexistent/b:" + dir_.string() + "\"" },
      { "self.fcl", path("self.fcl") + ":2:1: #include loop: ", "self.fcl -> " },
      { "ping.fcl", dir_.string() + "/pong.fcl:2:1: #include loop: ", "ping.fcl -> " },
      { "outer.fcl", dir_.string() + "/inc/bad.fcl:2:5: expected ':' after name \"bad\"", "" },
      // Includes are not looked up beside the including file.
      { "beside/top.fcl", path("beside/top.fcl") + ":1:1: cannot find include file \"near.fcl\"",
        "" },
      // A prolog reaching the body through an include.
      { "late.fcl",
        dir_.string() + "/prolog.fcl:1:1: BEGIN_PROLOG after the first definition of the body",
        "(" + path("late.fcl") + ":1:1)" },
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.top);
      auto const e = error_of([&] {
        // The temporary folder comes last, after two that don't exist, so a successful include
        // shows that the search goes on past them. Its subfolder beside is not listed, which is
        // why near.fcl isn't found.
        fhicl::make_ParameterSet(path(c.top), "/nonexistent/a:/nonexistent/b:" + dir_.string());
      });
      // Fatal, since e is dereferenced below.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->categoryCode(), fhicl::parse_error);
      std::string const message = e->explain_self();
      EXPECT_EQ(message.substr(0, c.expected_start.size()), c.expected_start) << message;
      EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
    }
  }

  // With no including file there is no line to point at, so the message must name the file asked
  // for and the search path instead.
  TEST_F(FhiclFiles, MissingTopFileNamesFileAndSearchPath)
  {
    auto const e = error_of([&] { fhicl::make_ParameterSet("nope.fcl", "/nonexistent/a"); });
    ASSERT_TRUE(e.has_value());
    // A file that can't be found has the same category as a syntax error.
    EXPECT_EQ(e->categoryCode(), fhicl::parse_error);
    EXPECT_NE(e->explain_self().find("\"nope.fcl\""), std::string::npos) << e->explain_self();
    EXPECT_NE(e->explain_self().find("\"/nonexistent/a\""), std::string::npos) << e->explain_self();
  }

} // namespace
