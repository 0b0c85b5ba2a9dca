/*
 * Implements a table of named values kept in definition order, where a value is a string atom, a
 * sequence or a nested table, held in a std::any. A key such as a.b[2] is first parsed into steps;
 * lookups then walk the steps without changing the table, while insertions create the tables
 * missing on the way. Printing and comparison recurse through the same three kinds of value. Once
 * record_reads() has given a table a log, lookups by key and calls that expose the whole table
 * write to it, even from const methods, and the names nobody read can be listed afterwards.
 */
#include "fhiclcpp/ParameterSet.h"

#include "fhiclcpp/detail/key_path.h"

#include <algorithm>
#include <charconv>

namespace fhicl {

  namespace {

    using detail::ParameterSetAccess;
    using detail::sequence_t;
    using values_t = std::vector<std::pair<std::string, std::any>>;

    using detail::is_name_char;
    using detail::is_name_start;
    using detail::path_text;
    using detail::Step;

    // name ( '.' name | '[' digits ']' )*
    bool parse_key(std::string const& key, std::vector<Step>& steps)
    {
      // Splits a key into steps: "a.b[2]" gives the name a, the name b and the index 2. The first
      // step must be a name, so "[0]" and the empty key are refused. When this returns false,
      // steps may already hold the part that did parse, so callers must not use it.
      std::size_t i = 0;
      auto read_name = [&] {
        if (i == key.size() || !is_name_start(key[i])) return false;
        std::size_t const begin = i;
        while (i < key.size() && is_name_char(key[i]))
          ++i;
        steps.push_back(Step{ key.substr(begin, i - begin) });
        return true;
      };
      if (!read_name()) return false;
      while (i < key.size()) {
        if (key[i] == '.') {
          ++i;
          if (!read_name()) return false;
        } else if (key[i] == '[') {
          std::size_t const close = key.find(']', i);
          // Refuses a missing closing bracket and an empty index, "[]".
          if (close == std::string::npos || close == i + 1) return false;
          Step step{ {}, 0, true };
          auto const [end, ec] =
            std::from_chars(key.data() + i + 1, key.data() + close, step.index);
          // The number must fill the brackets entirely and fit the index type: "[2x]" stops at the
          // x and is refused.
          if (ec != std::errc{} || end != key.data() + close) return false;
          steps.push_back(step);
          i = close + 1;
        } else
          return false;
      }
      return true;
    }

    // A linear search, as the entries are in definition order, not sorted. Being a template, it
    // gives a const or a mutable iterator to match the container; insert_() and erase() need the
    // mutable one.
    template<class Values>
    auto find_name(Values& values, std::string const& name)
    {
      return std::find_if(values.begin(), values.end(),
                          [&](auto const& v) { return v.first == name; });
    }

    // The value at steps[0, count), or nullptr.
    std::any const* lookup(ParameterSet const& root, std::vector<Step> const& steps,
                           std::size_t count)
    {
      // While node is null the walk is still at the root table. A count of 0 therefore returns
      // nullptr, and a count one short of the full key gives the parent, as erase() uses it. The
      // result points into the table's own storage, so a later insertion or erasure can invalidate
      // it.
      std::any const* node = nullptr;
      ParameterSet const* table = &root;
      for (std::size_t i = 0; i != count; ++i) {
        Step const& step = steps[i];
        if (step.is_index) {
          auto const* seq = node ? std::any_cast<sequence_t>(node) : nullptr;
          if (seq == nullptr || step.index >= seq->size()) return nullptr;
          node = &(*seq)[step.index];
          continue;
        }
        // A name after the first step can only be looked up inside a table; an atom or a sequence
        // there ends the search as not found.
        if (node != nullptr) {
          table = std::any_cast<ParameterSet>(node);
          if (table == nullptr) return nullptr;
        }
        auto const& values = ParameterSetAccess::values(*table);
        auto const it = find_name(values, step.name);
        if (it == values.end()) return nullptr;
        node = &it->second;
      }
      return node;
    }

    // Printing lists the names of each table alphabetically, whatever their definition order.
    std::vector<std::pair<std::string, std::any> const*> by_name(ParameterSet const& table)
    {
      // Pointers avoid copying whole subtables just to sort them; they hold only while the table
      // is unchanged.
      std::vector<std::pair<std::string, std::any> const*> entries;
      for (auto const& entry : ParameterSetAccess::values(table))
        entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](auto const* a, auto const* b) { return a->first < b->first; });
      return entries;
    }

    // Declared ahead because write() and write_members() call each other for nested tables.
    void write(std::string& out, std::any const& a);

    // The compact form has no outer braces at the top level: b = 1 and a = [x, y] print as
    // "a:[x,y] b:1".
    void write_members(std::string& out, ParameterSet const& table)
    {
      bool first = true;
      for (auto const* entry : by_name(table)) {
        if (!first) out += ' ';
        first = false;
        out += entry->first;
        out += ':';
        write(out, entry->second);
      }
    }

    void write(std::string& out, std::any const& a)
    {
      // Atoms are written exactly as stored, with no quotes or escapes added here. A std::any
      // holding none of the three kinds writes nothing.
      if (auto const* text = std::any_cast<std::string>(&a)) {
        out += *text;
      } else if (auto const* seq = std::any_cast<sequence_t>(&a)) {
        out += '[';
        for (std::size_t i = 0; i != seq->size(); ++i) {
          if (i != 0) out += ',';
          write(out, (*seq)[i]);
        }
        out += ']';
      } else if (auto const* table = std::any_cast<ParameterSet>(&a)) {
        out += '{';
        write_members(out, *table);
        out += '}';
      }
    }

    constexpr std::size_t indent_step = 3;

    void write_indented(std::string& out, std::any const& a, std::size_t indent);

    void write_indented_members(std::string& out, ParameterSet const& table, std::size_t indent)
    {
      for (auto const* entry : by_name(table)) {
        out.append(indent, ' ');
        out += entry->first;
        out += ": ";
        // The value gets the indent of its name, not a deeper one, so that its closing bracket
        // lines up with the name.
        write_indented(out, entry->second, indent);
        out += '\n';
      }
    }

    // Non-empty sequences and tables open on the line of their name, list one element or member
    // per line, indented one step further, and close on a line of their own.
    void write_indented(std::string& out, std::any const& a, std::size_t indent)
    {
      if (auto const* seq = std::any_cast<sequence_t>(&a)) {
        // Without this case an empty sequence would be spread over two lines.
        if (seq->empty()) {
          out += "[]";
          return;
        }
        out += "[\n";
        for (std::size_t i = 0; i != seq->size(); ++i) {
          out.append(indent + indent_step, ' ');
          write_indented(out, (*seq)[i], indent + indent_step);
          // The last element takes no comma, only the line end before the closing bracket.
          out += i + 1 == seq->size() ? "\n" : ",\n";
        }
        out.append(indent, ' ');
        out += ']';
      } else if (auto const* table = std::any_cast<ParameterSet>(&a)) {
        if (table->is_empty()) {
          out += "{}";
          return;
        }
        out += "{\n";
        write_indented_members(out, *table, indent + indent_step);
        out.append(indent, ' ');
        out += '}';
      } else
        write(out, a);
    }

    // As write_indented, with "  # <origin>" after each value that has one.
    struct Annotated
    {
      // A reference, not a copy: the map must outlive this object. Its keys are full paths spelled
      // as lookup keys are, such as "a.b[0]".
      Origins const& origins;

      void comment(std::string& out, std::string const& path) const
      {
        if (auto it = origins.find(path); it != origins.end()) out += "  # " + it->second;
      }

      void members(std::string& out, ParameterSet const& table, std::size_t indent,
                   std::string const& path) const
      {
        for (auto const* entry : by_name(table)) {
          out.append(indent, ' ');
          out += entry->first;
          out += ": ";
          // The path grows as the recursion descends; at the top level it is empty and the name
          // stands alone, without a leading dot.
          value(out, entry->second, indent, path.empty() ? entry->first : path + "." + entry->first,
                "");
          out += '\n';
        }
      }

      // `after` follows the value before the comment (the comma between elements).
      void value(std::string& out, std::any const& a, std::size_t indent, std::string const& path,
                 char const* after) const
      {
        if (auto const* seq = std::any_cast<sequence_t>(&a)) {
          out += seq->empty() ? "[]" : "[";
          // An empty sequence ends on this line, so its comma has to come before the comment,
          // where it would otherwise be lost behind the '#'. A non-empty one gets its comma after
          // the closing bracket.
          out += seq->empty() ? after : "";
          comment(out, path);
          if (seq->empty()) return;
          out += '\n';
          auto const own = origins.find(path);
          for (std::size_t i = 0; i != seq->size(); ++i) {
            std::string const element = path + "[" + std::to_string(i) + "]";
            auto const it = origins.find(element);
            // An atom element is annotated only when its origin differs from that of the sequence,
            // or the sequence has none. If the sequence and element 0 come from A and element 1
            // from B, only the opening line and element 1 carry a comment.
            bool const elsewhere =
              it != origins.end() && (own == origins.end() || it->second != own->second);
            out.append(indent + indent_step, ' ');
            char const* comma = i + 1 == seq->size() ? "" : ",";
            // Only atoms are filtered this way; nested sequences and tables go through value(),
            // which places their comments itself.
            if (std::any_cast<std::string>(&(*seq)[i])) {
              write(out, (*seq)[i]);
              out += comma;
              if (elsewhere) comment(out, element);
            } else
              value(out, (*seq)[i], indent + indent_step, element, comma);
            out += '\n';
          }
          out.append(indent, ' ');
          out += ']';
          out += after;
        } else if (auto const* table = std::any_cast<ParameterSet>(&a)) {
          if (table->is_empty()) {
            out += "{}";
            out += after;
            comment(out, path);
            return;
          }
          // A non-empty table gets no comment of its own: its members carry theirs.
          out += "{\n";
          members(out, *table, indent + indent_step, path);
          out.append(indent, ' ');
          out += '}';
          out += after;
        } else {
          write(out, a);
          out += after;
          comment(out, path);
        }
      }
    };

    bool equal(std::any const& a, std::any const& b)
    {
      // Atoms compare as text, so "1" and "1.0" are different. Values of different kinds are never
      // equal.
      if (auto const* text = std::any_cast<std::string>(&a)) {
        auto const* other = std::any_cast<std::string>(&b);
        return other != nullptr && *text == *other;
      }
      // The order of elements counts, and the four-iterator std::equal also makes sequences of
      // different lengths unequal.
      if (auto const* seq = std::any_cast<sequence_t>(&a)) {
        auto const* other = std::any_cast<sequence_t>(&b);
        return other != nullptr &&
               std::equal(seq->begin(), seq->end(), other->begin(), other->end(), equal);
      }
      auto const* table = std::any_cast<ParameterSet>(&a);
      auto const* other = std::any_cast<ParameterSet>(&b);
      return table != nullptr && other != nullptr && *table == *other;
    }

  } // namespace

  void ParameterSet::note_read_(std::string const& key) const
  {
    // Only the top-level name is logged: reading "a.b[1]" marks a as read, and with it everything
    // below a. With no separator, end is npos and the whole key is taken.
    std::size_t const end = key.find_first_of(".[");
    reads_->names.insert(key.substr(0, end));
  }

  void ParameterSet::note_default_(std::string const& key, std::any const& value) const
  {
    // Defaults of nested keys are not recorded, as the log is kept by this table's own names.
    if (key.find_first_of(".[") != std::string::npos) return;
    // Printing a throwaway table with the single member v gives the value's compact text: 2 prints
    // as "v:2", and dropping two characters leaves "2". A later default for the same key replaces
    // the earlier one.
    ParameterSet one;
    one.values_.emplace_back("v", value);
    reads_->defaults[key] = one.to_string().substr(2); // "v:<value>"
  }

  std::map<std::string, std::string> ParameterSet::defaults_taken() const
  {
    return reads_ ? reads_->defaults : std::map<std::string, std::string>{};
  }

  // Sets a flag instead of copying the names, so names inserted later count as read too.
  void ParameterSet::note_all_read_() const
  {
    if (reads_) reads_->all = true;
  }

  // Starts an empty log, dropping this table's hold on any earlier one. Until this is called,
  // reads leave no trace.
  void ParameterSet::record_reads()
  {
    reads_ = std::make_shared<detail::ReadLog>();
  }

  std::set<std::string> ParameterSet::names_read() const
  {
    // The result can include names the table does not hold, because a lookup is logged whether or
    // not it finds anything.
    if (!reads_) return {};
    std::set<std::string> names = reads_->names;
    if (reads_->all)
      for (auto const& entry : values_)
        names.insert(entry.first);
    return names;
  }

  std::vector<std::string> ParameterSet::names_not_read() const
  {
    std::vector<std::string> names;
    // An empty result also comes from a table without a log, so it does not prove by itself that
    // everything was read.
    if (!reads_ || reads_->all) return names;
    for (auto const& entry : values_)
      if (!reads_->names.count(entry.first)) names.push_back(entry.first);
    return names;
  }

  std::any const* ParameterSet::find_(std::string const& key) const
  {
    // Logged before parsing and searching, so a key that is absent still counts as asked for.
    if (reads_) note_read_(key);
    std::vector<Step> steps;
    if (!parse_key(key, steps)) return nullptr;
    return lookup(*this, steps, steps.size());
  }

  // Walks to the place the key names and stores the value there. Missing tables are created on the
  // way: "a.b.c" in an empty table makes a, then b inside it, then c. Sequences are never
  // extended; an index must already exist. A value already at the key is overwritten only with
  // replace, otherwise the call throws.
  void ParameterSet::insert_(std::string const& key, std::any value, bool replace)
  {
    std::vector<Step> steps;
    if (!parse_key(key, steps))
      throw exception{ cant_insert, "\"" + key + "\" is not a valid FHiCL name" };
    std::any* node = nullptr;
    ParameterSet* table = this;
    for (std::size_t i = 0; i != steps.size(); ++i) {
      Step const& step = steps[i];
      bool const last = i + 1 == steps.size();
      if (step.is_index) {
        auto* seq = node ? std::any_cast<sequence_t>(node) : nullptr;
        if (seq == nullptr)
          throw exception{ cant_insert,
                           "\"" + key + "\": \"" + path_text(steps, i) + "\" is not a sequence" };
        if (step.index >= seq->size())
          throw exception{ cant_insert, "\"" + key + "\": index " + std::to_string(step.index) +
                                          " is out of range (" + std::to_string(seq->size()) +
                                          " elements)" };
        node = &(*seq)[step.index];
      } else {
        if (node != nullptr) {
          // A nil value on the way gives way to an empty table, so a name first set by put() can
          // later receive members.
          if (detail::is_nil(*node)) *node = ParameterSet{};
          table = std::any_cast<ParameterSet>(node);
          if (table == nullptr)
            throw exception{ cant_insert,
                             "\"" + key + "\": \"" + path_text(steps, i) + "\" is not a table" };
        }
        auto& values = table->values_;
        auto const it = find_name(values, step.name);
        if (it == values.end()) {
          // The value is moved out only at the last step; before that the new entry is an empty
          // table to descend into.
          values.emplace_back(step.name, last ? std::move(value) : std::any{ ParameterSet{} });
          if (last) return;
          // Taken after the insertion, since emplace_back may move all entries of the vector.
          node = &values.back().second;
          continue;
        }
        node = &it->second;
      }
      // Reached with node at an existing entry or element; new names have already returned or
      // moved on above.
      if (last) {
        if (!replace) throw exception{ cant_insert, "\"" + key + "\" is already present" };
        *node = std::move(value);
      }
    }
  }

  // Throws a new exception with the same category code and the key put before the explanation, so
  // the message tells which parameter failed.
  void ParameterSet::throw_for_key_(std::string const& key, exception const& e)
  {
    throw exception{ e.categoryCode(), "\"" + key + "\": " + e.explain_self() };
  }

  // Falls back to the default when the key is absent and notes it in the log, if there is one.
  // default_value must not be null, as a std::string is built from it.
  std::string ParameterSet::get(std::string const& key, char const* default_value) const
  {
    std::string value;
    if (get_if_present(key, value)) return value;
    if (reads_) note_default_(key, detail::encode(std::string{ default_value }));
    return default_value;
  }

  // Asking counts as reading, since find_() logs the name. A key holding nil is present and gives
  // true.
  bool ParameterSet::has_key(std::string const& key) const
  {
    return find_(key) != nullptr;
  }

  std::vector<std::string> ParameterSet::get_names() const
  {
    // The caller now knows every name, so the whole table counts as read and names_not_read()
    // comes back empty.
    note_all_read_();
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (auto const& entry : values_)
      names.push_back(entry.first);
    return names;
  }

  std::vector<std::string> ParameterSet::get_pset_names() const
  {
    // Marks all names as read, including those of atoms and sequences that are left out of the
    // result.
    note_all_read_();
    std::vector<std::string> names;
    for (auto const& entry : values_)
      if (detail::is_table(entry.second)) names.push_back(entry.first);
    return names;
  }

  // Like the two tests after it, this gives false for an absent key and logs the name as read.
  bool ParameterSet::is_key_to_table(std::string const& key) const
  {
    auto const* a = find_(key);
    return a != nullptr && detail::is_table(*a);
  }

  bool ParameterSet::is_key_to_sequence(std::string const& key) const
  {
    auto const* a = find_(key);
    return a != nullptr && detail::is_sequence(*a);
  }

  bool ParameterSet::is_key_to_atom(std::string const& key) const
  {
    auto const* a = find_(key);
    return a != nullptr && detail::is_atom(*a);
  }

  // Stores nil under the key and throws if the key already has a value.
  void ParameterSet::put(std::string const& key)
  {
    insert_(key, std::string{ "@nil" }, false);
  }

  // Returns false, changing nothing, when the key is malformed or names nothing. It uses lookup()
  // directly, so unlike has_key() it leaves no mark in the read log.
  bool ParameterSet::erase(std::string const& key)
  {
    std::vector<Step> steps;
    if (!parse_key(key, steps)) return false;
    // parse_key() succeeded, so there is at least one step.
    Step const& step = steps.back();
    // The parent is found through the const lookup; *this is not const here.
    std::any* parent =
      steps.size() == 1 ? nullptr : const_cast<std::any*>(lookup(*this, steps, steps.size() - 1));
    if (step.is_index) {
      auto* seq = parent ? std::any_cast<sequence_t>(parent) : nullptr;
      if (seq == nullptr || step.index >= seq->size()) return false;
      // Later elements move down by one: after erasing a[0], the former a[1] is a[0].
      seq->erase(seq->begin() + static_cast<std::ptrdiff_t>(step.index));
      return true;
    }
    ParameterSet* table = this;
    // A single name is erased from this table itself; a longer key needs its parent to be a table.
    if (steps.size() > 1) {
      table = parent ? std::any_cast<ParameterSet>(parent) : nullptr;
      if (table == nullptr) return false;
    }
    auto const it = find_name(table->values_, step.name);
    if (it == table->values_.end()) return false;
    table->values_.erase(it);
    return true;
  }

  std::string ParameterSet::to_string() const
  {
    note_all_read_();
    std::string out;
    write_members(out, *this);
    return out;
  }

  std::string ParameterSet::to_indented_string() const
  {
    note_all_read_();
    std::string out;
    write_indented_members(out, *this, 0);
    return out;
  }

  std::string ParameterSet::to_indented_string(Origins const& origins) const
  {
    note_all_read_();
    std::string out;
    Annotated{ origins }.members(out, *this, 0, "");
    return out;
  }

  bool ParameterSet::operator==(ParameterSet const& other) const
  {
    // Definition order does not matter, and the read log is not compared. With equal sizes, and
    // names unique because insert_() adds one only when it is missing, checking in one direction
    // is enough.
    if (values_.size() != other.values_.size()) return false;
    for (auto const& [name, value] : values_) {
      auto const it = find_name(other.values_, name);
      if (it == other.values_.end() || !equal(value, it->second)) return false;
    }
    return true;
  }

} // namespace fhicl
