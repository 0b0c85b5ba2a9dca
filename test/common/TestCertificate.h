#ifndef trevan_test_common_TestCertificate_h
#define trevan_test_common_TestCertificate_h

// Throwaway TLS certificates for tests of the web view: a self-signed certificate for 127.0.0.1
// and localhost, valid for two days, made with the openssl command, its key (PEM, no passphrase)
// readable by its owner only.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace trevan::test {

  struct TestCertificate
  {
    std::filesystem::path certificate; // PEM
    std::filesystem::path key;         // PEM, mode 0600
    bool made = false;
  };

  // <dir>/<name>.crt and <dir>/<name>.key.
  inline TestCertificate make_test_certificate(std::filesystem::path const& dir,
                                               std::string const& name = "server")
  {
    TestCertificate c{ dir / (name + ".crt"), dir / (name + ".key") };
    std::string const cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=trevan-test-" +
      name + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + c.key.string() +
      "' -out '" + c.certificate.string() + "' > /dev/null 2>&1";
    c.made = std::system(cmd.c_str()) == 0 && ::chmod(c.key.c_str(), 0600) == 0;
    return c;
  }

}

#endif
