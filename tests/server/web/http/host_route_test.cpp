/*
 * Checks host routing. host_name normalizes a Host header value. route_host places a host in the
 * main site, a labelled transfer page, a labelled bucket, or Unknown, given the page and bucket
 * parent domains.
 */
#include "server/web/http/host_route.h"

#include <gtest/gtest.h>

namespace kelvo::server::web {
namespace {

// The name is lowercased, and the port, IPv6 brackets and one trailing dot are dropped.
TEST(HostRouteTest, HostNameDropsPortBracketsAndTrailingDot) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Ada.Transfer.Localhost:8443", "ada.transfer.localhost"},
      {"kelvo.ch.", "kelvo.ch"},
      {"kelvo.ch.:443", "kelvo.ch"},
      {"[::1]:8443", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"", ""},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(host_name(host), name) << host;
}

// A label is the single leftmost part directly under a configured parent. The parents themselves,
// other hosts and bare addresses route to Main. Labels with dots, underscores, spaces or non-ASCII
// bytes, labels over 63 characters, and malformed ports or brackets give Unknown.
TEST(HostRouteTest, RoutesEachSite) {
  struct Case {
    std::string_view host;
    Site site;
    std::string_view label;
  };
  const Case cases[] = {
      {"", Site::Main, ""},
      {"drive.kelvo.ch", Site::Main, ""},
      {"drive.kelvo.ch:443", Site::Main, ""},
      {"127.0.0.1:8443", Site::Main, ""},
      {"[::1]:8443", Site::Main, ""},
      {"transfer.kelvo.ch", Site::Main, ""},
      {"s3.kelvo.ch", Site::Main, ""},
      {"S3.Kelvo.CH.:443", Site::Main, ""},
      {"xs3.kelvo.ch", Site::Main, ""},
      {"ada.transfer.kelvo.ch", Site::Page, "ada"},
      {"Ada.Transfer.Kelvo.ch:8443", Site::Page, "ada"},
      {"photos-2024.s3.kelvo.ch", Site::Bucket, "photos-2024"},
      {"photos.s3.kelvo.ch.", Site::Bucket, "photos"},
      {std::string_view("a123456789b123456789c123456789d123456789e123456789f123456789abc.s3.kelvo.ch"), Site::Bucket,
       "a123456789b123456789c123456789d123456789e123456789f123456789abc"},
      {"a123456789b123456789c123456789d123456789e123456789f123456789abcd.s3.kelvo.ch", Site::Unknown, ""},
      {"a.b.s3.kelvo.ch", Site::Unknown, ""},
      {".s3.kelvo.ch", Site::Unknown, ""},
      {"a_b.transfer.kelvo.ch", Site::Unknown, ""},
      {"ada.transfer.kelvo.ch:x", Site::Unknown, ""},
      {"ada.transfer.kelvo.ch:443:1", Site::Unknown, ""},
      {"ada transfer.kelvo.ch", Site::Unknown, ""},
      {"ada.transfer.kelvo.ch/x", Site::Unknown, ""},
      {"[::1", Site::Unknown, ""},
      {"::1]", Site::Unknown, ""},
      {"[::1]x", Site::Unknown, ""},
      {":443", Site::Unknown, ""},
      {"\xC3\xA8.s3.kelvo.ch", Site::Unknown, ""},
  };
  for (const Case& c : cases) {
    // The bucket parent is configured with a port, and routing still matches hosts given with or
    // without one.
    const HostRoute route = route_host(c.host, "transfer.kelvo.ch", "s3.kelvo.ch:443");
    EXPECT_EQ(route.site, c.site) << c.host;
    EXPECT_EQ(route.label, c.label) << c.host;
  }
  // Here the parent has no port, and an overlong label is still refused.
  EXPECT_EQ(route_host(std::string(240, 'a') + ".s3.kelvo.ch", "transfer.kelvo.ch", "s3.kelvo.ch").site, Site::Unknown);
}

// When the page domain lies under the bucket domain, the deeper match wins over reading its first
// part as a bucket label.
TEST(HostRouteTest, TheMoreSpecificDomainWins) {
  const HostRoute page = route_host("ada.p.s3.localhost", "p.s3.localhost", "s3.localhost");
  EXPECT_EQ(page.site, Site::Page);
  EXPECT_EQ(page.label, "ada");
  const HostRoute bucket = route_host("ada.s3.localhost", "p.s3.localhost", "s3.localhost");
  EXPECT_EQ(bucket.site, Site::Bucket);
  EXPECT_EQ(route_host("p.s3.localhost", "p.s3.localhost", "s3.localhost").site, Site::Main);
}

// An empty page or bucket domain matches nothing, so these hosts route to Main.
TEST(HostRouteTest, AnUnconfiguredDomainRoutesNothing) {
  EXPECT_EQ(route_host("ada.localhost", "", "s3.localhost").site, Site::Main);
  EXPECT_EQ(route_host("ada", "", "").site, Site::Main);
}

}  // namespace
}  // namespace kelvo::server::web
