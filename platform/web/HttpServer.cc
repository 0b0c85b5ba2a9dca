/*
 * Serves HTTP, or HTTPS when a certificate and key are configured, by passing parsed requests to
 * one handler and writing back its responses. An accepted connection takes a place in one of two
 * counters and goes to a Session, on a TLS server by way of a Detector that looks at its first
 * bytes. A Session reads a header, checks its framing, reads the body, calls the handler and
 * writes, and starts again while the connection is kept. Pending operations hold a shared pointer
 * to their session, so it ends, and gives its place back, when none is left. The threads share one
 * I/O context, so the handler may be called from several of them at once.
 */
#include "HttpServer.h"
#include "PrivateFile.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace trevan::web {

  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  // The text moves into a shared, constant string, so copies of the response share one body.
  Response text_response(int status, std::string text, std::string content_type)
  {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::make_shared<std::string const>(std::move(text));
    return r;
  }

  struct HttpServer::Impl
  {
    // Declared before the I/O context: sessions still queued in it when it is destroyed use
    // them on their way out.
    ServerOptions options;
    Handler handler;
    std::unique_ptr<asio::ssl::context> tls; // none: plain HTTP
    // Connections being served and connections being told 503, each limited to max_connections.
    // With a limit of 64, the 65th to 128th open connections get the 503 answer and the next one
    // is closed without a word.
    std::atomic<int> active{ 0 };
    std::atomic<int> refusing{ 0 };

    asio::io_context ioc;
    tcp::acceptor acceptor{ ioc };
    // Delays the next accept after a failed one.
    asio::steady_timer pause{ ioc };
    std::vector<std::thread> threads;
    // The port really bound, which differs from the one in options when that is 0.
    unsigned short port = 0;

    void accept();
  };

  namespace {

    // Limit for one request's body. The handler is not given the body; it is read to reach the end
    // of the request, so that the next one on the connection starts in the right place.
    constexpr std::size_t max_body_bytes = 1024;

    bool is_http_error(beast::error_code const& ec)
    {
      // Compares the category with that of an arbitrary HTTP error; categories are single objects,
      // so their addresses identify them.
      return &ec.category() == &http::make_error_code(http::error::bad_target).category();
    }

    // A status and its text, which must be a string literal or otherwise outlive the refusal,
    // since only the pointer is kept.
    struct Refusal
    {
      int status;
      char const* text;
    };

    bool same_token(std::string_view a, std::string_view b)
    {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char may hold.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    }

    // The transfer codings of a request, in order, from all its Transfer-Encoding fields
    // (parameters dropped, empty list elements skipped).
    std::vector<std::string_view> transfer_codings(http::fields const& fields, bool& present)
    {
      std::vector<std::string_view> codings;
      present = false;
      // The field may occur several times; the occurrences are read in order as if they were one
      // list. The views returned point into the fields and must not outlive them.
      auto const [first, last] = fields.equal_range(http::field::transfer_encoding);
      for (auto field = first; field != last; ++field) {
        present = true;
        std::string_view rest{ field->value().data(), field->value().size() };
        while (true) {
          auto const comma = rest.find(',');
          auto item = rest.substr(0, comma);
          // Cuts the parameters off before trimming: " gzip ;q=1, chunked" gives "gzip" and
          // "chunked".
          item = item.substr(0, item.find(';'));
          while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
          while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
          if (!item.empty()) codings.push_back(item);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      return codings;
    }

    // Whether the framing of a request (its header read) can be trusted, as HTTP/1.1 asks: a
    // body whose length the server cannot determine, or that it would read differently from a
    // proxy in front of it, is refused and the connection closed.
    std::optional<Refusal> framing_refusal(http::request_header<> const& req,
                                           boost::optional<std::uint64_t> content_length)
    {
      bool chunked_body = false;
      auto const codings = transfer_codings(req, chunked_body);
      // The order of the checks decides the answer: "chunked, gzip" gets 400 because chunked is
      // not last, "chunked, chunked" gets 400 for the repetition, and "gzip, chunked" is well
      // formed and gets 501.
      if (chunked_body) {
        if (req.version() < 11)
          return Refusal{ 400, "Transfer-Encoding is not allowed in an HTTP/1.0 request\n" };
        if (req.count(http::field::content_length) != 0)
          return Refusal{ 400, "a request cannot carry both Transfer-Encoding and "
                               "Content-Length\n" };
        if (codings.empty() || !same_token(codings.back(), "chunked"))
          return Refusal{ 400, "the length of the request's body cannot be determined: its "
                               "last transfer coding is not chunked\n" };
        for (std::size_t i = 0; i + 1 < codings.size(); ++i)
          if (same_token(codings[i], "chunked"))
            return Refusal{ 400, "the chunked transfer coding is applied more than once\n" };
        if (codings.size() > 1)
          return Refusal{ 501, "transfer coding not implemented (only chunked is)\n" };
      }
      auto const method = req.method();
      bool const bodiless =
        method == http::verb::get || method == http::verb::head || method == http::verb::trace;
      // A Content-Length of 0 is let through for these methods, as it announces no body.
      if (bodiless && (chunked_body || content_length.value_or(0) > 0))
        return Refusal{ 400, "a GET, HEAD or TRACE request carries no body\n" };
      return std::nullopt;
    }

    // What a failed read is answered (nullopt: the connection just closes).
    std::optional<Refusal> read_refusal(beast::error_code const& ec)
    {
      // These particular errors belong to the same category as the general test below, so they
      // must be handled before it or they would all become 400.
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return Refusal{ 431, "request header too large\n" };
      if (ec == http::error::body_limit) return Refusal{ 413, "request body too large\n" };
      // The client has closed its side, between two requests or in the middle of one, so there is
      // no complete request to answer.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
      if (is_http_error(ec)) return Refusal{ 400, "bad request\n" };
      return std::nullopt; // timeout, reset, shutdown
    }

    // Gives a connection's place back when the connection ends.
    class Slot
    {
    public:
      explicit Slot(std::atomic<int>& count)
        : count_{ &count }
      {
      }
      // The source is left with a null pointer, so a place passed from Detector to Session is
      // given back once only. Assignment is deleted because it would have to release the place
      // already held.
      Slot(Slot&& other) noexcept
        : count_{ std::exchange(other.count_, nullptr) }
      {
      }
      Slot& operator=(Slot&&) = delete;
      ~Slot()
      {
        if (count_) --*count_;
      }

    private:
      std::atomic<int>* count_;
    };

    using plain_stream = beast::tcp_stream;
    using tls_stream = beast::ssl_stream<beast::tcp_stream>;

    std::size_t buffer_limit(ServerOptions const& options)
    {
      // Room for the largest header and body and 1024 bytes more: with max_header_bytes at 8192
      // this is 10240. A read that needs more ends in buffer_overflow, answered with 431.
      return options.max_header_bytes + max_body_bytes + 1024;
    }

    // One connection, over plain TCP or TLS. It must be created with std::make_shared, and start
    // or tell_https called afterwards, because both use shared_from_this, which does not work in
    // the constructor.
    template<class Stream>
    class Session : public std::enable_shared_from_this<Session<Stream>>
    {
      static constexpr bool tls = std::is_same_v<Stream, tls_stream>;

    public:
      // busy: the server is full; the session only answers 503 and closes. buffer: what was
      // read already (while finding out whether the client speaks TLS).
      Session(Stream stream, beast::flat_buffer buffer, HttpServer::Impl& server, Slot slot,
              bool busy)
        : stream_{ std::move(stream) }
        , server_{ server }
        , buffer_{ std::move(buffer) }
        , slot_{ std::move(slot) }
        , busy_{ busy }
      {
      }

      void start()
      {
        if constexpr (tls) {
          // A busy session gets one second instead of the full timeout, so that the places for
          // refusals free up quickly.
          lowest_().expires_after(busy_ ? std::chrono::milliseconds{ 1000 }
                                        : server_.options.timeout);
          // The detector has already taken the client's first bytes from the socket, so they are
          // given to the handshake from buffer_; those it used are then removed, and the rest
          // stays for the first read.
          stream_.async_handshake(
            asio::ssl::stream_base::server, buffer_.data(),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t used) {
              if (ec) return self->drop_(); // not TLS 1.2+, or too slow
              self->buffer_.consume(used);
              self->read_();
            });
        } else {
          // Runs read_ on the connection's strand, as start is called from the accept handler,
          // outside it.
          asio::dispatch(stream_.get_executor(),
                         beast::bind_front_handler(&Session::read_, this->shared_from_this()));
        }
      }

      // A client that speaks plain HTTP to a server that speaks only TLS: told so, in clear.
      void tell_https()
      {
        // No request has been parsed at this point; refuse_ works without one.
        refuse_(400, "this live view is served over TLS only: use https:// in the address\n");
      }

    private:
      beast::tcp_stream& lowest_() { return beast::get_lowest_layer(stream_); }

      void read_()
      {
        // A parser serves a single message, so each request gets a new one. buffer_ stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        parser_->body_limit(max_body_bytes);
        // This deadline covers header and body together, and on a kept connection also the idle
        // wait for the next request.
        lowest_().expires_after(busy_ ? std::chrono::milliseconds{ 1000 }
                                      : server_.options.timeout);
        // The header first: its framing is checked before any of the body is read.
        http::async_read_header(
          stream_, buffer_, *parser_,
          beast::bind_front_handler(&Session::on_header_, this->shared_from_this()));
      }

      void on_header_(beast::error_code ec, std::size_t)
      {
        // A full server does not judge the request: whatever the read gave, the answer is 503,
        // unless the client has already gone.
        if (busy_) {
          if (ec == http::error::end_of_stream) return close_();
          return refuse_(503, "too many connections; try again in a few seconds\n");
        }
        if (ec) return fail_(ec);
        auto const& req = parser_->get();
        if (auto const refusal = framing_refusal(req.base(), parser_->content_length()))
          return refuse_(refusal->status, refusal->text);
        // A request without a body is complete with its header, so there is nothing more to read.
        if (parser_->is_done()) return answer_();
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_body_, this->shared_from_this()));
      }

      void on_body_(beast::error_code ec, std::size_t)
      {
        if (ec) return fail_(ec);
        answer_();
      }

      // Errors that read_refusal has an answer for are answered before closing; a timeout or a
      // lost connection is just closed.
      void fail_(beast::error_code const& ec)
      {
        if (auto const refusal = read_refusal(ec)) return refuse_(refusal->status, refusal->text);
        close_();
      }

      void answer_()
      {
        auto const& req = parser_->get();
        // The handler gets copies of the strings, so it does not depend on the parser, which the
        // next read_ replaces.
        Request request;
        request.method = std::string{ req.method_string() };
        request.target = std::string{ req.target() };
        request.authorization = std::string{ req[http::field::authorization] };
        request.cookie = std::string{ req[http::field::cookie] };
        request.secure = tls;
        Response response;
        // Runs on an I/O thread, which serves no other connection until the handler returns. An
        // exception becomes a 500 answer and does not by itself close the connection.
        try {
          response = server_.handler(request);
        } catch (...) {
          response = text_response(500, "internal error\n");
        }
        // With max_requests_per_connection at 100, the 100th request makes served_ 100, the
        // comparison fails, and its response is the last one.
        bool const keep =
          req.keep_alive() && ++served_ < server_.options.max_requests_per_connection;
        write_(std::move(response), keep, req.version(), req.method() == http::verb::head);
      }

      // Uses fixed values instead of the request's, because the parser may be missing or hold half
      // a request. The connection is not kept: unread bytes of the refused request would otherwise
      // be taken for the next one.
      void refuse_(int status, char const* text)
      {
        auto response = text_response(status, text);
        if (status == 503) response.headers.emplace_back("Retry-After", "5");
        write_(std::move(response), false, 11, false);
      }

      void write_(Response response, bool keep, unsigned version, bool head)
      {
        using message = http::response<http::span_body<char const>>;
        // The message and body_ must live until the write is finished: the callback holds the
        // first, the session the second, as span_body only points at the bytes.
        auto msg = std::make_shared<message>();
        msg->version(version);
        msg->result(static_cast<http::status>(response.status));
        msg->set(http::field::server, "trevan");
        msg->set(http::field::content_type, response.content_type);
        // set replaces a field of the same name, so a handler's header overrides the Server or
        // Content-Type given above.
        for (auto const& [name, value] : response.headers)
          msg->set(name, value);
        static auto const empty = std::make_shared<std::string const>();
        body_ = response.body ? response.body : empty;
        // The answer to HEAD has no body, yet the Content-Length set below is the size a GET would
        // have had.
        if (!head) msg->body() = { body_->data(), body_->size() };
        msg->keep_alive(keep);
        msg->content_length(body_->size());
        // Writing gets a deadline of its own, so a client that stops reading cannot hold its place
        // forever.
        lowest_().expires_after(server_.options.timeout);
        http::async_write(
          stream_, *msg,
          [self = this->shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
            if (ec) return self->drop_();
            if (!keep) return self->close_();
            // The next request is read only after this response is out, so requests sent ahead are
            // answered in order.
            self->read_();
          });
      }

      // The orderly end: TLS's close_notify (waiting a moment for the client's), then the
      // socket's end of sending.
      void close_()
      {
        if constexpr (tls) {
          // Limits the wait for a client that never sends its close_notify.
          lowest_().expires_after(std::chrono::milliseconds{ 1000 });
          stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
            beast::error_code ec;
            self->lowest_().socket().shutdown(tcp::socket::shutdown_send, ec);
          });
        } else {
          drop_();
        }
      }

      // Ends sending and starts no further operation. Once the caller's shared pointer goes, the
      // session is destroyed, which closes the socket. Errors are ignored because the connection
      // may already be gone.
      void drop_()
      {
        beast::error_code ec;
        lowest_().socket().shutdown(tcp::socket::shutdown_send, ec);
      }

      Stream stream_;
      HttpServer::Impl& server_;
      beast::flat_buffer buffer_;
      Slot slot_;
      // Empty until the first read_.
      std::optional<http::request_parser<http::string_body>> parser_;
      // Keeps the bytes of the response being written alive.
      std::shared_ptr<std::string const> body_;
      int served_ = 0;
      bool busy_;
    };

    // On a TLS server: reads the first bytes of a connection to tell a TLS client from a
    // plain-HTTP one, and hands the connection to the session that speaks its language.
    class Detector : public std::enable_shared_from_this<Detector>
    {
    public:
      Detector(tcp::socket socket, HttpServer::Impl& server, Slot slot, bool busy)
        : stream_{ std::move(socket) }
        , server_{ server }
        , buffer_{ buffer_limit(server.options) }
        , slot_{ std::move(slot) }
        , busy_{ busy }
      {
      }

      void start()
      {
        // The detection has a deadline too; a client that connects and says nothing would
        // otherwise keep its place.
        stream_.expires_after(busy_ ? std::chrono::milliseconds{ 1000 } : server_.options.timeout);
        beast::async_detect_ssl(
          stream_, buffer_, beast::bind_front_handler(&Detector::on_detect_, shared_from_this()));
      }

    private:
      void on_detect_(beast::error_code ec, bool speaks_tls);

      plain_stream stream_;
      HttpServer::Impl& server_;
      beast::flat_buffer buffer_;
      Slot slot_;
      bool busy_;
    };

  } // namespace

  void HttpServer::Impl::accept()
  {
    // Each connection gets its own strand, so its callbacks do not overlap even though several
    // threads run the context.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      // Returning without another accept() ends the chain.
      if (ec == asio::error::operation_aborted) return; // shutting down
      if (ec) {
        // Out of descriptors or the like: try again a little later instead of spinning.
        pause.expires_after(std::chrono::milliseconds{ 50 });
        pause.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      std::atomic<int>* count = nullptr;
      bool busy = false;
      // Only one accept is pending at a time, so the counters are raised by one callback after
      // another. Other threads can only lower them in between, and the limit is not exceeded.
      if (active.load() < options.max_connections) {
        count = &active;
      } else if (refusing.load() < options.max_connections) {
        count = &refusing;
        busy = true;
      }
      // else: the socket closes as it goes out of scope.
      if (count) {
        // Raised just before the slot exists, which lowers it again however the connection ends,
        // including an exception while the session is being created.
        ++*count;
        Slot slot{ *count };
        if (tls)
          std::make_shared<Detector>(std::move(socket), *this, std::move(slot), busy)->start();
        else
          std::make_shared<Session<plain_stream>>(plain_stream{ std::move(socket) },
                                                  beast::flat_buffer{ buffer_limit(options) },
                                                  *this, std::move(slot), busy)
            ->start();
      }
      // Starts waiting for the next connection, whether this one was taken, refused or closed.
      accept();
    });
  }

  namespace {

    void Detector::on_detect_(beast::error_code ec, bool speaks_tls)
    {
      if (ec) return; // closed, timed out: the socket closes with this detector
      // Stream, buffer and slot all move on to the session, so the bytes already read are not lost
      // and the place in the count stays taken without a gap.
      if (speaks_tls)
        std::make_shared<Session<tls_stream>>(tls_stream{ std::move(stream_), *server_.tls },
                                              std::move(buffer_), server_, std::move(slot_), busy_)
          ->start();
      else
        std::make_shared<Session<plain_stream>>(std::move(stream_), std::move(buffer_), server_,
                                                std::move(slot_), busy_)
          ->tell_https();
    }

    std::string openssl_errors()
    {
      std::string text;
      // ERR_get_error removes what it returns, so this empties the thread's error queue and later
      // messages do not repeat these errors.
      while (auto const code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string{ line };
      }
      return text.empty() ? "unknown error" : text;
    }

    // TLS 1.2 or newer, with the certificate (and its chain) and the private key given.
    std::unique_ptr<asio::ssl::context> make_tls_context(ServerOptions const& options)
    {
      auto const& certificate = options.tls_certificate_file;
      auto const& key_file = options.tls_key_file;
      auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      auto* native = context->native_handle();
      // Errors left over from earlier OpenSSL calls on this thread would otherwise appear in the
      // messages below.
      ERR_clear_error();
      if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
        throw std::runtime_error{ "cannot require TLS 1.2: " + openssl_errors() };
      if (SSL_CTX_use_certificate_chain_file(native, certificate.c_str()) != 1)
        throw std::runtime_error{ "cannot use the TLS certificate file " + certificate.string() +
                                  " (a PEM certificate, then its chain): " + openssl_errors() };

      auto pem = read_private_file(key_file, "the TLS key file");
      // The BIO reads pem in place without copying it, so pem must stay unchanged until the key is
      // parsed.
      std::unique_ptr<BIO, decltype(&BIO_free)> bio{
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free
      };
      // No passphrase prompt: a job cannot answer one.
      auto no_passphrase = [](char*, int, int, void*) { return 0; };
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr,
        &EVP_PKEY_free
      };
      // Wipes the key's text as soon as it is parsed, before the check for failure, so that it is
      // overwritten when parsing fails as well.
      OPENSSL_cleanse(pem.data(), pem.size());
      if (!key)
        throw std::runtime_error{ "cannot use the TLS key file " + key_file.string() +
                                  " (a PEM private key without a passphrase): " +
                                  openssl_errors() };
      // The context takes its own reference to the key, so freeing ours at the end is right. The
      // certificate has to be loaded first, as the key is compared with it.
      if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error{ "the TLS key file " + key_file.string() +
                                  " does not match the certificate in " + certificate.string() +
                                  ": " + openssl_errors() };
      return context;
    }

  } // namespace

  // No value means that the text is not a numeric address; "localhost" is such a case, as no name
  // is looked up.
  std::optional<bool> is_loopback_address(std::string const& address)
  {
    beast::error_code ec;
    auto const parsed = asio::ip::make_address(address, ec);
    if (ec) return std::nullopt;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
    return parsed.is_loopback();
  }

  HttpServer::HttpServer(ServerOptions const& options, Handler handler)
    : impl_{ std::make_unique<Impl>() }
  {
    impl_->options = options;
    impl_->handler = std::move(handler);
    // Settings are checked before files are read or a port is opened, so a bad value leaves
    // nothing to undo.
    if (options.threads < 1 || options.max_connections < 1 || options.max_header_bytes < 256 ||
        options.max_requests_per_connection < 1 || options.timeout.count() <= 0)
      throw std::invalid_argument{ "HttpServer: threads, max_connections and "
                                   "max_requests_per_connection must be at least 1, "
                                   "max_header_bytes at least 256, timeout positive" };
    // True when exactly one of the two is given; with neither, the server speaks plain HTTP.
    if (options.tls_certificate_file.empty() != options.tls_key_file.empty())
      throw std::invalid_argument{ "HttpServer: TLS needs both a certificate file and a key file" };
    if (!options.tls_certificate_file.empty()) impl_->tls = make_tls_context(options);
    auto const where = options.address + ":" + std::to_string(options.port);
    try {
      tcp::endpoint const endpoint{ asio::ip::make_address(options.address), options.port };
      impl_->acceptor.open(endpoint.protocol());
      // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
      impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
      impl_->acceptor.bind(endpoint);
      impl_->acceptor.listen(asio::socket_base::max_listen_connections);
      // Asked from the socket because port 0 lets the system choose one.
      impl_->port = impl_->acceptor.local_endpoint().port();
    } catch (std::exception const& e) {
      throw std::runtime_error{ "cannot listen on " + where + ": " + e.what() };
    }
    // Must come before the threads: run() returns at once when the context has no work, and the
    // pending accept is that work.
    impl_->accept();
    for (int i = 0; i < options.threads; ++i)
      impl_->threads.emplace_back([impl = impl_.get()] {
        // Below the event thread: under load the job's event loop keeps the processor.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        for (;;) {
          try {
            // After an exception run() may be called again directly; it returns normally only when
            // the context is stopped or out of work, and then the thread ends.
            impl->ioc.run();
            return;
          } catch (...) {
            // A handler threw past the session's own catch: keep serving.
          }
        }
      });
  }

  HttpServer::~HttpServer()
  {
    asio::dispatch(impl_->ioc, [impl = impl_.get()] {
      beast::error_code ec;
      impl->acceptor.close(ec);
      impl->pause.cancel();
    });
    // Makes run() return in every thread without waiting for open connections. The joins still
    // wait for a handler call in progress, so whatever the handler uses must last until this
    // destructor is done.
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
      t.join();
  }

  unsigned short HttpServer::port() const
  {
    return impl_->port;
  }

  std::string const& HttpServer::address() const
  {
    return impl_->options.address;
  }

  bool HttpServer::secure() const
  {
    return impl_->tls != nullptr;
  }

}
