/*
 * Accepts TCP connections on a pool of threads that run one io_context, and turns each parsed HTTP
 * request into a call of the handler. An accepted socket gets its own strand and a Session, which
 * goes from read_ to on_read_ to write_ and back until an error, a refusal or the last allowed
 * request ends it in close_. The pending callback holds the shared_ptr that keeps a Session alive,
 * so one with nothing pending is destroyed and gives back its place in the counters. Sessions
 * refer to Impl for the options, handler and counters, so Impl must outlive them.
 */
#include "HttpServer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace trevan::web {

  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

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
    // Raised only in the accept callback but lowered by ~Session on whichever thread drops the
    // last reference, hence atomic.
    std::atomic<int> active{ 0 };
    std::atomic<int> refusing{ 0 };

    asio::io_context ioc;
    tcp::acceptor acceptor{ ioc };
    asio::steady_timer pause{ ioc };
    std::vector<std::thread> threads;
    unsigned short port = 0;

    void accept();
  };

  namespace {

    constexpr std::size_t max_body_bytes = 1024;

    // Category objects are singletons, so equal addresses mean the error comes from Beast's HTTP
    // parser. bad_target is only a sample; another http::error would serve as well.
    bool is_http_error(beast::error_code const& ec)
    {
      return &ec.category() == &http::make_error_code(http::error::bad_target).category();
    }

    class Session : public std::enable_shared_from_this<Session>
    {
    public:
      // busy: the server is full; the session only answers 503 and closes.
      Session(tcp::socket socket, HttpServer::Impl& server, bool busy)
        : stream_{ std::move(socket) }
        , server_{ server }
        , buffer_{ server.options.max_header_bytes + max_body_bytes + 1024 }
        , busy_{ busy }
      {
      }

      ~Session() { --(busy_ ? server_.refusing : server_.active); }

      void start()
      {
        // The accept callback does not run on the socket's strand; this moves the first read
        // there. It cannot be done in the constructor, because shared_from_this needs an existing
        // shared_ptr.
        asio::dispatch(stream_.get_executor(),
                       beast::bind_front_handler(&Session::read_, shared_from_this()));
      }

    private:
      void read_()
      {
        // A Beast parser handles a single message, so each request needs a new one. This destroys
        // the previous message, whose fields on_read_ has already copied.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        parser_->body_limit(max_body_bytes);
        stream_.expires_after(busy_ ? std::chrono::milliseconds{ 1000 } : server_.options.timeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_read_, shared_from_this()));
      }

      void on_read_(beast::error_code ec, std::size_t)
      {
        // Apart from a client that left without sending anything, the outcome of the read does not
        // matter here: an unparsable request gets the 503 too.
        if (busy_) {
          if (ec == http::error::end_of_stream) return close_();
          return refuse_(503, "too many connections; try again in a few seconds\n");
        }
        // The specific cases must come before is_http_error: they belong to the same category and
        // would otherwise all be answered with 400.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
          return refuse_(431, "request header too large\n");
        if (ec == http::error::body_limit) return refuse_(413, "request body too large\n");
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close_();
        if (ec && is_http_error(ec)) return refuse_(400, "bad request\n");
        if (ec) return close_(); // timeout, reset, shutdown

        auto const& req = parser_->get();
        Request request;
        request.method = std::string{ req.method_string() };
        request.target = std::string{ req.target() };
        request.authorization = std::string{ req[http::field::authorization] };
        request.cookie = std::string{ req[http::field::cookie] };
        Response response;
        // An exception costs only this request: the client gets a 500 and the connection may still
        // be kept.
        try {
          response = server_.handler(request);
        } catch (...) {
          response = text_response(500, "internal error\n");
        }
        // With a limit of 100, the 100th kept-alive request raises served_ to 100, the comparison
        // fails and its answer closes the connection.
        bool const keep =
          req.keep_alive() && ++served_ < server_.options.max_requests_per_connection;
        write_(std::move(response), keep, req.version(), req.method() == http::verb::head);
      }

      // Closes after the answer, since after a failed parse nobody knows where the next request
      // would start. The version is fixed at 11 (HTTP/1.1) because there may be no parsed one.
      void refuse_(int status, char const* text)
      {
        auto response = text_response(status, text);
        if (status == 503) response.headers.emplace_back("Retry-After", "5");
        write_(std::move(response), false, 11, false);
      }

      void write_(Response response, bool keep, unsigned version, bool head)
      {
        using message = http::response<http::span_body<char const>>;
        // async_write returns before the bytes are out, so the completion lambda shares ownership
        // of the message.
        auto msg = std::make_shared<message>();
        msg->version(version);
        msg->result(static_cast<http::status>(response.status));
        msg->set(http::field::server, "trevan");
        msg->set(http::field::content_type, response.content_type);
        // set replaces a field of the same name, so the last of two equal names is sent.
        // Connection and Content-Length are settled further down, after the handler's headers.
        for (auto const& [name, value] : response.headers)
          msg->set(name, value);
        static auto const empty = std::make_shared<std::string const>();
        // The span in msg does not own its bytes; body_ keeps them until the write ends, even if
        // the handler's side drops its copy meanwhile.
        body_ = response.body ? response.body : empty;
        if (!head) msg->body() = { body_->data(), body_->size() };
        msg->keep_alive(keep);
        // Taken from the real body, since a HEAD answer has an empty span but announces the length
        // a GET would carry.
        msg->content_length(body_->size());
        stream_.expires_after(server_.options.timeout);
        http::async_write(
          stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
            if (ec || !keep) return self->close_();
            self->read_();
          });
      }

      void close_()
      {
        beast::error_code ec;
        // Ends only the sending side; the socket closes when the Session is destroyed. An error is
        // ignored, as the peer may be gone already.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      }

      beast::tcp_stream stream_;
      HttpServer::Impl& server_;
      // Capped at 8192 + 1024 + 1024 = 10240 bytes with the default options. It outlives a single
      // request because it may already hold the start of the next one.
      beast::flat_buffer buffer_;
      std::optional<http::request_parser<http::string_body>> parser_;
      std::shared_ptr<std::string const> body_;
      int served_ = 0;
      bool busy_;
    };

  } // namespace

  void HttpServer::Impl::accept()
  {
    // Only one accept is pending at a time, so testing a counter and raising it cannot race with
    // another accept. The strand becomes the new socket's executor and keeps the callbacks of one
    // session from overlapping.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return; // shutting down
      if (ec) {
        // Out of descriptors or the like: try again a little later instead of spinning.
        pause.expires_after(std::chrono::milliseconds{ 50 });
        pause.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      if (active.load() < options.max_connections) {
        ++active;
        std::make_shared<Session>(std::move(socket), *this, false)->start();
      } else if (refusing.load() < options.max_connections) {
        ++refusing;
        std::make_shared<Session>(std::move(socket), *this, true)->start();
      }
      // else: the socket closes as it goes out of scope.
      accept();
    });
  }

  HttpServer::HttpServer(ServerOptions const& options, Handler handler)
    : impl_{ std::make_unique<Impl>() }
  {
    impl_->options = options;
    impl_->handler = std::move(handler);
    if (options.threads < 1 || options.max_connections < 1 || options.max_header_bytes < 256 ||
        options.max_requests_per_connection < 1 || options.timeout.count() <= 0)
      throw std::invalid_argument{ "HttpServer: threads, max_connections and "
                                   "max_requests_per_connection must be at least 1, "
                                   "max_header_bytes at least 256, timeout positive" };
    auto const where = options.address + ":" + std::to_string(options.port);
    // Runs before any thread exists, so a failure reaches the caller as an exception and port()
    // can read the stored port without a lock.
    try {
      tcp::endpoint const endpoint{ asio::ip::make_address(options.address), options.port };
      impl_->acceptor.open(endpoint.protocol());
      impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
      impl_->acceptor.bind(endpoint);
      impl_->acceptor.listen(asio::socket_base::max_listen_connections);
      impl_->port = impl_->acceptor.local_endpoint().port();
    } catch (std::exception const& e) {
      throw std::runtime_error{ "cannot listen on " + where + ": " + e.what() };
    }
    // Must precede the threads: run() returns at once when the context has no work.
    impl_->accept();
    for (int i = 0; i < options.threads; ++i)
      impl_->threads.emplace_back([impl = impl_.get()] {
        // Below the event thread: under load the job's event loop keeps the processor.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        // After an exception run() may be called again without a restart; it returns normally once
        // the destructor stops the context.
        for (;;) {
          try {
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
    // Makes run() return without waiting for open sessions. The joins must finish before impl_ is
    // freed, because the threads use it; sessions still queued are destroyed with ioc.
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

}
