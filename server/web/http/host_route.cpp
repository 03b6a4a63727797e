#include "server/web/http/host_route.h"

#include <algorithm>
#include <array>
#include <optional>

namespace kelvo::server::web {
namespace {

// A DNS name is at most 253 bytes; with a port and brackets a Host value stays below 255.
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-' || c == ':' ||
         c == '[' || c == ']';
}

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// is_well_formed_host accepts "name[:port]" and "[v6][:port]", the port being digits (maybe none).
bool is_well_formed_host(std::string_view host) {
  if (host.size() > kMaxHostBytes || !std::all_of(host.begin(), host.end(), is_host_char)) return false;
  std::string_view rest;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || host.find('[', 1) != std::string_view::npos) return false;
    rest = host.substr(close + 1);
  } else {
    if (host.find(']') != std::string_view::npos) return false;
    const std::size_t colon = host.find(':');
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && all_digits(rest.substr(1));
}

bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes && std::all_of(label.begin(), label.end(), is_label_char);
}

struct Domain {
  std::string name;
  Site site;
};

// route_below places `name` below `domain`: nothing when it is not below it at all.
std::optional<HostRoute> route_below(const std::string& name, const Domain& domain) {
  if (domain.name.empty() || name.size() < domain.name.size() + 1 || !name.ends_with(domain.name)) return std::nullopt;
  const std::size_t dot = name.size() - domain.name.size() - 1;
  if (name[dot] != '.') return std::nullopt;
  std::string label = name.substr(0, dot);
  if (!is_label(label)) return HostRoute{Site::Unknown, {}};
  return HostRoute{domain.site, std::move(label)};
}

}  // namespace

std::string host_name(std::string_view host_or_authority) {
  std::string_view name = host_or_authority;
  if (name.starts_with('[')) {
    name.remove_prefix(1);
    name = name.substr(0, name.find(']'));
  } else {
    name = name.substr(0, name.find(':'));
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return lowered;
}

HostRoute route_host(std::string_view host, std::string_view page_domain, std::string_view s3_domain) {
  if (host.empty()) return {};
  if (!is_well_formed_host(host)) return {Site::Unknown, {}};
  const std::string name = host_name(host);
  if (name.empty()) return {Site::Unknown, {}};
  std::array<Domain, 2> domains{Domain{host_name(page_domain), Site::Page}, Domain{host_name(s3_domain), Site::Bucket}};
  // A domain itself is the main site (path-style requests), even when it lies below the other.
  if (name == domains[0].name || name == domains[1].name) return {};
  // The more specific domain decides first, should one lie below the other.
  if (domains[1].name.size() > domains[0].name.size()) std::swap(domains[0], domains[1]);
  for (const Domain& domain : domains) {
    if (auto route = route_below(name, domain)) return *route;
  }
  return {};
}

}  // namespace kelvo::server::web
