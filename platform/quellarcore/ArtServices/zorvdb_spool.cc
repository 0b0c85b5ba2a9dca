/*
 * Keeps rows that did not reach the database as length-prefixed text files and stores them from
 * there later. Writing builds the whole text in memory, puts it under a hidden temporary name and
 * then renames it, so the folder listing and the parser meet finished files. Replay lists the
 * folder, parses each file, looks the row up in the database and inserts it when no equal entry
 * turns up; the file is removed after that, so an interruption leaves a row the next replay can
 * recognise. Writer and parser share one format and must change together.
 */
#include "quellarcore/ArtServices/zorvdb_spool.h"

#include "cetlib_except/exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zorv::db {

  namespace {

    namespace fs = std::filesystem;

    // Written first and checked first on reading; a changed format needs another text here, or
    // files already spooled would be parsed by the wrong rules.
    constexpr char const* magic = "zorvdb spooled row 1";

    // Values are written as <length>:<bytes>, so that any text (newlines too) survives.
    void put(std::string& out, std::string const& value)
    {
      out += std::to_string(value.size());
      out += ':';
      out += value;
    }

    // A cursor over the text of one file. at_ never passes the end of text_, which the compare in
    // word() and the subtraction in value() rely on.
    class reader
    {
    public:
      explicit reader(std::string text)
        : text_{ std::move(text) }
      {
      }
      // Steps over the expected text, or stays in front of it (blanks apart) and returns false, so
      // a caller can try one word and then another.
      bool word(std::string const& expected)
      {
        skip_blanks();
        if (text_.compare(at_, expected.size(), expected) != 0) return false;
        at_ += expected.size();
        return true;
      }
      std::optional<std::size_t> number()
      {
        skip_blanks();
        std::size_t n = 0, digits = 0;
        // Twelve digits at most keep n from overflowing; after a longer length the next character
        // is a digit, not ':', and value() fails.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && digits < 12) {
          n = n * 10 + static_cast<std::size_t>(text_[at_++] - '0');
          ++digits;
        }
        if (digits == 0) return std::nullopt;
        return n;
      }
      std::optional<std::string> value()
      {
        auto const n = number();
        if (!n || at_ >= text_.size() || text_[at_] != ':') return std::nullopt;
        // Blanks after the colon are not skipped: they belong to the value.
        ++at_;
        // Compared with the bytes left, so no sum can overflow. For "5:ab" two bytes are left, 5 >
        // 2, and the value counts as cut short.
        if (*n > text_.size() - at_) return std::nullopt;
        std::string v = text_.substr(at_, *n);
        at_ += *n;
        return v;
      }
      bool at_end()
      {
        skip_blanks();
        return at_ == text_.size();
      }

    private:
      void skip_blanks()
      {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n'))
          ++at_;
      }
      std::string text_;
      std::size_t at_ = 0;
    };

    // File-name-safe text.
    std::string plain(std::string text)
    {
      // "a/b c" becomes "a_b_c", so the text cannot add a folder to the path.
      for (char& c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
          c = '_';
      // spooled_files passes over names that begin with a dot, so a row file named that way would
      // not be replayed.
      if (!text.empty() && text.front() == '.') text.front() = '_';
      return text.empty() ? std::string{ "_" } : text;
    }

    std::string errno_text()
    {
      // Takes errno as it stands, so it has to run before another call changes it.
      return std::strerror(errno);
    }

    bool write_all(int fd, std::string const& bytes)
    {
      std::size_t done = 0;
      // write may take fewer bytes than asked; the loop goes on from `done`, and a call
      // interrupted by a signal is repeated.
      while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }

    std::optional<double> as_number(std::string const& text)
    {
      if (text.empty()) return std::nullopt;
      char* end = nullptr;
      // strtod sets errno on overflow but does not clear it otherwise, so an old ERANGE would
      // reject a good number.
      errno = 0;
      double const v = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
      return v;
    }

    // Equal as texts, or as numbers to the precision of a single-precision value (the arrays'
    // element type), which the database may print with other digits than the writer did.
    bool same_value(std::string const& a, std::string const& b)
    {
      if (a == b) return true;
      auto const x = as_number(a), y = as_number(b);
      if (!x || !y) return false;
      if (*x == *y) return true;
      // The tolerance is relative: 0.1 and 0.100000001 differ by 1e-9, within about 1e-7 (1e-6
      // times the larger).
      return std::fabs(*x - *y) <= 1e-6 * std::max(std::fabs(*x), std::fabs(*y));
    }

  } // namespace

  fs::path spool_row(fs::path const& folder, result const& row, std::string const& label,
                     std::string const& database, std::string const& reason)
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      throw cet::exception("dbi::spool")
        << "cannot create the spool folder " << folder << ": " << ec.message();
    std::string text = std::string{ magic } + "\ntable ";
    put(text, row.table_name());
    text += "\nlabel ";
    put(text, label);
    text += "\ndatabase ";
    put(text, database);
    text += "\nreason ";
    put(text, reason);
    text += "\n";
    std::string run = "_";
    for (auto const& [name, column] : row.cells()) {
      text += "column ";
      put(text, name);
      // "-" cannot be taken for a cell, since a cell begins with the digits of its length.
      if (column.empty()) {
        text += " -\n";
        continue;
      }
      text += " ";
      // Row 0 alone is written. Column "run" with the cell "7" and no elements gives "column 3:run
      // 1:7 0"; for an array that many element lines follow.
      put(text, column[0].first);
      text += " " + std::to_string(column[0].second.size()) + "\n";
      for (auto const& element : column[0].second) {
        text += "  ";
        put(text, element);
        text += "\n";
      }
      if (name == "run") run = plain(column[0].first);
    }
    text += "end\n";

    // Tells apart the files that one process writes within the same second.
    static std::atomic<int> count{ 0 };
    char when[32] = {};
    std::time_t const now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string const stem = plain(row.table_name()) + "-run" + run + "-" + when + "-" +
                             plain(host) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(count++);
    // In the same folder as the final name, because rename does not work across file systems.
    fs::path const temporary = folder / ("." + stem + ".tmp");
    fs::path const file = folder / (stem + ".row");
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
      throw cet::exception("dbi::spool") << "cannot write " << temporary << ": " << errno_text();
    // The bytes go to the disk before the rename; otherwise a crash could leave the final name
    // without its content.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // Saved now, since the close below may change errno.
    std::string const why = ok ? std::string{} : errno_text();
    // close stands on the left of && so that the descriptor is released after a failed write too.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
      // An empty `why` means that writing went well, so errno comes from close or rename.
      std::string const because = why.empty() ? errno_text() : why;
      ::unlink(temporary.c_str());
      throw cet::exception("dbi::spool") << "cannot write " << file << ": " << because;
    }
    // The rename itself on the disk.
    if (int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return file;
  }

  std::optional<spooled_row> read_spooled_row(fs::path const& file, std::string& problem)
  {
    std::ifstream in{ file, std::ios::binary };
    if (!in) {
      problem = "cannot be read";
      return std::nullopt;
    }
    std::ostringstream all;
    all << in.rdbuf();
    reader r{ all.str() };
    spooled_row s;
    s.file = file;
    // Sets `problem` and gives the empty result, so that each check below can fail in one
    // statement.
    auto fail = [&](char const* what) -> std::optional<spooled_row> {
      problem = std::string{ "is not a whole spooled row (" } + what + ")";
      return std::nullopt;
    };
    if (!r.word(magic)) return fail("no spool header");
    std::optional<std::string> table, label, database, reason;
    if (!r.word("table") || !(table = r.value())) return fail("no table");
    if (!r.word("label") || !(label = r.value())) return fail("no label");
    if (!r.word("database") || !(database = r.value())) return fail("no database");
    if (!r.word("reason") || !(reason = r.value())) return fail("no reason");
    s.label = *label;
    s.database = *database;
    s.reason = *reason;
    s.row = result{ "", *table };
    // In a file cut off between columns neither "end" nor "column" is found, so the missing last
    // line shows up here.
    while (!r.word("end")) {
      if (!r.word("column")) return fail("a column cut short");
      auto const name = r.value();
      if (!name) return fail("a column without a name");
      s.row.add_column(*name);
      if (r.word("-")) continue;
      auto const cell = r.value();
      auto const n = r.number();
      if (!cell || !n) return fail("a cell cut short");
      std::vector<std::string> elements;
      // The count comes from the file, so no memory is reserved for it; one that is too large ends
      // at the first element missing.
      for (std::size_t i = 0; i < *n; ++i) {
        auto e = r.value();
        if (!e) return fail("an element cut short");
        elements.push_back(std::move(*e));
      }
      s.row.add_cell(*name, *cell, std::move(elements));
    }
    if (!r.at_end()) return fail("bytes after its end");
    return s;
  }

  std::vector<fs::path> spooled_files(fs::path const& folder)
  {
    std::vector<fs::path> files;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator{ folder, ec })
      if (entry.path().extension() == ".row" && entry.path().filename().string()[0] != '.')
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  bool same_entry(result const& row, result const& entry, std::size_t entry_row)
  {
    for (auto const& [name, column] : row.cells()) {
      // Columns the row leaves unset are not compared, so the entry may hold more than the row
      // does.
      if (name == "id" || column.empty()) continue;
      auto const found = entry.cells().find(name);
      if (found == entry.cells().end() || found->second.size() <= entry_row) return false;
      auto const& [text, elements] = column[0];
      auto const& [stored_text, stored_elements] = found->second[entry_row];
      // With elements on either side the elements decide and the cell texts are ignored, so two
      // spellings of one array literal still match.
      if (!elements.empty() || !stored_elements.empty()) {
        if (elements.size() != stored_elements.size()) return false;
        for (std::size_t i = 0; i < elements.size(); ++i)
          if (!same_value(elements[i], stored_elements[i])) return false;
        continue;
      }
      if (!same_value(text, stored_text)) return false;
    }
    return true;
  }

  replay_counts replay_spool(connection& db, fs::path const& folder, std::ostream& log)
  {
    replay_counts counts;
    for (auto const& file : spooled_files(folder)) {
      std::string problem;
      auto const s = read_spooled_row(file, problem);
      if (!s) {
        log << "zorvdb: " << file.string() << " " << problem << "; left as it is\n";
        ++counts.damaged;
        continue;
      }
      auto const& row = s->row;
      std::string const table = row.table_name();
      try {
        int const run = row.check_cell("run", 0) ? row.get<int>("run", 0) : 0;
        std::string const version =
          row.check_cell("version", 0) ? row.cells().at("version")[0].first : std::string{};
        auto const existing = db.run(run, table, version);
        if (existing.rows() > 0 && same_entry(row, existing)) {
          log << "zorvdb: " << file.filename().string() << ": already in " << table << " (run "
              << run << "), not stored again\n";
          ++counts.already_stored;
        } else {
          db.insert(row, s->label);
          log << "zorvdb: " << file.filename().string() << ": stored in " << table << " (run "
              << run << ")\n";
          ++counts.stored;
        }
        // Reached once the row is in the database. A failed removal is ignored: the next replay
        // looks the row up again.
        std::error_code ec;
        fs::remove(file, ec);
      } catch (cet::exception const& e) {
        std::string const what = e.what();
        // The remaining rows would meet the same failure, so the replay stops and this file stays.
        // A lost connection is also known by its message; with other wording and category the row
        // counts as refused.
        if (e.category() == "dbi::connect" || what.find("lost the connection") != std::string::npos)
          throw;
        log << "zorvdb: " << file.filename().string() << ": refused by " << db.describe() << ": "
            << e.category() << ": " << e.explain_self() << "; kept in the spool\n";
        ++counts.refused;
      }
    }
    return counts;
  }

} // namespace zorv::db
