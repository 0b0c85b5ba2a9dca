#ifndef test_common_PgTestServer_h
#define test_common_PgTestServer_h

// A real PostgreSQL server for tests, on a free loopback port in a temporary folder, started
// with scripts/pg-test-server and stopped when the object goes (or, should the test process
// crash, by the script's watcher). Connect as user "postgres" to host() and port(); no
// password is involved.

#include <string>

namespace trevan::test {

  class pg_test_server
  {
  public:
    // Starts a server; throws std::runtime_error with the script's complaint when it cannot.
    pg_test_server();
    ~pg_test_server();
    pg_test_server(pg_test_server const&) = delete;
    pg_test_server& operator=(pg_test_server const&) = delete;

    // The one server of this test process, started on first use.
    static pg_test_server& shared();

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    // The cluster's folder (pg_hba.conf and the rest), for tests of the server's set-up.
    std::string data_dir() const { return dir_ + "/data"; }

    // A new, empty database on the server; returns its name.
    std::string create_database();

    // Takes the server away and brings it back on the same port with the same data.
    void halt();
    void restart();

  private:
    void run(std::string const& args);

    std::string dir_;
    int port_ = 0;
    int databases_ = 0;
  };

  // A loopback port nobody listens on at the moment of the call.
  int free_loopback_port();

} // namespace trevan::test

#endif
