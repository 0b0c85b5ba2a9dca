/*
 * Converts values between C++ types and the std::any form a table holds: std::string text for an
 * atom, sequence_t for a sequence, ParameterSet for a table. Reading a number goes through
 * atom_text, which rejects @nil and removes quotes, then canonical_number, then a range-checked
 * conversion to the wanted type. Writing runs the other way, and finite numbers end in
 * canonical_digits, so 100, 1e2 and 0x64 all become the same text. Failures are thrown without the
 * key, because these functions never see it; ParameterSet::get_if_present catches them and hands
 * them to throw_for_key_. No state is kept between calls.
 */
#include "fhiclcpp/coding.h"

#include "fhiclcpp/ParameterSet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace fhicl::detail {

  namespace {

    std::string const nil_text{ "@nil" };
    std::string_view constexpr id_prefix{ "@id::" };

    // Looks only at the two end characters. The size test keeps a lone quote character from
    // counting as both the opening and the closing one.
    bool is_quoted(std::string_view text)
    {
      return text.size() >= 2 && text.front() == '"' && text.back() == '"';
    }

    [[noreturn]] void mismatch(std::string const& what)
    {
      throw exception{ type_mismatch, what };
    }

    // The text of an atom, unquoted; throws when `a` holds no atom or holds @nil.
    std::string atom_text(std::any const& a, char const* type_name)
    {
      // The pointer form of any_cast gives null for another type instead of throwing
      // std::bad_any_cast, so the error can be a type_mismatch that says what was found.
      auto const* text = std::any_cast<std::string>(&a);
      if (text == nullptr) mismatch("cannot convert " + describe(a) + " to " + type_name);
      // Tested before unquoting, so that only the bare word is nil: a string written as "@nil" in
      // quotes is ordinary text and reads normally.
      if (*text == nil_text)
        mismatch("the value is nil (@nil), cannot convert it to " + std::string{ type_name });
      return unquote(*text);
    }

    // The canonical number held by `a`; throws when it holds none.
    std::string number_of(std::any const& a, char const* type_name)
    {
      std::string canonical;
      // The text is put in canonical form again even if it was stored that way, because a quoted
      // atom such as "0x10" is kept as written and only becomes 16 here. Canonical text passes
      // through unchanged.
      switch (canonical_number(atom_text(a, type_name), canonical)) {
        case number_status::ok:
          return canonical;
        case number_status::out_of_range:
          throw exception{ number_is_overflow, describe(a) + " is out of range for " + type_name };
        case number_status::invalid:
          break;
      }
      mismatch("cannot convert " + describe(a) + " to " + type_name);
    }

    bool is_infinity(std::string const& canonical)
    {
      return canonical.ends_with("infinity");
    }

    double to_double(std::string const& canonical)
    {
      // Infinity carries an explicit sign in canonical form, "+infinity" or "-infinity", so the
      // first character decides. from_chars would not accept the leading plus.
      if (is_infinity(canonical))
        return canonical.front() == '-' ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity();
      double value = 0;
      auto const [end, ec] =
        std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
      // Still needed after canonical_number, which checks the range of a double only for text with
      // a point or an exponent. A plain run of 400 digits gets through there and is refused here.
      if (ec != std::errc{} || end != canonical.data() + canonical.size())
        throw exception{ number_is_overflow, canonical + " is out of range for double" };
      return value;
    }

    // Works on the decimal text and never goes through a double, so 64-bit values stay exact:
    // 18446744073709551615 is held as "1.8446744073709551615e19" and is rebuilt digit by digit.
    // `result` is assigned only on success.
    template<class T>
    void decode_integer(std::any const& a, T& result, char const* type_name)
    {
      std::string const canonical = number_of(a, type_name);
      std::string const shown = describe(a);
      if (is_infinity(canonical)) mismatch("cannot convert " + shown + " to " + type_name);
      // Checked ahead of the parsing so that a negative value is a type_mismatch rather than an
      // overflow. "-0" is accepted for unsigned types, since its canonical form is "0".
      if (std::is_unsigned_v<T> && canonical.front() == '-')
        mismatch("cannot convert the negative value " + shown + " to " + type_name);
      // Canonical whole numbers of at most six digits have neither point nor exponent and can be
      // parsed directly. They can still be too large for a short, as 123456 is.
      if (canonical.find_first_of(".eE") == std::string::npos) {
        T value{};
        auto const [end, ec] =
          std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
        if (ec == std::errc::result_out_of_range)
          throw exception{ number_is_overflow, shown + " is out of range for " + type_name };
        if (ec != std::errc{} || end != canonical.data() + canonical.size())
          mismatch("cannot convert " + shown + " to " + type_name);
        result = value;
        return;
      }
      // d[.ddd]e<n>: an integer exactly when the exponent covers every fractional digit.
      std::size_t const e = canonical.find('e');
      std::string digits = canonical.substr(0, e);
      bool const negative = digits.front() == '-';
      if (negative) digits.erase(0, 1);
      // A canonical mantissa has exactly one digit before the point, so once the sign is gone the
      // point can only be at index 1.
      if (digits.size() > 1) digits.erase(1, 1); // the point
      long long const scale = e == std::string::npos ? 0 : std::stoll(canonical.substr(e + 1));
      // The exponent minus the number of fractional digits is the count of zeros to append.
      // "1.234567e6" gives 6 - 6 = 0 and the text 1234567; "1e6" gives 6 and 1000000; "1.5" gives
      // 0 - 1 = -1, so it is not an integer.
      long long const zeros = scale - static_cast<long long>(digits.size() - 1);
      if (zeros < 0) mismatch(shown + " is not an integer, cannot convert it to " + type_name);
      // With digits10 equal to 19 for a 64-bit type, more than 20 zeros cannot fit any target
      // type. Stopping here also avoids building a very long string for a value such as 1e300;
      // smaller excesses are caught by from_chars below.
      if (zeros > std::numeric_limits<unsigned long long>::digits10 + 1)
        throw exception{ number_is_overflow, shown + " is out of range for " + type_name };
      std::string const text =
        (negative ? "-" : "") + digits + std::string(static_cast<std::size_t>(zeros), '0');
      T value{};
      auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size())
        throw exception{ number_is_overflow, shown + " is out of range for " + type_name };
      result = value;
    }

    template<class T>
    T decode_floating(std::any const& a, char const* type_name)
    {
      double const value = to_double(number_of(a, type_name));
      // The comparison is made in double, before narrowing, because converting an out-of-range
      // double to float is undefined. Infinity is let through on purpose of the isfinite test and
      // stays infinity in the result.
      if (std::isfinite(value) &&
          std::fabs(value) > static_cast<double>(std::numeric_limits<T>::max()))
        throw exception{ number_is_overflow, describe(a) + " is out of range for " + type_name };
      return static_cast<T>(value);
    }

    // Declared ahead of its definition further down because encode_integer needs it; both unnamed
    // namespace blocks are the same namespace within this source file.
    std::string canonical_digits(bool negative, std::string digits, long long scale);

    // The canonical form, as the reader gives a number written in a file.
    template<class T>
    std::any encode_integer(T value)
    {
      // The sign is taken off the text, not the value, since negating the smallest value of a
      // signed type would overflow. For -1234567 the digits are "1234567" and the scale is 6,
      // which gives "-1.234567e6".
      std::string const text = std::to_string(value);
      bool const negative = text.front() == '-';
      std::string digits = negative ? text.substr(1) : text;
      long long const scale = static_cast<long long>(digits.size()) - 1;
      return canonical_digits(negative, std::move(digits), scale);
    }

    bool all_digits(std::string_view s, bool hex)
    {
      if (s.empty()) return false;
      for (char c : s)
        if (!(c >= '0' && c <= '9') && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))
          return false;
      return true;
    }

    // Returns -1 for a character that is not a hexadecimal digit. unquote relies on that to
    // recognise an incomplete \x escape, while to_decimal expects digits that were already
    // checked.
    int hex_value(char c)
    {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    }

  } // namespace

  bool is_nil(std::any const& a)
  {
    auto const* text = std::any_cast<std::string>(&a);
    return text != nullptr && *text == nil_text;
  }
  // @nil is stored as text too, so it counts as an atom here; callers that must tell them apart
  // need is_nil.
  bool is_atom(std::any const& a)
  {
    return a.type() == typeid(std::string);
  }
  bool is_sequence(std::any const& a)
  {
    return a.type() == typeid(sequence_t);
  }
  bool is_table(std::any const& a)
  {
    return a.type() == typeid(ParameterSet);
  }

  // Made for error messages: an atom is shown as stored, with its quotes and escapes, so a quoted
  // "12" can be told from the number 12.
  std::string describe(std::any const& a)
  {
    if (auto const* text = std::any_cast<std::string>(&a)) return *text;
    if (is_sequence(a)) return "a sequence";
    if (is_table(a)) return "a table";
    return "an unknown value";
  }

  // Produces text that unquote turns back into the same bytes. A new escape added here needs its
  // counterpart there.
  std::string quote(std::string_view text)
  {
    static char const digits[] = "0123456789abcdef";
    std::string out{ "\"" };
    for (char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          // The cast matters where char is signed: bytes from 0x80 up would be negative, compare
          // below 0x20 and be escaped. With it, the bytes of UTF-8 text are copied as they are.
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\\x";
            out += digits[static_cast<unsigned char>(c) >> 4];
            out += digits[static_cast<unsigned char>(c) & 0xf];
          } else
            out += c;
      }
    }
    out += '"';
    return out;
  }

  // Text without surrounding quotes is returned unchanged, backslashes included; escapes are
  // interpreted only inside quotes.
  std::string unquote(std::string_view text)
  {
    if (!is_quoted(text)) return std::string{ text };
    text = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // A backslash that is the last character has nothing to escape and is kept, which also keeps
      // the read of the next character within the text.
      if (c != '\\' || i + 1 == text.size()) {
        out += c;
        continue;
      }
      char const e = text[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'x':
          // Exactly two hexadecimal digits are taken, so \x41 becomes A and a third digit would be
          // ordinary text. With fewer than two, the backslash and the x are kept literally.
          if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
          } else
            out += "\\x";
          break;
        default:
          out += e; // \" \\ \'
      }
    }
    return out;
  }

  namespace {

    // Bits a hexadecimal or binary literal may have: far beyond any C++ integer type, small
    // enough that the conversion to decimal stays cheap.
    constexpr std::size_t max_literal_bits = 4096;

    // The decimal digits of the unsigned integer written in `digits` in base 2 or 16.
    std::string to_decimal(std::string_view digits, unsigned base)
    {
      std::vector<unsigned> value; // base 1e9, least significant first
      for (char c : digits) {
        // For each new digit the whole number is multiplied by the base and the digit added, with
        // the carry moving up through the limbs. The product is formed in 64 bits because a limb
        // of up to 999999999 times 16 does not fit in 32.
        unsigned long long carry = static_cast<unsigned>(hex_value(c));
        for (auto& limb : value) {
          unsigned long long const v = static_cast<unsigned long long>(limb) * base + carry;
          limb = static_cast<unsigned>(v % 1000000000u);
          carry = v / 1000000000u;
        }
        // Only a nonzero carry adds a limb, so the top limb is never zero and a number made of
        // zeros, or of no digits, leaves the vector empty.
        if (carry != 0) value.push_back(static_cast<unsigned>(carry));
      }
      if (value.empty()) return "0";
      std::string out = std::to_string(value.back());
      for (std::size_t i = value.size() - 1; i-- > 0;) {
        std::string const limb = std::to_string(value[i]);
        // Limbs below the top one must fill nine places, or their leading zeros would be lost:
        // 0x3B9ACA00 is held as limbs 0 and 1 and has to print as 1000000000, not 10.
        out.append(9 - limb.size(), '0');
        out += limb;
      }
      return out;
    }

    bool all_binary(std::string_view s)
    {
      return !s.empty() &&
             std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == '1'; });
    }

    // The canonical text of the number whose decimal digits are `digits` (leading and trailing
    // zeros allowed) with the first of them at the power of ten `scale`: a whole number of at
    // most six digits as its digits ("100", "-30", "123456"), any other number as its
    // significant digits d[.ddd] followed by e<exponent> unless that is 0 ("1.234567e6",
    // "1.5", "5e-1").
    std::string canonical_digits(bool negative, std::string digits, long long scale)
    {
      std::size_t const first = digits.find_first_not_of('0');
      // Zero has a single form, without sign or exponent, so "-0" and "0.000" both become "0".
      if (first == std::string::npos) return "0";
      // Each leading zero removed moves the first digit one power of ten down. For 0.00123 the
      // digits "000123" at scale 0 become "123" at scale -3, printed as "1.23e-3". Trailing zeros
      // can go without touching the scale.
      scale -= static_cast<long long>(first);
      digits.erase(0, first);
      digits.erase(digits.find_last_not_of('0') + 1);
      std::string out = negative ? "-" : "";
      long long const fraction_digits = static_cast<long long>(digits.size()) - 1;
      // A scale no smaller than the number of digits after the first means there is no fractional
      // part. 12.50e3 arrives as "1250" at scale 4, is trimmed to "125", and gets 4 - 2 = 2 zeros
      // back: "12500".
      if (scale >= fraction_digits && scale < 6) {
        out += digits;
        out.append(static_cast<std::size_t>(scale - fraction_digits), '0');
        return out;
      }
      out += digits[0];
      if (digits.size() > 1) out += "." + digits.substr(1);
      if (scale != 0) out += "e" + std::to_string(scale);
      return out;
    }

  } // namespace

  // Accepts an optional sign followed by infinity, a hexadecimal or binary integer, or a decimal
  // number. `canonical` is written only when the result is ok, so on any other status it keeps its
  // previous content.
  number_status canonical_number(std::string_view text, std::string& canonical)
  {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text == "infinity") {
      canonical = negative ? "-infinity" : "+infinity";
      return number_status::ok;
    }
    if (text.size() > 2 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X' || text[1] == 'b' || text[1] == 'B')) {
      bool const hex = text[1] == 'x' || text[1] == 'X';
      std::string_view digits = text.substr(2);
      if (hex ? !all_digits(digits, true) : !all_binary(digits)) return number_status::invalid;
      // Leading zeros do not count towards the bit limit. For a literal of zeros only,
      // find_first_not_of gives npos, and the min turns that into removing every digit; to_decimal
      // then returns "0".
      digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
      if (digits.size() * (hex ? 4 : 1) > max_literal_bits) return number_status::out_of_range;
      std::string const value = to_decimal(digits, hex ? 16 : 2);
      canonical = canonical_digits(negative, value, static_cast<long long>(value.size()) - 1);
      return number_status::ok;
    }
    // [digits][.digits][(e|E)[+-]digits], with at least one digit before the exponent.
    std::size_t const point = text.find('.');
    std::size_t const exponent = text.find_first_of("eE");
    // Without an exponent the comparison is against npos and cannot be true, so this refuses only
    // a point inside the exponent, as in "1e2.5".
    if (point != std::string_view::npos && point > exponent) return number_status::invalid;
    std::string_view const mantissa = text.substr(0, exponent);
    std::string_view const whole = mantissa.substr(0, point);
    std::string_view const fraction =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    if (whole.empty() && fraction.empty()) return number_status::invalid;
    // Also refuses a second point or a second sign, because each would end up inside one of these
    // two pieces.
    if ((!whole.empty() && !all_digits(whole, false)) ||
        (!fraction.empty() && !all_digits(fraction, false)))
      return number_status::invalid;
    long long power = 0;
    if (exponent != std::string_view::npos) {
      std::string_view digits = text.substr(exponent + 1);
      bool const minus = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
      if (!all_digits(digits, false)) return number_status::invalid;
      auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), power);
      // A quarter of the maximum leaves room for the sign change and for adding the length of the
      // whole part below without overflowing.
      if (ec != std::errc{}) power = std::numeric_limits<long long>::max() / 4; // far out of range
      if (minus) power = -power;
    }
    // Plain integers skip the double check that follows, so they may have any length; their range
    // is judged later, against the type they are read as.
    if (point == std::string_view::npos && exponent == std::string_view::npos) {
      canonical =
        canonical_digits(negative, std::string{ whole }, static_cast<long long>(whole.size()) - 1);
      return number_status::ok;
    }
    // A real number must be one a double can hold.
    double value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return number_status::out_of_range;
    if (ec != std::errc{} || end != text.data() + text.size()) return number_status::invalid;
    // The digits come from the text, and `value` serves only as a range check, so no precision is
    // lost by passing through a double.
    canonical = canonical_digits(negative, std::string{ whole } + std::string{ fraction },
                                 power + static_cast<long long>(whole.size()) - 1);
    return number_status::ok;
  }

  std::string canonical_double(double value)
  {
    if (std::isinf(value)) return value < 0 ? "-infinity" : "+infinity";
    if (std::isnan(value)) return "nan";
    char buffer[64];
    // Without a precision argument, to_chars writes the shortest text that reads back as the same
    // value. It may write an exponent as "e+22", which canonical_number turns into "e22".
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string canonical;
    canonical_number(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)),
                     canonical);
    return canonical;
  }

  // Formats the float itself rather than a widened copy: 0.1f gives "1e-1" here, while as a double
  // it would give "1.0000000149011612e-1".
  std::string canonical_float(float value)
  {
    if (!std::isfinite(value)) return canonical_double(value);
    char buffer[64];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string canonical;
    canonical_number(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)),
                     canonical);
    return canonical;
  }

  // Also accepts a sequence written inside a quoted string, such as "[1, 2]". The reference
  // returned points either into `a` or into the caller's `parsed`, so both must outlive its use.
  // Text that does not parse falls through to the other overload, which throws.
  sequence_t const& sequence_of(std::any const& a, char const* wanted, sequence_t& parsed)
  {
    if (auto const* text = std::any_cast<std::string>(&a); text != nullptr && is_quoted(*text)) {
      std::string const inner = unquote(*text);
      std::size_t const first = inner.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && inner[first] == '[' && parse_sequence_text(inner, parsed))
        return parsed;
    }
    return sequence_of(a, wanted);
  }

  sequence_t const& sequence_of(std::any const& a, char const* wanted)
  {
    if (auto const* seq = std::any_cast<sequence_t>(&a)) return *seq;
    if (is_nil(a))
      mismatch("the value is nil (@nil), cannot convert it to " + std::string{ wanted });
    mismatch("cannot convert " + describe(a) + " to " + wanted);
  }

  // Keeps the category of the original exception, so an overflow inside a sequence is still
  // reported as an overflow, and puts the index in front of its message.
  void rethrow_for_element(std::size_t index, exception const& e)
  {
    throw exception{ e.categoryCode(),
                     "element [" + std::to_string(index) + "]: " + e.explain_self() };
  }

  void throw_wrong_size(std::size_t wanted, std::size_t found)
  {
    mismatch("expected a sequence of " + std::to_string(wanted) + " elements, found " +
             std::to_string(found));
  }

  // Returns the stored text without putting numbers in canonical form; that has to be done before
  // the atom is stored.
  void decode(std::any const& a, std::string& result)
  {
    result = atom_text(a, "std::string");
    // A parameter-set id reads as the id itself.
    if (result.starts_with(id_prefix)) result.erase(0, id_prefix.size());
  }

  // Only the exact lower-case words are accepted, quoted or not; 1 and 0 are a type_mismatch.
  void decode(std::any const& a, bool& result)
  {
    std::string const text = atom_text(a, "bool");
    if (text == "true")
      result = true;
    else if (text == "false")
      result = false;
    else
      mismatch("cannot convert " + describe(a) + " to bool");
  }

  void decode(std::any const& a, short& result)
  {
    decode_integer(a, result, "short");
  }
  void decode(std::any const& a, unsigned short& result)
  {
    decode_integer(a, result, "unsigned short");
  }
  void decode(std::any const& a, int& result)
  {
    decode_integer(a, result, "int");
  }
  void decode(std::any const& a, unsigned& result)
  {
    decode_integer(a, result, "unsigned int");
  }
  void decode(std::any const& a, long& result)
  {
    decode_integer(a, result, "long");
  }
  void decode(std::any const& a, unsigned long& result)
  {
    decode_integer(a, result, "unsigned long");
  }
  void decode(std::any const& a, long long& result)
  {
    decode_integer(a, result, "long long");
  }
  void decode(std::any const& a, unsigned long long& result)
  {
    decode_integer(a, result, "unsigned long long");
  }
  void decode(std::any const& a, float& result)
  {
    result = decode_floating<float>(a, "float");
  }
  void decode(std::any const& a, double& result)
  {
    result = decode_floating<double>(a, "double");
  }

  void decode(std::any const& a, ParameterSet& result)
  {
    if (auto const* table = std::any_cast<ParameterSet>(&a)) {
      result = *table;
      return;
    }
    if (is_nil(a)) mismatch("the value is nil (@nil), cannot convert it to a table");
    if (auto const* text = std::any_cast<std::string>(&a);
        text != nullptr && text->starts_with(id_prefix))
      mismatch("cannot convert " + *text +
               " to a table: a parameter set named by its id cannot be looked up here");
    mismatch("cannot convert " + describe(a) + " to a table");
  }

  // Splits "(1.50,-2)" into the atoms "1.5" and "-2"; a plain number becomes the real part with
  // "0" as the imaginary one. Spaces inside the parentheses or a second comma make a part invalid,
  // and the whole text is then a type_mismatch.
  std::pair<std::any, std::any> complex_parts(std::any const& a)
  {
    std::string const text = atom_text(a, "std::complex");
    std::size_t const comma = text.find(',');
    if (text.size() > 2 && text.front() == '(' && text.back() == ')' &&
        comma != std::string::npos) {
      std::string re;
      std::string im;
      std::string_view const all{ text };
      if (canonical_number(all.substr(1, comma - 1), re) == number_status::ok &&
          canonical_number(all.substr(comma + 1, all.size() - comma - 2), im) == number_status::ok)
        return { std::any{ re }, std::any{ im } };
    }
    std::string number;
    if (canonical_number(text, number) == number_status::ok)
      return { std::any{ number }, std::any{ std::string{ "0" } } };
    mismatch("cannot convert " + describe(a) + " to std::complex");
  }

  // Both arguments must hold std::string atoms, as the number encoders return: the pointers from
  // any_cast are dereferenced without a test.
  std::any complex_atom(std::any const& re, std::any const& im)
  {
    return "(" + *std::any_cast<std::string>(&re) + "," + *std::any_cast<std::string>(&im) + ")";
  }

  // A text already written as a FHiCL string ("\"abc\"") is that string, not one holding quotes.
  std::any encode(std::string const& value)
  {
    // The result is quoted in every case, so the string 12 stays distinct from the number, and the
    // string @nil does not turn into nil. Unquoting first also brings the escapes of already
    // quoted text into the form quote writes.
    return quote(is_quoted(value) ? unquote(value) : value);
  }
  // Without this overload a string literal would convert to bool in preference to std::string. A
  // null pointer is stored as the empty string.
  std::any encode(char const* value)
  {
    return encode(std::string{ value == nullptr ? "" : value });
  }
  std::any encode(bool value)
  {
    return std::string{ value ? "true" : "false" };
  }
  std::any encode(short value)
  {
    return encode_integer(value);
  }
  std::any encode(unsigned short value)
  {
    return encode_integer(value);
  }
  std::any encode(int value)
  {
    return encode_integer(value);
  }
  std::any encode(unsigned value)
  {
    return encode_integer(value);
  }
  std::any encode(long value)
  {
    return encode_integer(value);
  }
  std::any encode(unsigned long value)
  {
    return encode_integer(value);
  }
  std::any encode(long long value)
  {
    return encode_integer(value);
  }
  std::any encode(unsigned long long value)
  {
    return encode_integer(value);
  }
  std::any encode(float value)
  {
    // NaN is refused because canonical_number does not accept "nan", so the value could be stored
    // but never read back as a number.
    if (std::isnan(value)) throw exception{ cant_insert, "NaN has no FHiCL form" };
    return canonical_float(value);
  }
  std::any encode(double value)
  {
    if (std::isnan(value)) throw exception{ cant_insert, "NaN has no FHiCL form" };
    return canonical_double(value);
  }
  std::any encode(ParameterSet const& value)
  {
    // A stored table is a plain value: the record of reads stays with the reader's own set.
    ParameterSet stored = value;
    // The copy shares the record through a shared_ptr; resetting it detaches only the copy and
    // leaves the recording of `value` running.
    detail::ParameterSetAccess::forget_reads(stored);
    return stored;
  }

} // namespace fhicl::detail
