// WebSite: what the server's HTTPS face answers, apart from the HTTP library. It tells the sites
// apart by host name and routes each request to its handler:
//
//   <bucket>.<s3 domain>/<key>       a published bucket (virtual-host style)
//   <handle>.<page domain>/          a transfer page; POST /_/send receives a file
//   any other host: /l/<id>          a share link
//                   /<bucket>/<key>  a published bucket (path style)
//   every host:     /_/<asset>       styles, scripts, typefaces, artwork
//
// Thread-safe: the HTTP library calls it from one thread per connection.
#pragma once

#include <atomic>

#include "server/store/store.h"
#include "server/web/rate_limiter.h"
#include "server/web/web_exchange.h"
#include "server/web/web_options.h"

namespace kelvo::server::web {

class WebSite {
 public:
  WebSite(Store& store, WebOptions options);

  // answer routes a request whose headers have arrived: a response, or a receiver for its body.
  Answer answer(const WebRequest& request);

 private:
  WebResponse answer_asset(const WebRequest& request, std::string_view name);
  WebResponse answer_main(const WebRequest& request);
  Answer answer_page(const WebRequest& request, std::string_view handle);
  Answer receive_file(const WebRequest& request, const std::string& owner);

  Store& store_;
  WebOptions options_;
  RateLimiter sends_;
  std::atomic<unsigned> receiving_{0};
};

}  // namespace kelvo::server::web
