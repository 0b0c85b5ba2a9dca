#ifndef fhiclcpp_ParameterSet_h
#define fhiclcpp_ParameterSet_h

// A FHiCL table: named values (atoms, sequences, nested tables) in the order they were defined.
//
// Keys given to get/has_key/put/erase are paths: names joined by '.', with [i] indexing into a
// sequence, e.g. "physics.producers.waveform.module_type" or "a.b[1]".
//
// Conversions (see coding.h): numbers convert to any numeric type that holds the value
// (a negative or non-integral value to an integer type that cannot hold it is a type_mismatch,
// a value too large is number_is_overflow); strings may have been written quoted or unquoted;
// a number or boolean read as std::string gives its canonical text ("1.50" gives "1.5").
//
// @nil: a key bound to @nil is present (has_key is true). Reading it as any type throws
// type_mismatch ("... is nil"), also through get(key, default) and get_if_present: @nil marks a
// value that must be filled in, so it never silently turns into a default.

#include "fhiclcpp/coding.h"
#include "fhiclcpp/exception.h"

#include <any>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fhicl {

  namespace detail {
    struct ParameterSetAccess;
    // The top-level names a reader asked for, and whether it looked at every name at once.
    struct ReadLog
    {
      std::set<std::string> names;
      bool all = false;
      // Top-level names that were absent and read with a default: the default, as FHiCL text.
      std::map<std::string, std::string> defaults;
    };
  }

  // Where each value of a configuration was set, by its path ("source.maxEvents",
  // "physics.e[1]"): "file:line" as the reader found it, or what a program that changed it
  // says ("art -n").
  using Origins = std::map<std::string, std::string>;

  class ParameterSet
  {
  public:
    // Throws cant_find (message: the key) when absent, type_mismatch or number_is_overflow
    // (message names the key) when the value does not convert.
    template<class T>
    T get(std::string const& key) const;
    // The default only when the key is absent.
    template<class T>
    T get(std::string const& key, T const& default_value) const;
    std::string get(std::string const& key, char const* default_value) const;
    // False when absent; throws like get<T> when present but not convertible.
    template<class T>
    bool get_if_present(std::string const& key, T& value) const;

    bool has_key(std::string const& key) const;
    bool is_empty() const noexcept { return values_.empty(); }
    // Top-level names, in definition order.
    std::vector<std::string> get_names() const;
    // Top-level names whose value is a table.
    std::vector<std::string> get_pset_names() const;
    // False for absent keys.
    bool is_key_to_table(std::string const& key) const;
    bool is_key_to_sequence(std::string const& key) const;
    bool is_key_to_atom(std::string const& key) const;

    // Missing intermediate tables are created; an index must name an existing element (unlike
    // an indexed definition in FHiCL text, put does not extend a sequence).
    // put throws cant_insert when the key is already present or is not a valid FHiCL path.
    template<class T>
    void put(std::string const& key, T const& value);
    // Binds the key to @nil.
    void put(std::string const& key);
    template<class T>
    void put_or_replace(std::string const& key, T const& value);
    // True when something was removed.
    bool erase(std::string const& key);

    // Both print the names of every table in alphabetical order (not definition order) and
    // read back as an equal set.
    // One line: `a:1 b:"x" c:[1,2] d:{e:3}`.
    std::string to_string() const;
    // One definition per line, and one element per line for a non-empty sequence; three spaces
    // of indentation per level:
    //   c: [
    //      1,
    //      2
    //   ]
    std::string to_indented_string() const;
    // The same, each value followed on its line by where it was set (`  # job.fcl:12`): atoms,
    // sequences (on their opening line) and the elements of a sequence set elsewhere than the
    // sequence. Values without an origin have no comment.
    std::string to_indented_string(Origins const& origins) const;

    // Same names bound to equal values; the order of the names does not matter.
    bool operator==(ParameterSet const& other) const;

    // Recording reads, so that the runtime can tell which names a plug-in never looked at.
    // After record_reads(), every lookup (get, get_if_present, has_key, is_key_to_...) notes the
    // top-level name of its key, present or not; get_names, get_pset_names and the printing
    // calls note every name. Copies share the record, so a reader that copies its set and reads
    // the copy is seen too; a set stored inside another set (put) does not carry it.
    void record_reads();
    // The names looked up since record_reads() (empty without it).
    std::set<std::string> names_read() const;
    // The top-level names present but never looked up (empty without record_reads()).
    std::vector<std::string> names_not_read() const;
    // The top-level names that were absent when read with get(name, default), each with the
    // default it gave, as FHiCL text (`50`, `"V1720"`, `[]`); empty without record_reads().
    std::map<std::string, std::string> defaults_taken() const;

    // Parses FHiCL text; #include files are looked up on FHICL_FILE_PATH. Errors name the
    // text "<string>" in place of a file name.
    static ParameterSet make(std::string const& fhicl_text);

  private:
    friend struct detail::ParameterSetAccess;

    std::any const* find_(std::string const& key) const;
    void insert_(std::string const& key, std::any value, bool replace);
    [[noreturn]] static void throw_for_key_(std::string const& key, exception const& e);

    void note_read_(std::string const& key) const;
    void note_default_(std::string const& key, std::any const& value) const;
    void note_all_read_() const;

    std::vector<std::pair<std::string, std::any>> values_;
    std::shared_ptr<detail::ReadLog> reads_;
  };

  // Parses a FHiCL file. The file is looked up as given, then on `search_path` (colon-separated;
  // when empty, the environment variable FHICL_FILE_PATH); its #include files on `search_path`
  // only, never beside the including file. Errors are fhicl::exception(parse_error, or
  // protection_violation) whose message is one line "file:line:column: what is wrong".
  ParameterSet make_ParameterSet(std::string const& filename, std::string const& search_path = "");
  // The same, noting in `origins` (when not null) where each value was set.
  ParameterSet make_ParameterSet(std::string const& filename, std::string const& search_path,
                                 Origins* origins);

  // A program's search path: the folders of FHICL_FILE_PATH, then `shipped` (the folder of the
  // configurations the program ships), so that a user's own files come first.
  std::string search_path_with(std::string const& shipped);

  namespace detail {
    // Direct access for the parser and the encoders.
    struct ParameterSetAccess
    {
      static std::vector<std::pair<std::string, std::any>>& values(ParameterSet& p)
      {
        return p.values_;
      }
      static std::vector<std::pair<std::string, std::any>> const& values(ParameterSet const& p)
      {
        return p.values_;
      }
      static void forget_reads(ParameterSet& p) { p.reads_.reset(); }
    };
  }

  // ---- templates

  template<class T>
  T ParameterSet::get(std::string const& key) const
  {
    T value{};
    if (!get_if_present(key, value)) throw exception{ cant_find, key };
    return value;
  }

  template<class T>
  T ParameterSet::get(std::string const& key, T const& default_value) const
  {
    T value{};
    if (get_if_present(key, value)) return value;
    if constexpr (requires { detail::encode(default_value); })
      if (reads_) note_default_(key, detail::encode(default_value));
    return default_value;
  }

  template<class T>
  bool ParameterSet::get_if_present(std::string const& key, T& value) const
  {
    std::any const* a = find_(key);
    if (a == nullptr) return false;
    try {
      using detail::decode;
      decode(*a, value);
    } catch (exception const& e) {
      throw_for_key_(key, e);
    }
    return true;
  }

  template<class T>
  void ParameterSet::put(std::string const& key, T const& value)
  {
    using detail::encode;
    insert_(key, encode(value), false);
  }

  template<class T>
  void ParameterSet::put_or_replace(std::string const& key, T const& value)
  {
    using detail::encode;
    insert_(key, encode(value), true);
  }

} // namespace fhicl

#endif
