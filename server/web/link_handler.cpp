/*
 * Answers share-link requests and the web face's error responses, each in two forms. Browsers
 * asking for HTML get a page; other clients get one text line. answer_link resolves the link id in
 * the store and fetches the object's manifest under the link's account. It then either renders the
 * landing page or sends the object through object_response with download headers. Finally it
 * counts the download when the response hands out the file from its start.
 */
#include "server/web/link_handler.h"

#include "server/protocol/log.h"
#include "server/web/http/accept.h"
#include "server/web/http/content_disposition.h"
#include "server/web/object_response.h"
#include "server/web/pages/web_pages.h"

namespace kelvo::server::web {
namespace {

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* TEXT = "text/plain; charset=utf-8";

// A non-HTML answer is the line plus a trailing newline, with the same status as the page.
WebResponse for_person_or_client(const WebRequest& request, int status, std::string page, std::string line) {
  if (wants_html(request.header("Accept"))) return text_response(status, HTML, std::move(page));
  return text_response(status, TEXT, std::move(line) + "\n");
}

// Trailing slashes are dropped first, so "ada/Foto/" gives "Foto"; a key without any '/' is
// returned whole.
std::string_view last_segment(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// is_download tells whether a response hands out the file from its start: the whole of it, or a
// first range (a client that fetches in pieces is counted once, not per piece).
bool is_download(const WebRequest& request, int status) {
  if (request.method != "GET") return false;
  if (status == 200) return true;
  // Only a range starting at byte 0 counts: "bytes=0-1023" does, "bytes=1024-" does not, and HEAD
  // never does.
  return status == 206 && request.header("Range").starts_with("bytes=0-");
}

}  // namespace

WebResponse not_found(const WebRequest& request) {
  return for_person_or_client(request, 404, not_found_page(), "not found");
}

WebResponse gone(const WebRequest& request) {
  return for_person_or_client(request, 410, expired_link_page(), "this link has expired");
}

WebResponse server_failure(const WebRequest& request) {
  return for_person_or_client(
      request, 500, message_page("Qualcosa non ha funzionato", "Il server non riesce a rispondere. Riprova tra poco."),
      "internal server error");
}

WebResponse method_not_allowed(const WebRequest& request, std::string_view allow) {
  // Browsers get the not-found page; the Allow header lists the methods this resource accepts.
  auto response = for_person_or_client(request, 405, not_found_page(), "method not allowed");
  response.headers.emplace_back("Allow", std::string(allow));
  return response;
}

WebResponse answer_link(Store& store, const WebRequest& request, std::string_view id) {
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed(request, "GET, HEAD");
  auto target = store.links().resolve(id);
  if (!target) {
    // An expired link answers 410 and an unknown one 404; any other store failure is logged and
    // answers 500.
    if (target.error().kind == StoreError::Kind::LinkExpired) return gone(request);
    if (target.error().kind == StoreError::Kind::NoSuchLink) return not_found(request);
    log_line(0, "web: link lookup failed: " + to_string(target.error()));
    return server_failure(request);
  }
  auto manifest = store.objects().get(Account{target->account, "", false}, target->key);
  if (!manifest) {
    // A missing object answers 404 like a missing link; other errors are logged and answer 500.
    if (code(manifest.error()) == 404) return not_found(request);
    log_line(0, "web: link object lookup failed: " + to_string(manifest.error()));
    return server_failure(request);
  }
  const std::string name(last_segment(manifest->key));
  // The page's button asks for the file itself with ?download.
  if (!request.target.has("download") && wants_html(request.header("Accept"))) {
    auto response = text_response(
        200, HTML,
        link_page(LinkPage{name, manifest->size, target->expires_at, "/l/" + std::string(id) + "?download=1"}));
    response.headers.emplace_back("Cache-Control", "no-store");
    // The same URL yields a page or the file depending on Accept, so caches must key on that
    // header.
    response.headers.emplace_back("Vary", "Accept");
    return response;
  }
  auto response = object_response(request, *manifest, store.chunks());
  response.headers.emplace_back("Content-Disposition", attachment(name));
  response.headers.emplace_back("Cache-Control", "private, no-cache");
  response.headers.emplace_back("Vary", "Accept");
  // A 416 body is replaced by one plain line.
  if (response.status == 416) response.body = "requested range not satisfiable\n";
  if (is_download(request, response.status)) {
    // A failed count is only logged; the file response is still returned.
    if (auto counted = store.links().count_download(id); !counted)
      log_line(0, "web: link download not counted: " + to_string(counted.error()));
  }
  return response;
}

}  // namespace kelvo::server::web
