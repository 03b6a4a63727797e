/*
 * Routes each request by host and path to assets, share links, buckets or a transfer page, and
 * admits file uploads to a page. answer classifies the Host header with route_host. Bucket hosts
 * go straight to answer_bucket and unknown hosts get 404. The remaining hosts share the /_/ asset
 * tree, except for a page's /_/send. An upload passes, in order, the per-address send limit, the
 * declared length, the count of files received at once and the page's daily allowance before a
 * PageReceipt takes the body.
 */
#include "server/web/web_site.h"

#include "server/protocol/log.h"
#include "server/web/bucket_handler.h"
#include "server/web/http/entity_tag.h"
#include "server/web/http/host_route.h"
#include "server/web/link_handler.h"
#include "server/web/object_response.h"
#include "server/web/page_receipt.h"
#include "server/web/pages/web_assets.h"
#include "server/web/pages/web_pages.h"
#include "server/web/received_name.h"

namespace kelvo::server::web {
namespace {

constexpr std::string_view ASSETS = "/_/";
constexpr std::string_view LINKS = "/l/";
// Byte caps for the sender's name and note, which bounded_text cuts on character boundaries.
constexpr std::size_t MAX_SENDER_BYTES = 100;
constexpr std::size_t MAX_NOTE_BYTES = 2000;

// first_segment splits "/bucket/some/key" into "bucket" and "some/key".
std::pair<std::string_view, std::string_view> split_bucket(std::string_view path) {
  // Drops the leading '/'. For example, "/photos" gives {"photos", ""} and "/a/b/c" gives {"a",
  // "b/c"}, so only the first segment is the bucket.
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// bounded_text keeps what a visitor typed, without control characters other than line breaks,
// cut to `bytes` on a character boundary.
std::string bounded_text(std::string text, std::size_t bytes, bool keep_newlines) {
  // Example: "ciao\r\nx" becomes "ciao\nx" for a note (keep_newlines) and "ciaox" for a sender.
  // Tabs and DEL are dropped in both cases.
  std::erase_if(text, [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && !(keep_newlines && c == '\n')) || u == 0x7F;
  });
  return cut_to_characters(text, bytes);
}

}  // namespace

WebSite::WebSite(Store& store, WebOptions options)
    : store_(store), options_(std::move(options)), sends_(options_.page_sends_per_minute) {}

Answer WebSite::answer(const WebRequest& request) {
  const std::string_view path = request.target.path;
  // Routing depends only on the Host header. A request without one gets whatever route_host gives
  // an empty host.
  const HostRoute route = route_host(request.header("Host"), options_.page_domain, options_.s3_domain);
  // A bucket's keys may start with "_/"; on every other site that path holds the assets, but
  // for the transfer page's own receiving address.
  if (route.site == Site::Bucket) return answer_bucket(store_, request, route.label, path.substr(1));
  if (route.site == Site::Unknown) return not_found(request);
  const bool sending = route.site == Site::Page && path == "/_/send";
  // Assets answer on the main site and on page hosts alike. A page's /_/send goes on to
  // answer_page instead.
  if (path.starts_with(ASSETS) && !sending) return answer_asset(request, path.substr(ASSETS.size()));
  if (route.site == Site::Page) return answer_page(request, route.label);
  return answer_main(request);
}

WebResponse WebSite::answer_asset(const WebRequest& request, std::string_view name) {
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed(request, "GET, HEAD");
  auto asset = find_asset(name);
  if (!asset) return not_found(request);
  WebResponse response;
  response.headers = {{"ETag", std::string(asset->etag)}, {"Cache-Control", "public, max-age=86400"}};
  // A matching If-None-Match answers 304 with ETag and Cache-Control but no Content-Type or body,
  // so the client keeps its cached copy.
  if (none_match(request.header("If-None-Match"), asset->etag)) {
    response.status = 304;
    return response;
  }
  response.headers.emplace_back("Content-Type", std::string(asset->content_type));
  response.body = std::string(asset->bytes);
  return response;
}

WebResponse WebSite::answer_main(const WebRequest& request) {
  const std::string_view path = request.target.path;
  if (path.starts_with(LINKS)) return answer_link(store_, request, path.substr(LINKS.size()));
  auto [bucket, key] = split_bucket(path);
  // Bucket names have at least three characters: "/", "/l" and the like are never buckets.
  if (bucket.size() < 3) return not_found(request);
  return answer_bucket(store_, request, bucket, key);
}

Answer WebSite::answer_page(const WebRequest& request, std::string_view handle) {
  auto owner = store_.pages().resolve(handle);
  if (!owner) {
    // Only an unknown handle is 404. Any other store error is logged and answered as a server
    // failure, so a broken store does not look like a missing page.
    if (owner.error().kind == StoreError::Kind::NoSuchUser) return not_found(request);
    log_line(0, "web: page lookup failed: " + to_string(owner.error()));
    return server_failure(request);
  }
  const std::string_view path = request.target.path;
  if (path == "/_/send") {
    if (request.method != "POST") return method_not_allowed(request, "POST");
    return receive_file(request, owner->account);
  }
  // A page host serves only "/" and /_/send; every other path there is 404.
  if (path != "/") return not_found(request);
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed(request, "GET, HEAD");
  // The page is given the file size limit so it can show it before the visitor sends anything.
  auto response = text_response(200, "text/html; charset=utf-8",
                                transfer_page({owner->page.title, owner->page.scene, options_.max_page_file_bytes}));
  // no-store, because the page reflects the owner's current title and scene.
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

Answer WebSite::receive_file(const WebRequest& request, const std::string& owner) {
  // The rate limit is checked first, before any other test, so even a send refused for other
  // reasons is counted by allow. Clients get JSON errors rather than HTML here.
  if (!sends_.allow(request.client))
    return json_error(429, "Hai inviato molti file in poco tempo: riprova tra qualche minuto.");
  const auto declared = request.content_length();
  // A body without a declared length is refused with 411, because the allowance below is reserved
  // from the declared size.
  if (!declared) return json_error(411, "Il browser non ha indicato la dimensione del file.");
  if (*declared > options_.max_page_file_bytes)
    return json_error(413, "Il file supera il limite di " + format_size(options_.max_page_file_bytes) + ".");
  const auto file_name = request.target.value("file");
  if (!file_name) return json_error(400, "Manca il nome del file.");
  // fetch_add takes a slot atomically. Example: with max_receiving 8 and 8 files already arriving,
  // the old value 8 is not below 8, so the increment is undone and 503 returned. Each later
  // refusal also gives the slot back.
  if (receiving_.fetch_add(1) >= options_.max_receiving) {
    --receiving_;
    return json_error(503, "Il server sta ricevendo molti file: riprova tra poco.");
  }
  // Reserves the declared size against the page's daily allowance before any byte arrives.
  // QuotaExceeded becomes 413; any other error is logged as 500.
  if (auto reserved = store_.pages().reserve_received(owner, *declared, options_.max_page_day_bytes); !reserved) {
    --receiving_;
    if (reserved.error().kind == StoreError::Kind::QuotaExceeded)
      return json_error(413, "Per oggi questa pagina ha ricevuto tutto quello che poteva: riprova domani.");
    log_line(0, "web: cannot reserve a page's allowance: " + to_string(reserved.error()));
    return json_error(500, std::string(SAVE_FAILED));
  }
  // The stored name comes from received_name, and sender and note are cleaned and capped. The
  // content type starts empty and is filled only from a non-empty header, passed through
  // safe_media_type.
  Sending sending{owner,
                  received_name(*file_name),
                  bounded_text(request.target.value("from").value_or(""), MAX_SENDER_BYTES, false),
                  bounded_text(request.target.value("note").value_or(""), MAX_NOTE_BYTES, true),
                  std::nullopt,
                  *declared};
  if (auto type = request.header("Content-Type"); !type.empty())
    sending.content_type = safe_media_type(std::string(type));
  // The receipt now holds the slot; the callback it receives decrements receiving_. The lambda
  // captures `this`, so the WebSite must outlive every receipt.
  return std::make_unique<PageReceipt>(store_, std::move(sending), [this] { --receiving_; });
}

}  // namespace kelvo::server::web
