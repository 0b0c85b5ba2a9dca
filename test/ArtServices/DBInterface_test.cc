// The DBInterface service on both back ends: an SQLite file and a real PostgreSQL server that
// the tests start on a loopback port. The same cases run on both, with the server's answers as
// the expected texts, so the file behaves as the server does.

#include "test/common/PgTestServer.h"

#include "quellarcore/ArtServices/DBInterface.h"
#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "quellarcore/ArtServices/zorvdb_spool.h"
#include "test/common/TempDir.h"

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "fhiclcpp/ParameterSet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using trevan::test::pg_test_server;
using zorv::db::result;

namespace {

  // Settings for a fresh database of `server`, created on first use, as the superuser.
  fhicl::ParameterSet postgres_settings(pg_test_server& server)
  {
    // Each call makes another database, so tests can share one server without seeing each other's
    // rows. With "create" set, the service lays out the tables and their seed rows itself when it
    // first connects.
    fhicl::ParameterSet ps;
    ps.put("backend", std::string{ "postgresql" });
    ps.put("host", server.host());
    ps.put("port", server.port());
    ps.put("user", std::string{ "postgres" });
    ps.put("dbname", server.create_database());
    ps.put("create", true);
    return ps;
  }

  // Both column lists are in alphabetical order, the order in which column_names() gives them; a
  // new column must be added at its sorted place or the comparisons fail.
  std::string const ser_columns[]{ "baseline", "bin_width",  "chi2",          "events",
                                   "exp_prob", "fit_method", "fit_spe_mean",  "gain_flag",
                                   "id",       "lambda",     "normalization", "run",
                                   "spe_mean", "spe_sigma",  "tau",           "version" };
  std::vector<std::string> const livetime_columns{ "deadtime_v1495", "events", "id",
                                                   "livetime_v1495", "run",    "runtime_daq",
                                                   "runtime_gps",    "start",  "stop",
                                                   "version" };

  // A fresh folder of this test, removed at the end.
  struct temp_dir : trevan::test::TempDir
  {
    temp_dir()
      : TempDir{ "zorvdb-test" }
    {
    }
  };

  // Runs a command; its standard output and exit status.
  std::pair<std::string, int> run_command(std::string const& command)
  {
    // The command goes through the shell with its error output joined to its standard output, so a
    // test can search one text for results and messages alike. A command ended by a signal has no
    // exit status and gives -1.
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return { "popen failed", -1 };
    std::array<char, 4096> buf;
    // Reads to the end of the output before closing the pipe; closing early could end a command
    // that is still writing.
    while (auto n = std::fread(buf.data(), 1, buf.size(), p))
      out.append(buf.data(), n);
    int const status = ::pclose(p);
    return { out, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
  }

  // Gives the message of the cet::exception that f throws; an exception of another type passes
  // through and fails the test. `category` is written only when something is caught, so a caller
  // that reuses the string still finds the earlier category there if nothing was thrown.
  std::string exception_text(std::function<void()> const& f, std::string* category = nullptr)
  {
    try {
      f();
    } catch (cet::exception const& e) {
      if (category) *category = e.category();
      return e.explain_self();
    }
    return "(nothing thrown)";
  }

  // A vantor.ser row as the SER monitor fills it: template from latest, wiped, row 0 set.
  result ser_row(zorv::db::interface& db, unsigned run, float gain,
                 std::string const& version = "MonitorSer")
  {
    // The lookup serves for the table name and the columns; wipe() drops the old values. Columns
    // not set below, such as gain_flag and id, stay without a value, which insert accepts.
    auto row = db.latest(static_cast<int>(run), "vantor.ser", "");
    row.wipe();
    row.set("version", 0, version);
    row.set("run", 0, run);
    row.set("events", 0, 1234.0);
    row.set("bin_width", 0, 2.5);
    for (std::size_t k = 0; k < 40; ++k) {
      row.set("chi2", 0, k, 1.25f);
      for (char const* column :
           { "lambda", "normalization", "baseline", "spe_sigma", "tau", "exp_prob" })
        row.set(column, 0, k, std::string{ "0.1" });
      // Three digits give texts such as 90, 90.1, 90.2 instead of the float's full expansion. That
      // keeps the channels apart as long as gain + 3.9 stays below 100; from 100 on the tenths
      // would be rounded away.
      std::ostringstream digits;
      digits.precision(3);
      digits << gain + static_cast<float>(k) / 10;
      row.set("spe_mean", 0, k, digits.str());
    }
    return row;
  }

  // Each test gets a service on a database of its own, holding just the seed rows, and runs once
  // per back end. The settings stay in ps_ so that tool_options() can point the command line tool
  // at the same database.
  class service_test : public ::testing::TestWithParam<std::string>
  {
  protected:
    void SetUp() override
    {
      ps_ = connection_settings();
      db_ = std::make_unique<zorv::DBInterface>(ps_, registry_);
    }

    bool postgresql() const { return GetParam() == "postgresql"; }

    fhicl::ParameterSet connection_settings()
    {
      fhicl::ParameterSet ps;
      if (postgresql()) {
        ps = postgres_settings(pg_test_server::shared());
      } else {
        ps.put("backend", std::string{ "sqlite" });
        // No "create" is given here: by default the service makes the file when it is first
        // needed.
        ps.put("file", (dir_.path() / "conditions.sqlite").string());
      }
      return ps;
    }

    // A table as SQL names it on this back end.
    std::string sql_table(std::string const& table) const
    {
      // On the server the name is a schema and a table; in the SQLite file the dot is part of one
      // table name, which therefore has to be quoted.
      return postgresql() ? table : "\"" + table + "\"";
    }

    std::size_t entries(std::string const& table)
    {
      // Counts through the service's own read-only query, so the number includes the seed rows.
      return db_->query("select count(*) from " + sql_table(table), false).get<std::size_t>(0, 0);
    }

    // zorvdb's database options for this back end.
    std::string tool_options() const
    {
      if (!postgresql()) return "--sqlite '" + ps_.get<std::string>("file") + "'";
      return "--host 127.0.0.1 --port " + ps_.get<std::string>("port") +
             " --user postgres --dbname " + ps_.get<std::string>("dbname");
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // service goes before the registry it was built with, and the SQLite file is closed before its
    // folder is removed.
    temp_dir dir_;
    fhicl::ParameterSet ps_;
    art::ActivityRegistry registry_;
    std::unique_ptr<zorv::DBInterface> db_;
  };

} // namespace

TEST_P(service_test, seed_rows_give_gains_and_channel_flags)
{
  auto const gains = db_->latest("vantor.ser", ""); // current run 0: the seed applies
  ASSERT_EQ(gains.cell_elements("spe_mean", 0), 40u);
  for (std::size_t k = 0; k < 40; ++k)
    EXPECT_EQ(gains.get<float>("spe_mean", 0, k), 80.f) << k;

  auto const geometry = db_->latest(1, "calib.pmt_geometry", "");
  ASSERT_EQ(geometry.cell_elements("r", 0), 40u);
  // Channels 0 to 37 have a radius of zero or more, while 38 and 39 carry a negative one as their
  // flag.
  for (std::size_t k = 0; k < 40; ++k)
    EXPECT_EQ(geometry.get<float>("r", 0, k) >= 0, k < 38) << k;
}

TEST_P(service_test, no_entry_gives_columns_and_table_name)
{
  // Live times have no seed row, and the gains' seed belongs to run 0, which an exact lookup for
  // run 5 does not find.
  for (auto const& r : { db_->run(5, "vantor.livetime", ""), db_->latest(5, "vantor.livetime", ""),
                         db_->run(5, "vantor.ser", "") }) {
    EXPECT_EQ(r.rows(), 0u);
    EXPECT_FALSE(r.table_name().empty());
  }
  auto const r = db_->current("vantor.livetime", "");
  EXPECT_EQ(r.table_name(), "vantor.livetime");
  EXPECT_EQ(r.column_names(), livetime_columns);
  std::string category;
  // An empty result still knows its columns, but reading a cell from it throws; a caller has to
  // look at rows() first.
  EXPECT_EQ(exception_text([&] { r.get<float>("runtime_daq", 0); }, &category),
            "no cell (runtime_daq,0) in table vantor.livetime");
  EXPECT_EQ(category, "dbi::get");
  // Run -1 lies below the seed's run 0, so even latest() finds nothing and gives the bare columns.
  EXPECT_EQ(db_->latest(-1, "vantor.ser", "").column_names(),
            std::vector<std::string>(std::begin(ser_columns), std::end(ser_columns)));
}

TEST_P(service_test, written_row_reads_back_through_latest_and_run)
{
  auto const row = ser_row(*db_, 100, 75.5f);
  auto const stored = db_->insert(row, "MonitorSer");
  EXPECT_EQ(stored.get<int>("run", 0), 100);

  // Three ways to the same row: latest() at its own run, latest() from a later run with the
  // version named, and the exact run. An empty version accepts any.
  for (auto const& back :
       { db_->latest(100, "vantor.ser", ""), db_->latest(150, "vantor.ser", "MonitorSer"),
         db_->run(100, "vantor.ser", "") }) {
    ASSERT_EQ(back.rows(), 1u);
    EXPECT_EQ(back.table_name(), "vantor.ser");
    EXPECT_EQ(back.get<std::string>("version", 0), "MonitorSer");
    EXPECT_EQ(back.get<int>("run", 0), 100);
    EXPECT_EQ(back.get<double>("events", 0), 1234.0);
    for (char const* column : { "chi2", "lambda", "spe_mean", "exp_prob" }) {
      ASSERT_EQ(back.cell_elements(column, 0), 40u) << column;
      // Both sides are read as numbers, so the comparison does not depend on how the database
      // writes them out again.
      for (std::size_t k = 0; k < 40; ++k)
        EXPECT_EQ(back.get<float>(column, 0, k), row.get<float>(column, 0, k))
          << column << " " << k;
    }
  }
  // One run earlier the new row does not apply yet, and the seed is still the answer.
  EXPECT_EQ(db_->latest(99, "vantor.ser", "").get<std::string>("version", 0), "seed");
}

TEST_P(service_test, latest_takes_newest_entry_at_or_below_run)
{
  // Entries, in insertion order: (run, version, marker gain).
  struct entry
  {
    unsigned run;
    char const* version;
    float gain;
  };
  // The insertion order is part of the test. Run 20 is written twice and the later row, 21, must
  // win; run 5 is written last of all, yet must not hide run 10 from a lookup at run 19.
  for (auto const& e :
       { entry{ 10, "MonitorSer", 10 }, entry{ 20, "MonitorSer", 20 },
         entry{ 20, "MonitorSer", 21 }, entry{ 30, "other", 30 }, entry{ 5, "MonitorSer", 5 } })
    db_->insert(ser_row(*db_, e.run, e.gain, e.version), e.version);

  struct lookup
  {
    bool exact;
    int run;
    char const* version;
    float gain; // 80: the seed; 0: no entry
  };
  // For example latest(1000) takes run 30, but with version MonitorSer it passes over that "other"
  // row and gives 21 from run 20. run(30) with MonitorSer finds nothing, since an exact lookup
  // does not fall back to an earlier run.
  lookup const cases[]{
    { false, 0, "", 80 },          { false, 4, "", 80 },
    { false, 5, "", 5 },           { false, 19, "", 10 },
    { false, 20, "", 21 },         { false, 25, "", 21 },
    { false, 1000, "", 30 },       { false, 1000, "MonitorSer", 21 },
    { false, 1000, "seed", 80 },   { false, 9, "nobody", 0 },
    { true, 20, "", 21 },          { true, 25, "", 0 },
    { true, 30, "MonitorSer", 0 }, { true, 0, "", 80 },
  };
  for (auto const& c : cases) {
    auto const r = c.exact ? db_->run(c.run, "vantor.ser", c.version)
                           : db_->latest(c.run, "vantor.ser", c.version);
    std::string const what =
      std::string{ c.exact ? "run(" : "latest(" } + std::to_string(c.run) + ", " + c.version + ")";
    // A marker of 0 stands for no entry; there is no cell to read, so the case ends here.
    if (c.gain == 0) {
      EXPECT_EQ(r.rows(), 0u) << what;
      continue;
    }
    ASSERT_EQ(r.rows(), 1u) << what;
    EXPECT_EQ(r.get<float>("spe_mean", 0, 0), c.gain) << what;
  }

  // The service's own run: current() is exact, latest() at or below.
  db_->set_current_run(25);
  // No row was written for run 25, so the exact lookup is empty while latest() falls back to the
  // second row of run 20.
  EXPECT_EQ(db_->current("vantor.ser", "").rows(), 0u);
  EXPECT_EQ(db_->latest("vantor.ser", "").get<float>("spe_mean", 0, 0), 21.f);
}

TEST_P(service_test, live_time_row_as_the_monitor_writes_it)
{
  // There is no live time entry yet; the empty result still supplies the table name and columns
  // for the new row.
  auto row = db_->latest(7, "vantor.livetime", "");
  row.wipe();
  row.set("version", 0, "MonitorLiveTime");
  row.set("run", 0, 7u);
  row.set("events", 0, 1000L);
  // The time is turned into text by the database itself, and that text is stored as it came. Both
  // back ends answer to_timestamp, so the steps are the same on either.
  row.set("start", 0,
          db_->query("select to_timestamp(1700000000.000123)", false).get<std::string>(0, 0));
  row.set("stop", 0,
          db_->query("select to_timestamp(1700000360.000000)", false).get<std::string>(0, 0));
  row.set("runtime_daq", 0, 359.9);
  row.set("runtime_gps", 0, 360.0);
  row.set("livetime_v1495", 0, -0.5);
  row.set("deadtime_v1495", 0, 0.25);
  db_->insert(row, "MonitorLiveTime");

  db_->set_current_run(7);
  auto const r = db_->current("vantor.livetime", "");
  ASSERT_EQ(r.rows(), 1u);
  // Microseconds are kept, but a fraction of zeros disappears: the stop time was asked for with
  // .000000 and reads back without it.
  EXPECT_EQ(r.get<std::string>("start", 0), "2023-11-14 22:13:20.000123+00");
  EXPECT_EQ(r.get<std::string>("stop", 0), "2023-11-14 22:19:20+00");
  EXPECT_EQ(static_cast<int>(r.get<float>("runtime_daq", 0)), 359);
  // The conversion to int cuts towards zero: -0.5 becomes 0 and 359.9 becomes 359.
  EXPECT_EQ(static_cast<int>(r.get<float>("livetime_v1495", 0)), 0);
  EXPECT_EQ(r.get<int>("events", 0), 1000);
  EXPECT_EQ(r.get<std::string>("runtime_daq", 0), "359.9");
}

TEST_P(service_test, timestamps_read_as_the_server_gives_them)
{
  // Fractions are rounded to microseconds and lose their trailing zeros: 0.0000004 s vanishes,
  // .100000 becomes .1. Before 1970 the fraction still counts forward, so -1.25 is 23:59:58.75 of
  // the day before. The large negative value is one second before the year 1, hence the BC.
  struct
  {
    char const* seconds;
    char const* text;
  } const cases[]{
    { "0", "1970-01-01 00:00:00+00" },
    { "1.5", "1970-01-01 00:00:01.5+00" },
    { "1797249600.123456", "2026-12-14 12:00:00.123456+00" },
    { "1797249600.000000", "2026-12-14 12:00:00+00" },
    { "1797249600.100000", "2026-12-14 12:00:00.1+00" },
    { "1797249600.0000004", "2026-12-14 12:00:00+00" },
    { "-1.25", "1969-12-31 23:59:58.75+00" },
    { "951782400", "2000-02-29 00:00:00+00" },
    { "-62135596801", "0001-12-31 23:59:59+00 BC" },
    { "4102444800", "2100-01-01 00:00:00+00" },
    { "'Infinity'", "infinity" },
  };
  for (auto const& c : cases)
    EXPECT_EQ(db_->query(std::string{ "select to_timestamp(" } + c.seconds + ")", false)
                .get<std::string>(0, 0),
              c.text)
      << c.seconds;
  std::string category;
  // NaN is no time, unlike infinity, and has to be refused as a failed query on both back ends.
  exception_text([&] { db_->query("select to_timestamp('NaN')", false); }, &category);
  EXPECT_EQ(category, "dbi::query");
}

TEST_P(service_test, numbers_read_back_in_the_server_text)
{
  // Written text, and the text the server gives back: double precision columns (not -0, which
  // the SQLite file keeps as 0)...
  struct number
  {
    char const* written;
    char const* read;
  };
  // The text read back is the shortest that gives the same number: 359.89999999999998 and 359.9
  // are one double. For doubles the exponent form starts at 1e15 and below 0.0001, so
  // 123456789012345 stays plain. For the reals it starts at 1e6 already: 123456 stays, 1e6 becomes
  // 1e+06. The sign of a NaN is dropped.
  number const doubles[]{ { "359.89999999999998", "359.9" },
                          { "0.30000000000000004", "0.30000000000000004" },
                          { "1e-5", "1e-05" },
                          { "0.0001", "0.0001" },
                          { "100000", "100000" },
                          { "1e15", "1e+15" },
                          { "123456789012345", "123456789012345" },
                          { "inf", "Infinity" },
                          { "-Infinity", "-Infinity" },
                          { "NaN", "NaN" },
                          { "1.7976931348623157e308", "1.7976931348623157e+308" },
                          { "5e-324", "5e-324" },
                          { " 42 ", "42" } };
  // ... and the elements of real arrays.
  number const reals[]{ { "0.100000001", "0.1" }, { "1.23e+03", "1230" },
                        { "1e6", "1e+06" },       { "123456", "123456" },
                        { "1.5e-05", "1.5e-05" }, { "3.4028235e+38", "3.4028235e+38" },
                        { "inf", "Infinity" },    { "-0", "-0" },
                        { "nan", "NaN" },         { "-nan", "NaN" },
                        { "-inf", "-Infinity" },  { "0.00012345", "0.00012345" } };
  // Each number is stored under its own run, so the exact lookup below finds the row just written;
  // the run is advanced in that lookup.
  unsigned run = 1;
  for (auto const& n : doubles) {
    auto row = db_->latest(1, "vantor.livetime", "");
    row.wipe();
    row.set("version", 0, "numbers");
    row.set("run", 0, run);
    row.set("runtime_daq", 0, std::string{ n.written });
    db_->insert(row, "test");
    EXPECT_EQ(
      db_->run(static_cast<int>(run++), "vantor.livetime", "").get<std::string>("runtime_daq", 0),
      n.read)
      << n.written;
  }
  auto row = db_->latest(1, "vantor.ser", "");
  row.wipe();
  row.set("version", 0, "numbers");
  // The array holds just the 12 texts of `reals`, not 40 channels: its length comes from the
  // elements set, and cell_elements gives that same length back.
  row.set("run", 0, 500);
  for (std::size_t i = 0; i < std::size(reals); ++i)
    row.set("tau", 0, i, std::string{ reals[i].written });
  db_->insert(row, "test");
  auto const back = db_->run(500, "vantor.ser", "");
  ASSERT_EQ(back.cell_elements("tau", 0), std::size(reals));
  // Compares the stored texts themselves. As floats, -0 and 0 would count as equal and NaN would
  // differ from itself.
  for (std::size_t i = 0; i < std::size(reals); ++i)
    EXPECT_EQ(back.cells().at("tau")[0].second[i], reals[i].read) << reals[i].written;
}

TEST_P(service_test, bad_row_leaves_nothing_written)
{
  struct bad
  {
    char const* what;
    // Applied to a complete, valid row, so each case differs from an accepted one in a single
    // respect.
    std::function<void(result&)> spoil;
  };
  // 1e39 is a valid number but exceeds the largest real, about 3.4e38. Where element 2 alone is
  // set after clearing, elements 0 and 1 have no text at all, which is different from a shorter
  // array.
  bad const cases[]{
    { "run not a number", [](result& r) { r.set("run", 0, "abc"); } },
    { "run empty", [](result& r) { r.set("run", 0, ""); } },
    { "run missing", [](result& r) { r.add_column("run").clear(); } },
    { "array element not a number", [](result& r) { r.set("spe_mean", 0, 39, "x"); } },
    { "array element never set",
      [](result& r) {
        r.add_column("tau").clear();
        r.set("tau", 0, 2, 1.f);
      } }, // "{,,1}"
    { "real out of range", [](result& r) { r.set("chi2", 0, 0, "1e39"); } },
    { "not an array", [](result& r) { r.set("tau", 0, "7"); } },
    { "column unknown to the table", [](result& r) { r.add_cell("no_such_column", "1"); } },
    { "two rows", [](result& r) { r.set("version", 1, "again"); } },
  };
  auto const before = entries("vantor.ser");
  for (auto const& c : cases) {
    auto row = ser_row(*db_, 200, 70.f);
    c.spoil(row);
    std::string category;
    auto const text = exception_text([&] { db_->insert(row, "MonitorSer"); }, &category);
    // Whatever is wrong with the row, the failure has the same category and names the label passed
    // to insert, so a caller can handle them alike and a log tells whose row was lost.
    EXPECT_EQ(category, "dbi::insert") << c.what << ": " << text;
    EXPECT_NE(text.find("MonitorSer"), std::string::npos) << text;
  }
  // Counting the whole table also catches a row that was stored under another run or version,
  // which the lookup for run 200 alone would miss.
  EXPECT_EQ(entries("vantor.ser"), before);
  EXPECT_EQ(db_->run(200, "vantor.ser", "").rows(), 0u);

  // A wiped template with nothing set is no row.
  auto empty = db_->latest(1, "vantor.ser", "");
  empty.wipe();
  EXPECT_THROW(db_->insert(empty, "MonitorSer"), cet::exception);
  EXPECT_EQ(entries("vantor.ser"), before);
}

TEST_P(service_test, names_and_values_stay_data)
{
  auto const before = entries("vantor.ser");
  // Besides altered and unknown names there are tables that do exist in a database,
  // pg_catalog.pg_class and sqlite_schema; they are refused too, since existing is not enough for
  // a table to be served.
  std::string const hostile_tables[]{ "vantor.ser\"; delete from \"vantor.ser",
                                      "vantor.ser; delete from vantor.ser",
                                      "vantor.nothing",
                                      "",
                                      "pg_catalog.pg_class",
                                      "sqlite_schema" };
  for (auto const& table : hostile_tables) {
    std::string category;
    exception_text([&] { db_->latest(1, table, ""); }, &category);
    EXPECT_EQ(category, "dbi::latest") << table;
    // Built by hand, since no lookup gives a template for such a table; insert has to check the
    // name by itself.
    result row{ "", table };
    row.add_cell("run", "1");
    exception_text([&] { db_->insert(row, "x"); }, &category);
    EXPECT_EQ(category, "dbi::insert") << table;
  }
  EXPECT_EQ(entries("vantor.ser"), before);
  // The version is compared as one text. Were it pasted into the statement, its quotes would end
  // the text and the condition would hold for the seed row.
  EXPECT_EQ(db_->latest(1000, "vantor.ser", "x' or '1'='1").rows(), 0u);

  std::string const odd = "O'Brien\"); delete from vantor.ser; --";
  // The same odd text is used as version and as label; it must come back unchanged, and the count
  // must rise by exactly one.
  db_->insert(ser_row(*db_, 300, 60.f, odd), odd);
  EXPECT_EQ(db_->latest(1000, "vantor.ser", odd).get<std::string>("version", 0), odd);
  EXPECT_EQ(entries("vantor.ser"), before + 1);
}

TEST_P(service_test, query_runs_one_statement_read_only_unless_allowed)
{
  auto const before = entries("vantor.ser");
  std::string const table = sql_table("vantor.ser");
  // A write, a read followed by a write, an empty text and a text that is no SQL: each fails with
  // the same category, and the count below shows that no part of them took effect.
  for (std::string const& sql : std::vector<std::string>{
         "delete from " + table, "select 1; delete from " + table, "", "not sql at all" }) {
    std::string category;
    exception_text([&] { db_->query(sql, false); }, &category);
    EXPECT_EQ(category, "dbi::query") << sql;
  }
  // Allowing writes lifts the read-only rule alone; two statements in one text are still refused,
  // and the second is not carried out.
  EXPECT_THROW(db_->query("select 1; delete from " + table, true), cet::exception);
  EXPECT_EQ(entries("vantor.ser"), before);

  auto const r =
    db_->query("update " + table + " set \"version\" = 'changed' where \"run\" = 0", true);
  // An update gives back no rows; the lookup that follows shows that it did change the seed row of
  // run 0.
  EXPECT_EQ(r.rows(), 0u);
  EXPECT_EQ(db_->latest(0, "vantor.ser", "").get<std::string>("version", 0), "changed");
}

TEST_P(service_test, tool_creates_and_shows_entries)
{
  std::string const tool = std::string{ TREVAN_BINARY_DIR } + "/bin/zorvdb " + tool_options();
  // Stored before the tool starts: the tool is a process of its own and sees what the service has
  // written to the shared database.
  db_->insert(ser_row(*db_, 42, 90.f), "MonitorSer");
  auto [created, create_status] = run_command(tool + " create");
  EXPECT_EQ(create_status, 0) << created;
  // The seed and the row of run 42; a repeated "create" leaves existing entries as they are.
  EXPECT_EQ(entries("vantor.ser"), 2u); // seeds are not added twice

  // Asking for one entry gives the newest, so the seed must not appear in the output.
  auto [shown, show_status] = run_command(tool + " show vantor.ser -n 1");
  EXPECT_EQ(show_status, 0) << shown;
  EXPECT_NE(shown.find("vantor.ser: 1 entry"), std::string::npos) << shown;
  EXPECT_NE(shown.find("MonitorSer"), std::string::npos) << shown;
  EXPECT_NE(shown.find("{90,90.1,90.2,"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("seed"), std::string::npos) << shown;

  auto [bad, bad_status] = run_command(tool + " show 'vantor.ser\"; drop table x'");
  // Status 1 means that the request itself failed; wrong options end with 2, as the history test
  // checks.
  EXPECT_EQ(bad_status, 1) << bad;
  EXPECT_NE(bad.find("no table"), std::string::npos) << bad;
}

// The gain history: one column per entry, oldest first, carried gains marked; bad options are
// refused before the database is touched.
TEST_P(service_test, tool_shows_the_gain_history)
{
  std::string const tool = std::string{ TREVAN_BINARY_DIR } + "/bin/zorvdb " + tool_options();
  for (unsigned run : { 42u, 50u }) {
    auto row = ser_row(*db_, run, run == 42 ? 90.f : 95.f);
    for (std::size_t k = 0; k < 40; ++k)
      row.set("gain_flag", 0, k, std::string{ "fitted" });
    // Only run 50 has carried gains: channel 3 for a fit that was not accepted, channel 5 for a
    // missing signal. The history marks the first with c and the second with s.
    if (run == 50) {
      row.set("gain_flag", 0, 3, std::string{ "carried-no-fit" });
      row.set("gain_flag", 0, 5, std::string{ "carried-no-signal" });
    }
    db_->insert(row, "MonitorSer");
  }
  auto [shown, status] = run_command(tool + " history --channels 3,5,7");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("of 3 entries, oldest first"), std::string::npos) << shown;
  // Gives the output line that begins with `start`, or an empty text if there is none. Because it
  // looks for a line break before the text, it cannot find the very first line.
  auto line = [&](std::string const& start) {
    auto const at = shown.find("\n" + start);
    return at == std::string::npos ? std::string{}
                                   : shown.substr(at + 1, shown.find('\n', at + 1) - at - 1);
  };
  // The seed's run 0 is the first column. Channel 3 of run 50 reads 95 + 0.3 = 95.3 with its mark
  // c; channel 4 was not asked for and has no line.
  EXPECT_EQ(line(" run"), " run          0         42         50");
  EXPECT_EQ(line("   3"), "   3         80       90.3      95.3c");
  EXPECT_EQ(line("   5"), "   5         80       90.5      95.5s");
  EXPECT_EQ(line("   7"), "   7         80       90.7       95.7");
  EXPECT_EQ(line("   4"), "");

  auto const png = (dir_.path() / "history.png").string();
  auto [drawn, draw_status] = run_command(tool + " history -n 2 --png '" + png + "'");
#ifdef TREVAN_TOOLS_DRAW
  // With drawing built in, the file must start with the eight bytes that open every PNG; without
  // it, the option is refused like a wrong one.
  EXPECT_EQ(draw_status, 0) << drawn;
  std::ifstream picture{ png, std::ios::binary };
  char signature[8] = {};
  picture.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
#else
  EXPECT_EQ(draw_status, 2) << drawn;
  EXPECT_NE(drawn.find("needs a build with ROOT"), std::string::npos) << drawn;
#endif
  // Channels run from 0 to 39, so 40 is out of range. An empty list element, a count of 0, an
  // option without its value and a stray word are refused as well.
  for (char const* bad : { " history --channels 40", " history --channels 1,,2", " history -n 0",
                           " history --png", " history extra" }) {
    auto [refused, refused_status] = run_command(tool + bad);
    EXPECT_EQ(refused_status, 2) << bad << ": " << refused;
  }
}

// The back end's name ends the test's name, so one back end can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(backends, service_test, ::testing::Values("sqlite", "postgresql"),
                         [](auto const& info) { return info.param; });

// ---- the service in the framework

TEST(DBInterface, follows_the_run_transitions)
{
  temp_dir dir;
  fhicl::ParameterSet ps;
  ps.put("file", (dir.path() / "c.sqlite").string());
  art::ActivityRegistry registry;
  zorv::DBInterface db{ ps, registry };
  EXPECT_EQ(db.current_run(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "c.sqlite")); // nothing opened before it is needed

  art::ModuleDescription const md{ "db", "DBInterface", "TEST" };
  art::RunPrincipal rp7{ art::RunID{ 7 } };
  art::RunPrincipal rp9{ art::RunID{ 9 } };
  art::Run const run7{ rp7, md };
  art::Run const run9{ rp9, md };
  // The signals are sent by hand, as the framework would at its transitions. The run changes
  // before a begin run is handled, so that modules reading at begin run already get the new one.
  registry.sPreBeginRun.invoke(run7);
  EXPECT_EQ(db.current_run(), 7);
  registry.sPostBeginRun.invoke(run7);
  EXPECT_EQ(db.current_run(), 7);
  registry.sPreEndRun.invoke(art::RunID{ 7 }, art::Timestamp{});
  EXPECT_EQ(db.current_run(), 7);
  registry.sPreBeginRun.invoke(run9);
  EXPECT_EQ(db.current_run(), 9);
  // The end of a run sets the number from its own argument: 8 is taken although run 9 was the last
  // to begin.
  registry.sPreEndRun.invoke(art::RunID{ 8 }, art::Timestamp{});
  EXPECT_EQ(db.current_run(), 8);
}

TEST(DBInterface, default_is_an_sqlite_file_in_the_working_directory)
{
  temp_dir dir;
  // The default file name is relative, so the working directory decides where it lands. The inner
  // block closes the database before the old directory is restored and the file is looked for.
  auto const cwd = fs::current_path();
  fs::current_path(dir.path());
  art::ActivityRegistry registry;
  {
    zorv::DBInterface db{ fhicl::ParameterSet{}, registry };
    EXPECT_EQ(db.latest("vantor.ser", "").cell_elements("spe_mean", 0), 40u);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir.path() / "conditions.sqlite"));
}

TEST(DBInterface, refuses_bad_configurations)
{
  art::ActivityRegistry registry;
  // Builds one configuration: the back end's name plus whatever the case adds to it.
  auto with = [](char const* backend, auto&& fill) {
    fhicl::ParameterSet ps;
    ps.put("backend", std::string{ backend });
    fill(ps);
    return ps;
  };
  struct
  {
    fhicl::ParameterSet ps;
    char const* mentions;
  } const cases[]{
    { with("postgresql", [](auto& ps) { ps.put("password", std::string{ "hunter22" }); }),
      "PGPASSWORD" },
    { with("sqlite", [](auto& ps) { ps.put("password", std::string{ "hunter22" }); }),
      "PGPASSWORD" },
    { with("oracle", [](auto&) {}), "oracle" },
    { with("postgresql", [](auto& ps) { ps.put("connect_timeout_s", -1); }), "connect_timeout_s" },
    { with("postgresql", [](auto& ps) { ps.put("statement_timeout_s", 0); }),
      "statement_timeout_s" },
    { with("sqlite", [](auto& ps) { ps.put("file", std::string{}); }), "file name" },
    { with("sqlite", [](auto& ps) { ps.put("sqlite.file", std::string{ "x.sqlite" }); }),
      "\"sqlite\"" },
    { with("sqlite", [](auto& ps) { ps.put("host", std::string{ "db.lab" }); }), "\"host\"" },
    { with("postgresql", [](auto& ps) { ps.put("file", std::string{ "x.sqlite" }); }), "\"file\"" },
    { with("postgresql", [](auto& ps) { ps.put("hostname", std::string{ "db.lab" }); }),
      "\"hostname\"" },
  };
  for (auto const& c : cases) {
    std::string category;
    // The constructor itself must refuse, so a wrong configuration shows at the start of a job and
    // not at the first lookup. The message has to name the offending setting without repeating a
    // password's value.
    auto const text = exception_text([&] { zorv::DBInterface{ c.ps, registry }; }, &category);
    EXPECT_EQ(category, "dbi::config") << c.ps.to_string();
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  }
}

TEST(DBInterface, sqlite_file_that_cannot_serve)
{
  temp_dir dir;
  art::ActivityRegistry registry;
  auto const garbage = dir.path() / "garbage.sqlite";
  std::ofstream{
    garbage
  } << "this is no database file, but it is long enough to have a header page\n";
  auto const missing = dir.path() / "missing.sqlite";
  struct
  {
    fs::path file;
    bool create;
  } const cases[]{ { garbage, true }, { missing, false } };
  // A usable configuration whose file cannot serve: construction succeeds, because nothing is
  // opened yet, and the first lookup fails with the file's full name.
  for (auto const& c : cases) {
    fhicl::ParameterSet ps;
    ps.put("file", c.file.string());
    ps.put("create", c.create);
    zorv::DBInterface db{ ps, registry };
    std::string category;
    auto const text = exception_text([&] { db.latest(1, "vantor.ser", ""); }, &category);
    EXPECT_EQ(category, "dbi::connect") << text;
    EXPECT_NE(text.find(c.file.string()), std::string::npos) << text;
  }
  // With "create" false the failed lookup must not leave an empty file behind, which a later job
  // could take for a database.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(DBInterface, in_memory_database_reads_but_refuses_rows)
{
  art::ActivityRegistry registry;
  fhicl::ParameterSet ps;
  ps.put("file", std::string{ ":memory:" });
  zorv::DBInterface db{ ps, registry };
  // Seeded on first use, so it serves reads (tests, dry runs).
  auto row = ser_row(db, 12, 70.f);
  std::string category;
  // The row would vanish with the process, so insert refuses it instead of reporting a success.
  auto const text = exception_text([&] { db.insert(row, "MonitorSer"); }, &category);
  EXPECT_EQ(category, "dbi::insert") << text;
  EXPECT_NE(text.find("\":memory:\" is an in-memory database"), std::string::npos) << text;
  EXPECT_EQ(db.run(12, "vantor.ser", "").rows(), 0u);
}

TEST(DBInterface, failed_connection_names_host_and_database_but_no_password)
{
  // Holds the process number, so finding it in the message cannot be a coincidence.
  std::string const secret = "pw-" + std::to_string(::getpid()) + "-kept-out";
  ::setenv("PGPASSWORD", secret.c_str(), 1);
  fhicl::ParameterSet ps;
  ps.put("backend", std::string{ "postgresql" });
  ps.put("host", std::string{ "127.0.0.1" });
  // A port on which nobody listens, so the connection is refused at once and no server has to be
  // started.
  ps.put("port", trevan::test::free_loopback_port());
  ps.put("dbname", std::string{ "conditions" });
  art::ActivityRegistry registry;
  zorv::DBInterface db{ ps, registry };
  std::string category;
  auto const text = exception_text([&] { db.latest(1, "vantor.ser", ""); }, &category);
  ::unsetenv("PGPASSWORD");
  EXPECT_EQ(category, "dbi::connect");
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"conditions\""), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(DBInterface, password_comes_from_the_password_file_only)
{
  auto& server = pg_test_server::shared();
  auto const dbname = server.create_database();
  // The server is shared and roles belong to the whole server, not to one database; the process
  // number keeps the name apart from other runs of the test.
  std::string const role = "zorv_writer_" + std::to_string(::getpid());
  // A password made up now, known to this test and the server only.
  std::string password;
  std::random_device random;
  for (int i = 0; i < 24; ++i)
    password += "0123456789abcdef"[random() % 16];

  // Opens a connection of its own for each statement. A failed assertion in here ends the lambda
  // but not the test.
  auto superuser = [&](std::string const& sql) {
    std::string const port = std::to_string(server.port());
    char const* keys[]{ "host", "port", "user", "dbname", nullptr };
    char const* values[]{ "127.0.0.1", port.c_str(), "postgres", "postgres", nullptr };
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn{ PQconnectdbParams(keys, values, 0), PQfinish };
    std::unique_ptr<PGresult, void (*)(PGresult*)> r{ PQexec(conn.get(), sql.c_str()), PQclear };
    ASSERT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK ||
                PQresultStatus(r.get()) == PGRES_TUPLES_OK)
      << PQerrorMessage(conn.get());
  };
  superuser("create role " + role + " login password '" + password + "'");
  // As owner the role may create the tables, which the service does on its first connection.
  superuser("alter database " + dbname + " owner to " + role);
  {
    // The role must give its password over TCP; everybody else stays trusted.
    std::string const hba = server.data_dir() + "/pg_hba.conf";
    // The old rules are read in full first, because opening the file for writing empties it. The
    // new rule goes to the top: the server applies the first line that matches a connection, and
    // an earlier trust line would let the role in without a password.
    std::stringstream rules;
    rules << std::ifstream{ hba }.rdbuf();
    std::ofstream{ hba } << "host all " << role << " 127.0.0.1/32 scram-sha-256\n" << rules.str();
  }
  // This only tells the server to read its rules again; it answers before the new ones are in
  // force, which is why the attempts below are repeated.
  superuser("select pg_reload_conf()");

  temp_dir dir;
  auto pgpass = [&](std::string const& pw) {
    auto const file = dir.path() / "pgpass";
    std::ofstream{ file } << "127.0.0.1:" << server.port() << ":" << dbname << ":" << role << ":"
                          << pw << "\n";
    // libpq ignores a password file that group or others can read, so the rights are narrowed to
    // the owner.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("PGPASSFILE", file.c_str(), 1);
  };
  fhicl::ParameterSet ps;
  ps.put("backend", std::string{ "postgresql" });
  ps.put("host", server.host());
  ps.put("port", server.port());
  ps.put("user", role);
  ps.put("dbname", dbname);
  ps.put("create", true);
  art::ActivityRegistry registry;

  // A wrong password is refused (once the server has read its new rules), and neither
  // password shows in the message.
  std::string const wrong = "not-" + password;
  pgpass(wrong);
  std::string category, text;
  // While the old rules still hold, the connection succeeds and the text is "(nothing thrown)".
  // Each attempt uses a new service, since an open connection would not be checked again. 100
  // pauses of 50 ms bound the waiting to about 5 s.
  for (int attempt = 0; attempt < 100 && text.find("password") == std::string::npos; ++attempt) {
    zorv::DBInterface db{ ps, registry };
    text = exception_text([&] { db.latest(1, "vantor.ser", ""); }, &category);
    if (text.find("password") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(category, "dbi::connect");
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  EXPECT_NE(text.find(dbname), std::string::npos) << text;
  // The wrong password contains the right one, so this one search covers both.
  EXPECT_EQ(text.find(password), std::string::npos) << text;

  pgpass(password);
  // The same settings as before: nothing but the password file has changed, so the success is due
  // to its contents.
  zorv::DBInterface db{ ps, registry };
  EXPECT_EQ(db.latest(1, "vantor.ser", "").cell_elements("spe_mean", 0), 40u);
  ::unsetenv("PGPASSFILE");
}

TEST(DBInterface, server_gone_at_run_end_leaves_no_row)
{
  pg_test_server server; // its own, since this test takes it away
  auto ps = postgres_settings(server);
  art::ActivityRegistry registry;
  zorv::DBInterface db{ ps, registry };

  // The run begins with the server there; the row template is read.
  auto row = ser_row(db, 11, 70.f);
  // Halted after the template was read, so the failure falls on the insert itself.
  server.halt();
  std::string category;
  auto const text = exception_text([&] { db.insert(row, "MonitorSer"); }, &category);
  // The documented kind: the server cannot be reached again, named in the message.
  EXPECT_EQ(category, "dbi::connect") << text;
  EXPECT_NE(text.find(ps.get<std::string>("dbname")), std::string::npos) << text;
  EXPECT_THROW(db.latest(11, "vantor.ser", ""), cet::exception);

  // Back again: nothing of the failed row is there, and the service carries on.
  server.restart();
  EXPECT_EQ(db.run(11, "vantor.ser", "").rows(), 0u);
  // The very same row object is accepted now: the failed insert left it intact, and the service
  // connects again by itself.
  db.insert(row, "MonitorSer");
  EXPECT_EQ(db.run(11, "vantor.ser", "").rows(), 1u);
}

namespace {

  // Stops (or resumes) every process of a test server: the postmaster and its backends.
  void signal_server(pg_test_server const& server, int sig)
  {
    // The first line of this file is the process number of the postmaster.
    std::ifstream pid_file{ server.data_dir() + "/postmaster.pid" };
    pid_t postmaster = 0;
    pid_file >> postmaster;
    ASSERT_GT(postmaster, 0);
    ::kill(postmaster, sig);
    // Looks through Linux's process table for children of the postmaster. The postmaster was
    // signalled first, so once stopped it cannot start another child during the search. Entries
    // without a readable stat file are skipped.
    for (auto const& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat{ entry.path() / "stat" };
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: the command may hold spaces, the last ')' ends it.
      auto const close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest{ line.substr(close + 1) };
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      // The name is turned into a number for children of the postmaster only, so entries such as
      // "self" do not reach std::stoi.
      if (parent == postmaster) ::kill(std::stoi(entry.path().filename().string()), sig);
    }
  }

}

TEST(DBInterface, a_stalled_server_fails_the_statement_in_time_naming_host_and_database)
{
  pg_test_server server; // its own, since this test stops it
  auto ps = postgres_settings(server);
  auto const dbname = ps.get<std::string>("dbname");
  // One second each, so that both kinds of timeout can be seen without a long test.
  ps.put("connect_timeout_s", 1);
  ps.put("statement_timeout_s", 1);
  art::ActivityRegistry registry;
  zorv::DBInterface db{ ps, registry };
  EXPECT_EQ(db.latest(1, "vantor.ser", "").rows(), 1u);

  // A statement the server works on for too long: the server gives up on it.
  std::string category;
  // Sleeps 30 s against a limit of 1 s. The connection itself is fine here, so the failure counts
  // as one of the query.
  auto text = exception_text([&] { db.query("select pg_sleep(30)", true); }, &category);
  EXPECT_EQ(category, "dbi::query") << text;
  EXPECT_NE(text.find(dbname), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;

  // A server that does not answer at all: the client gives up on it.
  signal_server(server, SIGSTOP);
  // Stopped processes keep their sockets open, so there is no refusal and no error from the other
  // side; the wait can only be ended by the client's own time limit.
  text = exception_text([&] { db.latest(1, "vantor.ser", ""); }, &category);
  signal_server(server, SIGCONT);
  // Asks only that the category begins with "dbi::", since the stall may show in the statement or
  // in connecting again.
  EXPECT_EQ(category.rfind("dbi::", 0), 0u) << category << ": " << text;
  EXPECT_NE(text.find(dbname), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("no answer within 1 s"), std::string::npos) << text;

  // Once it answers again, the service carries on.
  EXPECT_EQ(db.latest(1, "vantor.ser", "").rows(), 1u);
}

// A row that the database cannot take at a run's end goes to the spool, whole, and replaying
// stores it once: also when a replay was cut short after storing it, before removing its file.
TEST(DBInterface, rows_refused_at_run_end_are_spooled_and_replayed_once)
{
  pg_test_server server; // its own, since this test takes it away
  temp_dir dir;
  auto ps = postgres_settings(server);
  ps.put("connect_timeout_s", 2);
  // A single try keeps the steps without a server short.
  ps.put("reconnect_tries", 1);
  ps.put("spool", (dir.path() / "spool").string());
  art::ActivityRegistry registry;
  zorv::DBInterface db{ ps, registry };
  db.latest(21, "vantor.ser", ""); // connected once

  // The run ends without the server: the writer's steps all work but the insert, which fails
  // naming the spool file; the service keeps the row.
  server.halt();
  // Opens the run's end for run 21. Until sPostEndRun the service goes on without its server:
  // lookups give an empty template, and a row that cannot be stored is spooled.
  registry.sPreEndRun.invoke(art::RunID{ 21 }, art::Timestamp{});
  auto row = db.latest("vantor.livetime", "");
  std::vector<std::string> columns = row.column_names();
  // The live time table was not looked up before the server went away, yet its columns are there.
  EXPECT_EQ(columns, livetime_columns);
  row.wipe();
  row.set("version", 0, std::string{ "MonitorLiveTime" });
  row.set("run", 0, 21u);
  row.set("events", 0, 1234L);
  row.set("runtime_daq", 0, 12.5);
  // The conversion of the time works without the server too, to the same text as the server's.
  row.set("start", 0,
          db.query("select to_timestamp(1767225600.000123)", false).get<std::string>(0, 0));
  EXPECT_EQ(row.get<std::string>("start", 0), "2026-01-01 00:00:00.000123+00");
  std::string category;
  auto const text = exception_text([&] { db.insert(row, "MonitorLiveTime"); }, &category);
  EXPECT_EQ(category, "dbi::connect") << text;
  EXPECT_NE(text.find("the row is kept in " + (dir.path() / "spool").string()), std::string::npos)
    << text;
  auto const files = zorv::db::spooled_files(dir.path() / "spool");
  ASSERT_EQ(files.size(), 1u);
  std::string problem;
  auto const spooled = zorv::db::read_spooled_row(files[0], problem);
  ASSERT_TRUE(spooled) << problem;
  EXPECT_EQ(spooled->label, "MonitorLiveTime");
  EXPECT_EQ(spooled->row.table_name(), "vantor.livetime");
  // All cells are compared, so the file alone is enough to store the row later, without the job
  // that wrote it.
  EXPECT_EQ(spooled->row.cells(), row.cells());
  art::RunPrincipal ended{ art::RunID{ 21 } };
  registry.sPostEndRun.invoke(
    art::Run{ ended, art::ModuleDescription{ "art", "EventProcessor", "" } });
  // At the end of the job the service asks for a special exit status, so that spooled rows do not
  // pass unnoticed. The registry is shared by the whole process, so it is reset for the tests that
  // follow.
  registry.sPostEndJob.invoke();
  EXPECT_EQ(art::ServiceRegistry::instance().requestedExitStatus(), zorv::spooled_rows_exit_status);
  art::ServiceRegistry::instance().reset();
  // Outside a run's end a failure is only reported, as before.
  EXPECT_THROW(db.latest(22, "vantor.livetime", ""), cet::exception);

  server.restart();
  zorv::db::postgresql_settings settings;
  settings.host = server.host();
  settings.port = std::to_string(server.port());
  settings.dbname = ps.get<std::string>("dbname");
  settings.user = "postgres";
  // The replay works on a back end opened directly, without a service, as a separate program would
  // do it.
  auto backend = zorv::db::open_postgresql(settings);
  // A file that is not a whole row is reported and left alone; a replay stores the row once.
  std::ofstream{ dir.path() / "spool" / "cut.row" } << "zorvdb spooled row 1\ntable 15:vantor.liv";
  std::ostringstream log;
  auto counts = zorv::db::replay_spool(*backend, dir.path() / "spool", log);
  EXPECT_EQ(counts.stored, 1u) << log.str();
  // cut.row announces a table name of 15 characters, the length of vantor.livetime, but ends after
  // 10 of them; that is how a file cut short is told from a whole one.
  EXPECT_EQ(counts.damaged, 1u) << log.str();
  EXPECT_NE(log.str().find("cut.row is not a whole spooled row"), std::string::npos) << log.str();
  // The replay was cut short after storing: the same file once more is found already stored.
  zorv::db::spool_row(dir.path() / "spool", row, "MonitorLiveTime", "", "");
  counts = zorv::db::replay_spool(*backend, dir.path() / "spool", log);
  // The row is recognised by comparing it with the stored entries, so a second replay adds nothing
  // and counts it as already stored.
  EXPECT_EQ(counts.stored, 0u) << log.str();
  EXPECT_EQ(counts.already_stored, 1u) << log.str();
  auto const stored = backend->recent("vantor.livetime", 10);
  ASSERT_EQ(stored.rows(), 1u);
  EXPECT_TRUE(zorv::db::same_entry(row, stored));
  EXPECT_EQ(stored.get<std::string>("start", 0), "2026-01-01 00:00:00.000123+00");
  // Files whose row is in the database are removed by the replay; the damaged one stays for
  // somebody to look at.
  EXPECT_EQ(zorv::db::spooled_files(dir.path() / "spool").size(), 1u) << "the damaged file";
}

TEST(DBInterface, a_connection_lost_between_runs_is_tried_again_a_bounded_number_of_times)
{
  pg_test_server server; // its own, since this test takes it away
  auto ps = postgres_settings(server);
  ps.put("connect_timeout_s", 2);
  art::ActivityRegistry registry;
  zorv::DBInterface db{ ps, registry };
  EXPECT_EQ(db.latest(1, "vantor.ser", "").cell_elements("spe_mean", 0), 40u);

  // The server is away for a moment between two runs: the next run's read waits for it.
  server.halt();
  // The server returns from a second thread, because the lookup below blocks this one while it
  // keeps trying. The thread is joined before the server is halted again.
  std::thread back{ [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds{ 300 });
    server.restart();
  } };
  EXPECT_EQ(db.latest(2, "vantor.ser", "").cell_elements("spe_mean", 0), 40u);
  back.join();

  // Away for good: the tries end, and the failure says how many there were.
  ps.put_or_replace("reconnect_tries", 2);
  zorv::DBInterface other{ ps, registry };
  // Connects once first: the tries counted here are those for getting back a connection that was
  // lost.
  other.latest(1, "vantor.ser", "");
  server.halt();
  std::string category;
  auto const text = exception_text([&] { other.latest(2, "vantor.ser", ""); }, &category);
  EXPECT_EQ(category, "dbi::connect") << text;
  EXPECT_NE(text.find("tried 2 times to connect again"), std::string::npos) << text;
  server.restart();
}
