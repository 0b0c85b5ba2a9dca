#ifndef trevan_web_HttpServer_h
#define trevan_web_HttpServer_h

// A small read-only HTTP/1.1 server for the job's web view, on Boost.Beast.
//
// It runs on its own threads (at a lower scheduling priority than the event thread), never on
// the event thread, and bounds what a client can take:
// - at most max_connections connections are served at once; one more is answered
//   "503 Service Unavailable" and closed (and past twice that, closed at once);
// - a request's header may hold at most max_header_bytes ("431 Request Header Fields Too
//   Large" otherwise), its body at most 1 KiB ("413 Content Too Large");
// - a client that does not send a whole request, or does not take its answer, within timeout
//   is dropped; a connection serves at most max_requests_per_connection requests.
// Requests that cannot be parsed get "400 Bad Request", and so do requests whose framing is in
// doubt (HTTP/1.1's rules against request smuggling): a last transfer coding other than chunked,
// chunked twice, Transfer-Encoding beside Content-Length or in an HTTP/1.0 request, or a body
// on GET, HEAD or TRACE; any transfer coding besides chunked gets "501 Not Implemented". The
// connection closes after each of these answers. Everything else goes to the handler, which
// must be thread-safe (several server threads call it) and must not block.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevan::web {

  struct Request
  {
    std::string method; // "GET", "HEAD", ...
    std::string target; // as sent: path and query
    std::string authorization;
    std::string cookie;
    bool secure = false; // it came over TLS
  };

  struct Response
  {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    // Shared, so that a cached body is sent without being copied.
    std::shared_ptr<std::string const> body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // A response with a text body.
  Response text_response(int status, std::string text,
                         std::string content_type = "text/plain; charset=utf-8");

  struct ServerOptions
  {
    std::string address = "127.0.0.1";
    unsigned short port = 0; // 0: a free port chosen by the system (see HttpServer::port)
    int threads = 2;
    int max_connections = 64;
    std::size_t max_header_bytes = 8192;
    std::chrono::milliseconds timeout{ 10000 };
    int max_requests_per_connection = 100;
    // TLS (both set): the server then speaks only HTTPS, TLS 1.2 or newer, and answers a plain
    // HTTP request with a 400 saying so. The certificate file holds the server's certificate,
    // then its chain, in PEM; the key file its private key in PEM, without a passphrase, and
    // must belong to the job's user and be readable by it only (PrivateFile.h).
    std::filesystem::path tls_certificate_file;
    std::filesystem::path tls_key_file;
  };

  // Whether an address reaches this machine only (127.0.0.0/8, ::1, ::ffff:127.x.y.z); nullopt
  // for text that is no IPv4 or IPv6 address.
  std::optional<bool> is_loopback_address(std::string const& address);

  class HttpServer
  {
  public:
    using Handler = std::function<Response(Request const&)>;

    // Listens at once; throws std::runtime_error naming the address when it cannot, or the
    // file when the TLS certificate or key cannot be used.
    HttpServer(ServerOptions const& options, Handler handler);
    // Stops listening, drops the open connections and joins the threads.
    ~HttpServer();
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    unsigned short port() const;
    std::string const& address() const;
    bool secure() const; // TLS

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
  };

}

#endif
