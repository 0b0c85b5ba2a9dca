// The web view without ROOT: what the pages and endpoints show from the cache, and how the
// server answers what it must refuse (paths leaving the served folder, other methods, missing
// or wrong tokens, oversized requests, more clients than it serves), staying up afterwards.

#include "web/HttpServer.h"
#include "web/LiveView.h"

#include "test/common/HttpClient.h"
#include "test/common/TempDir.h"
#include "test/common/TestCertificate.h"
#include "test/common/TlsClient.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace trevan::test;
using trevan::web::HttpServer;
using trevan::web::LiveView;

namespace {

  // A view with a JSROOT folder of two files, beside a file that must never be served, and a
  // server in front of it on a free port.
  class WebView : public ::testing::Test
  {
  protected:
    void start(std::string token = {}, trevan::web::ServerOptions server = {})
    {
      dir_ = make_temp_dir("trevan-web");
      fs::create_directories(dir_ / "jsroot" / "build");
      std::ofstream{ dir_ / "jsroot" / "build" / "jsroot.js" } << "// jsroot\n";
      std::ofstream{ dir_ / "jsroot" / "build" / "jsroot.exe" } << "binary\n";
      std::ofstream{ dir_ / "secret.js" } << "secret\n";
      fs::create_symlink(dir_ / "secret.js", dir_ / "jsroot" / "build" / "link.js");

      trevan::web::LiveViewOptions options;
      options.process_name = "MONITORS";
      options.access_token = token;
      options.jsroot_dir = dir_ / "jsroot";
      options.picture_of = [](std::string const& name) -> std::optional<trevan::web::Picture> {
        if (name != "Spectrum V1720") return trevan::web::Picture{};
        return trevan::web::Picture{ std::make_shared<std::string const>("\x89PNG picture") };
      };
      view_ = std::make_unique<LiveView>(options);
      auto* view = view_.get();
      server_ = std::make_unique<HttpServer>(
        server, [view](trevan::web::Request const& r) { return view->handle(r); });
      port_ = server_->port();
    }

    // The server goes first because its handler still points at the view. This also runs after a
    // failed ASSERT. The folder is removed last, and the error code keeps a failed removal from
    // throwing; dir_ is empty if start() never got as far as making it.
    void TearDown() override
    {
      server_.reset();
      view_.reset();
      std::error_code ec;
      if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Extra headers are passed as raw text, each line ending in \r\n.
    HttpAnswer get(std::string const& target, std::string const& headers = {})
    {
      return http_get(port_, target, headers);
    }

    fs::path dir_;
    // Members are destroyed in reverse order, so declaring the view before the server keeps the
    // same order of destruction even without TearDown.
    std::unique_ptr<LiveView> view_;
    std::unique_ptr<HttpServer> server_;
    unsigned short port_ = 0;
  };

  TEST_F(WebView, IndexAndStatusDescribeTheJobAndEveryCanvas)
  {
    start();
    view_->set_run(7001);
    for (int i = 0; i < 3; ++i)
      view_->count_event();
    // The second canvas has a name and a title full of characters that are special in HTML, URLs
    // and JSON, so each output must escape them in its own way.
    view_->set_canvases({ { "Spectrum V1720", "" }, { "<b>&\"x", "a <title>" } });

    auto const index = get("/");
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    // The same name <b>&"x is expected twice in different forms: percent-encoded as %3Cb%3E%26%22x
    // inside the link, and with HTML entities as visible text. The 3 events come from the three
    // count_event() calls above.
    for (char const* part :
         { "<td id=\"process\">MONITORS</td>", "<td id=\"run\">7001</td>",
           "<td id=\"events\">3</td>", "events/s", "href=\"/canvas/Spectrum%20V1720\"",
           "href=\"/canvas/%3Cb%3E%26%22x\"", ">&lt;b&gt;&amp;&quot;x<", "a &lt;title&gt;" })
      EXPECT_NE(index.body.find(part), std::string::npos) << part << " in\n" << index.body;
    EXPECT_EQ(index.body.find("<b>&"), std::string::npos) << "canvas names are escaped";

    auto const status = get("/status.json");
    ASSERT_EQ(status.status, 200);
    // The fields are matched as one piece of text, so their order and the absence of spaces are
    // part of the check.
    EXPECT_NE(status.body.find("\"process\":\"MONITORS\",\"run\":7001,\"events\":3,"),
              std::string::npos)
      << status.body;
    EXPECT_NE(status.body.find("{\"name\":\"\\u003cb\\u003e\\u0026\\\"x\""), std::string::npos)
      << status.body;
  }

  TEST_F(WebView, JsonIsTheCanvasAsLastPublishedAndOnlyForOpenCanvases)
  {
    start();
    view_->set_canvases({ { "Spectrum V1720", "" }, { "Baseline V1720", "" } });
    // The canvas is in the list, so the page for it can exist, but there is no JSON to give until
    // publish() has been called for it.
    EXPECT_EQ(get("/json/Baseline%20V1720").status, 404) << "not serialised yet";
    view_->publish("Spectrum V1720", "", R"({"_typename":"TCanvas","v":1})");
    view_->publish("Spectrum V1720", "", R"({"_typename":"TCanvas","v":2})");
    auto const json = get("/json/Spectrum%20V1720");
    ASSERT_EQ(json.status, 200);
    EXPECT_EQ(json.body, R"({"_typename":"TCanvas","v":2})");
    // Two publishes give version 2, which goes with the body of the second one.
    EXPECT_EQ(json.header("X-Canvas-Version"), "2");
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_EQ(get("/json/Other").status, 404);

    // A canvas that closed is gone from every endpoint; the others keep their JSON.
    view_->set_canvases({ { "Baseline V1720", "" } });
    EXPECT_EQ(get("/json/Spectrum%20V1720").status, 404);
    EXPECT_EQ(get("/canvas/Spectrum%20V1720").status, 404);
    // Replacing the list does not stop a canvas that is still in it from being published and
    // served.
    view_->publish("Baseline V1720", "", "{}");
    EXPECT_EQ(get("/json/Baseline%20V1720").body, "{}");
  }

  TEST_F(WebView, CanvasPageAndPictureUseOnlyTheJobsOwnFiles)
  {
    start();
    view_->set_canvases({ { "Spectrum V1720", "" }, { "Baseline V1720", "" } });
    auto const page = get("/canvas/Spectrum%20V1720");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/jsroot/build/jsroot.js\"></script>"),
              std::string::npos);
    EXPECT_NE(page.body.find("data-canvas=\"Spectrum V1720\""), std::string::npos);
    // Searching for "http" catches an absolute link of either scheme anywhere in the page.
    EXPECT_EQ(page.body.find("http"), std::string::npos) << "nothing from elsewhere";
    // rfind with position 0 tests only the beginning of the header, so the directives after the
    // first are left open.
    EXPECT_EQ(page.header("Content-Security-Policy").rfind("default-src 'self';", 0), 0u);
    EXPECT_EQ(get("/app/canvas.js").status, 200);
    EXPECT_EQ(get("/jsroot/build/jsroot.js").body, "// jsroot\n");

    auto const png = get("/png/Spectrum%20V1720");
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    // The first byte is not ASCII, so this also shows that the file's bytes arrive unchanged.
    EXPECT_EQ(png.body, "\x89PNG picture");
    // This canvas is open, but its picture path names a file that does not exist.
    EXPECT_EQ(get("/png/Baseline%20V1720").status, 404) << "no picture yet";
    EXPECT_EQ(get("/png/Unknown").status, 404);
  }

  // Two kinds of refusal are told apart: 400 for a target that is malformed or tries to climb out,
  // and 404 for a well-formed path that names nothing served.
  TEST_F(WebView, PathsOutsideTheServedFilesAreRefused)
  {
    start();
    view_->set_canvases({ { "Spectrum V1720", "" } });
    struct Case
    {
      char const* target;
      int status;
    };
    // The first row is the control that must succeed. Several rows hide the same step in escapes:
    // %2e%2e decodes to "..", %2f to "/" and %5c to a backslash, so a check of the undecoded text
    // would miss them.
    for (auto const& c : std::vector<Case>{
           { "/jsroot/build/jsroot.js", 200 },
           { "/jsroot/../secret.js", 400 },
           { "/jsroot/build/../../secret.js", 400 },
           { "/jsroot/%2e%2e/secret.js", 400 },
           { "/jsroot/build%2f..%2f..%2fsecret.js", 400 },
           { "/json/..%2f..%2fsecret.js", 400 },
           { "/jsroot/./build/jsroot.js", 400 },
           { "//etc/passwd", 400 },
           { "/jsroot//etc/passwd", 400 },
           { "/jsroot/%2fetc%2fpasswd", 400 },
           { "/jsroot/build\\..\\..\\secret.js", 400 },
           { "/jsroot/build/%5c..%5csecret.js", 400 },
           { "/png/Spectrum%20V1720%00", 400 },
           { "/jsroot/%zz", 400 },
           { "http://127.0.0.1/jsroot/build/jsroot.js", 400 },
           { "*", 400 },
           { "/jsroot/build/link.js", 404 },    // a symbolic link out of the folder
           { "/jsroot/build/jsroot.exe", 404 }, // not a kind of file the pages use
           { "/jsroot/build/.hidden.js", 404 },
           { "/jsroot/build/missing.js", 404 },
           { "/secret.js", 404 },
           { "/canvas/No%20such%20canvas", 404 },
         }) {
      auto const answer = get(c.target);
      EXPECT_EQ(answer.status, c.status) << c.target;
      // Many of the targets contain this word themselves, so the check also requires that an error
      // answer does not repeat the path it refuses.
      EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.target;
    }
  }

  TEST_F(WebView, OnlyReadingIsAnswered)
  {
    start();
    for (char const* method : { "POST", "PUT", "DELETE", "PATCH", "OPTIONS" }) {
      // A length of 0 makes the request complete without a body, so the server has nothing more to
      // wait for before it refuses the method.
      auto const answer = http_get(port_, "/", "Content-Length: 0\r\n", method);
      EXPECT_EQ(answer.status, 405) << method;
      EXPECT_EQ(answer.header("Allow"), "GET, HEAD") << method;
    }
    auto const head = http_get(port_, "/status.json", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // HEAD describes the answer a GET would give, so the length is not 0 although no body follows.
    EXPECT_NE(head.header("Content-Length"), "0");
  }

  // Each request is followed on the same connection by a second one: after a refusal the
  // connection closes unanswered (nothing smuggled behind a doubtful body is served); after an
  // accepted request its body was read as sent, and the second is answered as well.
  TEST_F(WebView, RequestsWhoseBodyCannotBeFramedSafelyAreRefused)
  {
    start();
    struct Case
    {
      char const* what;
      std::string request; // up to the end of the header, without its last empty line
      std::string body;
      int status;
    };
    std::string const post = "POST / HTTP/1.1\r\nHost: x\r\n";
    std::string const get = "GET / HTTP/1.1\r\nHost: x\r\n";
    std::string const chunks = "4\r\nabcd\r\n0\r\n\r\n";
    for (auto const& c : std::vector<Case>{
           { "unknown coding on GET", get + "Transfer-Encoding: xchunked\r\n", "", 400 },
           { "gzip only on GET", get + "Transfer-Encoding: gzip\r\n", "", 400 },
           { "gzip only", post + "Transfer-Encoding: gzip\r\n", "abcd", 400 },
           { "identity", post + "Transfer-Encoding: identity\r\n", "abcd", 400 },
           { "empty coding", post + "Transfer-Encoding: \r\n", "", 400 },
           { "chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n", chunks, 400 },
           { "gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n", chunks, 501 },
           { "gzip then chunked in two fields",
             post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks, 501 },
           { "chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", chunks, 400 },
           { "chunked in two fields",
             post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks, 400 },
           { "chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
             chunks, 400 },
           { "a length and chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
             chunks, 400 },
           { "a length and gzip", post + "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n", "abcd",
             400 },
           { "chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
             chunks, 400 },
           { "two lengths", post + "Content-Length: 4, 5\r\n", "abcd", 400 },
           { "negative length", post + "Content-Length: -4\r\n", "abcd", 400 },
           { "chunked body on GET", get + "Transfer-Encoding: chunked\r\n", chunks, 400 },
           { "body on GET", get + "Content-Length: 4\r\n", "abcd", 400 },
           { "body on HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n", "abcd", 400 },
           { "body on TRACE", "TRACE / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n", "abcd", 400 },
           { "empty body on GET", get + "Content-Length: 0\r\n", "", 200 },
           { "chunked POST", post + "Transfer-Encoding: chunked\r\n", chunks, 405 },
           { "chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n", chunks, 405 },
           { "POST with a length", post + "Content-Length: 4\r\n", "abcd", 405 },
         }) {
      auto const answer =
        exchange(connect_local(port_), c.request + "\r\n" + c.body +
                                         "GET /status.json HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n");
      EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.head << answer.body;
      bool const accepted = c.status < 400 || c.status == 405;
      auto const second = answer.body.find("HTTP/1.1 200 OK\r\n");
      EXPECT_EQ(second != std::string::npos, accepted) << c.what << ": the request behind it\n"
                                                       << answer.body;
      if (!accepted) {
        EXPECT_EQ(answer.header("Connection"), "close") << c.what;
      }
    }
  }

  TEST_F(WebView, EveryRequestNeedsTheTokenWhenOneIsSet)
  {
    std::string const token = "k3y-Of.The_crew~42";
    start(token);
    view_->set_canvases({ { "Spectrum V1720", "" } });
    view_->publish("Spectrum V1720", "", "{}");
    struct Case
    {
      char const* what;
      std::string target;
      std::string headers;
      int status;
    };
    for (auto const& c : std::vector<Case>{
           { "none", "/", "", 401 },
           { "none for JSROOT", "/jsroot/build/jsroot.js", "", 401 },
           { "none for JSON", "/json/Spectrum%20V1720", "", 401 },
           { "wrong bearer", "/", "Authorization: Bearer k3y-Of.The_crew~43\r\n", 401 },
           { "longer bearer", "/", "Authorization: Bearer " + token + "x\r\n", 401 },
           { "shorter bearer", "/", "Authorization: Bearer k3y\r\n", 401 },
           { "wrong cookie", "/", "Cookie: trevan_token=nope\r\n", 401 },
           { "wrong query", "/?token=nope", "", 401 },
           { "bearer", "/json/Spectrum%20V1720", "Authorization: Bearer " + token + "\r\n", 200 },
           { "cookie", "/jsroot/build/jsroot.js", "Cookie: a=b; trevan_token=" + token + "\r\n",
             200 },
         }) {
      auto const answer = get(c.target, c.headers);
      EXPECT_EQ(answer.status, c.status) << c.what;
      if (c.status == 401) {
        EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer realm=\"trevan\"") << c.what;
        EXPECT_EQ(answer.head.find(token), std::string::npos) << c.what;
        EXPECT_EQ(answer.body.find(token), std::string::npos) << c.what;
      }
    }
    // A link with the token sets the cookie and leads to the page without it.
    auto const link = get("/canvas/Spectrum%20V1720?a=1&token=" + token);
    EXPECT_EQ(link.status, 303);
    EXPECT_EQ(link.header("Location"), "/canvas/Spectrum%20V1720?a=1");
    EXPECT_EQ(link.header("Set-Cookie"),
              "trevan_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    // Over TLS the browser is told never to send it in clear.
    trevan::web::Request over_tls;
    over_tls.method = "GET";
    over_tls.target = "/?token=" + token;
    over_tls.secure = true;
    auto const secure = view_->handle(over_tls);
    EXPECT_EQ(secure.status, 303);
    EXPECT_EQ(secure.headers, (std::vector<std::pair<std::string, std::string>>{
                                { "Location", "/" },
                                { "Set-Cookie", "trevan_token=" + token +
                                                  "; Path=/; HttpOnly; SameSite=Strict; Secure" },
                                { "Cache-Control", "no-store" } }));
  }

  // On every interface, over TLS only, reached over the loopback by a client that trusts the
  // certificate the server was given and no other.
  TEST_F(WebView, OverTlsOnlyWithTheCertificateGiven)
  {
    TempDir tls{ "trevan-tls" };
    auto const server_certificate = make_test_certificate(tls.path(), "server");
    auto const other = make_test_certificate(tls.path(), "other");
    ASSERT_TRUE(server_certificate.made && other.made) << "the openssl command is missing";
    std::string const token = "k3y-Of.The_crew~42";
    trevan::web::ServerOptions server;
    server.address = "0.0.0.0";
    server.max_connections = 4;
    server.tls_certificate_file = server_certificate.certificate;
    server.tls_key_file = server_certificate.key;
    start(token, server);
    EXPECT_TRUE(server_->secure());
    std::string const trusted = server_certificate.certificate.string();
    std::string const bearer = "Authorization: Bearer " + token + "\r\n";

    auto const status = https_get(port_, trusted, "/status.json", bearer);
    EXPECT_EQ(status.answer.status, 200) << status.error;
    EXPECT_NE(status.answer.body.find("\"process\":\"MONITORS\""), std::string::npos);
    EXPECT_TRUE(status.version == "TLSv1.2" || status.version == "TLSv1.3") << status.version;
    auto const login = https_get(port_, trusted, "/?token=" + token);
    EXPECT_EQ(login.answer.status, 303) << login.error;
    EXPECT_EQ(login.answer.header("Set-Cookie"),
              "trevan_token=" + token + "; Path=/; HttpOnly; SameSite=Strict; Secure");
    EXPECT_EQ(https_get(port_, trusted, "/").answer.status, 401) << "the token is still needed";
    auto const refused = https_exchange(port_, trusted,
                                        "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                        "xchunked\r\n\r\n");
    EXPECT_EQ(refused.answer.status, 400) << "the same checks over TLS";

    // Versions older than TLS 1.2 are refused; 1.2 is served.
    auto const old = https_exchange(port_, trusted, "GET / HTTP/1.1\r\n\r\n", TLS1_1_VERSION);
    EXPECT_EQ(old.answer.status, 0);
    EXPECT_NE(old.error.find("handshake failed"), std::string::npos) << old.error;
    EXPECT_EQ(https_get(port_, trusted, "/status.json", bearer).answer.status, 200);
    auto const tls12 = https_exchange(port_, trusted,
                                      "GET /status.json HTTP/1.1\r\nHost: x\r\n" + bearer +
                                        "Connection: close\r\n\r\n",
                                      TLS1_2_VERSION);
    EXPECT_EQ(tls12.answer.status, 200) << tls12.error;
    EXPECT_EQ(tls12.version, "TLSv1.2");

    // A client that trusts another certificate does not get through; one that speaks plain
    // HTTP is told to use https, and sees nothing else.
    auto const stranger = https_get(port_, other.certificate.string(), "/status.json", bearer);
    EXPECT_EQ(stranger.answer.status, 0);
    EXPECT_NE(stranger.error.find("certificate"), std::string::npos) << stranger.error;
    auto const plain = get("/status.json", bearer);
    EXPECT_EQ(plain.status, 400);
    EXPECT_NE(plain.body.find("use https://"), std::string::npos) << plain.body;
    EXPECT_EQ(plain.body.find("MONITORS"), std::string::npos);

    // Every way a connection ends gives its place back: after more failed connections of each
    // kind than the server has places, it still serves.
    for (int i = 0; i < 5; ++i) {
      https_exchange(port_, trusted, "GET / HTTP/1.1\r\n\r\n", TLS1_1_VERSION);
      https_get(port_, other.certificate.string(), "/");
      get("/", bearer);
      ::close(connect_local(port_));
      https_get(port_, trusted, "/", "Transfer-Encoding: gzip\r\n");
    }
    int served = 0;
    for (int i = 0; i < 50 && served != 200; ++i) {
      served = https_get(port_, trusted, "/status.json", bearer).answer.status;
      if (served != 200) std::this_thread::sleep_for(std::chrono::milliseconds{ 100 });
    }
    EXPECT_EQ(served, 200);
  }

  // What the server refuses to start with, naming the file at fault.
  TEST(WebServer, TlsFilesAreChecked)
  {
    TempDir tls{ "trevan-tls" };
    auto const a = make_test_certificate(tls.path(), "a");
    auto const b = make_test_certificate(tls.path(), "b");
    ASSERT_TRUE(a.made && b.made) << "the openssl command is missing";
    auto const open_key = tls.path() / "open.key";
    fs::copy_file(a.key, open_key);
    fs::permissions(open_key, fs::perms(0644));
    auto const garbage = tls.path() / "garbage.key";
    std::ofstream{ garbage } << "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n"
                                "-----END PRIVATE KEY-----\n";
    fs::permissions(garbage, fs::perms(0600));
    auto const locked = tls.path() / "locked.key";
    ASSERT_EQ(std::system(("openssl pkey -in '" + a.key.string() +
                           "' -aes256 -passout pass:secret -out '" + locked.string() + "'")
                            .c_str()),
              0);
    fs::permissions(locked, fs::perms(0600));
    struct Case
    {
      fs::path certificate;
      fs::path key;
      std::string message;
    };
    for (auto const& c : std::vector<Case>{
           { a.certificate, open_key,
             "the TLS key file " + open_key.string() +
               " has mode 0644: it must be readable by its owner only (chmod 600 " +
               open_key.string() + ")" },
           { a.certificate, tls.path() / "missing.key", "cannot read the TLS key file" },
           { tls.path() / "missing.crt", a.key, "cannot use the TLS certificate file" },
           { a.key, a.key, "cannot use the TLS certificate file" },
           { a.certificate, garbage, "cannot use the TLS key file " + garbage.string() },
           { a.certificate, locked, "(a PEM private key without a passphrase)" },
           { a.certificate, b.key, "does not match the certificate in " + a.certificate.string() },
           { a.certificate, "", "needs both a certificate file and a key file" },
           { "", a.key, "needs both a certificate file and a key file" },
         }) {
      trevan::web::ServerOptions options;
      options.tls_certificate_file = c.certificate;
      options.tls_key_file = c.key;
      std::string message;
      try {
        HttpServer server{ options, [](trevan::web::Request const&) {
                            return trevan::web::text_response(200, "");
                          } };
      } catch (std::exception const& e) {
        message = e.what();
      }
      EXPECT_NE(message.find(c.message), std::string::npos)
        << c.certificate << " " << c.key << ": " << message;
      EXPECT_EQ(message.find("bm90IGEga2V5"), std::string::npos) << "no key content shown";
    }
  }

  TEST(WebServer, LoopbackAddresses)
  {
    for (auto const& [address, loopback] : std::vector<std::pair<std::string, bool>>{
           { "127.0.0.1", true },
           { "127.1.2.3", true },
           { "::1", true },
           { "::ffff:127.0.0.1", true },
           { "0.0.0.0", false },
           { "::", false },
           { "192.168.1.10", false },
           { "::ffff:10.0.0.1", false },
           { "fe80::1", false },
         })
      EXPECT_EQ(trevan::web::is_loopback_address(address), loopback) << address;
    EXPECT_EQ(trevan::web::is_loopback_address("localhost"), std::nullopt);
    EXPECT_EQ(trevan::web::is_loopback_address(""), std::nullopt);
  }

  TEST_F(WebView, OversizedRequestsAreRefusedAndTheServerGoesOn)
  {
    start();
    // One header of 20000 characters tests a single long line; the next request tests many short
    // ones.
    auto const big_header = get("/", "X-Padding: " + std::string(20000, 'a') + "\r\n");
    EXPECT_EQ(big_header.status, 431);
    // No line here is longer than 11 bytes, but the 2000 of them add up to 20890 bytes, so a limit
    // on single lines would not be enough.
    auto const many_headers = [] {
      std::string h;
      for (int i = 0; i < 2000; ++i)
        h += "X-" + std::to_string(i) + ": 1\r\n";
      return h;
    }();
    EXPECT_EQ(get("/", many_headers).status, 431);
    // The request is written by hand because get() has no way to send a body. The announced length
    // matches the 100000 bytes that follow, so only the size is at fault.
    auto const big_body =
      exchange(connect_local(port_), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                       std::string(100000, 'b'));
    EXPECT_EQ(big_body.status, 413);
    // The line has no target and no version, so it cannot be read as a request.
    EXPECT_EQ(exchange(connect_local(port_), "NONSENSE\r\n\r\n").status, 400);
    // An ordinary request after all the refusals shows that the server is still running.
    EXPECT_EQ(get("/").status, 200);
  }

  TEST_F(WebView, ConnectionsBeyondTheLimitAreRefusedAndSlowClientsHoldUpNoOne)
  {
    trevan::web::ServerOptions server;
    // With a single thread, one client that blocked it would stop everyone. Four stuck clients
    // fill the limit exactly, and the timeout of 60 seconds is far longer than the waits below, so
    // places become free only when the sockets are closed.
    server.threads = 1;
    server.max_connections = 4;
    server.timeout = std::chrono::seconds{ 60 };
    start({}, server);
    // Three clients that send half a request and then nothing, one that sends nothing.
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
      stuck.push_back(connect_local(port_));
      ASSERT_GE(stuck.back(), 0);
      if (i < 3) {
        // The 18 bytes are the request line with its line end (16) and the first two letters of a
        // header. MSG_NOSIGNAL turns a connection closed by the server into an error instead of a
        // signal that would end the test program.
        ASSERT_GT(::send(stuck.back(), "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL), 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{ 300 }); // let the server take them
    // This is the fifth connection, one more than the limit.
    auto const refused = get("/");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "5");
    // Once they go, others are served at once (the stuck ones never held the one thread).
    for (int fd : stuck)
      ::close(fd);
    HttpAnswer answer;
    // The server notices the closed sockets in its own time, so the request is repeated up to 50
    // times with 100 ms between tries, about 5 seconds of waiting at most.
    for (int i = 0; i < 50 && answer.status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds{ 100 });
      answer = get("/");
    }
    EXPECT_EQ(answer.status, 200);

    // With one client stuck and one thread, another client is still answered.
    int const slow = connect_local(port_);
    // The request line is complete, but the empty line that ends the headers never comes.
    ASSERT_GT(::send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
    EXPECT_EQ(get("/status.json").status, 200);
    ::close(slow);
  }

  TEST_F(WebView, ManyParallelClientsWhileTheCacheChanges)
  {
    trevan::web::ServerOptions server;
    // Fifty clients against 8 connections make refusals likely, so they are counted below and not
    // treated as errors.
    server.max_connections = 8;
    start({}, server);
    view_->set_canvases({ { "Spectrum V1720", "" } });
    view_->publish("Spectrum V1720", "", "{\"v\":0}");
    std::atomic<bool> done{ false };
    // The threads use local variables by reference, so both the publisher and the clients must be
    // joined before the test returns. No ASSERT may stand between here and the joins: it would
    // return early and destroy a running thread, which ends the program.
    std::thread publisher{ [&] {
      // The event thread's side: new JSON, the canvas list, events, rate samples.
      for (int v = 1; !done; ++v) {
        view_->publish("Spectrum V1720", "", "{\"v\":" + std::to_string(v) + "}");
        view_->set_canvases({ { "Spectrum V1720", "" }, { "Baseline V1720", "" } });
        view_->count_event();
        view_->tick();
      }
    } };
    std::atomic<int> ok{ 0 }, busy{ 0 }, closed{ 0 }, wrong{ 0 };
    std::vector<std::thread> clients;
    for (int c = 0; c < 50; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          // Even rounds ask for the index and odd rounds for the JSON, 500 requests in all.
          auto const a = http_get(port_, i % 2 ? "/json/Spectrum%20V1720" : "/");
          // The version in the JSON changes all the time, so only the beginning of the body can be
          // compared.
          if (a.status == 200 && (i % 2 == 0 || a.body.rfind("{\"v\":", 0) == 0))
            ++ok;
          else if (a.status == 503)
            ++busy;
          else if (a.status == 0)
            ++closed; // past twice the limit: closed without an answer
          else
            ++wrong;
        }
      });
    for (auto& t : clients)
      t.join();
    // Set only after the last client has finished, so the cache keeps changing during all of their
    // requests.
    done = true;
    publisher.join();
    // How many requests are served depends on timing, so one is enough; what must not occur is an
    // answer of another kind.
    EXPECT_GT(ok.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << ok << " served, " << busy << " busy, " << closed << " closed";
    EXPECT_EQ(get("/status.json").status, 200);
  }

  TEST(WebHelpers, TokensAndEncodings)
  {
    EXPECT_TRUE(trevan::web::usable_token("abc-DEF.123_~"));
    // A token travels in a header and in a cookie, where a space, a semicolon, a quote or a line
    // break would end or split the value. The empty token and one of 513 characters are refused
    // too.
    for (std::string bad :
         std::vector<std::string>{ "", "a b", "a;b", "a\nb", "a\"b", std::string(513, 'a') })
      EXPECT_FALSE(trevan::web::usable_token(bad)) << bad;
    EXPECT_EQ(trevan::web::percent_decode("a%20b%2F"), "a b/");
    // An escape cut short and an escaped null byte both give no result, rather than a partly
    // decoded string.
    EXPECT_FALSE(trevan::web::percent_decode("a%2"));
    EXPECT_FALSE(trevan::web::percent_decode("a%00"));
    // The slash and the # are encoded too, so a canvas name with either stays one path segment and
    // does not start a fragment.
    EXPECT_EQ(trevan::web::percent_encode("digital sum/#"), "digital%20sum%2F%23");
  }

}
