/*
 * Runs a throwaway PostgreSQL server by calling a script with start, stop and halt, and makes
 * databases on it through libpq. The constructor settles the folder and the port; later commands
 * name that folder, and restart reuses that port. A failing script becomes a std::runtime_error in
 * run.
 */
#include "PgTestServer.h"
#include "test/common/TempDir.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace trevan::test {

  namespace {
    std::string const script = std::string{ TREVAN_SOURCE_DIR } + "/scripts/pg-test-server";
    std::string const initialized_template = std::string{ TREVAN_BINARY_DIR } + "/pg-test-template";
  }

  int free_loopback_port()
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket for finding a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    bool const ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot find a free loopback port");
    return ntohs(addr.sin_port);
  }

  pg_test_server::pg_test_server()
  {
    // Under /tmp whatever TMPDIR says: the server's socket path must stay short.
    dir_ = make_temp_dir("trevan-pg", "/tmp").string();
    // Another process may take the port between choosing and starting: try a few.
    for (int attempt = 0;; ++attempt) {
      port_ = free_loopback_port();
      try {
        run("start '" + dir_ + "' " + std::to_string(port_) + " '" + initialized_template + "'");
        return;
      } catch (std::runtime_error const&) {
        // Attempts 0, 1 and 2 make three tries. After the last one the script is told to stop
        // here, because a constructor that throws never gets its destructor run.
        if (attempt == 2) {
          std::system(("'" + script + "' stop '" + dir_ + "' >/dev/null 2>&1").c_str());
          throw;
        }
      }
    }
  }

  pg_test_server::~pg_test_server()
  {
    // An exception leaving a destructor would end the test process.
    try {
      run("stop '" + dir_ + "'");
    } catch (...) {
    }
  }

  pg_test_server& pg_test_server::shared()
  {
    static pg_test_server server;
    return server;
  }

  void pg_test_server::run(std::string const& args)
  {
    // The id is that of the test process, not of the shell std::system starts.
    std::string const command =
      "WATCH_PID=" + std::to_string(::getpid()) + " '" + script + "' " + args;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string pg_test_server::create_database()
  {
    // Counted up before the statement runs, so names go conditions_1, conditions_2 and a failed
    // one is not tried again.
    std::string const name = "conditions_" + std::to_string(++databases_);
    std::string const port = std::to_string(port_);
    char const* keys[]{ "host", "port", "user", "dbname", nullptr };
    char const* values[]{ "127.0.0.1", port.c_str(), "postgres", "postgres", nullptr };
    // libpq hands back a connection object even when connecting failed, so the status is checked
    // next and PQfinish runs on either path.
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn{ PQconnectdbParams(keys, values, 0), PQfinish };
    if (PQstatus(conn.get()) != CONNECTION_OK)
      throw std::runtime_error(std::string{ "cannot reach the test server: " } +
                               PQerrorMessage(conn.get()));
    std::unique_ptr<PGresult, void (*)(PGresult*)> r{
      PQexec(conn.get(), ("create database " + name).c_str()), PQclear
    };
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      throw std::runtime_error(std::string{ "cannot create a database: " } +
                               PQerrorMessage(conn.get()));
    return name;
  }

  void pg_test_server::halt()
  {
    run("halt '" + dir_ + "'");
  }

  void pg_test_server::restart()
  {
    // No template this time: the folder already holds the data to keep.
    run("start '" + dir_ + "' " + std::to_string(port_));
  }

} // namespace trevan::test
