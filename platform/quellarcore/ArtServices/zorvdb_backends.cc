/*
 * Turns the service's parameter set into a database connection object for one of two back ends.
 * The checks run in a fixed order: a password first, then each key against the chosen back end's
 * list, then the values' ranges. Only after that is the settings struct handed to open_sqlite or
 * open_postgresql. Each refusal is a cet::exception of category "dbi::config".
 */
#include "quellarcore/ArtServices/zorvdb_backends.h"

#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zorv::db {

  std::unique_ptr<connection> open_connection(fhicl::ParameterSet const& ps)
  {
    // Tested before the general key check, which would refuse the key too but without saying where
    // passwords go.
    if (ps.has_key("password"))
      throw cet::exception("dbi::config")
        << "a password does not belong in the configuration; libpq takes it from PGPASSWORD or the "
           "password file (~/.pgpass or PGPASSFILE)";
    auto const backend = ps.get<std::string>("backend", "sqlite");
    // A misspelt or misplaced setting would quietly send the job to another database.
    // "spool" is the DBInterface service's own (where rows that cannot be written are kept).
    std::vector<std::string> const sqlite_keys{ "backend", "file", "create", "spool" };
    std::vector<std::string> const postgresql_keys{ "backend",
                                                    "host",
                                                    "port",
                                                    "dbname",
                                                    "user",
                                                    "sslmode",
                                                    "connect_timeout_s",
                                                    "statement_timeout_s",
                                                    "reconnect_tries",
                                                    "create",
                                                    "spool" };
    auto const& known = backend == "postgresql" ? postgresql_keys : sqlite_keys;
    for (auto const& key : ps.get_names()) {
      if (key == "service_type" || std::find(known.begin(), known.end(), key) != known.end())
        continue;
      cet::exception e{ "dbi::config" };
      e << "unknown setting \"" << key << "\" for the " << backend << " back end; known:";
      for (auto const& k : known)
        e << " " << k;
      throw e;
    }
    if (backend == "sqlite") {
      sqlite_settings s;
      s.file = ps.get<std::string>("file", s.file);
      s.create = ps.get<bool>("create", s.create);
      // SQLite takes an empty name for a temporary database that vanishes when it is closed, so
      // stored rows would be lost without an error.
      if (s.file.empty()) throw cet::exception("dbi::config") << "the SQLite file name is empty";
      return open_sqlite(s);
    }
    if (backend == "postgresql") {
      postgresql_settings s;
      s.host = ps.get<std::string>("host", "");
      s.port = ps.get<std::string>("port", "");
      s.dbname = ps.get<std::string>("dbname", "");
      s.user = ps.get<std::string>("user", "");
      s.sslmode = ps.get<std::string>("sslmode", "");
      s.connect_timeout_s = ps.get<int>("connect_timeout_s", s.connect_timeout_s);
      s.create = ps.get<bool>("create", s.create);
      s.statement_timeout_s = ps.get<int>("statement_timeout_s", s.statement_timeout_s);
      s.reconnect_tries = ps.get<int>("reconnect_tries", s.reconnect_tries);
      // The waits between tries double from 0.5 s, so 10 tries already sleep 255.5 s in all,
      // besides the time spent connecting.
      if (s.reconnect_tries < 1 || s.reconnect_tries > 10)
        throw cet::exception("dbi::config")
          << "reconnect_tries " << s.reconnect_tries << " is out of range (1 to 10)";
      // Zero passes: libpq then waits without a limit of its own.
      if (s.connect_timeout_s < 0)
        throw cet::exception("dbi::config") << "connect_timeout_s is negative";
      // Zero would give the server a timeout of -100 ms; the upper limit, 86400000 ms, still fits
      // the int that poll() takes.
      if (s.statement_timeout_s < 1 || s.statement_timeout_s > 86400)
        throw cet::exception("dbi::config")
          << "statement_timeout_s " << s.statement_timeout_s << " is out of range (1 to 86400 s)";
      return open_postgresql(s);
    }
    throw cet::exception("dbi::config")
      << "unknown backend \"" << backend << "\"; use \"sqlite\" or \"postgresql\"";
  }

} // namespace zorv::db
