// HostRoute: which site a request is for, from its Host header.
//
// One listener serves three kinds of site: the server's own (share links, path-style buckets),
// transfer pages at <handle>.<page domain>, and buckets at <bucket>.<s3 domain>. Domains are
// configured as host names, optionally with a port ("transfer.localhost:8443"); the port is
// ignored when matching.
//
//   auto route = route_host(request.header("Host"), "transfer.kelvo.ch", "s3.kelvo.ch");
//   if (route.site == Site::Page) serve_page(route.label);
#pragma once

#include <string>
#include <string_view>

namespace kelvo::server::web {

enum class Site {
  Main,     // the server's own host, or any host that is not below the two domains
  Page,     // <label>.<page domain>
  Bucket,   // <label>.<s3 domain>
  Unknown,  // below a domain but not one label (a.b.<domain>), or a malformed Host: 404
};

struct HostRoute {
  Site site = Site::Main;
  std::string label;  // the handle or bucket name, lower-cased; empty for Main and Unknown
};

// host_name strips the port (and the brackets of an IPv6 literal) and a trailing dot, and
// lower-cases: "Ada.Transfer.Localhost:8443" -> "ada.transfer.localhost".
std::string host_name(std::string_view host_or_authority);

// route_host classifies a Host header value. The S3 domain itself (no label) is Main: its
// requests are path style. An empty Host is Main. A label must be 1-63 bytes of a-z, 0-9 and
// '-' (after lower-casing); anything else below a domain is Unknown.
HostRoute route_host(std::string_view host, std::string_view page_domain, std::string_view s3_domain);

}  // namespace kelvo::server::web
