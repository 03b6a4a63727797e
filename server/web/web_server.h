// WebServer: the server's HTTPS face on libmicrohttpd (GnuTLS, like the QUIC side), with the
// same certificate as the QUIC listener. One thread serves each connection, so handlers may
// read the store and the chunk files directly; bodies are streamed in 64 KiB pieces, so a
// download's memory stays the same whatever the object's size.
//
// Limits: connections in all and per client address, an idle timeout for clients that stop
// talking, a bound on the request line and headers. Every response carries the security
// headers (a Content-Security-Policy, nosniff, no referrer, no framing).
//
//   auto web = WebServer::start(store, options);
//   if (!web) die(web.error());
//   (*web)->port();
//   (*web)->stop();                       // also on destruction
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/store/store.h"
#include "server/web/web_options.h"

struct MHD_Daemon;

namespace kelvo::server::web {

class WebSite;

class WebServer {
 public:
  static std::expected<std::unique_ptr<WebServer>, std::string> start(Store& store, const WebOptions& options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // port is the port listened on (the one chosen for port 0).
  std::uint16_t port() const { return port_; }

  // stop closes the listener and every connection and waits for their threads.
  void stop();

 private:
  explicit WebServer(std::unique_ptr<WebSite> site);

  std::unique_ptr<WebSite> site_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::server::web
