// S3Client against a scripted loopback server: how it retries, what it refuses, and that what
// libcurl signs is the signature AWS computes (checked here independently, since the local S3
// server the other tests use accepts any well-formed signature).
#include "server/store/s3_client.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "server/store/secret.h"
#include "tests/server/store/loopback_http.h"

namespace kelvo::server {
namespace {

using kelvo::testing::HttpReply;
using kelvo::testing::HttpRequest;
using kelvo::testing::LoopbackHttp;

// Sample credentials; the error tests check that neither the secret nor the token ever appears in
// an error's text.
constexpr const char* KEY_ID = "AKIDEXAMPLE";
constexpr const char* SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* TOKEN = "FwoGZXIvYXdzEXAMPLETOKEN";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256 in hex through to_hex, compared with x-amz-content-sha256 and used to hash the canonical
// request.
std::string sha256_hex(const std::string& data) {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
  return to_hex(digest);
}

// The raw 32-byte HMAC-SHA256 kept as a string, so it can key the next HMAC in the signing-key
// chain.
std::string hmac(const std::string& key, const std::string& data) {
  std::string out(32, '\0');
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), out.data());
  return out;
}

// field reads NAME=VALUE (up to ',' or the end) out of an Authorization header.
std::string field(const std::string& authorization, const std::string& name) {
  const std::size_t at = authorization.find(name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 1;
  // Without a following ',' find gives npos and substr takes the rest, as for Signature, which
  // comes last.
  return authorization.substr(start, authorization.find(',', start) - start);
}

// sigv4_problem checks a request's AWS Signature Version 4 as the service does, from the
// algorithm's definition; it returns what is wrong, or "".
std::string sigv4_problem(const HttpRequest& r, const std::string& secret, const std::string& region) {
  // header gives "" for an absent header; names are looked up exactly as given.
  auto header = [&](const std::string& name) { return r.headers.contains(name) ? r.headers.at(name) : ""; };
  const std::string authorization = header("authorization");
  if (!authorization.starts_with("AWS4-HMAC-SHA256 ")) return "not a SigV4 authorization: " + authorization;
  const std::string credential = field(authorization, "Credential");
  const std::string signed_headers = field(authorization, "SignedHeaders");
  const std::string signature = field(authorization, "Signature");
  const std::string date = header("x-amz-date");
  // The scope is the first eight characters of x-amz-date (the day), then the region, the service
  // s3 and aws4_request.
  const std::string scope = date.substr(0, 8) + "/" + region + "/s3/aws4_request";
  if (credential != std::string(KEY_ID) + "/" + scope) return "credential scope " + credential;
  if (header("x-amz-content-sha256") != sha256_hex(r.body)) return "x-amz-content-sha256 is not the body's";
  // host, the body hash and the date must all be signed. Wrapping the list in ';' makes each name
  // match whole.
  for (const char* needed : {"host", "x-amz-content-sha256", "x-amz-date"})
    if ((";" + signed_headers + ";").find(std::string(";") + needed + ";") == std::string::npos)
      return std::string(needed) + " is not signed";

  const std::size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  std::vector<std::string> params;
  if (q != std::string::npos) {
    std::stringstream query(r.target.substr(q + 1));
    // A parameter without '=' gets an empty value. Parameters are sorted as they arrived, still
    // escaped, so the client must sign the query in the form it sends it.
    for (std::string p; std::getline(query, p, '&');) params.push_back(p.find('=') == std::string::npos ? p + "=" : p);
  }
  std::sort(params.begin(), params.end());
  std::string canonical_query;
  for (const std::string& p : params) canonical_query += (canonical_query.empty() ? "" : "&") + p;
  std::string canonical_headers;
  std::stringstream names(signed_headers);
  // Canonical headers follow the order of SignedHeaders, with values exactly as received.
  for (std::string name; std::getline(names, name, ';');) canonical_headers += name + ":" + header(name) + "\n";
  const std::string canonical = r.method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                                signed_headers + "\n" + header("x-amz-content-sha256");
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(canonical);
  // The signing key is an HMAC chain over the day, the region, "s3" and "aws4_request", starting
  // from "AWS4" plus the secret.
  std::string key = hmac("AWS4" + secret, date.substr(0, 8));
  for (const std::string& part : {region, std::string("s3"), std::string("aws4_request")}) key = hmac(key, part);
  const std::string mac = hmac(key, to_sign);
  const std::string expected = to_hex({reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size()});
  return expected == signature ? "" : "signature " + signature + " instead of " + expected;
}

class S3ClientScriptedTest : public ::testing::Test {
 protected:
  // client speaks to `http` with quick retries and a short stall timeout.
  std::unique_ptr<S3Client> client(const LoopbackHttp& http, const std::string& token = "") {
    // Requests go to the loopback endpoint with the bucket in the path, /kelvo/...; the put's
    // target below confirms this.
    auto where = parse_s3_location("s3://kelvo/drive?endpoint=" + http.url() + "&region=eu-central-1").value();
    S3ClientOptions options;
    options.backoff = {4, std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
    // A one-second stall timeout lets the stalled-answer case give up its try quickly.
    options.stall_timeout = std::chrono::seconds(1);
    options.try_timeout = std::chrono::milliseconds(500);
    return std::make_unique<S3Client>(where, S3Credentials{KEY_ID, SECRET, token}, options);
  }
};

TEST_F(S3ClientScriptedTest, EveryRequestCarriesAValidSignature) {
  const std::string listing =
      "<ListBucketResult><Contents><Key>drive/ab</Key><Size>3</Size>"
      "<LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents><IsTruncated>false</IsTruncated>"
      "</ListBucketResult>";
  // The script gives the listing, head, ranged get, put and delete fixed replies, so that every
  // call succeeds.
  LoopbackHttp http([&](const HttpRequest& r) {
    if (r.method == "GET" && r.target.find("list-type=2") != std::string::npos) return HttpReply{200, listing};
    if (r.method == "HEAD")
      return HttpReply{200, "", {{"Content-Length", "3"}, {"Last-Modified", "Fri, 02 Jan 2026 03:04:05 GMT"}}};
    if (r.method == "GET") return HttpReply{206, "ell", {{"Content-Range", "bytes 1-3/11"}}};
    return HttpReply{r.method == "DELETE" ? 204 : 200};
  });
  // The five calls run twice, first without a session token and then with one: requests 0-4 and
  // 5-9, ten in all.
  for (const std::string token : {"", TOKEN}) {
    auto s3 = client(http, token);
    ASSERT_TRUE(s3->put_object("drive/ab", bytes_of("hello world")).has_value());
    std::uint8_t out[3];
    auto got = s3->get_object("drive/ab", 1, out);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->total, 11u);
    auto info = s3->head_object("drive/ab");
    ASSERT_TRUE(info.has_value() && info->has_value());
    EXPECT_EQ((*info)->size, 3u);
    EXPECT_EQ((*info)->modified_at, 1767323045);
    ASSERT_TRUE(s3->delete_object("drive/ab").has_value());
    // A continuation token needs escaping: it is signed as sent.
    auto page = s3->list_objects("drive/", "1ynAbv/C5eP+WS9d=");
    ASSERT_TRUE(page.has_value()) << page.error().text;
    EXPECT_EQ(page->objects.size(), 1u);
  }
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const HttpRequest& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(sigv4_problem(r, SECRET, "eu-central-1"), "");
  }
  const HttpRequest& put = requests[0];
  EXPECT_EQ(put.target, "/kelvo/drive/ab");
  EXPECT_EQ(put.headers.at("content-md5"), "XrY7u+Ae7tCTyyK7j1rNww==") << "the MD5 of \"hello world\"";
  // Without a token no x-amz-security-token is sent. With one, the header is present and is named
  // in the Authorization header's signed headers.
  EXPECT_FALSE(requests[0].headers.contains("x-amz-security-token"));
  EXPECT_EQ(requests[5].headers.at("x-amz-security-token"), TOKEN);
  EXPECT_NE(requests[5].headers.at("authorization").find("x-amz-security-token"), std::string::npos) << "signed";
  // Asking for 3 bytes from offset 1 sends the inclusive range 1-3.
  EXPECT_EQ(requests[1].headers.at("range"), "bytes=1-3");
  // The query parameters are sorted, and '/', '+' and '=' are escaped, so the target is already in
  // canonical form.
  EXPECT_EQ(requests[4].target,
            "/kelvo?continuation-token=1ynAbv%2FC5eP%2BWS9d%3D&list-type=2&max-keys=1000&prefix=drive%2F");
}

TEST_F(S3ClientScriptedTest, PassingFailuresAreRetriedWithGrowingWaits) {
  struct Case {
    const char* name;
    std::vector<HttpReply> script;  // then 200
  };
  const Case cases[] = {
      {"5xx", {HttpReply{503, "<Error><Code>SlowDown</Code></Error>"}, HttpReply{500}}},
      {"429 and RequestTimeout", {HttpReply{429}, HttpReply{400, "<Error><Code>RequestTimeout</Code></Error>"}}},
      {"a dropped connection", {HttpReply::drop()}},
      {"a stalled answer", {HttpReply::stall()}},
      {"another ETag than the body's MD5", {HttpReply{200, "", {{"ETag", "\"00000000000000000000000000000000\""}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> n{0};
    LoopbackHttp http([&](const HttpRequest&) {
      const std::size_t i = n++;
      // Once the script runs out, a 200 answers with an ETag the client accepts. A 200 with
      // another ETag is treated as a passing failure, and the body is sent again.
      return i < c.script.size() ? c.script[i] : HttpReply{200, "", {{"ETag", "\"5eb63bbbe01eeed093cb22bb8f5acdc3\""}}};
    });
    const auto start = std::chrono::steady_clock::now();
    auto put = client(http)->put_object("drive/ab", bytes_of("hello world"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(put.has_value()) << put.error().text;
    const auto requests = http.requests();
    // One request per scripted failure, plus the one that succeeds.
    ASSERT_EQ(requests.size(), c.script.size() + 1);
    // The body is sent in full on every try, not resumed.
    for (const HttpRequest& r : requests) EXPECT_EQ(r.body, "hello world") << "the whole body, every time";
    // Waits of 10-20 ms, then 20-40 ms: at least their lower halves passed.
    EXPECT_GE(took, std::chrono::milliseconds(c.script.size() == 1 ? 10 : 30));
  }
}

TEST_F(S3ClientScriptedTest, RetriesEndAndLastingRefusalsAreNotRetried) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::size_t tries;
    long status;
    const char* code;
  };
  // A lasting 503 uses all four tries; 403 and 404 fail on the first.
  const Case cases[] = {
      {"a service that keeps failing", HttpReply{503, "<Error><Code>ServiceUnavailable</Code></Error>"}, 4, 503,
       "ServiceUnavailable"},
      {"a refusal", HttpReply{403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"}, 1, 403,
       "SignatureDoesNotMatch"},
      {"a missing bucket", HttpReply{404, "<Error><Code>NoSuchBucket</Code></Error>"}, 1, 404, "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttp http([&](const HttpRequest&) { return c.reply; });
    auto put = client(http, TOKEN)->put_object("drive/ab", bytes_of("hello world"));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(http.requests().size(), c.tries);
    EXPECT_EQ(put.error().status, c.status);
    EXPECT_EQ(put.error().code, c.code);
    // The error names the operation and the key, but never the secret or the token.
    EXPECT_NE(put.error().text.find("PUT drive/ab"), std::string::npos) << put.error().text;
    for (const char* secret : {SECRET, TOKEN}) EXPECT_EQ(put.error().text.find(secret), std::string::npos);
  }
}

TEST_F(S3ClientScriptedTest, NoServerMeansBoundedTriesAndAPlainError) {
  int port;
  {
    // The server closes as its scope ends, leaving a port that nothing listens on.
    LoopbackHttp gone([](const HttpRequest&) { return HttpReply{}; });
    port = gone.port();
  }
  auto where = parse_s3_location("s3://kelvo/drive?endpoint=http://127.0.0.1:" + std::to_string(port)).value();
  S3ClientOptions options;
  // Three tries with waits of 10-40 ms keep the refused connections quick.
  options.backoff = {3, std::chrono::milliseconds(10), std::chrono::milliseconds(40)};
  S3Client s3(where, S3Credentials{KEY_ID, SECRET, TOKEN}, options);
  std::uint8_t out[4];
  auto got = s3.get_object("drive/ab", 0, out);
  ASSERT_FALSE(got.has_value());
  // Status 0: no HTTP answer was ever received. The key id is kept out of the text as well.
  EXPECT_EQ(got.error().status, 0);
  EXPECT_NE(got.error().text.find("GET drive/ab"), std::string::npos) << got.error().text;
  for (const char* secret : {SECRET, TOKEN, KEY_ID}) EXPECT_EQ(got.error().text.find(secret), std::string::npos);
}

TEST_F(S3ClientScriptedTest, MoreThanTheRangeAskedForIsCutToIt) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::uint64_t offset;
    const char* expected;
  };
  // get_object fills the 4-byte out from offset, and total is the whole object's size. A longer
  // 206 is cut to the first 4 bytes; a 200 carrying the whole object is read from offset 3,
  // "3456".
  const Case cases[] = {
      {"a longer range", HttpReply{206, "0123456789abcd", {{"Content-Range", "bytes 0-13/14"}}}, 0, "0123"},
      {"the whole object, the range ignored", HttpReply{200, "0123456789abcd"}, 3, "3456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttp http([&](const HttpRequest&) { return c.reply; });
    std::uint8_t out[4];
    auto got = client(http)->get_object("drive/ab", c.offset, out);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->bytes, 4u);
    EXPECT_EQ(got->total, 14u);
    EXPECT_EQ(std::string(out, out + 4), c.expected);
    EXPECT_EQ(http.requests().size(), 1u);
  }
  // A 206 whose Content-Range starts at 8 when 0 was asked for is refused rather than copied.
  LoopbackHttp elsewhere([](const HttpRequest&) {
    return HttpReply{206, "89ab", {{"Content-Range", "bytes 8-11/14"}}};
  });
  std::uint8_t out[4];
  EXPECT_FALSE(client(elsewhere)->get_object("drive/ab", 0, out).has_value()) << "another range than asked for";
}

}  // namespace
}  // namespace kelvo::server
