// LoopbackHttp: a scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. Each request
// (head and body read whole) goes to the test's `answer`, which replies, drops the connection,
// or stalls until the client gives up; every connection is closed after its one answer.
//
//   LoopbackHttp http([](const HttpRequest& r) { return HttpReply{503}; });
//   client.put("http://127.0.0.1:" + std::to_string(http.port()) + "/bucket/key", ...);
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  enum class Kind { Answer, Drop, Stall };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  HttpReply(int status = 200, std::string body = "", Headers headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}
  // drop closes the connection without an answer; stall keeps it open, silent.
  static HttpReply drop() { return with_kind(Kind::Drop); }
  static HttpReply stall() { return with_kind(Kind::Stall); }

  int status;
  std::string body;
  Headers headers;
  Kind kind = Kind::Answer;

 private:
  static HttpReply with_kind(Kind kind) {
    HttpReply reply;
    reply.kind = kind;
    return reply;
  }
};

class LoopbackHttp {
 public:
  using Answer = std::function<HttpReply(const HttpRequest&)>;

  explicit LoopbackHttp(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttp() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // requests is every request received so far, in order.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  static bool read_more(int fd, std::string& in) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  static void send_all(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void handle(int fd) {
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, in)) return;
    HttpRequest request;
    std::size_t line_end = in.find("\r\n");
    const std::string first = in.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (std::size_t at = line_end + 2; at < head_end;) {
      const std::size_t end = in.find("\r\n", at);
      const std::string line = in.substr(at, end - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
      at = end + 2;
    }
    const std::size_t length =
        request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    if (request.headers["expect"] == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string body = in.substr(head_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) return;
    request.body = body.substr(0, length);
    const HttpReply reply = answer_(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (reply.kind == HttpReply::Kind::Drop) return;
    if (reply.kind == HttpReply::Kind::Stall) {
      // Wait, silent, until the client hangs up.
      std::string ignored;
      while (!stopping_ && read_more(fd, ignored)) {
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (request.method != "HEAD") out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (request.method != "HEAD") out += reply.body;
    send_all(fd, out);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kelvo::testing
