// zorvdb: creates and seeds a conditions database, shows what a table holds, so that the
// shift crew can check what a run stored, and stores the rows that jobs kept in their spool
// when the database could not take them.

#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "quellarcore/ArtServices/zorvdb_spool.h"
#include "tools/GainHistory.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

  // The defaults and ranges named here are written out again in main, so a change there has to be
  // made here too.
  char const* const usage =
    "usage: zorvdb [database] create\n"
    "       zorvdb [database] show TABLE [-n COUNT]\n"
    "       zorvdb [database] replay [SPOOL]\n"
    "       zorvdb [database] history [-n COUNT] [--channels LIST] [--png FILE]\n"
    "\n"
    "  create        create the tables that are missing and the seed rows of empty tables\n"
    "  show TABLE    print the newest entries of TABLE (\"vantor.ser\", \"vantor.livetime\",\n"
    "                \"calib.pmt_geometry\"), newest first; -n COUNT of them (default 5)\n"
    "  replay SPOOL  store the rows that jobs kept in the spool folder SPOOL (default\n"
    "                conditions-spool) because the database could not take them; each row is\n"
    "                stored once (a row found in the database already is not stored again)\n"
    "                and its file removed; exit status 0 when the spool is empty after it\n"
    "  history       every channel's gain (vantor.ser's spe_mean) in the last -n COUNT entries\n"
    "                (default 10), oldest first, marked where the calibration carried a gain\n"
    "                over; --channels LIST (e.g. 0,5,17) for some channels only, --png FILE\n"
    "                to draw it too\n"
    "\n"
    "database:\n"
    "  --sqlite FILE    the SQLite file (the default, conditions.sqlite)\n"
    "  --postgresql     a PostgreSQL server; where it is and who connects come from the\n"
    "                   options below or from libpq's environment (PGHOST, PGPORT,\n"
    "                   PGDATABASE, PGUSER); the password only from PGPASSWORD or the\n"
    "                   password file (~/.pgpass, PGPASSFILE)\n"
    "  --host HOST --port PORT --dbname NAME --user USER --sslmode MODE\n"
    "                   PostgreSQL settings (they imply --postgresql)\n";

  // Returns status 2 for a wrong command line, which keeps it apart from the 1 of a command that
  // started and failed. The text goes to stderr, so output that is piped on stays free of it.
  int fail_usage(std::string const& why)
  {
    std::cerr << "zorvdb: " << why << "\n" << usage;
    return 2;
  }

  void print_rows(zorv::db::result const& r, std::string const& table)
  {
    auto const rows = r.rows();
    std::cout << table << ": " << rows << (rows == 1 ? " entry" : " entries") << ", newest first\n";
    // The key columns first, the others by name.
    std::vector<std::string> order;
    // A key column that the table lacks is left out; the loop after this one skips the same three
    // names, so that none is listed twice.
    for (char const* key : { "id", "version", "run" })
      if (r.cells().count(key)) order.emplace_back(key);
    for (auto const& name : r.column_names())
      if (name != "id" && name != "version" && name != "run") order.push_back(name);
    // The longest name sets the width, which lines up the values of all rows.
    std::size_t width = 0;
    for (auto const& name : order)
      width = std::max(width, name.size());
    for (std::size_t row = 0; row < rows; ++row) {
      std::cout << "\n";
      for (auto const& name : order) {
        // A column can hold fewer cells than there are rows; its missing cells print as empty
        // values.
        auto const& column = r.cells().at(name);
        std::cout << "  " << std::left << std::setw(static_cast<int>(width)) << name << "  "
                  << (row < column.size() ? column[row].first : std::string{}) << "\n";
      }
    }
  }

} // namespace

// Reads the whole command line before it opens a database, so options may stand before or after
// the command word. Words without a leading dash are collected and matched last, by the first word
// and by their number. Status is 0 on success, 1 when a command fails or a replay leaves rows
// behind, and 2 for wrong usage.
int main(int argc, char** argv)
{
  std::vector<std::string> args(argv + 1, argv + argc);
  bool postgresql = false;
  zorv::db::sqlite_settings sqlite;
  zorv::db::postgresql_settings pg;
  std::vector<std::string> words;
  std::size_t count = 5;
  // Needed because the default depends on the command: show takes 5 and history 10, and a given -n
  // 5 must still count for history.
  bool count_given = false;
  std::vector<int> channels;
  std::string png;

  for (std::size_t i = 0; i < args.size(); ++i) {
    auto const& a = args[i];
    // Moves i on to the value, so the main loop does not read it again as an option or a word. The
    // reference a still names the option afterwards. The next argument is taken whatever it looks
    // like, even with a leading dash; null means that there was none.
    auto value = [&]() -> std::string const* {
      if (i + 1 >= args.size()) return nullptr;
      return &args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << usage;
      return 0;
    }
    if (a == "--postgresql") {
      postgresql = true;
      continue;
    }
    if (a == "--sqlite" || a == "--host" || a == "--port" || a == "--dbname" || a == "--user" ||
        a == "--sslmode" || a == "-n") {
      auto const* v = value();
      if (!v) return fail_usage(a + " needs a value");
      if (a == "--sqlite")
        sqlite.file = *v;
      else if (a == "-n") {
        char* end = nullptr;
        long const n = std::strtol(v->c_str(), &end, 10);
        // A character left at end means trailing text, so "12x" is refused. A number too large for
        // long comes back as the largest long and fails the range test.
        if (v->empty() || *end || n < 1 || n > 100000)
          return fail_usage("-n takes a count from 1 to 100000");
        count = static_cast<std::size_t>(n);
        count_given = true;
      } else {
        // Any connection setting selects PostgreSQL, even when --sqlite is given as well. The
        // conditional below picks the field to assign to; sslmode needs no test, as it is the only
        // option left at that point.
        postgresql = true;
        (a == "--host"     ? pg.host
         : a == "--port"   ? pg.port
         : a == "--dbname" ? pg.dbname
         : a == "--user"   ? pg.user
                           : pg.sslmode) = *v;
      }
      continue;
    }
    if (a == "--channels" || a == "--png") {
      auto const* v = value();
      // An empty value is refused because an empty png means "do not draw" and an empty channel
      // list means "all channels" further down.
      if (!v || v->empty()) return fail_usage(a + " needs a value");
      if (a == "--png") {
        png = *v;
        continue;
      }
      std::istringstream list{ *v };
      // "0,5,17" gives three items, and "0,,5" is refused for its empty one. A repeated --channels
      // adds to the list; order and duplicates do not matter, since printing only looks up whether
      // a channel is in it.
      for (std::string item; std::getline(list, item, ',');) {
        char* end = nullptr;
        long const k = std::strtol(item.c_str(), &end, 10);
        // The test for an empty item is needed: strtol turns it into 0, which is a valid channel.
        if (item.empty() || *end || k < 0 || k >= static_cast<long>(zorv::history::channels))
          return fail_usage("--channels takes channels from 0 to 39 separated by commas");
        channels.push_back(static_cast<int>(k));
      }
      continue;
    }
    // Arguments can show up in process listings and shell histories. This stands before the test
    // for unknown options, whose message would print the argument and the password with it.
    if (a == "--password" || a.rfind("--password=", 0) == 0)
      return fail_usage("no password on the command line: use PGPASSWORD or the password file");
    if (!a.empty() && a[0] == '-') return fail_usage("unknown option " + a);
    words.push_back(a);
  }
  if (words.empty()) return fail_usage("no command");

  try {
    // The number of words is part of each match, so a command with a missing or extra word falls
    // through to the usage error at the end.
    if (words[0] == "create" && words.size() == 1) {
      // Set for both kinds of database, as only one of the two settings is used below.
      pg.create = true;
      sqlite.create = true;
      auto db = postgresql ? zorv::db::open_postgresql(pg) : zorv::db::open_sqlite(sqlite);
      db->create_schema();
      std::cout << "zorvdb: " << db->describe() << " has its tables and seed rows\n";
      return 0;
    }
    if (words[0] == "show" && words.size() == 2) {
      sqlite.create = false; // looking must not leave a new file behind
      auto db = postgresql ? zorv::db::open_postgresql(pg) : zorv::db::open_sqlite(sqlite);
      print_rows(db->recent(words[1], count), words[1]);
      return 0;
    }
    if (words[0] == "replay" && words.size() <= 2) {
      std::string const spool = words.size() == 2 ? words[1] : "conditions-spool";
      sqlite.create = false; // rows go into the database they were meant for, never a new one
      auto db = postgresql ? zorv::db::open_postgresql(pg) : zorv::db::open_sqlite(sqlite);
      auto const n = zorv::db::replay_spool(*db, spool, std::cout);
      // Counted after the replay, from the folder itself, and this number alone decides the exit
      // status: refused rows do not matter to it unless their files are still there.
      auto const left = zorv::db::spooled_files(spool).size();
      std::cout << "zorvdb: " << n.stored << " stored, " << n.already_stored
                << " already in the database, " << n.refused << " refused, " << n.damaged
                << " damaged; " << left << (left == 1 ? " row" : " rows") << " left in " << spool
                << "\n";
      return left == 0 ? 0 : 1;
    }
    if (words[0] == "history" && words.size() == 1) {
      // Checked before the database is opened, so that a build that cannot draw says so at once
      // and prints no table.
      if (!png.empty() && !zorv::history::can_plot())
        return fail_usage("--png needs a build with ROOT");
      sqlite.create = false;
      auto db = postgresql ? zorv::db::open_postgresql(pg) : zorv::db::open_sqlite(sqlite);
      auto const history =
        zorv::history::gain_history(db->recent("vantor.ser", count_given ? count : 10));
      zorv::history::print_gain_history(std::cout, history, channels);
      // The table is already out by now, so a failed drawing costs only the picture, though the
      // status is then 1. The picture shows every channel; --channels narrows only the table.
      if (!png.empty()) {
        zorv::history::plot_gain_history(history, png);
        std::cout << "zorvdb: drew " << png << "\n";
      }
      return 0;
    }
  } catch (cet::exception const& e) {
    // Here the category is printed in front of the explanation, as it tells which part raised the
    // error.
    std::cerr << "zorvdb: " << e.category() << ": " << e.explain_self() << "\n";
    return 1;
  } catch (std::runtime_error const& e) {
    std::cerr << "zorvdb: " << e.what() << "\n";
    return 1;
  }
  // Reached when no command matched, for example show without a TABLE or create with an extra
  // word.
  return fail_usage("unknown command or wrong arguments");
}
