// The server's web face end to end: the real kelvo-server program, content put there through the
// protocol, and real HTTP clients from Debian (curl, the AWS CLI, s3cmd, rclone) fetching it over
// HTTPS. One server serves the whole suite; each test makes its own objects.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "core/net/runtime.h"
#include "tests/cli/kelvo_process.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Passed to the server as --page-max-file; TransferPageLimits sends one byte more to be refused,
// and files one byte less to fill the daily allowance.
constexpr std::uint64_t MAX_PAGE_FILE = 6'000'000;
// 4 MiB. Files of 2 * CHUNK + n bytes, and ranges near multiples of CHUNK, make reads cross what
// the tests treat as chunk boundaries.
constexpr std::size_t CHUNK = 4 * 1024 * 1024;

// Seeded, so each test's content is the same on every run; each byte is the low 8 bits of one
// 64-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// run_tool runs a program found on PATH (run_process takes a path).
Finished run_tool(std::vector<std::string> argv) {
  // Going through env also lets leading NAME=value arguments set the environment and -u NAME
  // remove a variable; aws() and the rclone runs rely on both.
  argv.insert(argv.begin(), "/usr/bin/env");
  return run_process(argv);
}

// HttpReply is what curl received: the status, the headers of the last response (names in lower
// case) and the body.
struct HttpReply {
  // Stays 0 when curl wrote no header file, as when the connection failed.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // curl's standard error, printed in failure messages.
  std::string error;

  // Takes a lower-case name; a header that was not received reads as "", so comparing with "" also
  // checks that it is absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The status comes from the three characters after the first space of the status line ("HTTP/2
// 206" gives 206). With several responses only the last one's headers remain, and a repeated
// header keeps its last value.
std::map<std::string, std::string> parse_headers(const std::string& text, int& status) {
  std::map<std::string, std::string> headers;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      headers.clear();  // only the last response's (after a 100 Continue)
      status = std::stoi(line.substr(line.find(' ') + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    // The blank line that ends each header block has no colon and is skipped.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Header names are case-insensitive in HTTP, so they are stored lower-case and looked up that
    // way.
    headers[lower(line.substr(0, colon))] = value;
  }
  return headers;
}

// One server, its directory and an admin connection are shared by every test of a suite through
// static pointers set in SetUpTestSuite. Tests store objects under the admin's home bucket through
// the protocol and fetch them over HTTPS with outside clients.
class WebFaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fresh directory on memory-backed /dev/shm; mkdtemp replaces the X's in place.
    char pattern[] = "/dev/shm/kelvo-web-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    ServerProcessOptions options;
    options.base_dir = *dir_;
    // The two domains produce host names like studio.transfer.localhost and catalogo.s3.localhost.
    // The size, daily, idle and per-address limits are the values TransferPageLimits and
    // SlowAndGreedyClientsAreCutOff test against.
    options.serve_args = {"--page-domain",
                          "transfer.localhost",
                          "--s3-domain",
                          "s3.localhost",
                          "--page-max-file",
                          std::to_string(MAX_PAGE_FILE),
                          "--page-max-day",
                          "20000000",
                          "--http-idle-timeout",
                          "2",
                          "--http-max-per-address",
                          "24"};
    // server_ owns the process from here until TearDownTestSuite deletes it.
    server_ = ServerProcess::create(options).release();
    server_->start();
    // The admin logs in once, and every helper below uses that connection.
    auto c = net::block_on(KelvoConnection::login(server_->address(), server_->admin_email, server_->admin_password,
                                                  server_->connect_options()));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    connection_ = new KelvoConnection::Ptr(*c);
    // Every key the tests use is this home bucket, a slash and a relative path.
    home_ = new std::string((*c)->home_bucket().value());
  }
  // The connection is deleted before the server it talks to, and the directory is removed only
  // after the server is gone.
  static void TearDownTestSuite() {
    delete connection_;
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
    delete home_;
  }

  static KelvoConnection& kelvo() { return **connection_; }
  static const std::string& home() { return *home_; }
  static fs::path dir() { return *dir_; }

  // put stores `bytes` under the account's `relative` key.
  static void put(const std::string& relative, const std::string& bytes) {
    // Each put rewrites the same local file, so puts must not overlap; gtest runs these tests one
    // at a time.
    const fs::path local = dir() / "upload.tmp";
    spit(local, bytes);
    auto put = net::block_on(kelvo().put_file(local.string(), home() + "/" + relative, nullptr));
    ASSERT_TRUE(put.has_value()) << put.error().message;
  }

  static std::string link_to(const std::string& relative) {
    // The link lasts 3600 seconds; on failure the test is marked failed and the URL is empty.
    auto link = net::block_on(kelvo().make_link(home() + "/" + relative, 3600));
    EXPECT_TRUE(link.has_value());
    return link ? link->url : "";
  }

  static std::string publish(const std::string& folder, const std::string& bucket) {
    // Returns the bucket name that was bound, or an empty string when binding failed.
    auto bound = net::block_on(kelvo().bind_bucket(folder, bucket));
    EXPECT_TRUE(bound.has_value()) << bound.error().message;
    return bound.value_or("");
  }

  static void set_page(const std::string& handle, const std::string& title, int scene) {
    // The suite's account has one page, so each call replaces the handle, title and scene set
    // before.
    const std::string page = json{{"handle", handle}, {"title", title}, {"scene", scene}}.dump();
    auto saved = net::block_on(kelvo().self_rpc("set_page", page));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }

  // page_of_new_account makes an account (its password: its name twice) with a transfer page of
  // its own: an account has one page.
  static KelvoConnection::Ptr page_of_new_account(const std::string& name, const std::string& title, int scene) {
    const std::string email = name + "@example.org";
    EXPECT_TRUE(net::block_on(kelvo().admin_create_user(name, email, name + name, false)).has_value());
    auto other =
        net::block_on(KelvoConnection::login(server_->address(), email, name + name, server_->connect_options()));
    EXPECT_TRUE(other.has_value()) << other.error().message;
    // A failed login returns a null pointer, with the test already marked failed.
    if (!other) return nullptr;
    const std::string page = json{{"handle", name}, {"title", title}, {"scene", scene}}.dump();
    EXPECT_TRUE(net::block_on((*other)->self_rpc("set_page", page)).has_value());
    return *other;
  }

  // curl runs curl against the server; `host`, when given, is the name asked for (reached on
  // loopback whatever it is).
  static HttpReply curl(const std::string& path, std::vector<std::string> extra = {}, const std::string& host = "") {
    // The reply files have fixed names and are removed first, so a curl that writes nothing leaves
    // an empty reply rather than the previous call's.
    const fs::path headers = dir() / "headers.txt";
    const fs::path body = dir() / "body.bin";
    fs::remove(headers);
    fs::remove(body);
    const std::string port = std::to_string(server_->web_port());
    // -sS hides progress but keeps errors, --cacert trusts the server's test CA, -D and -o
    // separate headers from body, and --max-time bounds a hung request.
    std::vector<std::string> argv{
        "curl",        "-sS",        "--cacert", server_->ca_file().string(), "-D", headers.string(), "-o",
        body.string(), "--max-time", "30"};
    // With empty source host and port, --connect-to sends every connection to loopback on the web
    // port, while the URL's name still goes out as SNI and Host.
    if (!host.empty()) argv.insert(argv.end(), {"--connect-to", "::127.0.0.1:" + port});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Without a host, the request goes straight to localhost on the web port.
    argv.push_back("https://" + (host.empty() ? std::string("localhost") : host) + ":" + port + path);
    Finished run = run_tool(argv);
    HttpReply reply;
    reply.error = run.err;
    if (fs::exists(headers)) reply.headers = parse_headers(slurp(headers), reply.status);
    if (fs::exists(body)) reply.body = slurp(body);
    return reply;
  }

  // Keeps the link's path from /l/ onward, so curl() can fetch it from localhost.
  static std::string link_path(const std::string& url) { return url.substr(url.find("/l/")); }

  inline static fs::path* dir_ = nullptr;
  inline static ServerProcess* server_ = nullptr;
  inline static KelvoConnection::Ptr* connection_ = nullptr;
  inline static std::string* home_ = nullptr;
};

TEST_F(WebFaceTest, ALinkGivesBrowsersAPageAndEveryoneElseTheFile) {
  // Two full chunks and a 1234-byte tail, under a name with spaces and a non-ASCII letter.
  const std::string bytes = random_bytes(2 * CHUNK + 1234, 1);
  put("Documenti/Relazione è pronta.pdf", bytes);
  const std::string url = link_to("Documenti/Relazione è pronta.pdf");
  ASSERT_THAT(url, StartsWith(server_->web_url() + "/l/"));

  // A browser's navigation gets the page, in Italian, with the button.
  auto page = curl(link_path(url), {"-H", "Accept: text/html,application/xhtml+xml,*/*;q=0.8"});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.header("content-type"), StartsWith("text/html"));
  EXPECT_THAT(page.body, HasSubstr("Relazione è pronta.pdf"));
  EXPECT_THAT(page.body, HasSubstr("Scarica"));
  EXPECT_THAT(page.header("content-security-policy"), HasSubstr("default-src 'none'"));
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");

  // curl and wget get the bytes, named in both forms of RFC 6266.
  auto file = curl(link_path(url));
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == bytes) << file.body.size();
  // The plain filename puts _ in place of the non-ASCII letter, while filename* carries it
  // percent-encoded as UTF-8.
  EXPECT_EQ(file.header("content-disposition"),
            "attachment; filename=\"Relazione _ pronta.pdf\"; filename*=UTF-8''Relazione%20%C3%A8%20pronta.pdf");
  EXPECT_EQ(file.header("accept-ranges"), "bytes");
  EXPECT_THAT(file.header("content-security-policy"), HasSubstr("sandbox"));
  // The quoted ETag is sent back below to revalidate.
  const std::string etag = file.header("etag");
  ASSERT_THAT(etag, StartsWith("\""));

  // HEAD, revalidation and the button's own request.
  auto head = curl(link_path(url), {"-I"});
  // HEAD reports the full length without sending a body.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
  // Sending back the same ETag gives 304 Not Modified.
  EXPECT_EQ(curl(link_path(url), {"-H", "If-None-Match: " + etag}).status, 304);
  // ?download=1 gets the file even when the request accepts HTML, as the page's button does.
  auto button = curl(link_path(url) + "?download=1", {"-H", "Accept: text/html"});
  EXPECT_EQ(button.status, 200);
  EXPECT_TRUE(button.body == bytes);

  // curl -OJ names the file from the header (curl reads only the plain form, the fallback).
  const fs::path out = dir() / "out";
  fs::create_directories(out);
  // curl -O writes into the working directory, so the shell moves into out first.
  Finished saved = run_tool(
      {"sh", "-c",
       "cd '" + out.string() + "' && curl -sS -OJ --cacert '" + server_->ca_file().string() + "' '" + url + "'"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_TRUE(slurp(out / "Relazione _ pronta.pdf") == bytes);

  // Its owner sees three downloads: curl's, the button's and curl -OJ's; the page, HEAD and the
  // revalidation handed out no file.
  auto links = net::block_on(kelvo().list_links());
  ASSERT_TRUE(links.has_value()) << links.error().message;
  // Finds the link by its key, through a projection on LinkInfo::key.
  const auto listed = std::ranges::find(*links, home() + "/Documenti/Relazione è pronta.pdf", &LinkInfo::key);
  ASSERT_NE(listed, links->end());
  EXPECT_EQ(listed->downloads, 3u);
}

TEST_F(WebFaceTest, RangesAcrossChunkBoundariesAreByteExact) {
  const std::string bytes = random_bytes(2 * CHUNK + 777, 2);
  put("ranges.bin", bytes);
  const std::string path = link_path(link_to("ranges.bin"));
  struct Case {
    std::string range;
    std::uint64_t first, last;
  };
  const std::uint64_t size = bytes.size();
  // Each range includes both ends: a single byte, 20 bytes across the first boundary, a whole
  // chunk plus the next chunk's first byte, an open end, the last 777 bytes, and an end past the
  // file, which is cut to its last byte.
  const std::vector<Case> cases = {
      {"0-0", 0, 0},
      {std::to_string(CHUNK - 10) + "-" + std::to_string(CHUNK + 9), CHUNK - 10, CHUNK + 9},
      {std::to_string(CHUNK) + "-" + std::to_string(2 * CHUNK), CHUNK, 2 * CHUNK},
      {std::to_string(2 * CHUNK - 1) + "-", 2 * CHUNK - 1, size - 1},
      {"-777", size - 777, size - 1},
      {"100-99999999999", 100, size - 1},
  };
  for (const Case& c : cases) {
    auto part = curl(path, {"-H", "Range: bytes=" + c.range});
    EXPECT_EQ(part.status, 206) << c.range << part.error;
    EXPECT_EQ(part.header("content-range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size))
        << c.range;
    // substr takes a length, hence last - first + 1.
    EXPECT_TRUE(part.body == bytes.substr(c.first, c.last - c.first + 1)) << c.range;
  }
  // Out of the body: 416 naming the size; not understood or several ranges: the whole body.
  auto beyond = curl(path, {"-H", "Range: bytes=" + std::to_string(size) + "-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(size));
  std::string many = "bytes=0-0";
  // 500 comma-separated single-byte ranges.
  for (int i = 1; i < 500; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  // Each of these gets 200 and the whole file: too many ranges, a start that overflows, a reversed
  // range, and a unit other than bytes.
  for (const std::string& abuse :
       {many, std::string("bytes=99999999999999999999999-"), std::string("bytes=5-1"), std::string("lines=1-2")}) {
    auto whole = curl(path, {"-H", "Range: " + abuse});
    EXPECT_EQ(whole.status, 200) << abuse.substr(0, 40);
    EXPECT_EQ(whole.body.size(), bytes.size());
  }
  // A range against another version of the file is not applied.
  auto stale = curl(path, {"-H", "Range: bytes=0-9", "-H", "If-Range: \"not-this-one\""});
  EXPECT_EQ(stale.status, 200);
}

TEST_F(WebFaceTest, ExpiredUnknownAndDeletedLinksRevealNothing) {
  put("soon-gone.txt", "short-lived");
  const std::string url = link_to("soon-gone.txt");
  // A second link to the same file, lasting 1 second.
  auto short_link = net::block_on(kelvo().make_link(home() + "/soon-gone.txt", 1));
  ASSERT_TRUE(short_link.has_value());
  // Waiting 2.1 s puts the one-second link well past its expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  auto expired = curl(link_path(short_link->url), {"-H", "Accept: text/html"});
  // 410 Gone, both for the page and for the file.
  EXPECT_EQ(expired.status, 410);
  EXPECT_THAT(expired.body, HasSubstr("scadut"));
  EXPECT_EQ(curl(link_path(short_link->url)).status, 410);

  // An id in the right form that was never issued and an id in no valid form both give 404.
  auto unknown = curl("/l/0123456789abcdef0123456789abcdef", {"-H", "Accept: text/html"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(curl("/l/not-even-an-id").status, 404);

  // The first link is still valid, but its object is deleted.
  ASSERT_TRUE(net::block_on(kelvo().delete_object(home() + "/soon-gone.txt")).has_value());
  auto deleted = curl(link_path(url), {"-H", "Accept: text/html"});
  EXPECT_EQ(deleted.status, 404);
  // The body matches the unknown link's byte for byte, so a deleted file cannot be told apart from
  // a link that never existed.
  EXPECT_EQ(deleted.body, unknown.body);
}

TEST_F(WebFaceTest, NamesCannotInjectHeadersOrMarkup) {
  // One object name holding CR LF plus a header line, an HTML tag with an event attribute, and a
  // double quote.
  const std::string name = "evil\r\nX-Injected: 1<b onmouseover=alert(1)>\".txt";
  put(name, "payload");
  const std::string path = link_path(link_to(name));
  auto file = curl(path);
  EXPECT_EQ(file.status, 200);
  // No X-Injected header arrives, so the CR LF did not split the header block.
  EXPECT_EQ(file.header("x-injected"), "");
  EXPECT_THAT(file.header("content-disposition"), Not(HasSubstr("\r")));
  auto page = curl(path, {"-H", "Accept: text/html"});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, Not(HasSubstr("<b onmouseover")));
  // On the page the name appears HTML-escaped.
  EXPECT_THAT(page.body, HasSubstr("&lt;b onmouseover=alert(1)&gt;&quot;.txt"));
}

TEST_F(WebFaceTest, ATransferPageShowsItsTitleEscapedAndReceivesFiles) {
  // A title with markup, an ampersand and quotes, on scene 1.
  set_page("studio", "Studio <b>Pernice</b> & \"soci\"", 1);
  // The handle is the first label of the host name, under the page domain.
  auto page = curl("/", {"-H", "Accept: text/html"}, "studio.transfer.localhost");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Studio &lt;b&gt;Pernice&lt;/b&gt; &amp; &quot;soci&quot;"));
  // An unknown handle gives 404.
  EXPECT_EQ(curl("/", {}, "nobody.transfer.localhost").status, 404);
  // The connection goes to localhost but the Host header names a host with two labels before the
  // page domain, which also gives 404.
  EXPECT_EQ(curl("/", {"-H", "Host: a.b.transfer.localhost"}).status, 404);

  // Two visitors send files of the same name: both are kept, numbered, with the message beside.
  const std::string bytes = random_bytes(CHUNK + 99, 3);
  const fs::path local = dir() / "send.bin";
  spit(local, bytes);
  // Sends local's bytes as a raw POST body; the file name and the optional sender and note travel
  // in the query string.
  auto send = [&](const std::string& query) {
    return curl("/_/send?" + query,
                {"-X", "POST", "--data-binary", "@" + local.string(), "-H", "Content-Type: application/pdf"},
                "studio.transfer.localhost");
  };
  // The ../../ in the name is stripped to preventivo.pdf; the %0A in the note is a newline,
  // checked in the message file below.
  auto first = send("file=..%2F..%2Fpreventivo.pdf&from=Mario%20Rossi&note=Ciao%2C%0Aecco%20il%20file");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(json::parse(first.body).at("name"), "preventivo.pdf");
  auto second = send("file=preventivo.pdf");
  ASSERT_EQ(second.status, 201) << second.body;
  // The same name again, so this copy is numbered.
  EXPECT_EQ(json::parse(second.body).at("name"), "preventivo (2).pdf");

  const std::string received = home() + "/Ricevuti/";
  auto keys = net::block_on(kelvo().list(received));
  ASSERT_TRUE(keys.has_value());
  // The message file is the stored name plus .messaggio.txt; only the first send carried a note.
  EXPECT_THAT(*keys, ::testing::IsSupersetOf({received + "preventivo.pdf", received + "preventivo (2).pdf",
                                              received + "preventivo.pdf.messaggio.txt"}));
  const fs::path got = dir() / "got.bin";
  ASSERT_TRUE(net::block_on(kelvo().get_file(received + "preventivo (2).pdf", got.string(), nullptr)).has_value());
  EXPECT_TRUE(slurp(got) == bytes);
  ASSERT_TRUE(
      net::block_on(kelvo().get_file(received + "preventivo.pdf.messaggio.txt", got.string(), nullptr)).has_value());
  EXPECT_THAT(slurp(got), HasSubstr("Da: Mario Rossi"));
  EXPECT_THAT(slurp(got), HasSubstr("Ciao,\necco il file"));
}

TEST_F(WebFaceTest, TransferPageLimits) {
  // A page of its own account, so that what other tests sent today does not count.
  ASSERT_TRUE(
      net::block_on(kelvo().admin_create_user("limiti", "limiti@example.org", "password-limiti", false)).has_value());
  auto other = net::block_on(
      KelvoConnection::login(server_->address(), "limiti@example.org", "password-limiti", server_->connect_options()));
  ASSERT_TRUE(other.has_value()) << other.error().message;
  const std::string page = json{{"handle", "limiti"}, {"title", "Limiti"}, {"scene", 0}}.dump();
  ASSERT_TRUE(net::block_on((*other)->self_rpc("set_page", page)).has_value());
  const std::string host = "limiti.transfer.localhost";
  // Above the per-file limit: refused before a byte of the body is read.
  const fs::path big = dir() / "big.bin";
  // MAX_PAGE_FILE + 1 bytes, one over the per-file limit.
  spit(big, random_bytes(MAX_PAGE_FILE + 1, 4));
  auto refused = curl("/_/send?file=big.bin", {"-X", "POST", "--data-binary", "@" + big.string()}, host);
  EXPECT_EQ(refused.status, 413);
  // The refusal is JSON whose error text mentions the limit.
  EXPECT_THAT(json::parse(refused.body).at("error").get<std::string>(), HasSubstr("limite"));
  // No name, wrong method.
  EXPECT_EQ(curl("/_/send", {"-X", "POST", "--data-binary", "x"}, host).status, 400);
  EXPECT_EQ(curl("/_/send", {}, host).status, 405);
  // The daily allowance (20 MB): three files of ~6 MB pass, the fourth does not.
  const fs::path file = dir() / "day.bin";
  // 5,999,999 bytes each: three uploads total 17,999,997, under 20,000,000, while a fourth would
  // reach 23,999,996.
  spit(file, random_bytes(MAX_PAGE_FILE - 1, 5));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(curl("/_/send?file=day.bin", {"-X", "POST", "--data-binary", "@" + file.string()}, host).status);
  EXPECT_EQ(statuses, (std::vector<int>{201, 201, 201, 413}));
}

TEST_F(WebFaceTest, SlowAndGreedyClientsAreCutOff) {
  // A plain TCP connection to the web port without TLS, so nothing is sent unless the test sends
  // it.
  const auto connect_raw = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->web_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // closed_within is true when the server closes `fd` within `limit` (after a TLS alert, maybe).
  const auto closed_within = [](int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // A poll that times out, or no time left, means the connection is still open.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char bytes[64];
      // recv returning 0 or an error means the server closed it; bytes read, such as a TLS alert,
      // are dropped and the wait goes on.
      if (::recv(fd, bytes, sizeof bytes, 0) <= 0) return true;
    }
  };
  // A client that connects and says nothing is dropped after the idle timeout (2 s here).
  const int silent = connect_raw();
  // 6 seconds leaves room above the 2-second idle timeout.
  EXPECT_TRUE(closed_within(silent, std::chrono::milliseconds(6000)));
  ::close(silent);
  // An address holds at most 24 connections: the next is closed at once.
  std::vector<int> held;
  for (int i = 0; i < 24; ++i) held.push_back(connect_raw());
  // The pause lets the server accept and count all 24 before the next connection arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int extra = connect_raw();
  // 1.5 s is below the 2-second idle timeout, so a close this soon comes from the per-address cap.
  EXPECT_TRUE(closed_within(extra, std::chrono::milliseconds(1500)));
  ::close(extra);
  // Closing the held connections frees the address's slots for the tests that follow.
  for (int fd : held) ::close(fd);
}

// ---- published buckets, through real S3 clients

class BucketTest : public WebFaceTest {
 protected:
  // BucketTest is a suite of its own, so this starts a fresh server in the same static pointers
  // once the WebFaceTest suite has torn its server down.
  static void SetUpTestSuite() {
    WebFaceTest::SetUpTestSuite();
    // 2,500 small keys in a folder tree, a large file across chunk boundaries, and a neighbour
    // folder the bucket must never reach.
    for (int i = 0; i < 2500; ++i) {
      char name[64];
      // i % 25 spreads the keys over dir00 to dir24, 100 files in each, named file0000 to
      // file2499.
      std::snprintf(name, sizeof name, "Pubblico/dir%02d/file%04d.txt", i % 25, i);
      put(name, "content of " + std::to_string(i % 7));
    }
    // Two full chunks plus 4321 bytes, kept here to compare downloads against.
    big_ = new std::string(random_bytes(2 * CHUNK + 4321, 6));
    put("Pubblico/grande.bin", *big_);
    // Lies outside the published folder, so the bucket must never reach it.
    put("Privato/segreto.txt", "not for the bucket");
    // Publishing Pubblico as catalogo makes the folder's keys the bucket's keys, without the
    // folder name.
    ASSERT_EQ(publish("Pubblico", "catalogo"), "catalogo");
  }
  static void TearDownTestSuite() {
    // big_ is freed before the base class tears the server down.
    delete big_;
    WebFaceTest::TearDownTestSuite();
  }

  static Finished aws(std::vector<std::string> args) {
    // Environment settings passed through env: the test CA, a region, no instance metadata lookup,
    // and HOME inside the test directory so that no user configuration is read.
    std::vector<std::string> argv = {"AWS_CA_BUNDLE=" + server_->ca_file().string(), "AWS_DEFAULT_REGION=us-east-1",
                                     "AWS_EC2_METADATA_DISABLED=true", "HOME=" + dir().string()};
    // Requests are anonymous and go path-style to the server's web URL.
    argv.insert(argv.end(), {"aws", "--no-sign-request", "--endpoint-url", server_->web_url()});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  }

  inline static std::string* big_ = nullptr;
};

TEST_F(BucketTest, AwsCliListsAllPagesAndDownloadsExactly) {
  // With a page size of 1000 the CLI follows the pages itself; the 2,500 small keys plus
  // grande.bin make 2501.
  Finished listing = aws({"s3api", "list-objects-v2", "--bucket", "catalogo", "--page-size", "1000"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const json all = json::parse(listing.out);
  EXPECT_EQ(all.at("Contents").size(), 2501u);

  // The top level shows the 25 folders as PRE entries and grande.bin as a file.
  Finished folders = aws({"s3", "ls", "s3://catalogo/"});
  ASSERT_EQ(folders.status, 0) << folders.err;
  EXPECT_THAT(folders.out, HasSubstr("PRE dir00/"));
  EXPECT_THAT(folders.out, HasSubstr("PRE dir24/"));
  EXPECT_THAT(folders.out, HasSubstr("grande.bin"));

  const fs::path got = dir() / "aws-grande.bin";
  Finished copy = aws({"s3", "cp", "s3://catalogo/grande.bin", got.string()});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_TRUE(slurp(got) == *big_);

  const fs::path part = dir() / "aws-part.bin";
  // Ten bytes, CHUNK - 5 through CHUNK + 4 inclusive, across the first chunk boundary.
  const std::string range = "bytes=" + std::to_string(CHUNK - 5) + "-" + std::to_string(CHUNK + 4);
  Finished ranged =
      aws({"s3api", "get-object", "--bucket", "catalogo", "--key", "grande.bin", "--range", range, part.string()});
  ASSERT_EQ(ranged.status, 0) << ranged.err;
  EXPECT_TRUE(slurp(part) == big_->substr(CHUNK - 5, 10));

  // Uploads are refused with AccessDenied.
  Finished refused = aws({"s3", "cp", got.string(), "s3://catalogo/new.bin"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("AccessDenied"));
}

TEST_F(BucketTest, ListingsPageWithTokensMarkersAndDelimiters) {
  // Virtual-host style, straight from curl: a delimiter listing rolls 2,500 keys into 25 prefixes.
  auto rolled = curl("/?list-type=2&delimiter=%2F", {}, "catalogo.s3.localhost");
  EXPECT_EQ(rolled.status, 200);
  // 26 is the 25 prefixes plus grande.bin, whose key has no delimiter.
  EXPECT_THAT(rolled.body, HasSubstr("<KeyCount>26</KeyCount>"));
  EXPECT_THAT(rolled.body, HasSubstr("<Prefix>dir13/</Prefix>"));
  // Pages of 7 common prefixes follow each other without repeating or skipping one.
  std::vector<std::string> prefixes;
  std::string token;
  for (int page = 0; page < 10; ++page) {
    // The loop stops at the first page without a NextContinuationToken, or after ten pages.
    std::string query = "/catalogo?list-type=2&delimiter=/&max-keys=7";
    if (!token.empty()) {
      // The token is percent-encoded, with no character left safe, before it goes into the query.
      Finished encoded = run_tool(
          {"/usr/bin/python3", "-c", "import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=''))", token});
      // Drops the newline that print adds.
      query += "&continuation-token=" + encoded.out.substr(0, encoded.out.size() - 1);
    }
    auto reply = curl(query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Collects every common prefix on this page.
    for (std::size_t at = reply.body.find("<CommonPrefixes><Prefix>"); at != std::string::npos;
         at = reply.body.find("<CommonPrefixes><Prefix>", at + 1)) {
      const auto begin = at + std::strlen("<CommonPrefixes><Prefix>");
      prefixes.push_back(reply.body.substr(begin, reply.body.find('<', begin) - begin));
    }
    const auto next = reply.body.find("<NextContinuationToken>");
    if (next == std::string::npos) break;
    const auto begin = next + std::strlen("<NextContinuationToken>");
    token = reply.body.substr(begin, reply.body.find('<', begin) - begin);
  }
  // 25 prefixes across all the pages, from dir00/ to dir24/.
  ASSERT_EQ(prefixes.size(), 25u);
  EXPECT_EQ(prefixes.front(), "dir00/");
  EXPECT_EQ(prefixes.back(), "dir24/");
  // Errors are S3's XML documents.
  auto missing = curl("/nessuno/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("<Code>NoSuchBucket</Code>"));
  // A max-keys that is not a number gets 400 InvalidArgument in S3's error XML.
  auto bad = curl("/catalogo?list-type=2&max-keys=lots");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("<Code>InvalidArgument</Code>"));
  // GET ?location answers with a LocationConstraint document.
  EXPECT_THAT(curl("/catalogo?location").body, HasSubstr("LocationConstraint"));
}

TEST_F(BucketTest, KeysNeverLeaveThePublishedFolder) {
  // Escaped and plain .. segments, and an empty segment in front of them, each try to climb from
  // the bucket to Privato.
  for (const char* path : {"/catalogo/..%2FPrivato%2Fsegreto.txt", "/catalogo/../Privato/segreto.txt",
                           "/catalogo/%2E%2E/Privato/segreto.txt", "/catalogo//../../Privato/segreto.txt"}) {
    // --path-as-is stops curl from resolving the dot segments itself, so the server sees them as
    // sent.
    auto reply = curl(path, {"--path-as-is"});
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_THAT(reply.body, Not(HasSubstr("not for the bucket"))) << path;
  }
  // A prefix starting with ../ lists nothing outside the folder.
  auto listing = curl("/catalogo?prefix=..%2F");
  EXPECT_THAT(listing.body, Not(HasSubstr("segreto")));
}

TEST_F(BucketTest, S3cmdAndRcloneReadTheBucket) {
  const fs::path config = dir() / "s3cmd.cfg";
  const std::string hostport = "localhost:" + std::to_string(server_->web_port());
  // s3cmd always signs; the endpoint is anonymous and ignores signatures.
  spit(config, "[default]\naccess_key = anonymous\nsecret_key = anonymous\nhost_base = " + hostport +
                   "\nhost_bucket = " + hostport +
                   "\nuse_https = True\nca_certs_file = " + server_->ca_file().string() + "\nsignature_v2 = False\n");
  // dir03 holds 100 keys, one line each.
  Finished s3cmd_ls = run_tool({"s3cmd", "-c", config.string(), "ls", "s3://catalogo/dir03/"});
  ASSERT_EQ(s3cmd_ls.status, 0) << s3cmd_ls.err;
  EXPECT_EQ(std::count(s3cmd_ls.out.begin(), s3cmd_ls.out.end(), '\n'), 100);
  const fs::path s3cmd_got = dir() / "s3cmd-grande.bin";
  Finished s3cmd_get =
      run_tool({"s3cmd", "-c", config.string(), "--force", "get", "s3://catalogo/grande.bin", s3cmd_got.string()});
  ASSERT_EQ(s3cmd_get.status, 0) << s3cmd_get.err;
  EXPECT_TRUE(slurp(s3cmd_got) == *big_);

  // An rclone remote given inline: an S3 backend for a generic provider, with the server as
  // endpoint and path-style requests.
  const std::string remote = ":s3,provider=Other,endpoint='" + server_->web_url() + "',force_path_style=true:";
  // (rclone's S3 backend takes its authority from SSL_CERT_FILE, like any Go program.)
  const std::vector<std::string> rclone{"-u",     "AWS_CA_BUNDLE", "SSL_CERT_FILE=" + server_->ca_file().string(),
                                        "rclone", "--config",      "/dev/null"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = rclone;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  };
  Finished files = with({"lsf", "-R", "--files-only", remote + "catalogo"});
  ASSERT_EQ(files.status, 0) << files.err;
  // 2501 files: the 2,500 keys and grande.bin.
  EXPECT_EQ(std::count(files.out.begin(), files.out.end(), '\n'), 2501);
  const fs::path rclone_dir = dir() / "rclone";
  // Copies the single file into rclone_dir under its own name.
  Finished copied = with({"copy", remote + "catalogo/grande.bin", rclone_dir.string()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(slurp(rclone_dir / "grande.bin") == *big_);
}

TEST_F(BucketTest, UnpublishingStopsTheBucketAtOnce) {
  // Privato, which is otherwise not published, becomes a bucket named temporaneo for this test.
  publish("Privato", "temporaneo");
  EXPECT_EQ(curl("/temporaneo/segreto.txt").status, 200);
  // The bucket is asked for again right after unbinding, with no wait in between.
  ASSERT_TRUE(net::block_on(kelvo().unbind_bucket("temporaneo")).has_value());
  auto gone = curl("/temporaneo/segreto.txt");
  EXPECT_EQ(gone.status, 404);
  EXPECT_THAT(gone.body, HasSubstr("NoSuchBucket"));
}

// ---- in a real browser: Debian's chromium, headless, driven by selenium (browser_check.py)

TEST_F(WebFaceTest, InABrowserALinkDownloadsAndATransferPageSendsFiles) {
  // One chunk plus 4096 bytes, the file the browser must download through the link.
  const std::string bytes = random_bytes(CHUNK + 4096, 7);
  put("Condivisi/Relazione è pronta.pdf", bytes);
  const fs::path expected = dir() / "expected.pdf";
  // The expected bytes on disk, for the script to compare against.
  spit(expected, bytes);
  const std::string port = std::to_string(server_->web_port());
  // One title per scene, with markup characters and quotes.
  const char* titles[] = {"Studio Pernice", "Alpe <Fieud> & co.", "Archivio \"Magadino\""};
  json pages = json::array();
  std::vector<KelvoConnection::Ptr> owners;
  // Three transfer pages, scenes 0 to 2. Scenes 1 and 2 belong to new accounts, whose connections
  // owners holds for the length of the test.
  for (int scene = 0; scene < 3; ++scene) {
    const std::string handle = "scena" + std::to_string(scene);
    // The files sent land in the suite's account: its page is the first.
    if (scene == 0)
      set_page(handle, titles[scene], scene);
    else
      owners.push_back(page_of_new_account(handle, titles[scene], scene));
    // Each page's URL and the name of the screenshot the script saves for it.
    pages.push_back({{"url", "https://" + handle + ".transfer.localhost:" + port + "/"},
                     {"shot", "transfer-page-scene-" + std::to_string(scene) + ".png"}});
  }
  const fs::path first = dir() / "appunti.txt";
  const fs::path second = dir() / "foto del cantiere.bin";
  spit(first, "Appunti della riunione\n");
  // 3 MiB plus 5 bytes of random content, the second file the browser sends.
  spit(second, random_bytes(3 * 1024 * 1024 + 5, 8));
  const fs::path work = dir() / "browser";
  fs::create_directories(work);
  // The job for the script: the CA to trust, the link with its file name and expected content, the
  // pages to visit, what to send and from whom, and where to put screenshots and working files.
  const json job = {{"ca", server_->ca_file().string()},
                    {"link", link_to("Condivisi/Relazione è pronta.pdf")},
                    {"link_name", "Relazione è pronta.pdf"},
                    {"link_file", expected.string()},
                    {"pages", pages},
                    {"send",
                     {{"url", "https://scena0.transfer.localhost:" + port + "/"},
                      {"files", {first.string(), second.string()}},
                      {"from", "Mario Rossi"},
                      {"note", "Ecco i file del cantiere"}}},
                    {"shots", std::string(KELVO_TEST_ARTIFACTS) + "/web"},
                    {"work", work.string()}};
  spit(dir() / "browser.json", job.dump());
  // On success the script prints a JSON result: the downloaded file's path and the stored names of
  // the files sent.
  Finished run = run_process({"/usr/bin/python3", KELVO_BROWSER_CHECK, (dir() / "browser.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = json::parse(run.out);
  EXPECT_TRUE(slurp(result.at("downloaded").get<std::string>()) == bytes);
  // Both files must have been stored.
  ASSERT_EQ(result.at("stored").size(), 2u);

  // What the visitor sent is in the owner's drive, byte for byte, with the message beside it.
  const std::string received = home() + "/Ricevuti/";
  // Stored names are matched to the local files in the order they were sent.
  for (const auto& [stored, local] : {std::pair{result["stored"][0].get<std::string>(), first},
                                      std::pair{result["stored"][1].get<std::string>(), second}}) {
    const fs::path got = dir() / "from-browser.bin";
    auto fetched = net::block_on(kelvo().get_file(received + stored, got.string(), nullptr));
    ASSERT_TRUE(fetched.has_value()) << stored;
    EXPECT_TRUE(slurp(got) == slurp(local)) << stored;
  }
  const fs::path note = dir() / "note.txt";
  // The message is stored beside the first file, under its name plus .messaggio.txt.
  ASSERT_TRUE(net::block_on(kelvo().get_file(received + result["stored"][0].get<std::string>() + ".messaggio.txt",
                                             note.string(), nullptr))
                  .has_value());
  EXPECT_THAT(slurp(note), HasSubstr("Ecco i file del cantiere"));
}

}  // namespace
}  // namespace kelvo::testing
