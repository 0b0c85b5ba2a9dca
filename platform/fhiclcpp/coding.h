#ifndef fhiclcpp_coding_h
#define fhiclcpp_coding_h

// How values are held inside a fhicl::ParameterSet, and the conversions between those values
// and C++ types.
//
// A value is a std::any holding one of:
//   std::string             an atom in canonical FHiCL text: a double-quoted string with escapes
//                           ("\"abc\""), a number ("12", "-5e-1", "1.5e20", "+infinity"), a
//                           complex number ("(1,-2.5)"), "true"/"false", "@nil", or a
//                           parameter-set id ("@id::" and 40 hexadecimal digits);
//   std::vector<std::any>   a sequence;
//   fhicl::ParameterSet     a table.
//
// Customisation point: ParameterSet::get<T> converts with an unqualified call
// `decode(std::any const&, T&)`, so a type gains get<T> (and get<std::vector<T>> ...) by
// declaring, in its own namespace,
//     void decode(std::any const& a, MyType& result);
// which may use the helpers below (is_sequence, decode(a, std::string&), ...). Likewise put<T>
// uses `std::any encode(T const&)`. Decoders report bad values by throwing
// fhicl::exception(type_mismatch, ...) without naming the key; get<T> adds the key.

#include "fhiclcpp/exception.h"

#include <any>
#include <array>
#include <complex>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fhicl {

  class ParameterSet;

  namespace detail {

    using sequence_t = std::vector<std::any>;

    bool is_nil(std::any const& a);
    bool is_atom(std::any const& a); // includes nil
    bool is_sequence(std::any const& a);
    bool is_table(std::any const& a);

    // A short description of a value for messages: the atom text, "a sequence" or "a table".
    std::string describe(std::any const& a);

    // Canonical text of a string atom: double-quoted, with \" \\ \n \t \r and \xHH escapes.
    std::string quote(std::string_view text);
    // Inverse of quote(); text that is not double-quoted is returned as it stands.
    std::string unquote(std::string_view text);

    // Canonical text of a number written in FHiCL (decimal, with fraction or exponent, 0x hex,
    // 0b binary, [+-]infinity), as the language prints numbers: a whole number of at most six
    // digits is its digits without leading zeros ("100.0" gives "100", "1e3" "1000", "0x1F"
    // "31"); any other number is its significant digits as d[.ddd] followed by e<exponent>
    // unless that is 0 ("1234567" gives "1.234567e6", "0xFFFFFFFF" "4.294967295e9", ".5"
    // "5e-1", "1.50" "1.5"). Every digit is kept, however many (hex and binary literals of any
    // width). Infinity is "+infinity" or "-infinity". A number with a point or an exponent
    // must fit in a double. Integers put into a set get the same form.
    // canonical_double/float: the canonical text of the shortest decimal form of the value.
    enum class number_status
    {
      ok,
      invalid,
      out_of_range
    };
    number_status canonical_number(std::string_view text, std::string& canonical);
    std::string canonical_double(double value);
    std::string canonical_float(float value);

    // The sequence held by `a`; throws type_mismatch (saying `wanted`) when it holds none.
    // A string whose text is a FHiCL sequence ("[1, 2]", as put<std::string> stores it) reads
    // as that sequence, parsed into `parsed`.
    sequence_t const& sequence_of(std::any const& a, char const* wanted, sequence_t& parsed);
    sequence_t const& sequence_of(std::any const& a, char const* wanted);
    // Parses `text` as one FHiCL sequence (no #include); false when it is not one.
    bool parse_sequence_text(std::string const& text, sequence_t& sequence);
    [[noreturn]] void rethrow_for_element(std::size_t index, exception const& e);

    // ---- decoders
    void decode(std::any const& a, std::string& result);
    void decode(std::any const& a, bool& result);
    void decode(std::any const& a, short& result);
    void decode(std::any const& a, unsigned short& result);
    void decode(std::any const& a, int& result);
    void decode(std::any const& a, unsigned& result);
    void decode(std::any const& a, long& result);
    void decode(std::any const& a, unsigned long& result);
    void decode(std::any const& a, long long& result);
    void decode(std::any const& a, unsigned long long& result);
    void decode(std::any const& a, float& result);
    void decode(std::any const& a, double& result);
    void decode(std::any const& a, ParameterSet& result);
    // A complex number is written (re, im); a plain number reads as (number, 0).
    template<class T>
    void decode(std::any const& a, std::complex<T>& result);
    template<class T>
    void decode(std::any const& a, std::vector<T>& result);
    template<class T, std::size_t N>
    void decode(std::any const& a, std::array<T, N>& result);
    template<class A, class B>
    void decode(std::any const& a, std::pair<A, B>& result);

    // ---- encoders
    std::any encode(std::string const& value);
    std::any encode(char const* value);
    std::any encode(bool value);
    std::any encode(short value);
    std::any encode(unsigned short value);
    std::any encode(int value);
    std::any encode(unsigned value);
    std::any encode(long value);
    std::any encode(unsigned long value);
    std::any encode(long long value);
    std::any encode(unsigned long long value);
    std::any encode(float value);
    std::any encode(double value);
    std::any encode(ParameterSet const& value);
    template<class T>
    std::any encode(std::complex<T> const& value);
    template<class T>
    std::any encode(std::vector<T> const& value);
    template<class T, std::size_t N>
    std::any encode(std::array<T, N> const& value);
    template<class A, class B>
    std::any encode(std::pair<A, B> const& value);

    // The two parts of a complex atom, each an atom holding a canonical number; throws
    // type_mismatch when `a` holds neither a complex nor a plain number.
    std::pair<std::any, std::any> complex_parts(std::any const& a);
    // The canonical atom of the complex number with parts `re` and `im` (atoms of numbers).
    std::any complex_atom(std::any const& re, std::any const& im);

    // ---- templates

    template<class T>
    void decode(std::any const& a, std::complex<T>& result)
    {
      auto const [re, im] = complex_parts(a);
      T real{};
      T imaginary{};
      decode(re, real);
      decode(im, imaginary);
      result = std::complex<T>{ real, imaginary };
    }

    template<class T>
    std::any encode(std::complex<T> const& value)
    {
      return complex_atom(encode(value.real()), encode(value.imag()));
    }

    template<class T>
    void decode(std::any const& a, std::vector<T>& result)
    {
      sequence_t parsed;
      sequence_t const& seq = sequence_of(a, "a sequence", parsed);
      std::vector<T> out;
      out.reserve(seq.size());
      for (std::size_t i = 0; i != seq.size(); ++i) {
        T element{};
        try {
          decode(seq[i], element);
        } catch (exception const& e) {
          rethrow_for_element(i, e);
        }
        out.push_back(std::move(element));
      }
      result = std::move(out);
    }

    [[noreturn]] void throw_wrong_size(std::size_t wanted, std::size_t found);

    template<class T, std::size_t N>
    void decode(std::any const& a, std::array<T, N>& result)
    {
      sequence_t parsed;
      sequence_t const& seq = sequence_of(a, "a sequence", parsed);
      if (seq.size() != N) throw_wrong_size(N, seq.size());
      for (std::size_t i = 0; i != N; ++i) {
        try {
          decode(seq[i], result[i]);
        } catch (exception const& e) {
          rethrow_for_element(i, e);
        }
      }
    }

    template<class A, class B>
    void decode(std::any const& a, std::pair<A, B>& result)
    {
      sequence_t parsed;
      sequence_t const& seq = sequence_of(a, "a sequence", parsed);
      if (seq.size() != 2) throw_wrong_size(2, seq.size());
      try {
        decode(seq[0], result.first);
      } catch (exception const& e) {
        rethrow_for_element(0, e);
      }
      try {
        decode(seq[1], result.second);
      } catch (exception const& e) {
        rethrow_for_element(1, e);
      }
    }

    template<class T>
    std::any encode(std::vector<T> const& value)
    {
      sequence_t seq;
      seq.reserve(value.size());
      for (auto const& element : value)
        seq.push_back(encode(element));
      return seq;
    }

    template<class T, std::size_t N>
    std::any encode(std::array<T, N> const& value)
    {
      sequence_t seq;
      seq.reserve(N);
      for (auto const& element : value)
        seq.push_back(encode(element));
      return seq;
    }

    template<class A, class B>
    std::any encode(std::pair<A, B> const& value)
    {
      return sequence_t{ encode(value.first), encode(value.second) };
    }

  } // namespace detail
} // namespace fhicl

#endif
