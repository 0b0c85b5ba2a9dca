// The PostgreSQL back end, through libpq.
//
// Table names are checked against the catalog and quoted part by part; every value travels as
// a bound parameter. The session runs in UTC so that timestamps read the same everywhere.
// Passwords come only from libpq's environment or password file and are kept out of every
// message. No statement waits for the server longer than statement_timeout_s: the server is
// asked to give up at that time, and should it not answer at all (a stalled backend, a network
// that drops packets) the client gives up on the connection itself; TCP keepalives find dead
// idle connections.

#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "quellarcore/ArtServices/zorvdb_statements.h"
#include "quellarcore/ArtServices/zorvdb_text.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::db {

  namespace {

    // Serializes concurrent schema creation.
    constexpr char const* schema_lock = "select pg_advisory_xact_lock(4711020)";

    // Without a processor of its own, libpq prints the server's notices on the job's stderr.
    void ignore_notice(void*, char const*) {}

    // "seed.sql" names tables as SQLite does ("vantor.ser"); here a quoted name with a dot is
    // a schema and a table.
    std::string split_quoted_names(std::string const& sql)
    {
      // Copies the text and rewrites only double-quoted names outside string literals:
      // "vantor.ser" becomes "vantor"."ser", while a name without a dot stays one identifier.
      std::string out;
      out.reserve(sql.size());
      std::size_t pos = 0;
      bool in_literal = false;
      while (pos < sql.size()) {
        char const c = sql[pos];
        // A doubled quote inside a literal flips this twice, so the state is right again after the
        // pair.
        if (c == '\'') in_literal = !in_literal;
        if (c != '"' || in_literal) {
          out += c;
          ++pos;
          continue;
        }
        auto const close = sql.find('"', pos + 1);
        // A quote that is never closed is copied as it stands, which leaves the syntax error for
        // the server to report.
        if (close == std::string::npos) {
          out += sql.substr(pos);
          break;
        }
        auto const name = sql.substr(pos + 1, close - pos - 1);
        auto const parts = text::split_table_name(name);
        out += name.find('.') == std::string::npos
                 ? text::quote_identifier(name)
                 : text::quote_identifier(parts.schema) + "." + text::quote_identifier(parts.table);
        pos = close + 1;
      }
      return out;
    }

    // Owns one PGresult and clears it exactly once. Copying is deleted because two owners would
    // clear the same result; a moved-from object holds null, which PQclear accepts.
    class pg_result
    {
    public:
      explicit pg_result(PGresult* r)
        : r_{ r }
      {
      }
      pg_result(pg_result const&) = delete;
      pg_result& operator=(pg_result const&) = delete;
      pg_result(pg_result&& other) noexcept
        : r_{ std::exchange(other.r_, nullptr) }
      {
      }
      pg_result& operator=(pg_result&& other) noexcept
      {
        // Moving an object onto itself must not clear the result it is about to keep.
        if (this != &other) {
          PQclear(r_);
          r_ = std::exchange(other.r_, nullptr);
        }
        return *this;
      }
      ~pg_result() { PQclear(r_); }
      PGresult* get() const { return r_; }

    private:
      PGresult* r_;
    };

    // The member has to be called `name`, since find_column and require_column compare it.
    struct column_info
    {
      std::string name;
      bool array;
    };

    // An operation failed; `lost` when the connection broke under it.
    struct failure : std::runtime_error
    {
      failure(std::string const& what, bool lost)
        : std::runtime_error{ what }
        , lost{ lost }
      {
      }
      // with_retry repeats an operation only when this is true. A timeout sets it to false
      // although the connection is closed then too, so that a stalled statement is not waited for
      // a second time.
      bool lost;
    };

    // One libpq connection, opened by the first operation and reused. The row operations pass
    // through with_retry, which connects and then runs a lambda; the lambda sends statements with
    // exec, exec waits in bounded, and read turns the answer into a result. Below with_retry
    // errors travel as failure, and callers see cet::exception. A PGconn carries one command at a
    // time, so each answer is collected in full before the next statement is sent.
    class pg_connection final : public connection
    {
    public:
      explicit pg_connection(postgresql_settings settings)
        : settings_{ std::move(settings) }
      {
        // Kept apart from settings_, because connect() overwrites them with what libpq really
        // used, while settings_ must stay as configured for the next connection.
        host_ = settings_.host;
        port_ = settings_.port;
        dbname_ = settings_.dbname;
      }
      ~pg_connection() override
      {
        if (conn_) PQfinish(conn_);
      }

      std::string describe() const override
      {
        // Before the first connection this shows the configured values or "(default)"; afterwards
        // it shows the host, port and database that libpq reported.
        return "PostgreSQL database \"" + (dbname_.empty() ? std::string{ "(default)" } : dbname_) +
               "\" on " + (host_.empty() ? std::string{ "(default host)" } : host_) + ":" +
               (port_.empty() ? std::string{ "(default port)" } : port_);
      }

      result latest(int run, std::string const& table, std::string const& version) override
      {
        // The comparison becomes part of the statement's text, so it must stay a fixed literal;
        // the run number itself is bound as a parameter.
        return select_entry("dbi::latest", "<=", run, table, version);
      }

      result run(int run, std::string const& table, std::string const& version) override
      {
        return select_entry("dbi::run", "=", run, table, version);
      }

      result insert(result const& row, std::string const& label) override
      {
        // Checked before with_retry, so a row refused here opens no connection.
        require_single_row(row, label, describe());
        return with_retry("dbi::insert", true, [&] {
          // The columns are read from the catalog for each insert, so a change to the table during
          // a long job is noticed.
          auto const columns = table_columns("dbi::insert", row.table_name());
          // The cell texts pass through unchanged, since the server converts each text parameter
          // to its column's type.
          auto const cells =
            insert_cells_of(row, label, describe(), columns,
                            [](column_info const&, std::string const& text) { return text; });
          auto const sql = sql_text::insert(postgresql_dialect, row.table_name(), cells.columns);
          // One statement: the server stores the whole row or nothing.
          try {
            auto const r = exec(sql, cells.values);
            return read(r, sql, row.table_name());
          } catch (failure const& f) {
            // A broken connection goes up to with_retry as it is; other failures, a timeout
            // included, become insert_error's exception, which is given the row and its label.
            if (f.lost) throw;
            throw insert_error(row, label, describe(), f.what());
          }
        });
      }

      result query(std::string const& sql, bool allow_write) override
      {
        char const* const category = "dbi::query";
        // A statement that may write is not sent twice.
        return with_retry(category, !allow_write, [&] {
          // Runs without an explicit transaction, so the server commits the statement by itself
          // when it succeeds.
          if (allow_write) {
            auto const r = exec(sql, {});
            return read(r, sql, {});
          }
          // The server itself refuses a write inside this transaction, so the text of the
          // statement need not be inspected here.
          exec("begin transaction read only", {});
          try {
            auto const r = exec(sql, {});
            // The rows are read before the commit because read() may send catalog queries of its
            // own, which then run in the same transaction.
            auto answer = read(r, sql, {});
            exec("commit", {});
            return answer;
          } catch (...) {
            // Without the rollback the session would stay in the failed transaction and the server
            // would refuse the statements that follow. After a timeout conn_ is null and there is
            // nothing left to roll back.
            if (conn_ && PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "rollback"));
            throw;
          }
        });
      }

      result recent(std::string const& table, std::size_t count) override
      {
        char const* const category = "dbi::query";
        return with_retry(category, true, [&] {
          auto const columns = table_columns(category, table);
          // The false stands where select_entry passes whether a version was given; no version is
          // filtered on here.
          require_entry_columns(category, columns, table, false, describe());
          auto const sql = sql_text::recent(postgresql_dialect, table);
          auto const r = exec(sql, { std::to_string(count) });
          return read(r, sql, table);
        });
      }

      void create_schema() override
      {
        connect();
        // With the "create" setting on, connect() has created the tables already; this covers the
        // case where it is off.
        if (!created_) create_tables();
      }

    private:
      // Runs an operation; a connection that broke under it is re-established and, when
      // `may_repeat`, the operation tried once more. Failures become cet::exception.
      template<class F>
      result with_retry(char const* category, bool may_repeat, F&& operation)
      {
        // At most two rounds. If the first loses the connection and may be repeated, connect() in
        // the second finds the broken status and opens a new one. A cet::exception, such as one
        // for a missing table or a failed connection, is not caught and ends the operation at
        // once.
        for (int attempt = 0;; ++attempt) {
          try {
            connect();
            return operation();
          } catch (failure const& f) {
            if (f.lost && may_repeat && attempt == 0) continue;
            throw cet::exception(category) << (f.lost ? "lost the connection to " : "failed on ")
                                           << describe() << ": " << f.what();
          }
        }
      }

      // Connects unless connected; throws cet::exception "dbi::connect".
      void connect()
      {
        // PQstatus gives only the last state libpq saw and sends nothing, so a server that went
        // away unnoticed shows up in the next statement instead.
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
        if (conn_) {
          PQfinish(conn_);
          conn_ = nullptr;
          // Type numbers belong to one database; after a reconnect, perhaps to a rebuilt server,
          // the remembered ones might mean other types.
          array_oids_.clear();
        }
        // libpq is handed bare pointers, so this string, `options` and `user_timeout` must live
        // until PQconnectdbParams has returned.
        std::string const timeout = std::to_string(settings_.connect_timeout_s);
        std::vector<std::pair<char const*, std::string const*>> given{
          { "host", &settings_.host },
          { "port", &settings_.port },
          { "dbname", &settings_.dbname },
          { "user", &settings_.user },
          { "sslmode", &settings_.sslmode }
        };
        // Parallel lists: the key at one index belongs to the value at the same index, and a null
        // ends both. An entry added to one needs its partner in the other. With 60 s configured,
        // statement_timeout is 59900 ms, the idle limit 120000 ms and tcp_user_timeout 60000 ms.
        std::vector<char const*> keys, values;
        for (auto const& [key, value] : given)
          if (!value->empty()) {
            keys.push_back(key);
            values.push_back(value->c_str());
          }
        // The server abandons a statement a little before the client would give up on it.
        std::string const options =
          "-c TimeZone=UTC -c DateStyle=ISO,YMD -c extra_float_digits=1 -c statement_timeout=" +
          std::to_string(settings_.statement_timeout_s * 1000L - 100) +
          " -c idle_in_transaction_session_timeout=" +
          std::to_string(settings_.statement_timeout_s * 1000L * 2);
        // Unacknowledged data or silent peers end the connection within about that time too.
        std::string const user_timeout = std::to_string(settings_.statement_timeout_s * 1000L);
        keys.insert(keys.end(), { "connect_timeout", "options", "application_name",
                                  "client_encoding", "keepalives", "keepalives_idle",
                                  "keepalives_interval", "keepalives_count", "tcp_user_timeout" });
        values.insert(values.end(), { timeout.c_str(), options.c_str(), "zorvdb", "UTF8", "1", "10",
                                      "5", "3", user_timeout.c_str() });
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // A connection that was there and broke (a server restarted between runs) is tried
        // again a bounded number of times, waiting 0.5 s, 1 s, 2 s ... between tries; a first
        // connection is tried once.
        int const tries = was_connected_ ? std::max(1, settings_.reconnect_tries) : 1;
        PGconn* conn = nullptr;
        for (int attempt = 1;; ++attempt) {
          // expand_dbname 0: a database name is only a name, never a connection string.
          conn = PQconnectdbParams(keys.data(), values.data(), 0);
          if (!conn)
            throw cet::exception("dbi::connect")
              << "cannot connect to " << describe() << ": out of memory";
          // Taken over before the status is checked, so that the message about a failed connection
          // also names the server that was really tried.
          if (char const* h = PQhost(conn); h && *h) host_ = h;
          if (char const* p = PQport(conn); p && *p) port_ = p;
          if (char const* d = PQdb(conn); d && *d) dbname_ = d;
          if (PQstatus(conn) == CONNECTION_OK) break;
          // The text must be copied before PQfinish, which frees the memory PQerrorMessage points
          // into.
          auto const why = server_message(conn, PQerrorMessage(conn));
          PQfinish(conn);
          if (attempt >= tries)
            throw cet::exception("dbi::connect")
              << "cannot connect to " << describe() << ": " << why
              << (tries > 1 ? " (the connection was lost; tried " + std::to_string(tries) +
                                " times to connect again)"
                            : std::string{});
          // With the default of 5 tries the waits are 0.5, 1, 2 and 4 s, 7.5 s in all; there is
          // none after the last try.
          std::this_thread::sleep_for(std::chrono::milliseconds{ 500L << (attempt - 1) });
        }
        was_connected_ = true;
        PQsetNoticeProcessor(conn, ignore_notice, nullptr);
        // Set only once the connection stands, and before create_tables(), which works on conn_.
        conn_ = conn;
        // created_ outlives the connection, so a reconnect does not run the schema again.
        if (settings_.create && !created_) {
          try {
            create_tables();
          } catch (cet::exception const&) {
            // Closed so that the next operation connects and tries the creation again, instead of
            // finding a good connection without tables. After a timeout conn_ is already null,
            // which PQfinish accepts.
            PQfinish(conn_);
            conn_ = nullptr;
            throw;
          }
        }
      }

      // libpq's text on one line, without any password it may know.
      static std::string server_message(PGconn* conn, char const* message)
      {
        // Each run of blanks shrinks to one space and those at the ends go, so "FATAL:\n\t no
        // entry\n" becomes "FATAL: no entry".
        std::string m;
        for (char const* p = message ? message : ""; *p; ++p) {
          bool const blank = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
          if (!blank)
            m += *p;
          else if (!m.empty() && m.back() != ' ')
            m += ' ';
        }
        while (!m.empty() && m.back() == ' ')
          m.pop_back();
        auto scrub = [&m](char const* secret) {
          if (!secret || !*secret) return;
          std::string const s = secret;
          for (auto p = m.find(s); p != std::string::npos; p = m.find(s, p))
            m.replace(p, s.size(), "***");
        };
        if (conn) scrub(PQpass(conn));
        scrub(std::getenv("PGPASSWORD"));
        return m;
      }

      void create_tables()
      {
        // The lock is held until the transaction ends, so a second job that starts at the same
        // time waits here until the first has committed its tables.
        std::string const sql = std::string{ "begin;\n" } + schema_lock + ";\n" +
                                schema::postgresql_sql + "\n" +
                                split_quoted_names(schema::seed_sql) + "\ncommit;\n";
        auto const r = [&] {
          try {
            // Needs PQsendQuery, since PQsendQueryParams accepts only one command per string. The
            // single timeout therefore covers the whole script.
            return bounded([&] { return PQsendQuery(conn_, sql.c_str()) == 1; });
          } catch (failure const& f) {
            throw cet::exception("dbi::connect")
              << "cannot create the tables of " << describe() << ": " << f.what();
          }
        }();
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK &&
            PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
          auto const why = server_message(conn_, PQerrorMessage(conn_));
          // After an error the server skips the rest of the string, the commit included, which
          // leaves the failed transaction open.
          if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "rollback"));
          throw cet::exception("dbi::connect")
            << "cannot create the tables of " << describe() << ": " << why;
        }
        created_ = true;
      }

      // Sends what `send` sends and collects every result within statement_timeout_s; the
      // first failed result, or else the last. A server that does not answer in time loses the
      // connection (the next operation connects anew) and a failure says so.
      template<class Send>
      pg_result bounded(Send&& send)
      {
        if (!send()) {
          bool const lost = PQstatus(conn_) != CONNECTION_OK;
          throw failure{ server_message(conn_, PQerrorMessage(conn_)), lost };
        }
        using clock = std::chrono::steady_clock;
        // One deadline for everything that was sent, not one per result; the steady clock keeps a
        // change of the system time from moving it.
        auto const deadline = clock::now() + std::chrono::seconds{ settings_.statement_timeout_s };
        pg_result last{ nullptr };
        pg_result error{ nullptr };
        for (;;) {
          // Waiting happens here in poll(), because PQgetResult would block without a limit while
          // the answer is incomplete.
          while (PQisBusy(conn_)) {
            auto const left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                .count();
            int ready = 0;
            if (left > 0) {
              pollfd fd{ PQsocket(conn_), POLLIN, 0 };
              ready = ::poll(&fd, 1, static_cast<int>(left));
              // A signal cut the wait short; the remaining time is worked out anew, so signals
              // cannot stretch the deadline.
              if (ready < 0 && errno == EINTR) continue;
            }
            if (ready == 0) {
              // The statement is still pending on this connection, which could take no other
              // command, so it is dropped.
              PQfinish(conn_);
              conn_ = nullptr;
              array_oids_.clear();
              throw failure{ "no answer within " + std::to_string(settings_.statement_timeout_s) +
                               " s (statement_timeout_s); the server or the network has stalled",
                             false };
            }
            if (ready < 0 || !PQconsumeInput(conn_)) {
              if (PQstatus(conn_) != CONNECTION_OK)
                throw failure{ server_message(conn_, PQerrorMessage(conn_)), true };
              break;
            }
          }
          PGresult* next = PQgetResult(conn_);
          // Null marks the end of the command. libpq accepts the next one only after the results
          // have been drained this far, so the loop goes on even after a failed result.
          if (!next) break;
          auto const status = PQresultStatus(next);
          bool const ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
          // Only the first failure is kept as the error. Each result gets an owner at once, and
          // assigning to `last` clears the one before.
          if (!ok && !error.get())
            error = pg_result{ next };
          else
            last = pg_result{ next };
        }
        return error.get() ? std::move(error) : std::move(last);
      }

      // One statement with text parameters; throws failure.
      pg_result exec(std::string const& sql, std::vector<std::string> const& params)
      {
        // Pointers into `params`, which must stay unchanged until the statement has been sent.
        std::vector<char const*> values;
        values.reserve(params.size());
        for (auto const& p : params)
          values.push_back(p.c_str());
        auto r = bounded([&] {
          // Without parameter types the server infers each from its place in the statement; the
          // final 0 asks for the answer as text, which read() and the catalog look-ups rely on.
          return PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0) == 1;
        });
        auto const status = PQresultStatus(r.get());
        // No result at all counts as a failure too: PQresultStatus reports a fatal error for null.
        if (r.get() && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return r;
        bool const lost = PQstatus(conn_) != CONNECTION_OK;
        throw failure{ server_message(conn_, PQerrorMessage(conn_)), lost };
      }

      // The columns of a table from the catalog, the name compared as data; throws failure.
      std::vector<column_info> table_columns(char const* category, std::string const& table)
      {
        auto const name = text::split_table_name(table);
        // Accepts ordinary and partitioned tables, views, materialized views and foreign tables.
        // System columns have numbers below 1, and dropped columns keep their catalog row, so both
        // are filtered out.
        auto const r =
          exec("select a.attname, t.typcategory = 'A'"
               " from pg_catalog.pg_attribute a"
               " join pg_catalog.pg_class c on c.oid = a.attrelid"
               " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
               " join pg_catalog.pg_type t on t.oid = a.atttypid"
               " where n.nspname = $1 and c.relname = $2 and c.relkind in ('r', 'p', 'v', 'm', 'f')"
               " and a.attnum > 0 and not a.attisdropped order by a.attnum",
               { name.schema, name.table });
        std::vector<column_info> columns;
        for (int i = 0; i < PQntuples(r.get()); ++i)
          columns.push_back({ PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)[0] == 't' });
        // A missing table shows up as an empty list, not as an error from the server. As a
        // cet::exception it passes through with_retry without another try.
        if (columns.empty())
          throw cet::exception(category) << "no table " << table << " in " << describe();
        return columns;
      }

      result select_entry(char const* category, char const* comparison, int run,
                          std::string const& table, std::string const& version)
      {
        return with_retry(category, true, [&] {
          auto const columns = table_columns(category, table);
          require_entry_columns(category, columns, table, !version.empty(), describe());
          auto const sql =
            sql_text::select_entry(postgresql_dialect, table, comparison, !version.empty());
          // The order fixes the parameter numbers: the run is $1 and the version, when given, $2.
          // The same emptiness test must steer the column check, the statement and this list.
          std::vector<std::string> params{ std::to_string(run) };
          if (!version.empty()) params.push_back(version);
          auto const r = exec(sql, params);
          return read(r, sql, table);
        });
      }

      bool is_array_type(Oid type)
      {
        // Asked once per type and connection, so a long series of reads costs no extra round trip
        // for types already seen.
        auto const it = array_oids_.find(type);
        if (it != array_oids_.end()) return it->second;
        // Uses exec and not read, which would call this method again for the answer's own columns.
        auto const r = exec("select typcategory = 'A' from pg_catalog.pg_type where oid = $1",
                            { std::to_string(type) });
        bool const array = PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
        array_oids_.emplace(type, array);
        return array;
      }

      // Every row as text; every column is present even without rows.
      result read(pg_result const& r, std::string const& sql, std::string const& table)
      {
        result out{ sql, table };
        int const fields = PQnfields(r.get());
        std::vector<std::string> names;
        std::vector<bool> arrays;
        for (int f = 0; f < fields; ++f) {
          std::string name = PQfname(r.get(), f);
          // Cells are kept by column name, so a repeated name gets its position added: "select 1
          // as a, 2 as a" gives "a" and "a#1".
          if (out.cells().count(name)) name += "#" + std::to_string(f);
          out.add_column(name);
          names.push_back(name);
          // May send a statement while `r` is in use, which works because bounded() has already
          // collected the whole answer.
          arrays.push_back(is_array_type(PQftype(r.get(), f)));
        }
        for (int row = 0; row < PQntuples(r.get()); ++row)
          for (int f = 0; f < fields; ++f) {
            std::string value;
            // A NULL stays an empty string, the same text as an empty value. The length is passed
            // on so that the bytes are copied without a search for their end.
            if (!PQgetisnull(r.get(), row, f))
              value.assign(PQgetvalue(r.get(), row, f),
                           static_cast<std::size_t>(PQgetlength(r.get(), row, f)));
            // Must come before the add_cell call, which moves `value` away.
            auto elements = arrays[static_cast<std::size_t>(f)] ? text::element_texts(value)
                                                                : std::vector<std::string>{};
            out.add_cell(names[static_cast<std::size_t>(f)], std::move(value), std::move(elements));
          }
        return out;
      }

      postgresql_settings settings_;
      std::string host_, port_, dbname_;
      // Null when there is no connection: before the first use, after a timeout and after a failed
      // creation.
      PGconn* conn_ = nullptr;
      bool created_ = false;
      // Never reset, so each later connection counts as a reconnect and gets reconnect_tries
      // attempts.
      bool was_connected_ = false;
      std::map<Oid, bool> array_oids_;
    };

  } // namespace

  std::unique_ptr<connection> open_postgresql(postgresql_settings const& settings)
  {
    // Only stores the settings; a wrong host or a server that is down is first noticed by an
    // operation.
    return std::make_unique<pg_connection>(settings);
  }

} // namespace zorv::db
