/*
 * Runs the HTTPS listener on libmicrohttpd and adapts each request to WebSite. start reads the
 * certificate and key, builds the listen address and starts a daemon with one thread per
 * connection. For each request, begin_exchange allocates an Exchange, and on_request first calls
 * decide on the headers, then feeds body pieces to a RequestBody and finally answers through send.
 * end_exchange frees the Exchange. send turns a WebResponse into a library response, streaming
 * through read_body and free_body when a BodyReader is set, and it always adds the security
 * headers. The daemon holds site_.get(), so it must stop before the WebServer dies.
 */
#include "server/web/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "server/protocol/log.h"
#include "server/web/web_site.h"

namespace kelvo::server::web {
namespace {

// BODY_PIECE is the buffer one streamed response reads into.
constexpr std::size_t BODY_PIECE = 64 * 1024;
// CONNECTION_MEMORY bounds what one connection may hold for its request line and headers.
constexpr std::size_t CONNECTION_MEMORY = 64 * 1024;
// Stack given to each connection's thread through MHD_OPTION_THREAD_STACK_SIZE. Site handlers run
// on that stack, so they are bounded by it.
constexpr std::size_t THREAD_STACK = 512 * 1024;

// Sent for Policy::Page. Everything is refused unless listed: scripts, styles, fonts, fetches and
// form posts come only from the same origin, images also as data: URLs, and the page may not be
// framed.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; style-src 'self'; font-src 'self'; img-src 'self' data:; script-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// Sent for Policy::Content. Stored content may load nothing and runs in a sandbox, so HTML a user
// uploaded cannot act as part of the site.
constexpr const char* CONTENT_POLICY = "default-src 'none'; sandbox; frame-ancestors 'none'";

// Exchange is one request in flight: made when its request line arrives, dropped when it ends.
struct Exchange {
  // The target exactly as sent, still percent-encoded. It is copied in begin_exchange, and
  // keep_raw keeps the library from decoding it first.
  std::string raw_target;
  // Set on the first on_request call, the one that carries the headers. Later calls then know they
  // carry the body or the end of it.
  bool started = false;
  // Once a response is queued, every later on_request call only discards upload data.
  bool answered = false;
  // The answer decided from the headers: a response, or a receiver of the body.
  std::optional<WebResponse> pending;
  // Holds the receiver instead of pending when the site wants the body. It is reset after a
  // refusal or after finish, so it is never fed again.
  std::unique_ptr<RequestBody> body;
};

// Reads the whole file as bytes. Only a failure to open is reported; an empty file gives an empty
// string.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the peer's address as text for per-address limits. It is "?" when the library reports no
// address or the family is neither IPv4 nor IPv6.
std::string client_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // An IPv4 client of a dual-stack socket counts as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6))
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return text;
}

// Header iterator callback. It appends each header in the order the library gives them, keeps
// repeated names, stores an absent value as empty, and returns MHD_YES so iteration continues.
MHD_Result collect_header(void* headers, MHD_ValueKind, const char* name, const char* value) {
  static_cast<Headers*>(headers)->emplace_back(name, value ? value : "");
  return MHD_YES;
}

// Content reader callback. `position` is the offset already sent, and BodyReader promises a
// nonzero count while the body lasts. A failure is logged and ends the response with an error.
ssize_t read_body(void* reader, std::uint64_t position, char* buffer, std::size_t max) {
  auto read = static_cast<BodyReader*>(reader)->read(position, std::span(buffer, max));
  if (!read) {
    log_line(0, "web: a response body stopped: " + read.error());
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  return static_cast<ssize_t>(*read);
}

// Called by the library when it destroys the response. From MHD_create_response_from_callback on,
// the response owns the reader.
void free_body(void* reader) { delete static_cast<BodyReader*>(reader); }

void add_security_headers(MHD_Response* response, Policy policy) {
  MHD_add_response_header(response, "Content-Security-Policy", policy == Policy::Page ? PAGE_POLICY : CONTENT_POLICY);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
}

// has_line_break finds what would end a header early: such a header is never sent.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A reader is released to the library, which frees it through free_body; if creation fails it is
// deleted here. A text body is copied (MHD_RESPMEM_MUST_COPY) because `answer` dies with this
// call. Destroying the response after queueing only drops this reference, and the library keeps
// the response until it is sent.
MHD_Result send(MHD_Connection* connection, WebResponse answer) {
  MHD_Response* response = nullptr;
  if (answer.reader) {
    BodyReader* reader = answer.reader.release();
    response = MHD_create_response_from_callback(answer.reader_size, BODY_PIECE, read_body, reader, free_body);
    if (!response) delete reader;
  } else {
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return MHD_NO;
  for (const auto& [name, value] : answer.headers) {
    // A name or value with CR or LF is skipped, so no stored text can end the header block or add
    // headers of its own.
    if (has_line_break(name) || has_line_break(value)) continue;
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // Added after the handler's headers, so every response carries them whatever the handler set.
  add_security_headers(response, answer.policy);
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

// Marks the exchange answered before sending, even when queueing fails. The remaining upload calls
// then only discard data.
MHD_Result answer(MHD_Connection* connection, Exchange& exchange, WebResponse response) {
  exchange.answered = true;
  return send(connection, std::move(response));
}

// A body is announced by any Transfer-Encoding or by a Content-Length other than the literal "0".
// So "00" counts as a body, and no such header means none.
bool announces_body(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  const char* encoding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding");
  return encoding || (length && std::strcmp(length, "0") != 0);
}

// decide reads the request's line and headers and asks the site what to answer.
void decide(WebSite& site, Exchange& exchange, MHD_Connection* connection, const char* method) {
  // A target that parse_request_target rejects gets 400 without asking the site.
  auto target = parse_request_target(exchange.raw_target);
  if (!target) {
    exchange.pending = text_response(400, "text/plain; charset=utf-8", "bad request\n");
    return;
  }
  WebRequest request;
  request.method = method;
  request.target = std::move(*target);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request.headers);
  request.client = client_address(connection);
  // The site answers from the line and headers alone. A RequestBody means it wants the body before
  // it decides.
  Answer answer = site.answer(request);
  if (auto* response = std::get_if<WebResponse>(&answer))
    exchange.pending = std::move(*response);
  else
    exchange.body = std::move(std::get<std::unique_ptr<RequestBody>>(answer));
}

// URI log callback. The library calls it when the request line arrives, before on_request, and the
// returned pointer becomes the *context that every on_request call and end_exchange see.
void* begin_exchange(void*, const char* uri, MHD_Connection*) {
  auto* exchange = new Exchange;
  exchange->raw_target = uri ? uri : "";
  return exchange;
}

// Completion callback, called however the request ended. A RequestBody still held is destroyed
// with the Exchange, which lets it undo an unfinished upload.
void end_exchange(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

// keep_raw leaves escapes in place: targets are decoded once, by parse_request_target.
size_t keep_raw(void*, MHD_Connection*, char* text) { return std::strlen(text); }

// Library messages are formatted into 512 bytes, so longer ones are truncated. Trailing CR and LF
// are stripped so each message logs as one line.
void log_library(void*, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  log_line(0, "web: " + line);
}

// on_request follows the library's rhythm: the first call brings the headers (the answer is
// decided then), later calls bring the body in pieces, and the last one (no data) sends the
// answer. A response queued in the first call would cost the connection its keep-alive.
MHD_Result on_request(void* site_pointer, MHD_Connection* connection, const char*, const char* method, const char*,
                      const char* upload_data, std::size_t* upload_size, void** context) {
  auto* site = static_cast<WebSite*>(site_pointer);
  auto* exchange = static_cast<Exchange*>(*context);
  // A missing Exchange means begin_exchange did not create one. MHD_NO refuses the request.
  if (!exchange) return MHD_NO;
  if (!exchange->started) {
    exchange->started = true;
    decide(*site, *exchange, connection, method);
    // A body refused from its headers is never read: answering now spares the client sending
    // it (no "100 Continue"); the connection then closes.
    if (exchange->pending && announces_body(connection))
      return answer(connection, *exchange, std::move(*exchange->pending));
    return MHD_YES;
  }
  // After an early answer the client may still send body data. Marking it consumed lets the
  // library carry on to the end of the request.
  if (exchange->answered) {
    *upload_size = 0;
    return MHD_YES;
  }
  // Example: a POST refused at its headers but sent without Content-Length or Transfer-Encoding
  // was not answered in the first call. Its first piece of data lands here with body unset and
  // pending set, and it is answered then.
  if (*upload_size > 0) {
    const std::span data(upload_data, *upload_size);
    *upload_size = 0;
    // A request refused at its headers is answered at once, without reading its body.
    if (!exchange->body) return answer(connection, *exchange, std::move(*exchange->pending));
    // receive returns nullopt to ask for more. A response is a refusal: the receiver is dropped
    // before answering, so it undoes what it had begun.
    auto refused = exchange->body->receive(data);
    if (!refused) return MHD_YES;
    exchange->body.reset();
    return answer(connection, *exchange, std::move(*refused));
  }
  // The final call brings no data. A receiver completes through finish; without one, the response
  // decided from the headers is sent only now, which keeps the connection alive.
  if (exchange->body) {
    WebResponse response = exchange->body->finish();
    exchange->body.reset();
    return answer(connection, *exchange, std::move(response));
  }
  return answer(connection, *exchange, std::move(*exchange->pending));
}

std::expected<sockaddr_in6, std::string> listen_address(const WebOptions& options) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(options.port);
  in_addr v4{};
  if (::inet_pton(AF_INET6, options.host.c_str(), &address.sin6_addr) == 1) return address;
  if (::inet_pton(AF_INET, options.host.c_str(), &v4) == 1) {
    // An IPv4 address listens as its IPv4-mapped form on a dual-stack socket.
    address.sin6_addr.s6_addr[10] = 0xff;
    address.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&address.sin6_addr.s6_addr[12], &v4, 4);
    return address;
  }
  return std::unexpected("cannot listen on " + options.host + ": not an IP address");
}

}  // namespace

WebServer::WebServer(std::unique_ptr<WebSite> site) : site_(std::move(site)) {}

// The certificate, key and address are checked before any site or socket is made. A missing file
// or a bad host then fails without side effects.
std::expected<std::unique_ptr<WebServer>, std::string> WebServer::start(Store& store, const WebOptions& options) {
  auto certificate = read_text_file(options.certificate_file);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = read_text_file(options.key_file);
  if (!key) return std::unexpected(key.error());
  auto address = listen_address(options);
  if (!address) return std::unexpected(address.error());

  // The site is created before the daemon because on_request receives site_.get(). The WebServer
  // owns it, and stop runs before it is destroyed.
  std::unique_ptr<WebServer> server(new WebServer(std::make_unique<WebSite>(store, options)));
  // MHD_USE_IPv6 with MHD_USE_DUAL_STACK serves IPv4 clients on the same socket as mapped
  // addresses; client_address turns them back into IPv4.
  const unsigned flags = MHD_USE_TLS | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_IPv6 |
                         MHD_USE_DUAL_STACK | MHD_USE_ERROR_LOG;
  // The priority string removes every TLS version and then allows only 1.3 and 1.2. The URI log
  // callback creates each Exchange and NOTIFY_COMPLETED frees it. The unescape callback leaves
  // targets raw for parse_request_target.
  server->daemon_ =
      MHD_start_daemon(flags, options.port, nullptr, nullptr, on_request, server->site_.get(),                   //
                       MHD_OPTION_EXTERNAL_LOGGER, log_library, nullptr,                                         //
                       MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&*address),                       //
                       MHD_OPTION_HTTPS_MEM_CERT, certificate->c_str(), MHD_OPTION_HTTPS_MEM_KEY, key->c_str(),  //
                       MHD_OPTION_HTTPS_PRIORITIES, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2",                //
                       MHD_OPTION_CONNECTION_LIMIT, options.max_connections,                                     //
                       MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.max_connections_per_address,                  //
                       MHD_OPTION_CONNECTION_TIMEOUT, options.idle_timeout_secs,                                 //
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,                                    //
                       MHD_OPTION_THREAD_STACK_SIZE, THREAD_STACK,                                               //
                       MHD_OPTION_URI_LOG_CALLBACK, begin_exchange, nullptr,                                     //
                       MHD_OPTION_NOTIFY_COMPLETED, end_exchange, nullptr,                                       //
                       MHD_OPTION_UNESCAPE_CALLBACK, keep_raw, nullptr,                                          //
                       MHD_OPTION_END);
  if (!server->daemon_)
    return std::unexpected("cannot serve HTTPS on [" + options.host + "]:" + std::to_string(options.port));
  // With port 0 the port actually bound is read back. If the daemon cannot report it, the
  // requested port is kept.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info ? info->port : options.port;
  return server;
}

WebServer::~WebServer() { stop(); }

// Clearing daemon_ makes stop harmless to call again, as the destructor does after an explicit
// stop.
void WebServer::stop() {
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace kelvo::server::web
