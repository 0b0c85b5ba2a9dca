// The SQLite back end: the embedded conditions file.
//
// Tables are named with their schema ("vantor.ser") and keep PostgreSQL's column type names.
// Values are checked against those types when written and returned in PostgreSQL's text
// forms, so that callers see the same cells as from the server (one difference: a scalar
// double -0 reads back as 0, since SQLite stores whole floating-point numbers as integers). The
// file gets the SQL function to_timestamp(seconds) with the server's text for UTC.

#include "quellarcore/ArtServices/zorvdb_backends.h"
#include "quellarcore/ArtServices/zorvdb_statements.h"
#include "quellarcore/ArtServices/zorvdb_text.h"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorv::db {

  namespace {

    // How long SQLite waits for a lock held by another connection before a statement fails as
    // busy.
    constexpr int busy_timeout_ms = 10000;

    // What a column's declared type asks of the values written to it.
    enum class kind
    {
      text,
      int8,
      float4,
      float8,
      timestamp,
      // The array kinds stay together at the end: is_array compares with this first one.
      array_text,
      array_int8,
      array_float4,
      array_float8
    };

    // Unknown names, and the empty name of a computed column, count as text. "REAL[]" is lowered
    // to "real[]", loses its brackets as an array and becomes array_float4.
    kind kind_of(std::string declared)
    {
      for (auto& c : declared)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      bool const array = declared.size() > 2 && declared.compare(declared.size() - 2, 2, "[]") == 0;
      if (array) declared.resize(declared.size() - 2);
      auto const is = [&](std::initializer_list<char const*> names) {
        for (auto n : names)
          if (declared == n) return true;
        return false;
      };
      if (is({ "integer", "int", "bigint", "int8", "int4", "smallint" }))
        return array ? kind::array_int8 : kind::int8;
      if (is({ "real", "float4" })) return array ? kind::array_float4 : kind::float4;
      if (is({ "double precision", "float8", "double" }))
        return array ? kind::array_float8 : kind::float8;
      if (!array && is({ "timestamptz", "timestamp with time zone" })) return kind::timestamp;
      return array ? kind::array_text : kind::text;
    }

    bool is_array(kind k)
    {
      return k >= kind::array_text;
    }

    struct column_info
    {
      std::string name;
      kind type;
      bool not_null;
    };

    // A value ready to bind.
    using bound = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

    // A text made into the value the column stores; throws std::invalid_argument with
    // PostgreSQL's wording when the text is not a value of the column's type.
    std::string element_value(kind element_kind, std::string const& text)
    {
      // Numbers are parsed and printed again, so array elements are stored in one spelling
      // whatever the writer used.
      switch (element_kind) {
        case kind::int8:
          if (auto v = text::parse_int8(text)) return std::to_string(*v);
          throw std::invalid_argument("invalid input syntax for type bigint: \"" + text + "\"");
        case kind::float4:
          if (auto v = text::parse_float4(text)) return text::float4(*v);
          throw std::invalid_argument(
            "invalid input syntax or value out of range for type real: \"" + text + "\"");
        case kind::float8:
          if (auto v = text::parse_float8(text)) return text::float8(*v);
          throw std::invalid_argument(
            "invalid input syntax or value out of range for type double precision: \"" + text +
            "\"");
        default:
          return text;
      }
    }

    // Turns the text of a whole cell into what is bound: numbers as numbers, while texts,
    // timestamps and arrays stay text. Throws std::invalid_argument when the text does not fit the
    // type.
    bound bind_value(kind type, std::string const& text)
    {
      switch (type) {
        case kind::text:
          return text;
        case kind::int8:
          if (auto v = text::parse_int8(text)) return *v;
          throw std::invalid_argument("invalid input syntax for type bigint: \"" + text + "\"");
        case kind::float4:
        case kind::float8: {
          std::optional<double> v;
          // Parsed as a float and then widened, so the column holds exactly the single-precision
          // value: "0.1" is bound as 0.10000000149..., which cell_text narrows again on reading.
          if (type == kind::float4) {
            if (auto f = text::parse_float4(text)) v = *f;
          } else
            v = text::parse_float8(text);
          if (!v)
            throw std::invalid_argument(
              std::string{ "invalid input syntax or value out of range for type " } +
              (type == kind::float4 ? "real" : "double precision") + ": \"" + text + "\"");
          // SQLite stores a NaN as NULL; keep it as its text instead.
          if (std::isnan(*v)) return std::string{ "NaN" };
          return *v;
        }
        case kind::timestamp:
          // The text is only checked; it is stored in the form the writer gave.
          if (text::is_timestamp(text)) return text;
          throw std::invalid_argument("invalid input syntax for type timestamp with time zone: \"" +
                                      text + "\"");
        default: {
          // An array is taken apart, each element checked as its own kind, and put together again;
          // null elements stay null. One bad element rejects the whole cell.
          auto const elements = text::parse_array(text);
          if (!elements) throw std::invalid_argument("malformed array literal: \"" + text + "\"");
          kind const element_kind = type == kind::array_int8     ? kind::int8
                                    : type == kind::array_float4 ? kind::float4
                                    : type == kind::array_float8 ? kind::float8
                                                                 : kind::text;
          text::elements_t normalized;
          normalized.reserve(elements->size());
          for (auto const& e : *elements)
            normalized.push_back(e ? std::optional<std::string>{ element_value(element_kind, *e) }
                                   : std::nullopt);
          return text::format_array(normalized);
        }
      }
    }

    // The text of a stored value, as the server gives it.
    std::string cell_text(sqlite3_stmt* stmt, int i, kind type)
    {
      // Goes by how SQLite holds this value, not by the declared type, because a column may hold
      // values of several storage classes: a NaN in a real column, for one, is text. NULL becomes
      // the empty text.
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL:
          return {};
        case SQLITE_INTEGER:
          return std::to_string(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: {
          double const v = sqlite3_column_double(stmt, i);
          // A float4 column is narrowed first; printed as a double, 0.1 would show the digits of
          // 0.10000000149...
          return type == kind::float4 ? text::float4(static_cast<float>(v)) : text::float8(v);
        }
        default: {
          // The text is fetched before its length: sqlite3_column_text may convert the value, and
          // sqlite3_column_bytes then counts the converted bytes. The length keeps zero bytes
          // inside the text.
          auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(stmt, i));
          return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                   : std::string{};
        }
      }
    }

    // to_timestamp(seconds): the server's text of a Unix time in UTC.
    void sql_to_timestamp(sqlite3_context* ctx, int argc, sqlite3_value** argv)
    {
      if (argc != 1) return sqlite3_result_error(ctx, "to_timestamp takes one argument", -1);
      double seconds = 0;
      switch (sqlite3_value_type(argv[0])) {
        case SQLITE_NULL:
          return sqlite3_result_null(ctx);
        case SQLITE_INTEGER:
          seconds = static_cast<double>(sqlite3_value_int64(argv[0]));
          break;
        case SQLITE_FLOAT:
          seconds = sqlite3_value_double(argv[0]);
          break;
        default: {
          auto const* p = reinterpret_cast<char const*>(sqlite3_value_text(argv[0]));
          auto const v = text::parse_float8(p ? p : "");
          if (!v)
            return sqlite3_result_error(ctx, "invalid input syntax for type double precision", -1);
          seconds = *v;
        }
      }
      // An exception must not pass through SQLite's C code, so it becomes the error of the SQL
      // statement.
      try {
        auto const t = text::to_timestamp(seconds);
        // SQLITE_TRANSIENT makes SQLite copy the text, since t is gone when this block ends.
        sqlite3_result_text(ctx, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      } catch (std::exception const& e) {
        sqlite3_result_error(ctx, e.what(), -1);
      }
    }

    // Owns one prepared statement and finalizes it, hence no copies. SQLite failures come out as
    // std::runtime_error, which the connection's methods turn into their own exceptions.
    class statement
    {
    public:
      statement(sqlite3* db, std::string const& sql, char const** tail = nullptr)
      {
        // `tail` is set to point into the caller's sql, which must outlive its use. Text of only
        // blanks or comments succeeds with a null statement, which operator bool reports. When
        // preparing fails stmt_ is null, so the throw leaks nothing.
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, tail) !=
            SQLITE_OK)
          throw std::runtime_error(sqlite3_errmsg(db));
      }
      statement(statement const&) = delete;
      statement& operator=(statement const&) = delete;
      ~statement() { sqlite3_finalize(stmt_); }
      sqlite3_stmt* get() const { return stmt_; }
      explicit operator bool() const { return stmt_ != nullptr; }

      // Parameters count from 1. Texts are copied by SQLite, so `value` may go away before step().
      void bind(int i, bound const& value)
      {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value))
          rc = sqlite3_bind_null(stmt_, i);
        else if (auto const* n = std::get_if<std::int64_t>(&value))
          rc = sqlite3_bind_int64(stmt_, i, *n);
        else if (auto const* d = std::get_if<double>(&value))
          rc = sqlite3_bind_double(stmt_, i, *d);
        else {
          auto const& s = std::get<std::string>(value);
          rc = sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
      }
      // SQLITE_ROW or SQLITE_DONE; throws on failure.
      int step()
      {
        int const rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
          throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
        return rc;
      }

    private:
      sqlite3_stmt* stmt_ = nullptr;
    };

    // One SQLite file, opened on first use. The methods call handle() first, check the table
    // against the catalog where one is named, and then run statements; a std::runtime_error from
    // these is rethrown under the operation's category. An exception of handle() keeps
    // "dbi::connect", as it is raised outside their try blocks.
    class sqlite_connection final : public connection
    {
    public:
      explicit sqlite_connection(sqlite_settings settings)
        : settings_{ std::move(settings) }
      {
      }
      ~sqlite_connection() override
      {
        // Null when no operation opened the file.
        if (db_) sqlite3_close_v2(db_);
      }

      std::string describe() const override { return "SQLite file " + settings_.file; }

      // Shares select_entry with run(); the two differ in the comparison operator and the error
      // category.
      result latest(int run, std::string const& table, std::string const& version) override
      {
        return select_entry("dbi::latest", "<=", run, table, version);
      }

      result run(int run, std::string const& table, std::string const& version) override
      {
        return select_entry("dbi::run", "=", run, table, version);
      }

      // Stores one row and returns it as the database holds it. The insert and the reading back
      // share a transaction, so an exception from either leaves nothing stored.
      result insert(result const& row, std::string const& label) override
      {
        // Has to come before table_columns, which uses db_ without opening it.
        sqlite3* db = handle();
        require_single_row(row, label, describe());
        // SQLite's in-memory database ends with the job: a row written there would be lost
        // while the job reported it stored.
        if (settings_.file == ":memory:")
          throw insert_error(row, label, describe(),
                             "\":memory:\" is an in-memory database that is gone when the job "
                             "ends; give services.DBInterface.file the name of a database file");
        auto const columns = table_columns("dbi::insert", row.table_name());
        // The texts are converted before the transaction begins, so a value of the wrong form is
        // found without holding the write lock.
        auto const cells = insert_cells_of(row, label, describe(), columns,
                                           [](column_info const& column, std::string const& text) {
                                             return bind_value(column.type, text);
                                           });
        auto const sql = sql_text::insert(sqlite_dialect, row.table_name(), cells.columns);
        try {
          // Declared before the statements and so destroyed after them: on an exception they are
          // finalized first and the rollback comes last.
          transaction tx{ db };
          statement insert{ db, sql };
          // cells.values follows the order of cells.columns, from which the SQL was made;
          // parameters count from 1, hence the + 1.
          for (std::size_t i = 0; i < cells.values.size(); ++i)
            insert.bind(static_cast<int>(i) + 1, cells.values[i]);
          insert.step();
          // SQLite keeps this number per connection, so an insert by another job cannot change it.
          auto const id = sqlite3_last_insert_rowid(db);
          statement back{ db, sql_text::select_id(sqlite_dialect, row.table_name()) };
          back.bind(1, std::int64_t{ id });
          // Read before the commit: if reading back fails, the insert is rolled back too, and the
          // caller is not told of a failure for a row that was stored.
          auto stored = read(back, sql, row.table_name());
          tx.commit();
          return stored;
        } catch (std::runtime_error const& e) {
          throw insert_error(row, label, describe(), e.what());
        }
      }

      // Runs one statement given as text. Its table is not known, so the result carries an empty
      // table name.
      result query(std::string const& sql, bool allow_write) override
      {
        char const* const category = "dbi::query";
        sqlite3* db = handle();
        try {
          char const* tail = nullptr;
          statement stmt{ db, sql, &tail };
          // Empty text, or nothing but comments, prepares to a null statement.
          if (!stmt) throw std::runtime_error("no statement");
          if (tail && *tail) {
            // What follows the first statement is prepared but not run. In "select 1; -- note" the
            // rest is null and passes; in "select 1; select 2" it is a statement and the query is
            // refused.
            statement rest{ db, tail };
            if (rest) throw std::runtime_error("one statement at a time");
          }
          // Asked of the prepared statement before its first step, so a refused one has changed
          // nothing.
          if (!allow_write && !sqlite3_stmt_readonly(stmt.get()))
            throw std::runtime_error("the statement would change the database");
          return read(stmt, sql, {});
        } catch (std::runtime_error const& e) {
          throw cet::exception(category) << "query failed on " << describe() << ": " << e.what();
        }
      }

      result recent(std::string const& table, std::size_t count) override
      {
        char const* const category = "dbi::query";
        sqlite3* db = handle();
        auto const columns = table_columns(category, table);
        // The false takes the place where select_entry says whether a version is asked for.
        require_entry_columns(category, columns, table, false, describe());
        auto const sql = sql_text::recent(sqlite_dialect, table);
        try {
          statement stmt{ db, sql };
          // The count is a bound parameter, so the SQL text does not depend on it.
          stmt.bind(1, static_cast<std::int64_t>(count));
          return read(stmt, sql, table);
        } catch (std::runtime_error const& e) {
          throw cet::exception(category)
            << "reading " << table << " failed on " << describe() << ": " << e.what();
        }
      }

      // Also fills an existing file when settings_.create is off, in which case handle() opens it
      // without making tables.
      void create_schema() override
      {
        sqlite3* db = handle();
        try {
          create_tables(db, false);
        } catch (std::runtime_error const& e) {
          throw cet::exception("dbi::connect")
            << "cannot create the tables of " << describe() << ": " << e.what();
        }
      }

    private:
      // Rolls back unless committed.
      class transaction
      {
      public:
        explicit transaction(sqlite3* db)
          : db_{ db }
        {
          // "immediate" takes the write lock at the start. The wait for other writers then happens
          // here, under the busy timeout, and not halfway through when a read would have to become
          // a write.
          exec(db_, "begin immediate");
        }
        transaction(transaction const&) = delete;
        transaction& operator=(transaction const&) = delete;
        ~transaction()
        {
          // The result is ignored, since a destructor must not throw.
          if (!done_) sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
        }
        void commit()
        {
          exec(db_, "commit");
          // Set only after the commit went through; a failed one throws above and the destructor
          // still rolls back.
          done_ = true;
        }

      private:
        sqlite3* db_;
        bool done_ = false;
      };

      static void exec(sqlite3* db, char const* sql)
      {
        char* error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
          // Copied before sqlite3_free releases SQLite's message; freeing a null pointer does
          // nothing.
          std::string const why = error ? error : sqlite3_errmsg(db);
          sqlite3_free(error);
          throw std::runtime_error(why);
        }
      }

      static bool has_tables(sqlite3* db)
      {
        statement count{ db, "select count(*) from sqlite_schema" };
        // An aggregate without grouping gives exactly one row, so the result of step needs no
        // check.
        count.step();
        return sqlite3_column_int64(count.get(), 0) > 0;
      }

      // Tables that are missing and the seed rows of empty tables; with only_new_file, nothing
      // unless the file holds no table at all.
      static void create_tables(sqlite3* db, bool only_new_file)
      {
        transaction tx{ db };
        // Asked again inside the transaction, because another job may have made the tables since
        // handle() looked. Returning here rolls back a transaction that changed nothing.
        if (only_new_file && has_tables(db)) return;
        exec(db, schema::sqlite_sql);
        // Before the seed rows, so that these go into tables that already have the later columns.
        add_missing_columns(db);
        exec(db, schema::seed_sql);
        tx.commit();
      }

      // Columns that tables gained after their first form; a file made before gets them.
      struct added_column
      {
        char const* table;
        char const* column;
        char const* type;
      };
      // Both create_tables and migrate work from this list. An entry whose column exists is passed
      // over, so running either again changes nothing.
      static constexpr added_column added_columns[] = { { "vantor.ser", "fit_method", "text" },
                                                        { "vantor.ser", "fit_spe_mean", "real[]" },
                                                        { "vantor.ser", "gain_flag", "text[]" } };

      // Whether the table exists and lacks the column.
      static bool lacks(sqlite3* db, added_column const& c)
      {
        // The first count is zero when there is no such table. Ten columns without the name give
        // 10 and 0, so it is lacking; with the name 10 and 1; no table gives 0 and 0, and no
        // "alter table" is tried.
        statement info{ db, "select count(*), count(case when name = ?2 then 1 end)"
                            " from pragma_table_info(?1)" };
        info.bind(1, std::string{ c.table });
        info.bind(2, std::string{ c.column });
        info.step();
        return sqlite3_column_int64(info.get(), 0) > 0 && sqlite3_column_int64(info.get(), 1) == 0;
      }

      // The names are this file's own constants, never outside input.
      static void add_missing_columns(sqlite3* db)
      {
        // The table name is quoted because its dot is part of the name; unquoted, SQLite would
        // read "vantor" as an attached database.
        for (auto const& c : added_columns)
          if (lacks(db, c))
            exec(db, ("alter table \"" + std::string{ c.table } + "\" add column \"" + c.column +
                      "\" " + c.type)
                       .c_str());
      }

      // Brings an existing file up to the present columns.
      static void migrate(sqlite3* db)
      {
        // Looked up without a transaction first, so that opening a current file takes no write
        // lock. add_missing_columns checks again under the lock, since another job may have added
        // the columns meanwhile.
        bool missing = false;
        for (auto const& c : added_columns)
          missing = missing || lacks(db, c);
        if (!missing) return;
        transaction tx{ db };
        add_missing_columns(db);
        tx.commit();
      }

      // The open file; opened (and created with tables and seed rows if allowed) on first use.
      // Failing to open it is "dbi::connect", whatever the operation.
      sqlite3* handle()
      {
        // db_ is set only at the very end, so after a failed open the next operation tries again
        // from the start.
        if (db_) return db_;
        namespace fs = std::filesystem;
        std::error_code ec;
        // Checked first to give a plain message; the error code keeps exists() from throwing.
        if (!settings_.create && !fs::exists(settings_.file, ec))
          throw cet::exception("dbi::connect") << "cannot open " << describe() << ": no such file";
        // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one
        // connection at the same time.
        int const flags =
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (settings_.create ? SQLITE_OPEN_CREATE : 0);
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(settings_.file.c_str(), &db, flags, nullptr);
        std::string why;
        // SQLite usually hands back a handle even when opening fails: it carries the message and
        // has to be closed below.
        if (rc != SQLITE_OK) why = db ? sqlite3_errmsg(db) : "out of memory";
        if (rc == SQLITE_OK) {
          // Set before any table is looked at, so that the check and creation below also wait for
          // another job's lock.
          sqlite3_busy_timeout(db, busy_timeout_ms);
          sqlite3_extended_result_codes(db, 1);
          // Registered before the schema and seed statements run. SQLITE_DETERMINISTIC promises
          // the same text for the same argument.
          rc = sqlite3_create_function_v2(db, "to_timestamp", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                          nullptr, sql_to_timestamp, nullptr, nullptr, nullptr);
          if (rc != SQLITE_OK) why = sqlite3_errmsg(db);
        }
        // A new (or empty) file gets its tables and seed rows; the check and the creation run
        // in one write transaction, so two jobs starting together create them once.
        if (rc == SQLITE_OK && settings_.create) {
          try {
            if (!has_tables(db))
              create_tables(db, true);
            else
              migrate(db);
          } catch (std::runtime_error const& e) {
            // Joins the failure path below, which closes the handle and throws "dbi::connect".
            rc = SQLITE_ERROR;
            why = e.what();
          }
        }
        if (rc != SQLITE_OK) {
          sqlite3_close_v2(db);
          throw cet::exception("dbi::connect") << "cannot open " << describe() << ": " << why;
        }
        db_ = db;
        return db_;
      }

      // The columns of a table from the catalog; the table name is only ever compared with
      // names the catalog holds, never put into SQL unchecked.
      std::vector<column_info> table_columns(char const* category, std::string const& table)
      {
        std::vector<column_info> columns;
        try {
          statement exists{ db_, "select 1 from sqlite_schema where type = 'table' and name = ?1" };
          exists.bind(1, table);
          if (exists.step() == SQLITE_ROW) {
            statement info{ db_, "select name, type, \"notnull\" from pragma_table_info(?1)" };
            info.bind(1, table);
            while (info.step() == SQLITE_ROW)
              columns.push_back({ cell_text(info.get(), 0, kind::text),
                                  kind_of(cell_text(info.get(), 1, kind::text)),
                                  sqlite3_column_int(info.get(), 2) != 0 });
          }
        } catch (std::runtime_error const& e) {
          throw cet::exception(category)
            << "cannot read the catalog of " << describe() << ": " << e.what();
        }
        if (columns.empty())
          throw cet::exception(category) << "no table " << table << " in " << describe();
        return columns;
      }

      // The entry lookup behind latest() and run(). An empty version means that none is asked for.
      result select_entry(char const* category, char const* comparison, int run,
                          std::string const& table, std::string const& version)
      {
        sqlite3* db = handle();
        auto const columns = table_columns(category, table);
        require_entry_columns(category, columns, table, !version.empty(), describe());
        auto const sql =
          sql_text::select_entry(sqlite_dialect, table, comparison, !version.empty());
        try {
          statement stmt{ db, sql };
          stmt.bind(1, std::int64_t{ run });
          // Parameter 2 is bound under the same condition that was given to
          // sql_text::select_entry; the two must agree, or the binding fails or a parameter stays
          // null.
          if (!version.empty()) stmt.bind(2, version);
          return read(stmt, sql, table);
        } catch (std::runtime_error const& e) {
          throw cet::exception(category)
            << "reading " << table << " failed on " << describe() << ": " << e.what();
        }
      }

      // Every row of a statement; every column is present even without rows.
      static result read(statement& stmt, std::string const& sql, std::string const& table)
      {
        // Keeps the given SQL text with the result; insert passes its insert statement here, not
        // the select that reads the row back.
        result r{ sql, table };
        int const n = sqlite3_column_count(stmt.get());
        std::vector<std::string> names;
        std::vector<kind> kinds;
        for (int i = 0; i < n; ++i) {
          // With two columns named "run" at positions 0 and 2, the second is kept as "run#2";
          // under one name their cells would mix.
          std::string name = sqlite3_column_name(stmt.get(), i);
          // Two columns of one name keep apart by their position.
          if (r.cells().count(name)) name += "#" + std::to_string(i);
          r.add_column(name);
          names.push_back(name);
          // Null for a computed column such as count(*), which then counts as text; its cells are
          // still printed by how SQLite holds them.
          char const* declared = sqlite3_column_decltype(stmt.get(), i);
          kinds.push_back(kind_of(declared ? declared : ""));
        }
        while (stmt.step() == SQLITE_ROW)
          for (int i = 0; i < n; ++i) {
            auto t = cell_text(stmt.get(), i, kinds[i]);
            // The elements are taken from t before the next statement moves it away.
            auto elements =
              is_array(kinds[i]) ? text::element_texts(t) : std::vector<std::string>{};
            r.add_cell(names[i], std::move(t), std::move(elements));
          }
        return r;
      }

      sqlite_settings settings_;
      // Owned; null until handle() has opened and prepared the file.
      sqlite3* db_ = nullptr;
    };

  } // namespace

  // Touches no file yet: a wrong path shows at the first operation, as "dbi::connect".
  std::unique_ptr<connection> open_sqlite(sqlite_settings const& settings)
  {
    return std::make_unique<sqlite_connection>(settings);
  }

} // namespace zorv::db
