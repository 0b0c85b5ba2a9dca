// The FHiCL reader: a lexer over a stack of sources (#include is textual), and a recursive
// descent parser that applies each definition, in order, to a tree of nodes. The tree keeps
// what the final ParameterSet does not: which top-level names come from a prolog, and which
// bindings are protected.
//
// The rules that differ from a naive reading of the syntax, as the language has them:
// - Prologs come first: BEGIN_PROLOG after the first definition of the body is an error.
//   Prolog bindings are visible to @local::, @table:: and @sequence:: but are not part of
//   the result. A body definition of a name bound in a prolog starts from nothing: `t.b: 1`
//   in the body gives a body `t` holding only `b`, whatever the prolog's `t` held.
// - Protection (@protect_ignore, @protect_error) of a name a prolog binds holds within the
//   prologs; the body's own definition of that name starts unprotected. Giving a name that is
//   already defined a stronger protection than it has is an error, in a prolog as in the body.
// - A copy made with @local:: (or @sequence::) keeps the protection of the names inside it;
//   only the copy's own binding starts unprotected. @table:: copies every member with its
//   protection. Erasing a name protected by @protect_ignore does nothing.
// - An indexed assignment past the end of a sequence extends it with @nil; one to a name not
//   yet defined creates the sequence.
// - #include is a directive where "#include" starts a line followed by a space or a quote:
//   then exactly one space, a double-quoted name and nothing but blanks may follow
//   (`#include"x.fcl"` is an error, not a comment); otherwise a '#' starts a comment. Included
//   files are looked up on the search path only (absolute names as they stand), never beside
//   the including file.
// - A value of letters, digits and underscores that is not a number is an unquoted string,
//   even when it begins with a digit (`3x1x1`).

#include "cetlib/split_path.h"
#include "fhiclcpp/ParameterSet.h"
#include "fhiclcpp/detail/key_path.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace fhicl {

  namespace {

    namespace fs = std::filesystem;
    using detail::ParameterSetAccess;
    using detail::sequence_t;

    // Checked in Lexer::include against the number of open sources, and the starting source counts
    // as one. With 64 open below it the stack holds 65, so the 65th nested #include fails. This is
    // also what stops a loop when no canonical path could be obtained for a file.
    constexpr std::size_t max_include_depth = 64;
    // Limit for Parser::depth_, which counts the values being read plus the tables implied by
    // dotted names. Reading a value recurses through value(), value_() and value_at(), so the
    // limit also bounds the stack used for brackets and braces.
    constexpr int max_nesting = 256;
    // How many elements one indexed assignment may add to extend sequences (filled with @nil).
    constexpr std::size_t max_extended_size = 65536;

    // ---------------------------------------------------------------- locations and errors

    struct Loc
    {
      // Points into Lexer::names_, so a Loc must not outlive its Lexer. Tokens get it from
      // Lexer::here(); a default-constructed Loc is null and cannot be passed to where(),
      // line_of() or fail(), which dereference it.
      std::string const* file = nullptr;
      int line = 1;
      int column = 1;
    };

    std::string where(Loc const& loc)
    {
      return *loc.file + ":" + std::to_string(loc.line) + ":" + std::to_string(loc.column);
    }

    // Being noreturn, it may end a function or a switch case that would otherwise need a return
    // value. Protection errors pass protection_violation as `code`; the other callers in the lexer
    // and parser keep parse_error.
    [[noreturn]] void fail(Loc const& loc, std::string const& what, error code = parse_error)
    {
      throw exception{ code, where(loc) + ": " + what };
    }

    std::string quoted(std::string const& name)
    {
      return "\"" + name + "\"";
    }

    // ---------------------------------------------------------------- lexer

    enum class Kind
    {
      end,
      name,
      string,
      number,
      lbrace,
      rbrace,
      lbracket,
      rbracket,
      lparen,
      rparen,
      colon,
      comma,
      dot,
      at
    };

    // The text is already decoded when the parser sees it: escapes are resolved in strings and
    // numbers are canonical. The quotes are gone too, so `kind` is what still tells the string
    // "12" from the number 12.
    struct Token
    {
      Kind kind = Kind::end;
      std::string text; // name; string value; canonical number; @word, @word:: or @id::<id>
      Loc loc;
      // Set when blanks, a comment or a change of source came before the token. Paths depend on
      // it: `a.b` is one path, whereas in `a .b` the path ends after `a`.
      bool space_before = false;
    };

    std::string describe(Token const& t)
    {
      switch (t.kind) {
        case Kind::end:
          return "the end of the input";
        case Kind::name:
          return "name " + quoted(t.text);
        case Kind::string:
          // Quoting again turns control characters back into escapes, so a string holding a
          // newline cannot break the message into two lines.
          return "string " + detail::quote(t.text);
        case Kind::number:
          return "number " + t.text;
        case Kind::lbrace:
          return "'{'";
        case Kind::rbrace:
          return "'}'";
        case Kind::lbracket:
          return "'['";
        case Kind::rbracket:
          return "']'";
        case Kind::lparen:
          return "'('";
        case Kind::rparen:
          return "')'";
        case Kind::colon:
          return "':'";
        case Kind::comma:
          return "','";
        case Kind::dot:
          return "'.'";
        case Kind::at:
          return t.text;
      }
      return "?";
    }

    using detail::is_digit;
    using detail::is_name_char;
    using detail::is_name_start;

    std::vector<std::string> split_path(std::string const& search_path)
    {
      std::vector<std::string> dirs;
      cet::split_path(search_path, dirs);
      return dirs;
    }

    // The error_code overload makes a missing or unreachable path simply false, so a search can go
    // on to the next directory instead of ending in a filesystem exception.
    bool is_file(fs::path const& p)
    {
      std::error_code ec;
      return fs::is_regular_file(p, ec);
    }

    // Returns nullopt when the file cannot be opened or reading goes bad. An empty file gives an
    // empty string: inserting no characters sets failbit on `text`, not badbit on `in`. Binary
    // mode keeps carriage returns, which the lexer treats as blanks.
    std::optional<std::string> read_file(fs::path const& p)
    {
      std::ifstream in{ p, std::ios::binary };
      if (!in) return std::nullopt;
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) return std::nullopt;
      return text.str();
    }

    // Turns a stack of sources into one stream of tokens with one token of lookahead. The source
    // at the back is the one being read; an #include pushes another and its end pops it. At least
    // one source must be pushed before peek() or next(), because lex() takes sources_.back()
    // without a check.
    class Lexer
    {
    public:
      explicit Lexer(std::string search_path)
        : search_path_{ std::move(search_path) }
      {
      }

      // `identity` is the source's canonical path ("" for text that is not a file).
      void push(std::string name, std::string text, std::string identity)
      {
        // The name goes in first because the Source keeps a pointer to it. A deque's push_back
        // leaves existing elements where they are, and names are not removed when a source is
        // popped, so locations in finished files stay usable. The push into sources_ may move the
        // other sources and invalidate any Source& held by the caller.
        names_.push_back(std::move(name));
        sources_.push_back(Source{ &names_.back(), std::move(text), std::move(identity) });
      }

      // The reference points into ahead_ and dies at the next call of next(). Callers that need
      // the token or its location after that must copy it first.
      Token const& peek()
      {
        if (!ahead_) ahead_ = lex();
        return *ahead_;
      }

      Token next()
      {
        Token t = peek();
        ahead_.reset();
        // Recorded when the token is consumed, before the following one is lexed, so lex() sees
        // the kind of the token directly before the one it is reading.
        previous_ = t.kind;
        return t;
      }

    private:
      struct Source
      {
        std::string const* name;
        std::string text;
        std::string identity;
        std::size_t pos = 0;
        int line = 1;
        int column = 1;
      };

      // Reading past the end gives '\0', so lookahead needs no bounds checks. A NUL byte in the
      // text looks the same; code that must tell them apart also compares s.pos with the size.
      static char at(Source const& s, std::size_t offset)
      {
        return s.pos + offset < s.text.size() ? s.text[s.pos + offset] : '\0';
      }
      static Loc here(Source const& s) { return Loc{ s.name, s.line, s.column }; }
      // All movement goes through here so that line and column stay in step with pos. It stops at
      // the end of the text, so asking for too many characters does no harm. Columns count bytes
      // from 1.
      static void advance(Source& s, std::size_t n = 1)
      {
        for (; n != 0 && s.pos < s.text.size(); --n) {
          if (s.text[s.pos] == '\n') {
            ++s.line;
            s.column = 1;
          } else
            ++s.column;
          ++s.pos;
        }
      }
      // Leaves the newline unread. lex() then steps over it and resets the column to 1, which the
      // test for an #include at the start of a line relies on.
      static void skip_to_line_end(Source& s)
      {
        while (s.pos < s.text.size() && s.text[s.pos] != '\n')
          advance(s);
      }

      Token lex()
      {
        bool space = false;
        for (;;) {
          // Fetched again on each round, because popping a source or including a file invalidates
          // the earlier reference.
          Source& s = sources_.back();
          if (s.pos >= s.text.size()) {
            if (sources_.size() > 1) {
              sources_.pop_back();
              // The end of an included file counts as a space, so a name ending one file is not
              // joined with a '.' or '[' at the point where the including file resumes.
              space = true;
              continue;
            }
            // The outermost source stays on the stack, so `end` can be returned repeatedly and
            // still has a location for messages.
            return Token{ Kind::end, {}, here(s), true };
          }
          char const c = s.text[s.pos];
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            advance(s);
            space = true;
            continue;
          }
          if (c == '#') {
            // Column 1 means the very start of a line, so an indented #include is a comment.
            if (s.column == 1 && is_include_line(s)) {
              include(s); // may push a source: `s` is not used after this
              space = true;
              continue;
            }
            skip_to_line_end(s);
            space = true;
            continue;
          }
          if (c == '/' && at(s, 1) == '/') {
            skip_to_line_end(s);
            space = true;
            continue;
          }
          // The location is taken before any character is consumed, so errors found later inside
          // the token still point at its first character.
          Token t{ Kind::end, {}, here(s), space };
          switch (c) {
            case '{':
              t.kind = Kind::lbrace;
              advance(s);
              return t;
            case '}':
              t.kind = Kind::rbrace;
              advance(s);
              return t;
            case '[':
              t.kind = Kind::lbracket;
              advance(s);
              return t;
            case ']':
              t.kind = Kind::rbracket;
              advance(s);
              return t;
            case '(':
              t.kind = Kind::lparen;
              advance(s);
              return t;
            case ')':
              t.kind = Kind::rparen;
              advance(s);
              return t;
            case ':':
              t.kind = Kind::colon;
              advance(s);
              return t;
            case ',':
              t.kind = Kind::comma;
              advance(s);
              return t;
            case '"':
              return double_quoted(s, t);
            case '\'':
              return single_quoted(s, t);
            case '@':
              return at_word(s, t);
            default:
              break;
          }
          // Decides whether ".5" is a number or a dot in a path. In `x: .5` or `[1,.5]` the
          // previous token is a colon or a comma, so it is a number. In `a.5` it directly follows
          // a name, so the dot is a token of its own and path() then rejects the 5.
          bool const value_position =
            space || (previous_ != Kind::name && previous_ != Kind::rbracket);
          if (is_digit(c) ||
              ((c == '+' || c == '-') &&
               (is_digit(at(s, 1)) || (at(s, 1) == '.' && is_digit(at(s, 2))) ||
                s.text.compare(s.pos + 1, 8, "infinity") == 0)) ||
              (c == '.' && is_digit(at(s, 1)) && value_position))
            return number(s, t);
          // Reached when the '.' does not start a number, so it is the separator of a path.
          if (c == '.') {
            t.kind = Kind::dot;
            advance(s);
            return t;
          }
          if (is_name_start(c)) {
            std::size_t const begin = s.pos;
            while (s.pos < s.text.size() && is_name_char(s.text[s.pos]))
              advance(s);
            t.kind = Kind::name;
            t.text = s.text.substr(begin, s.pos - begin);
            return t;
          }
          // Made unsigned because a plain char may be negative for bytes from 0x80 up, which would
          // give a negative index into `hex`. Byte 0xC3 is reported as 0xc3.
          unsigned char const u = static_cast<unsigned char>(c);
          if (u >= 0x20 && u < 0x7f) fail(t.loc, std::string{ "unexpected character '" } + c + "'");
          static char const hex[] = "0123456789abcdef";
          fail(t.loc, std::string{ "unexpected byte 0x" } + hex[u >> 4] + hex[u & 0xf]);
        }
      }

      Token double_quoted(Source& s, Token t)
      {
        t.kind = Kind::string;
        advance(s);
        for (;;) {
          char const c = at(s, 0);
          // The position is tested as well as the character, so a NUL byte inside the quotes is
          // kept as content. A raw newline ends the attempt: a string cannot span lines, and the
          // error points at its opening quote.
          if (s.pos >= s.text.size() || c == '\n') fail(t.loc, "unterminated string");
          if (c == '"') {
            advance(s);
            return t;
          }
          if (c != '\\') {
            t.text += c;
            advance(s);
            continue;
          }
          Loc const escape = here(s);
          char const e = at(s, 1);
          switch (e) {
            case '"':
              t.text += '"';
              break;
            case '\'':
              t.text += '\'';
              break;
            case '\\':
              t.text += '\\';
              break;
            case 'n':
              t.text += '\n';
              break;
            case 't':
              t.text += '\t';
              break;
            case 'r':
              t.text += '\r';
              break;
            // Takes exactly two digits. For \x4g from_chars stops after the 4, `end` is not digits
            // + 2, and the escape is refused; at the end of the text the '\0' from at() fails the
            // same way. \x41 appends 'A' and advances by 2 here and 2 below, four characters in
            // all.
            case 'x': {
              unsigned value = 0;
              char const digits[2] = { at(s, 2), at(s, 3) };
              auto const [end, ec] = std::from_chars(digits, digits + 2, value, 16);
              if (ec != std::errc{} || end != digits + 2)
                fail(escape, "\\x must be followed by two hexadecimal digits");
              t.text += static_cast<char>(value);
              advance(s, 2);
              break;
            }
            default:
              // A backslash as the last character of the line or text is reported as an
              // unterminated string at the opening quote, rather than as an unknown escape.
              if (s.pos + 1 >= s.text.size() || e == '\n') fail(t.loc, "unterminated string");
              fail(escape, std::string{ "unknown escape sequence '\\" } + e + "' in string");
          }
          advance(s, 2);
        }
      }

      // Has no escapes: the characters up to the next single quote are taken as they stand, so
      // '\n' in single quotes is a backslash and an n, and a single quote cannot occur inside.
      Token single_quoted(Source& s, Token t)
      {
        t.kind = Kind::string;
        advance(s);
        std::size_t const begin = s.pos;
        while (s.pos < s.text.size() && s.text[s.pos] != '\'' && s.text[s.pos] != '\n')
          advance(s);
        if (at(s, 0) != '\'') fail(t.loc, "unterminated string");
        t.text = s.text.substr(begin, s.pos - begin);
        advance(s);
        return t;
      }

      // The path after `@local::`, `@table::` or `@sequence::` is left for the parser as separate
      // tokens. One colon alone is not taken either, so `@protect_ignore:` gives the word and then
      // a colon token.
      Token at_word(Source& s, Token t)
      {
        t.kind = Kind::at;
        advance(s);
        std::size_t const begin = s.pos;
        while (s.pos < s.text.size() && is_name_char(s.text[s.pos]))
          advance(s);
        if (s.pos == begin) fail(t.loc, "expected a word after '@'");
        t.text = "@" + s.text.substr(begin, s.pos - begin);
        if (at(s, 0) == ':' && at(s, 1) == ':') {
          t.text += "::";
          advance(s, 2);
        }
        if (t.text == "@id::") {
          // A parameter-set id: exactly 40 hexadecimal digits, written right after it.
          std::size_t const id = s.pos;
          // Reads the whole run of name characters before counting, so an id of 41 digits is an
          // error and not a valid id followed by a stray token.
          while (s.pos < s.text.size() && is_name_char(s.text[s.pos]))
            advance(s);
          std::string const digits = s.text.substr(id, s.pos - id);
          if (digits.size() != 40 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
              }))
            fail(t.loc, "@id:: must be followed by 40 hexadecimal digits, found " + quoted(digits));
          t.text += digits;
        }
        return t;
      }

      Token number(Source& s, Token t)
      {
        std::size_t const begin = s.pos;
        // Looks for the 0x prefix after an optional sign. It matters because 'e' is a hexadecimal
        // digit: `1e+5` is one token, but in `0x1e+5` the token ends at 0x1e and the sign starts
        // another.
        bool const hex = s.text.compare(s.pos + (is_digit(at(s, 0)) ? 0 : 1), 2, "0x") == 0 ||
                         s.text.compare(s.pos + (is_digit(at(s, 0)) ? 0 : 1), 2, "0X") == 0;
        // This first character is taken unconditionally, which guarantees that `before` in the
        // loop is a character of this token.
        advance(s); // first digit, sign or point
        while (s.pos < s.text.size()) {
          char const c = s.text[s.pos];
          char const before = s.text[s.pos - 1];
          if (is_name_char(c) || c == '.' ||
              ((c == '+' || c == '-') && !hex && (before == 'e' || before == 'E')))
            advance(s);
          else
            break;
        }
        std::string const text = s.text.substr(begin, s.pos - begin);
        // The loop above takes any plausible run of characters and the decision is left to
        // canonical_number, which writes the canonical form into t.text.
        switch (detail::canonical_number(text, t.text)) {
          case detail::number_status::ok:
            break;
          case detail::number_status::invalid:
            // Letters, digits and underscores that do not make a number: an unquoted string.
            if (std::all_of(text.begin(), text.end(), is_name_char)) {
              t.kind = Kind::string;
              t.text = text;
              return t;
            }
            fail(t.loc, "invalid number " + quoted(text));
          case detail::number_status::out_of_range:
            fail(t.loc, "number " + text + " is out of range");
        }
        t.kind = Kind::number;
        return t;
      }

      static constexpr std::string_view include_directive{ "#include" };

      // "#include" in the first column followed by a space or a quote is meant as a directive
      // (and must then be well formed); followed by anything else it is a comment.
      bool is_include_line(Source const& s) const
      {
        // With fewer than eight characters left, compare() sees a shorter string and returns
        // non-zero, so no bounds check is needed before it.
        if (s.text.compare(s.pos, include_directive.size(), include_directive) != 0) return false;
        std::size_t const next = s.pos + include_directive.size();
        return next < s.text.size() && (s.text[next] == ' ' || s.text[next] == '"');
      }

      // At "#include" in the first column: then one space and a double-quoted name, and nothing
      // but blanks after it on its line.
      void include(Source& s)
      {
        // Kept from before any advance, so most errors point at the '#'. `s` is a reference into
        // sources_ and is dead after the push() at the end, so the directive's line has to be read
        // completely first.
        Loc const loc = here(s);
        advance(s, include_directive.size());
        if (at(s, 0) != ' ' || at(s, 1) != '"') {
          // Where includes are forbidden this is reported ahead of any complaint about the form.
          if (!allow_include_) fail(loc, "#include is not allowed here");
          fail(loc, "malformed #include: expected #include \"file\" (one space, then the quoted "
                    "file name)");
        }
        advance(s);
        if (!allow_include_) fail(loc, "#include is not allowed here");
        advance(s);
        std::size_t const begin = s.pos;
        while (s.pos < s.text.size() && s.text[s.pos] != '"' && s.text[s.pos] != '\n')
          advance(s);
        if (at(s, 0) != '"') fail(loc, "malformed #include: the file name has no closing '\"'");
        std::string const name = s.text.substr(begin, s.pos - begin);
        advance(s);
        while (at(s, 0) == ' ' || at(s, 0) == '\t')
          advance(s);
        // Accepts the carriage return of a line ending in "\r\n". The newline itself stays unread,
        // and lex() takes it when this source resumes after the included file.
        if (at(s, 0) == '\r') advance(s);
        if (s.pos < s.text.size() && at(s, 0) != '\n')
          fail(here(s), "unexpected text after #include \"" + name +
                          "\": nothing may follow the file name on its line");
        if (name.empty()) fail(loc, "malformed #include: empty file name");

        fs::path const found = resolve(name, loc);
        std::error_code ec;
        // The canonical path makes different spellings of one file, and symbolic links to it,
        // compare equal. On an error the result is empty; the loop test below then skips this file
        // and the depth limit takes over.
        std::string const identity = fs::weakly_canonical(found, ec).string();
        std::string chain;
        bool loop = false;
        // Looks at the open sources, so including a file twice one after the other is allowed; it
        // is a loop when the file is still being read. The chain lists the sources from the
        // outermost inwards for the message.
        for (auto const& source : sources_) {
          chain += (chain.empty() ? "" : " -> ") + *source.name;
          loop = loop || (!identity.empty() && source.identity == identity);
        }
        if (loop) fail(loc, "#include loop: " + chain + " -> " + found.string());
        if (sources_.size() > max_include_depth)
          fail(loc, "#include nested more than " + std::to_string(max_include_depth) + " deep");
        auto text = read_file(found);
        if (!text) fail(loc, "cannot read include file " + quoted(found.string()));
        push(found.string(), std::move(*text), identity);
      }

      // Directories are tried in order and the first one holding a regular file of that name wins,
      // so the order of the search path decides between files of the same name. Throws when
      // nothing is found.
      fs::path resolve(std::string const& name, Loc const& loc) const
      {
        fs::path const file{ name };
        if (file.is_absolute()) {
          if (is_file(file)) return file;
          fail(loc, "cannot find include file " + quoted(name));
        }
        for (auto const& d : split_path(search_path_))
          if (is_file(fs::path{ d } / file)) return fs::path{ d } / file;
        fail(loc, "cannot find include file " + quoted(name) +
                    (search_path_.empty() ? std::string{ " (the search path is empty)" }
                                          : " on the search path " + quoted(search_path_)));
      }

    public:
      // Text that must not read files (a string read as a value) refuses #include.
      void forbid_include() { allow_include_ = false; }

    private:
      std::string search_path_;
      bool allow_include_ = true;
      std::deque<std::string> names_; // stable addresses for Loc::file
      // The innermost source is at the back. References into this vector do not survive a push or
      // a pop.
      std::vector<Source> sources_;
      std::optional<Token> ahead_;
      // Starts as `end`, so a '.5' at the very beginning of the text counts as a number.
      Kind previous_ = Kind::end;
    };

    // ---------------------------------------------------------------- tree

    enum class Protect
    {
      // These describe what happens to later definitions of the name: `ignore` drops them silently
      // and `error` makes them throw. The checks are in Parser::may_change and Parser::assign.
      none,
      ignore,
      error
    };

    // Node and Member contain each other. A std::vector may be declared with an incomplete element
    // type, but Member must be complete before the vector is used, so Node::find is defined after
    // Member.
    struct Member;

    // One value in the parser's working tree. `type` selects the field in use: text for atoms,
    // elements for sequences, members for tables. Protection, prolog mark and origin are
    // bookkeeping that to_any() leaves out of the result.
    struct Node
    {
      enum Type
      {
        atom,
        sequence,
        table
      } type = atom;
      std::string text; // atom: canonical text
      std::vector<Node> elements;
      // Kept in order of definition, and names are unique because Parser::assign appends a member
      // after find() has failed for its name.
      std::vector<Member> members;
      // Belongs to the name bound to this value rather than to the value itself, which is why
      // copied() resets it.
      Protect protect = Protect::none;
      bool prolog = false; // top-level members only
      std::string origin;  // "file:line" of the value's definition

      Node* find(std::string const& name);
      bool is_nil() const { return type == atom && text == "@nil"; }
    };

    struct Member
    {
      std::string name;
      Node value;
    };

    // Returns null when the name is absent. The pointer is invalidated when members are added or
    // removed, so it must be used before the table changes.
    Node* Node::find(std::string const& name)
    {
      for (auto& m : members)
        if (m.name == name) return &m.value;
      return nullptr;
    }

    Node make_node(Node::Type type, std::string text = {})
    {
      Node n;
      n.type = type;
      n.text = std::move(text);
      return n;
    }

    // A copy made by @local:: or @sequence:: is a new binding: its own protection is not
    // copied, the protection of the names inside it is.
    Node copied(Node n)
    {
      n.protect = Protect::none;
      n.prolog = false;
      return n;
    }

    // Converts a finished tree into the values a ParameterSet holds: a std::string per atom, a
    // sequence_t per sequence and a nested ParameterSet per table, recursively and in the tree's
    // order.
    std::any to_any(Node const& n)
    {
      switch (n.type) {
        case Node::atom:
          return n.text;
        case Node::sequence: {
          sequence_t seq;
          seq.reserve(n.elements.size());
          for (auto const& e : n.elements)
            seq.push_back(to_any(e));
          return seq;
        }
        case Node::table:
          // Leaves the switch so that the table case is built below, where the function's final
          // return is.
          break;
      }
      ParameterSet table;
      auto& values = ParameterSetAccess::values(table);
      for (auto const& m : n.members)
        values.emplace_back(m.name, to_any(m.value));
      return table;
    }

    using detail::Path;
    using detail::path_text;
    using detail::Step;

    std::string line_of(Loc const& loc)
    {
      return *loc.file + ":" + std::to_string(loc.line);
    }

    // Where each atom, sequence and element was defined, by its path.
    void collect_origins(Node const& n, std::string const& path, Origins& origins)
    {
      // Tables get no entry of their own but their members do. For `a: { b: [5] }` the keys are
      // "a.b" and "a.b[0]".
      if (n.type != Node::table && !n.origin.empty()) origins[path] = n.origin;
      if (n.type == Node::sequence)
        for (std::size_t i = 0; i != n.elements.size(); ++i)
          collect_origins(n.elements[i], path + "[" + std::to_string(i) + "]", origins);
      if (n.type == Node::table)
        for (auto const& m : n.members)
          collect_origins(m.value, path.empty() ? m.name : path + "." + m.name, origins);
    }

    // ---------------------------------------------------------------- parser

    class Parser
    {
    public:
      explicit Parser(std::string search_path)
        : lex_{ std::move(search_path) }
      {
        // A Node starts as an atom; lookup() finds no names unless the root is a table.
        root_.type = Node::table;
      }

      // Gives callers access to push() the first source, and to forbid_include(), both of which
      // must happen before run().
      Lexer& lexer() { return lex_; }

      // Reads definitions until the end of input, applying each to root_ before the next is read,
      // so a reference sees what was defined above it. Afterwards the members without the prolog
      // mark are converted. `origins` may be null when locations are not wanted.
      ParameterSet run(Origins* origins = nullptr)
      {
        // prolog_start is set while a prolog is open, and body_start from the first definition
        // outside one. Several prologs may therefore follow each other, but none may open after
        // the body has begun.
        std::optional<Loc> prolog_start;
        std::optional<Loc> body_start;
        for (;;) {
          Token const& t = lex_.peek();
          if (t.kind == Kind::end) break;
          if (t.kind == Kind::name && t.text == "BEGIN_PROLOG") {
            if (prolog_start) fail(t.loc, "BEGIN_PROLOG inside a prolog");
            if (body_start)
              fail(t.loc, "BEGIN_PROLOG after the first definition of the body (" +
                            where(*body_start) + "): prologs must come before everything else");
            // `t` refers to the lookahead token, so its location is copied before next() discards
            // it.
            prolog_start = t.loc;
            lex_.next();
            continue;
          }
          if (t.kind == Kind::name && t.text == "END_PROLOG") {
            if (!prolog_start) fail(t.loc, "END_PROLOG without BEGIN_PROLOG");
            prolog_start.reset();
            lex_.next();
            continue;
          }
          in_prolog_ = prolog_start.has_value();
          if (!in_prolog_ && !body_start) body_start = t.loc;
          definition(root_, true);
        }
        if (prolog_start) fail(*prolog_start, "BEGIN_PROLOG without END_PROLOG");
        ParameterSet result;
        auto& values = ParameterSetAccess::values(result);
        for (auto const& m : root_.members)
          if (!m.value.prolog) {
            values.emplace_back(m.name, to_any(m.value));
            if (origins) collect_origins(m.value, m.name, *origins);
          }
        return result;
      }

    private:
      // name path: name ( '.' name | '[' index ']' )*, written without spaces.
      Path path(Token const& first)
      {
        // `first` has already been consumed and must be a name. The first step of a path is thus a
        // name, which assign() relies on when it treats an index step as belonging to a sequence.
        Path p{ Step{ first.text } };
        for (;;) {
          Token const& t = lex_.peek();
          if (t.space_before || (t.kind != Kind::dot && t.kind != Kind::lbracket)) return p;
          Token const open = lex_.next();
          Token const item = lex_.next();
          if (open.kind == Kind::dot) {
            if (item.kind != Kind::name || item.space_before)
              fail(item.loc,
                   "expected a name after \"" + path_text(p) + ".\", found " + describe(item));
            p.push_back(Step{ item.text });
            continue;
          }
          Step step{ {}, 0, true };
          // Works on canonical text, so `a[0x1F]` means index 31 and `a[1e3]` index 1000. A
          // negative index fails the digit test. A whole number of more than six digits is in
          // exponent form, as 1000000 is "1e6", so the largest index accepted is 999999.
          bool ok = item.kind == Kind::number && !item.text.empty() &&
                    is_digit(item.text.front()) &&
                    item.text.find_first_of(".e") == std::string::npos;
          if (ok) {
            auto const [end, ec] =
              std::from_chars(item.text.data(), item.text.data() + item.text.size(), step.index);
            ok = ec == std::errc{} && end == item.text.data() + item.text.size();
          }
          if (!ok)
            fail(item.loc,
                 "expected an index after \"" + path_text(p) + "[\", found " + describe(item));
          Token const close = lex_.next();
          if (close.kind != Kind::rbracket)
            fail(close.loc, "expected ']' after index, found " + describe(close));
          p.push_back(step);
        }
      }

      // The path after @local::, @table:: or @sequence::, written right after it.
      Path reference(Token const& at)
      {
        Token const first = lex_.next();
        if (first.kind != Kind::name || first.space_before)
          fail(first.loc, "expected a name after " + at.text + ", found " + describe(first));
        return path(first);
      }

      // Starts at root_, wherever the reference is written, so names are full paths from the top.
      // A table still being read is not in root_ yet, so its own members cannot be referenced from
      // inside it. The result refers into the tree and must be copied before the tree is changed.
      Node const& lookup(Path const& p, Token const& at)
      {
        Node* node = &root_;
        for (auto const& step : p) {
          Node* next = nullptr;
          if (step.is_index) {
            if (node->type == Node::sequence && step.index < node->elements.size())
              next = &node->elements[step.index];
          } else if (node->type == Node::table)
            next = node->find(step.name);
          if (next == nullptr)
            fail(at.loc, at.text + path_text(p) + ": " + quoted(path_text(p)) + " is not defined");
          node = next;
        }
        return *node;
      }

      // Whether a definition may go through the existing binding `n` of `path_text(p, count)`:
      // false when it must be dropped (@protect_ignore); throws for @protect_error.
      bool may_change(Node const& n, Path const& p, std::size_t count, Loc const& loc)
      {
        // `count` cuts the path for the message: with `a` protected and `a.b: 2` being read, the
        // message names "a".
        if (n.protect == Protect::error)
          fail(loc,
               quoted(path_text(p, count)) +
                 " is protected by @protect_error and cannot be changed",
               protection_violation);
        return n.protect != Protect::ignore;
      }

      // The binding of a top-level name that a prolog made, when the body now defines that name.
      static bool replaced_by_body(Node const& n, bool top_name, bool in_prolog)
      {
        return top_name && n.prolog && !in_prolog;
      }

      // Walks the path from `table`, creating missing tables and sequences, and puts `value` at
      // the last step. Each existing binding on the way is checked for protection, so protecting
      // `a` also covers `a.b`. After every step `current` has the type the next step needs: either
      // it was created so, or the type test at the end of the loop saw to it.
      void assign(Node& table, Path const& p, Node value, Loc const& loc, bool top)
      {
        Node* current = &table;
        std::size_t added = 0; // elements added to extend sequences, over the whole path
        for (std::size_t i = 0; i != p.size(); ++i) {
          Step const& step = p[i];
          bool const last = i + 1 == p.size();
          bool const top_name = top && i == 0;
          Node* child = nullptr;
          if (step.is_index) {
            if (step.index >= current->elements.size()) {
              // Index 4 on a sequence of 2 adds 4 + 1 - 2 = 3 elements. Capping the index before
              // adding 1 avoids overflow. Index 65535 on an empty sequence adds exactly 65536 and
              // passes, while 65536 is refused. Because `added` runs over the whole path,
              // `a[40000][40000]` cannot get past the limit by splitting it.
              added += std::min(step.index, max_extended_size) + 1 - current->elements.size();
              if (step.index >= max_extended_size || added > max_extended_size)
                fail(loc, "cannot assign " + quoted(path_text(p)) + ": index " +
                            std::to_string(step.index) + " would add more than " +
                            std::to_string(max_extended_size) + " elements to " +
                            quoted(path_text(p, i)));
              Node nil = make_node(Node::atom, "@nil");
              nil.origin = line_of(loc);
              // The resize may move the elements, so the child's address is taken after it. The
              // new last element is replaced below, or becomes a container if the path goes on.
              current->elements.resize(step.index + 1, nil);
            }
            child = &current->elements[step.index];
          } else {
            child = current->find(step.name);
            if (child != nullptr && replaced_by_body(*child, top_name, in_prolog_)) {
              // The prolog's binding goes away together with its protection and contents, and the
              // code below creates the name anew for the body.
              std::erase_if(current->members, [&](Member const& m) { return m.name == step.name; });
              child = nullptr;
            }
            if (child == nullptr) {
              // The step after this one decides what a missing name becomes: for `b[0]: 1` with no
              // `b`, a sequence is made here and the next round extends it to one element. Tables
              // and sequences made this way start unprotected.
              Node fresh = last ? std::move(value)
                                : make_node(p[i + 1].is_index ? Node::sequence : Node::table);
              fresh.prolog = top_name && in_prolog_;
              current->members.push_back(Member{ step.name, std::move(fresh) });
              if (last) return;
              current = &current->members.back().value;
              continue;
            }
          }
          if (last) {
            // Raising a name's protection is an error, in the prologs as in the body.
            if (child->protect == Protect::none && value.protect != Protect::none)
              fail(loc,
                   "cannot protect " + quoted(path_text(p)) +
                     ": it is already defined without protection",
                   protection_violation);
            if (child->protect == Protect::ignore && value.protect == Protect::error)
              fail(loc,
                   "cannot protect " + quoted(path_text(p)) +
                     " with @protect_error: it is already protected by @protect_ignore",
                   protection_violation);
            if (!may_change(*child, p, i + 1, loc)) return;
            *child = std::move(value);
            // The assignment replaced the whole node including its mark, so the mark is set again.
            // Without it a name redefined within a prolog would appear in the result.
            child->prolog = top_name && in_prolog_;
            return;
          }
          // Covers the containers on the way: after `a @protect_ignore: {b: 1}`, the definition
          // `a.b: 2` ends here without effect.
          if (!may_change(*child, p, i + 1, loc)) return;
          Node::Type const wanted = p[i + 1].is_index ? Node::sequence : Node::table;
          // A @nil turns into an empty table or sequence when a path goes through it, so `x: @nil`
          // followed by `x.y: 1` gives a table. Elements filled in by extending a sequence rely on
          // this as well.
          if (child->is_nil()) {
            child->type = wanted;
            child->text.clear();
          }
          if (child->type != wanted)
            fail(loc, "cannot assign " + quoted(path_text(p)) + ": " + quoted(path_text(p, i + 1)) +
                        " is not a " + (wanted == Node::table ? "table" : "sequence"));
          current = child;
        }
      }

      // Follows the path as assign() does but creates nothing, and a path that does not exist is
      // no error. Protection is checked at each step, so erasing inside a table under
      // @protect_error throws.
      void erase(Node& table, Path const& p, Loc const& loc, bool top)
      {
        Node* current = &table;
        for (std::size_t i = 0; i != p.size(); ++i) {
          Step const& step = p[i];
          Node* child = nullptr;
          if (step.is_index) {
            if (current->type == Node::sequence && step.index < current->elements.size())
              child = &current->elements[step.index];
          } else if (current->type == Node::table)
            child = current->find(step.name);
          if (child == nullptr) return; // nothing to erase
          // The body has not defined a name that only a prolog bound: nothing to erase there.
          if (replaced_by_body(*child, top && i == 0, in_prolog_)) return;
          if (!may_change(*child, p, i + 1, loc)) return;
          if (i + 1 == p.size()) {
            if (step.is_index)
              current->elements.erase(current->elements.begin() +
                                      static_cast<std::ptrdiff_t>(step.index));
            else
              std::erase_if(current->members, [&](Member const& m) { return m.name == step.name; });
            return;
          }
          current = child;
        }
      }

      // Handles the three forms a definition takes: `@table::path`, `path: value` and `path:
      // @erase`. `table` is root_ when `top` is true and otherwise the table being read by
      // value_at(); the prolog rules apply to the former.
      void definition(Node& table, bool top)
      {
        Token const t = lex_.next();
        if (t.kind == Kind::at && t.text == "@table::") {
          Path const p = reference(t);
          Node const& source = lookup(p, t);
          if (source.type != Node::table)
            fail(t.loc,
                 "@table::" + path_text(p) + ": " + quoted(path_text(p)) + " is not a table");
          // Every member with its protection. `table` may be where they live: copies first.
          std::vector<Member> const members = source.members;
          // Each member goes through assign() as a path of one name, so it replaces an earlier
          // member of the same name and obeys its protection.
          for (auto const& m : members)
            assign(table, Path{ Step{ m.name } }, m.value, t.loc, top);
          return;
        }
        if (t.kind != Kind::name) fail(t.loc, "expected a name, found " + describe(t));
        Path const p = path(t);
        // Each name of the path after the first is one more table around the value: it counts
        // towards the nesting limit like a written {...} (the tree is walked recursively).
        int const path_tables =
          static_cast<int>(std::min<std::size_t>(p.size() - 1, max_nesting + 1));
        // For `a.b.c: 1` path_tables is 2 and the value itself brings the depth to 3. The size was
        // capped before the cast, so a very long path cannot overflow the int.
        if (depth_ + path_tables > max_nesting) fail(t.loc, "tables and sequences nested too deep");
        Token op = lex_.next();
        Protect protect = Protect::none;
        if (op.kind == Kind::at && (op.text == "@protect_ignore" || op.text == "@protect_error")) {
          // The word and its colon must touch, while blanks between the name and the word are
          // accepted.
          protect = op.text == "@protect_ignore" ? Protect::ignore : Protect::error;
          Token const colon = lex_.next();
          if (colon.kind != Kind::colon || colon.space_before)
            fail(colon.loc, "expected ':' right after " + op.text);
        } else if (op.kind != Kind::colon)
          fail(op.loc, "expected ':' after name " + quoted(path_text(p)));
        // @erase is recognised before value() is called because it is not a value; value_at()
        // rejects it anywhere else.
        if (lex_.peek().kind == Kind::at && lex_.peek().text == "@erase") {
          Token const e = lex_.next();
          if (protect != Protect::none) fail(e.loc, "@erase cannot be protected");
          erase(table, p, t.loc, top);
          return;
        }
        depth_ += path_tables;
        // The value is read completely before the tree changes, so `a: { old: @local::a }` copies
        // the previous `a` into the new one.
        Node v = value();
        depth_ -= path_tables;
        v.protect = protect;
        assign(table, p, std::move(v), t.loc, top);
      }

      Node value()
      {
        // Atoms count too: reading `[[1]]` reaches depth 3. An exception leaves depth_ raised,
        // which does not matter because it ends the run.
        if (++depth_ > max_nesting) fail(lex_.peek().loc, "tables and sequences nested too deep");
        Node v = value_();
        --depth_;
        return v;
      }

      Node value_()
      {
        // Copied, since value_at() consumes the token. The origin is the line where the value
        // starts, which differs from the name's line when the value is written on the next one.
        Token const t = lex_.peek();
        Node v = value_at();
        // A copy (@local::) keeps where its original was defined.
        if (v.origin.empty()) v.origin = line_of(t.loc);
        return v;
      }

      // Consumes exactly one value and leaves what follows it to the caller. `t` stays at hand so
      // that a missing closing bracket can be reported with the place where it was opened.
      Node value_at()
      {
        Token const t = lex_.next();
        switch (t.kind) {
          case Kind::lbrace: {
            Node table = make_node(Node::table);
            for (;;) {
              Token const& next = lex_.peek();
              if (next.kind == Kind::rbrace) break;
              if (next.kind == Kind::end)
                fail(next.loc, "missing '}' for the table opened at line " +
                                 std::to_string(t.loc.line) + ", column " +
                                 std::to_string(t.loc.column));
              // Definitions follow one another without a separator. Passing false keeps the prolog
              // rules away from nested names, and members collect in the local table until the
              // caller assigns it.
              definition(table, false);
            }
            lex_.next();
            return table;
          }
          case Kind::lbracket: {
            Node seq = make_node(Node::sequence);
            // The empty sequence is handled here because each round of the loop expects an
            // element. A trailing comma as in `[1,]` is therefore an error: value() meets the ']'.
            if (lex_.peek().kind == Kind::rbracket) {
              lex_.next();
              return seq;
            }
            for (;;) {
              Token const& next = lex_.peek();
              if (next.kind == Kind::at && next.text == "@sequence::") {
                Token const at = lex_.next();
                Path const p = reference(at);
                Node const& source = lookup(p, at);
                if (source.type != Node::sequence)
                  fail(at.loc, "@sequence::" + path_text(p) + ": " + quoted(path_text(p)) +
                                 " is not a sequence");
                // Splices the elements in, so with `s: [1, 2]` the text `[0, @sequence::s]` gives
                // three elements and an empty source adds none.
                for (auto const& e : source.elements)
                  seq.elements.push_back(copied(e));
              } else {
                // An element written here is part of the sequence's definition (a copy keeps
                // where its original was defined).
                bool const copy = next.kind == Kind::at && next.text == "@local::";
                Node element = value();
                // `t` is the opening '[', so elements spread over several lines all carry the line
                // of the bracket, replacing the one value_() gave them.
                if (!copy) element.origin = line_of(t.loc);
                seq.elements.push_back(std::move(element));
              }
              Token const separator = lex_.next();
              if (separator.kind == Kind::rbracket) return seq;
              if (separator.kind == Kind::end)
                fail(separator.loc, "missing ']' for the sequence opened at line " +
                                      std::to_string(t.loc.line) + ", column " +
                                      std::to_string(t.loc.column));
              if (separator.kind != Kind::comma)
                fail(separator.loc,
                     "expected ',' or ']' in sequence, found " + describe(separator));
            }
          }
          case Kind::lparen: {
            // A complex number: (real, imaginary).
            std::string const re = complex_part(t);
            Token const comma = lex_.next();
            if (comma.kind != Kind::comma)
              fail(comma.loc, "expected ',' in complex number, found " + describe(comma));
            std::string const im = complex_part(t);
            Token const close = lex_.next();
            if (close.kind != Kind::rparen)
              fail(close.loc, "expected ')' after complex number, found " + describe(close));
            // Joined without spaces to give the canonical form: `(1, -2.5)` becomes "(1,-2.5)".
            return make_node(Node::atom, "(" + re + "," + im + ")");
          }
          case Kind::string:
            // The added quotes separate strings from the other atoms: "true" or "@nil" in quotes
            // stays a string, while the bare words become a boolean and nil.
            return make_node(Node::atom, detail::quote(t.text));
          case Kind::number:
            return make_node(Node::atom, t.text);
          case Kind::name:
            if (t.text == "true" || t.text == "false") return make_node(Node::atom, t.text);
            // The lexer makes a number of infinity when it has a sign; without one it arrives as a
            // name and gets its plus here.
            if (t.text == "infinity") return make_node(Node::atom, "+infinity");
            return make_node(Node::atom, detail::quote(t.text));
          case Kind::at:
            if (t.text == "@nil") return make_node(Node::atom, "@nil");
            if (t.text.starts_with("@id::")) return make_node(Node::atom, t.text);
            // copied() takes its argument by value, so the new binding is independent and later
            // changes to the original do not reach it.
            if (t.text == "@local::") return copied(lookup(reference(t), t));
            if (t.text == "@erase")
              fail(t.loc, "@erase can only be the whole value of a definition");
            if (t.text == "@table::")
              fail(t.loc, "@table:: can only be used among the definitions of a table");
            if (t.text == "@sequence::")
              fail(t.loc, "@sequence:: can only be used among the elements of a sequence");
            fail(t.loc, "expected a value, found " + t.text);
          case Kind::end:
            fail(t.loc, "unexpected end of input: expected a value");
          default:
            fail(t.loc, "expected a value, found " + describe(t));
        }
      }

      // One part of a complex number opened by `open`: its canonical number.
      std::string complex_part(Token const& open)
      {
        // Accepts numbers only, so strings, @nil and references are refused as parts of a complex
        // number.
        Token const t = lex_.next();
        if (t.kind == Kind::number) return t.text;
        if (t.kind == Kind::name && t.text == "infinity") return "+infinity";
        fail(t.loc, "expected a number in the complex number opened at line " +
                      std::to_string(open.loc.line) + ", column " +
                      std::to_string(open.loc.column) + ", found " + describe(t));
      }

      Lexer lex_;
      // Holds prolog and body bindings side by side, told apart by Node::prolog on its direct
      // members.
      Node root_;
      // Set by run() before each top-level definition and read by assign() and erase(), to mark
      // new names and to tell when the body takes over a name from a prolog.
      bool in_prolog_ = false;
      int depth_ = 0;
    };

    std::string env_search_path()
    {
      char const* env = std::getenv("FHICL_FILE_PATH");
      return env == nullptr ? std::string{} : std::string{ env };
    }

  } // namespace

  // Reads the text as the value of one made-up definition. Syntax errors are turned into false,
  // and `sequence` is written on success only.
  bool detail::parse_sequence_text(std::string const& text, sequence_t& sequence)
  {
    try {
      Parser parser{ {} };
      parser.lexer().forbid_include();
      parser.lexer().push("<string>", "value: " + text, "");
      ParameterSet const ps = parser.run();
      auto const& values = ParameterSetAccess::values(ps);
      // Text can go on after a sequence: `[1] b: 2` parses as two definitions and is refused by
      // the size test, while a plain `5` fails the second test.
      if (values.size() != 1 || !is_sequence(values.front().second)) return false;
      sequence = std::any_cast<sequence_t>(values.front().second);
      return true;
    } catch (exception const&) {
      return false;
    }
  }

  ParameterSet ParameterSet::make(std::string const& fhicl_text)
  {
    Parser parser{ env_search_path() };
    // The empty identity keeps this source out of loop detection, which skips empty ones. Includes
    // in the text are resolved on the search path from the environment.
    parser.lexer().push("<string>", fhicl_text, "");
    return parser.run();
  }

  // Puts the directories from the environment first, so a file there is found before a shipped one
  // of the same name. The colon is added when both parts are non-empty: "a" and "b" give "a:b",
  // and "" and "b" give "b".
  std::string search_path_with(std::string const& shipped)
  {
    std::string path = env_search_path();
    if (!shipped.empty()) path += (path.empty() ? "" : ":") + shipped;
    return path;
  }

  ParameterSet make_ParameterSet(std::string const& filename, std::string const& search_path)
  {
    return make_ParameterSet(filename, search_path, nullptr);
  }

  ParameterSet make_ParameterSet(std::string const& filename, std::string const& search_path,
                                 Origins* origins)
  {
    // The environment is a fallback, not an addition: a non-empty search_path replaces it, for the
    // file itself and for its includes.
    std::string const path = search_path.empty() ? env_search_path() : search_path;
    fs::path found{ filename };
    // The name is tried as it stands first, so a relative name in the working directory wins over
    // the search path. Included files do not get that first try.
    if (!is_file(found) && !found.is_absolute() && !filename.empty()) {
      for (auto const& d : split_path(path))
        if (is_file(fs::path{ d } / filename)) {
          found = fs::path{ d } / filename;
          break;
        }
    }
    if (!is_file(found))
      throw exception{ parse_error, "cannot find the configuration file " + quoted(filename) +
                                      " (looked at that path and on " +
                                      (path.empty() ? std::string{ "an empty search path" }
                                                    : "the search path " + quoted(path)) +
                                      ")" };
    auto text = read_file(found);
    if (!text)
      throw exception{ parse_error,
                       "cannot read the configuration file " + quoted(found.string()) };
    std::error_code ec;
    // Gives the main file an identity so that an include leading back to it is recognised as a
    // loop.
    std::string const identity = fs::weakly_canonical(found, ec).string();
    Parser parser{ path };
    // Messages and origins show the name the caller gave when it was found directly, and the full
    // path when it came from the search path.
    parser.lexer().push(found == fs::path{ filename } ? filename : found.string(), std::move(*text),
                        identity);
    return parser.run(origins);
  }

} // namespace fhicl
