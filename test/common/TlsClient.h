#ifndef trevan_test_common_TlsClient_h
#define trevan_test_common_TlsClient_h

// An HTTPS client for tests of the web view, as careful as a browser: it trusts only the
// certificate file it is given and checks that the server's certificate is valid for 127.0.0.1.
// It then sends exactly the bytes given and reads the answer until the server closes or a time
// limit passes. Links OpenSSL.

#include "test/common/HttpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/time.h>

#include <memory>
#include <string>

namespace trevan::test {

  struct TlsExchange
  {
    HttpAnswer answer;
    std::string error;   // why the connection failed (empty when it did not)
    std::string version; // the TLS version agreed, e.g. "TLSv1.3"
  };

  // max_version: the newest TLS version to offer (e.g. TLS1_1_VERSION to see an old client
  // refused); 0: any the library has.
  inline TlsExchange https_exchange(unsigned short port, std::string const& trusted_certificate,
                                    std::string const& raw, int max_version = 0)
  {
    TlsExchange result;
    auto fail = [&](std::string const& what) {
      result.error = what;
      while (auto const code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        result.error += std::string{ "; " } + line;
      }
      return result;
    };
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{ SSL_CTX_new(TLS_client_method()),
                                                           &SSL_CTX_free };
    if (!ctx) return fail("SSL_CTX_new");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), trusted_certificate.c_str(), nullptr) != 1)
      return fail("cannot load " + trusted_certificate);
    if (max_version != 0) {
      // Old versions are only possible at the lowest security level.
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{ SSL_new(ctx.get()), &SSL_free };
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    int const fd = connect_local(port);
    if (fd < 0) return fail("cannot connect");
    timeval limit{ 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) {
      auto const verified = SSL_get_verify_result(ssl.get());
      ::close(fd);
      return fail(std::string{ "handshake failed" } +
                  (verified != X509_V_OK
                     ? std::string{ ": " } + X509_verify_cert_error_string(verified)
                     : std::string{}));
    }
    result.version = SSL_get_version(ssl.get());
    std::string got;
    if (SSL_write(ssl.get(), raw.data(), static_cast<int>(raw.size())) > 0) {
      char buffer[65536];
      for (;;) {
        int const n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    SSL_shutdown(ssl.get());
    ::close(fd);
    result.answer = parse_answer(got);
    return result;
  }

  // One GET on its own connection ("Connection: close").
  inline TlsExchange https_get(unsigned short port, std::string const& trusted_certificate,
                               std::string const& target, std::string const& extra_headers = {})
  {
    return https_exchange(port, trusted_certificate,
                          "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            extra_headers + "\r\n");
  }

}

#endif
