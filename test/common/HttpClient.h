#ifndef trevan_test_common_HttpClient_h
#define trevan_test_common_HttpClient_h

// A raw HTTP client for tests of the web view: sends exactly the bytes given (so that tests can
// send what no well-behaved client would) and reads the answer until the server closes or a
// time limit passes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace trevan::test {

  struct HttpAnswer
  {
    int status = 0; // 0: no answer (refused, reset or timed out)
    std::string head;
    std::string body;

    std::string header(std::string const& name) const
    {
      auto const key = "\r\n" + name + ": ";
      auto const at = head.find(key);
      if (at == std::string::npos) return {};
      auto const start = at + key.size();
      return head.substr(start, head.find("\r\n", start) - start);
    }
  };

  // A connected socket to 127.0.0.1:port, or -1.
  inline int connect_local(unsigned short port)
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  inline HttpAnswer parse_answer(std::string const& raw)
  {
    HttpAnswer a;
    auto const end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    a.status = std::stoi(raw.substr(9, 3));
    return a;
  }

  // Sends raw on an open socket and reads until the peer closes or limit passes; closes fd.
  inline HttpAnswer exchange(int fd, std::string const& raw,
                             std::chrono::milliseconds limit = std::chrono::seconds{ 10 })
  {
    std::string got;
    if (fd < 0) return {};
    for (std::size_t sent = 0; sent < raw.size();) {
      auto const n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    auto const until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{ fd, POLLIN, 0 };
      if (::poll(&p, 1, 100) <= 0) continue;
      auto const n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_answer(got);
  }

  // One request on its own connection ("Connection: close").
  inline HttpAnswer http_get(unsigned short port, std::string const& target,
                             std::string const& extra_headers = {},
                             std::string const& method = "GET")
  {
    return exchange(connect_local(port), method + " " + target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                           extra_headers + "\r\n");
  }

}

#endif
