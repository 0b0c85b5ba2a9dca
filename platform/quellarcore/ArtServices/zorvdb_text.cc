/*
 * Converts numbers, arrays and timestamps to text and parses such text back, and splits and quotes
 * table names. The functions keep no state between calls and compare characters by their ASCII
 * values, so the locale does not change what counts as a blank or digit. The parsers trim the
 * text, read a value and then insist that nothing is left over; a failure comes back as an empty
 * optional. to_timestamp instead throws for a value it cannot express. What format_array writes,
 * parse_array reads back to the same elements.
 */
#include "quellarcore/ArtServices/zorvdb_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace zorv::db::text {

  namespace {

    // A fixed set instead of std::isspace, which depends on the locale and must not be given
    // negative char values.
    bool is_blank(char c)
    {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }

    std::string_view trim(std::string_view s)
    {
      while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
      while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
      return s;
    }

    // Positional notation for decimal exponents in [-4, max_fixed_exponent), as PostgreSQL
    // (and printf's %g) chooses.
    template<class F>
    std::string shortest(F value, int max_fixed_exponent)
    {
      // NaN and the infinities leave first: to_chars writes them without the exponent part that
      // the code below relies on.
      if (std::isnan(value)) return "NaN";
      if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
      char buf[64];
      // Without a precision, to_chars gives the fewest digits that read back to the same F. The
      // template keeps a float a float: 0.1f gives "1e-01", while widened to double it would need
      // many more digits.
      auto const r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
      std::string sci(buf, r.ptr); // [-]d[.ddd]e(+|-)xx
      std::string sign;
      if (sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
      }
      auto const e = sci.find('e');
      // stoi takes the sign and the leading zero: "e+05" gives 5, "e-04" gives -4.
      int const exponent = std::stoi(sci.substr(e + 1));
      if (exponent < -4 || exponent >= max_fixed_exponent) return sign + sci;
      std::string digits;
      for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
      // 0.00012 arrives as "1.2e-04": the digits are "12", the exponent -4 asks for three zeros,
      // and the result is "0.00012".
      if (exponent < 0)
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
      auto const integral = static_cast<std::size_t>(exponent) + 1;
      // 1500 arrives as "1.5e+03": the digits "15" are padded to four places. Zero has exponent 0
      // and one digit, so it comes out as "0".
      if (digits.size() <= integral)
        return sign + digits + std::string(integral - digits.size(), '0');
      return sign + digits.substr(0, integral) + "." + digits.substr(integral);
    }

    template<class F>
    std::optional<F> parse_floating(std::string_view text)
    {
      text = trim(text);
      // from_chars refuses a leading '+', so one is dropped here. The look at the next character
      // keeps "+-5" from being read as -5; a lone "+" stays and is refused below.
      if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
      if (text.empty()) return std::nullopt;
      F value{};
      auto const r =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
      // The pointer check refuses text with a number only at its start, such as "1.5x"; the error
      // code covers text that is no number and values F cannot hold.
      if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
      return value;
    }

    // Howard Hinnant's days-to-civil conversion, proleptic Gregorian calendar with a year 0.
    void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
    {
      // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day is
      // the last day of a year and needs no special case.
      z += 719468;
      // Rounds down for negative days too, so that the day within the 400-year era (146097 days)
      // stays in 0 to 146096.
      std::int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
      auto const doe = static_cast<unsigned>(z - era * 146097);
      unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      y = static_cast<std::int64_t>(yoe) + era * 400;
      unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      unsigned const mp = (5 * doy + 2) / 153;
      d = doy - (153 * mp + 2) / 5 + 1;
      // Month 0 is March here, so 10 and 11 are January and February, which belong to the next
      // calendar year. Day 0 of the input gives year 1969, day 306 and month 10, hence 1970-01-01.
      m = mp < 10 ? mp + 3 : mp - 9;
      if (m <= 2) ++y;
    }

    bool all_digits(std::string_view s)
    {
      if (s.empty()) return false;
      for (char c : s)
        if (c < '0' || c > '9') return false;
      return true;
    }

    bool iequals(std::string_view a, std::string_view b)
    {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
      }
      return true;
    }

    // One brace level of array notation starting at text[pos] == '{'; nested levels are
    // flattened into the same element list.
    bool parse_level(std::string_view text, std::size_t& pos, elements_t& out)
    {
      // On entry pos is at the opening brace, on success just after the matching closing one.
      // After a failure `out` may hold some elements already, and the caller has to discard them.
      ++pos; // '{'
      auto skip_blanks = [&] {
        while (pos < text.size() && is_blank(text[pos]))
          ++pos;
      };
      skip_blanks();
      // An empty level is accepted only here, straight after the opening brace; "{1,}" fails below
      // because an element must follow a comma.
      if (pos < text.size() && text[pos] == '}') {
        ++pos;
        return true;
      }
      while (true) {
        skip_blanks();
        if (pos >= text.size()) return false;
        if (text[pos] == '{') {
          if (!parse_level(text, pos, out)) return false;
        } else if (text[pos] == '"') {
          ++pos;
          // A quoted element is kept as it is: "" gives an empty text, and a quoted NULL stays the
          // text NULL instead of a null.
          std::string element;
          while (pos < text.size() && text[pos] != '"') {
            if (text[pos] == '\\') {
              if (++pos >= text.size()) return false;
            }
            element += text[pos++];
          }
          if (pos >= text.size()) return false;
          ++pos; // closing quote
          out.emplace_back(std::move(element));
        } else {
          std::string element;
          // Blanks inside an element stay and trailing ones go. An escaped character always counts
          // as significant, so a blank behind a backslash survives at the end.
          std::size_t last_significant = 0; // length without trailing blanks
          while (pos < text.size() && text[pos] != ',' && text[pos] != '}') {
            char c = text[pos];
            if (c == '{' || c == '"') return false;
            if (c == '\\') {
              if (++pos >= text.size()) return false;
              element += text[pos++];
              last_significant = element.size();
              continue;
            }
            element += c;
            ++pos;
            if (!is_blank(c)) last_significant = element.size();
          }
          element.resize(last_significant);
          // An empty text has to be written with quotes, so "{a,,b}" is not an array.
          if (element.empty()) return false;
          if (iequals(element, "NULL"))
            out.emplace_back(std::nullopt);
          else
            out.emplace_back(std::move(element));
        }
        skip_blanks();
        if (pos >= text.size()) return false;
        if (text[pos] == ',') {
          ++pos;
          continue;
        }
        if (text[pos] == '}') {
          ++pos;
          return true;
        }
        // After an element only a comma or the closing brace may follow; a quoted element with
        // more text behind it ends here.
        return false;
      }
    }

  } // namespace

  std::string float4(float value)
  {
    // The limit is exclusive: 100000 has exponent 5 and stays positional, 1000000 becomes "1e+06".
    return shortest(value, 6);
  }
  std::string float8(double value)
  {
    // As for float4, with a later switch: 1e14 is written out in full, 1e15 becomes "1e+15".
    return shortest(value, 15);
  }

  std::optional<float> parse_float4(std::string_view text)
  {
    return parse_floating<float>(text);
  }
  std::optional<double> parse_float8(std::string_view text)
  {
    return parse_floating<double>(text);
  }

  // Takes whole decimal numbers only: "12.0" and "1e3" leave characters unread and give nothing,
  // as does 9223372036854775808, one above the largest value.
  std::optional<std::int64_t> parse_int8(std::string_view text)
  {
    text = trim(text);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value{};
    auto const r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
  }

  std::optional<elements_t> parse_array(std::string_view text)
  {
    text = trim(text);
    if (text.empty() || text.front() != '{') return std::nullopt;
    elements_t out;
    std::size_t pos = 0;
    // Text after the matching brace, as in "{1}x", is refused; trailing blanks are gone by now.
    if (!parse_level(text, pos, out) || pos != text.size()) return std::nullopt;
    return out;
  }

  // Text that is not an array gives an empty list, just as "{}" does; a caller who must tell them
  // apart needs parse_array.
  std::vector<std::string> element_texts(std::string_view array_text)
  {
    std::vector<std::string> texts;
    if (auto const elements = parse_array(array_text)) {
      texts.reserve(elements->size());
      for (auto const& e : *elements)
        texts.push_back(e.value_or(std::string{}));
    }
    return texts;
  }

  std::string format_array(elements_t const& elements)
  {
    std::string out = "{";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) out += ',';
      if (!elements[i]) {
        out += "NULL";
        continue;
      }
      auto const& e = *elements[i];
      // Without quotes parse_array would refuse an empty text and read the word NULL, in any case,
      // as a null element.
      bool quote = e.empty() || iequals(e, "NULL");
      for (char c : e)
        if (c == '{' || c == '}' || c == ',' || c == '"' || c == '\\' || is_blank(c)) quote = true;
      if (!quote) {
        out += e;
        continue;
      }
      out += '"';
      for (char c : e) {
        // A backslash goes before each quote and backslash, which parse_level removes again.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    return out + "}";
  }

  std::string to_timestamp(double seconds)
  {
    if (std::isnan(seconds)) throw std::domain_error("timestamp cannot be NaN");
    if (std::isinf(seconds)) return seconds < 0 ? "-infinity" : "infinity";
    // Julian day 0 (4714-11-24 BC) up to 294277-01-01, PostgreSQL's timestamp range.
    constexpr double first = -210866803200.0;
    constexpr double end = 9224318016000.0;
    auto out_of_range = [&] {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", seconds);
      return std::domain_error(std::string{ "timestamp out of range: \"" } + buf + "\"");
    };
    // Checked in seconds first, so that the product below stays small enough for the cast to a
    // 64-bit integer.
    if (seconds < first || seconds >= end) throw out_of_range();
    // Rounded to microseconds relative to 2000-01-01, as the server does.
    constexpr double epoch_2000_s = 946684800.0;
    double const from_2000_us = std::rint((seconds - epoch_2000_s) * 1e6);
    // The scaling and rounding come after the first check, so the rounded value is held against
    // the same limits again.
    if (from_2000_us < (first - epoch_2000_s) * 1e6 || from_2000_us >= (end - epoch_2000_s) * 1e6)
      throw out_of_range();
    auto const us = static_cast<std::int64_t>(from_2000_us);

    constexpr std::int64_t us_per_day = 86400LL * 1000000;
    constexpr std::int64_t days_1970_to_2000 = 10957;
    std::int64_t days = us / us_per_day;
    std::int64_t rem = us % us_per_day;
    // Integer division rounds towards zero, so a time before 2000 can leave a negative remainder.
    // One microsecond before 2000 gives day 0 and remainder -1, which becomes day -1 and
    // 86399999999, the last microsecond of 1999-12-31.
    if (rem < 0) {
      rem += us_per_day;
      --days;
    }
    days += days_1970_to_2000;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    auto const secs = rem / 1000000;
    auto fraction = rem % 1000000;
    // The calendar computed above has a year 0, the text has none: year 0 is written as 0001 BC,
    // year -1 as 0002 BC.
    bool const bc = year <= 0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d",
                  static_cast<long long>(bc ? 1 - year : year), month, day,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    std::string out = buf;
    if (fraction != 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
      std::string f = buf;
      // Stops at a nonzero digit because the fraction is not zero: 120000 becomes ".120000" and
      // then ".12".
      while (f.back() == '0')
        f.pop_back();
      out += f;
    }
    out += "+00";
    if (bc) out += " BC";
    return out;
  }

  // Checks which characters stand where, not the calendar: a month of 13 has the right form.
  bool is_timestamp(std::string_view s)
  {
    if (s == "infinity" || s == "-infinity") return true;
    // The suffixes come off from the outside in, since to_timestamp writes " BC" after "+00".
    if (s.size() > 3 && s.substr(s.size() - 3) == " BC") s.remove_suffix(3);
    if (s.size() < 3 || s.substr(s.size() - 3) != "+00") return false;
    s.remove_suffix(3);
    auto const dash = s.find('-');
    // The first dash ends the year, which has at least four digits and may have more, as in
    // 294276. A leading minus sign puts the dash at 0 and is refused.
    if (dash == std::string_view::npos || dash < 4 || !all_digits(s.substr(0, dash))) return false;
    auto rest = s.substr(dash); // "-MM-DD HH:MM:SS[.f]"
    // Fifteen characters are needed for "-MM-DD HH:MM:SS"; the fixed positions below depend on
    // this check.
    if (rest.size() < 15) return false;
    auto digits_at = [&](std::size_t p, std::size_t n) { return all_digits(rest.substr(p, n)); };
    if (!(rest[0] == '-' && digits_at(1, 2) && rest[3] == '-' && digits_at(4, 2) &&
          rest[6] == ' ' && digits_at(7, 2) && rest[9] == ':' && digits_at(10, 2) &&
          rest[12] == ':' && digits_at(13, 2)))
      return false;
    auto fraction = rest.substr(15);
    if (fraction.empty()) return true;
    // A point and one to six digits, the microseconds to_timestamp can write.
    return fraction.size() >= 2 && fraction.size() <= 7 && fraction[0] == '.' &&
           all_digits(fraction.substr(1));
  }

  // Splits at the first dot only, so "a.b.c" is table "b.c" in schema "a".
  table_name split_table_name(std::string_view name)
  {
    auto const dot = name.find('.');
    if (dot == std::string_view::npos) return { "public", std::string{ name } };
    return { std::string{ name.substr(0, dot) }, std::string{ name.substr(dot + 1) } };
  }

  std::string quote_identifier(std::string_view name)
  {
    std::string out = "\"";
    for (char c : name) {
      // Doubling keeps a quote in the name from ending the identifier: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }

} // namespace zorv::db::text
