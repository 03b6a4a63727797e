// kelvo-server: the reference server of the Kelvo drive.
//
//   kelvo-server dev-cert --out DIR
//   kelvo-server init --data DIR --admin NAME --email E [--quota BYTES]   (password: prompt or stdin)
//   kelvo-server useradd --data DIR --name NAME --email E [--admin] [--quota BYTES]   (server stopped)
//   kelvo-server scrub --data DIR                                          (server stopped)
//   kelvo-server serve --data DIR --cert PEM --key PEM [--listen HOST:PORT] [--http-listen HOST:PORT] ...
//   kelvo-server serve --config /etc/kelvo/server.conf    (the same options from a settings file)
#include <CLI/CLI.hpp>

#include <asio/signal_set.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>

#include "common/terminal.h"
#include "common/version.h"
#include "core/net/listener.h"
#include "core/net/runtime.h"
#include "server/config_options.h"
#include "server/dev_cert.h"
#include "server/manual.h"
#include "server/protocol/log.h"
#include "server/protocol/server.h"
#include "server/store/byte_size.h"
#include "server/store/quota.h"
#include "server/store/store.h"
#include "server/web/web_server.h"

namespace kelvo::server {
namespace {

// Ports used when a listen address has no port: 7443 for the QUIC listener, 8443 for the HTTPS
// face.
constexpr std::uint16_t DEFAULT_PORT = 7443;
constexpr std::uint16_t DEFAULT_HTTP_PORT = 8443;

// The packaged service's settings file, read by `serve` when it exists and no other is named.
constexpr char DEFAULT_CONFIG[] = "/etc/kelvo/server.conf";

// The local names the development certificate covers besides localhost: transfer pages and
// buckets under subdomains of localhost, which browsers resolve to this machine.
const std::vector<std::string> DEV_NAMES = {"transfer.localhost", "*.transfer.localhost", "s3.localhost",
                                            "*.s3.localhost"};

// Prints one "kelvo-server: <text>" line to standard error and returns exit status 1, so a command
// can end with `return fail(...)`.
int fail(const std::string& text) {
  std::fprintf(stderr, "kelvo-server: %s\n", text.c_str());
  return 1;
}

// The three location fields of `options` are overwritten and its other members kept, which lets
// serve and adopt_photo_key pass tuned options. A store error comes back as its text.
std::expected<std::unique_ptr<Store>, std::string> open_store(const std::string& data, const std::string& metadata,
                                                              const std::string& chunks, StoreOptions options = {}) {
  options.dir = data;
  options.metadata = metadata;
  options.chunks = chunks;
  auto store = Store::open(std::move(options));
  if (!store) return std::unexpected(to_string(store.error()));
  return std::move(*store);
}

// Returns nullopt when no password could be read, or when the two entries typed at a terminal
// differ.
std::optional<std::string> new_password() {
  auto first = read_secret("Password: ");
  if (!first) return std::nullopt;
  // Only a terminal is asked twice. Input from a pipe gives a single secret that is taken as it
  // is.
  if (::isatty(STDIN_FILENO)) {
    auto again = read_secret("Password (again): ");
    if (!again || *again != *first) {
      std::fprintf(stderr, "kelvo-server: the passwords differ\n");
      return std::nullopt;
    }
  }
  return first;
}

// byte_size reads the size an option was given ("500M", "5G"); `option` names it in the error.
std::expected<std::uint64_t, std::string> byte_size(const std::string& option, const std::string& text) {
  auto bytes = parse_byte_size(text);
  // The bad text is echoed cut to 40 bytes, so a long value keeps the message short.
  if (!bytes)
    return std::unexpected(option + ": \"" + text.substr(0, 40) +
                           "\" is not a size: write a whole number of bytes, optionally followed by K, M, G or T "
                           "(powers of 1024), as in 500M or 5G");
  return *bytes;
}

int create_account(const std::string& data, const std::string& metadata, const std::string& chunks, NewAccount account,
                   const std::string& quota) {
  // An empty --quota stands for 0, which is printed below as no limit at all.
  auto bytes = quota.empty() ? std::expected<std::uint64_t, std::string>(0) : byte_size("--quota", quota);
  if (!bytes) return fail(bytes.error());
  // The size is checked against MAX_QUOTA before any prompt or store opening, so a quota that is
  // too large fails at once.
  if (*bytes > MAX_QUOTA) return fail("--quota: at most " + format_byte_size(MAX_QUOTA));
  account.quota = *bytes;
  // The password is asked only after the quota is accepted, and the store is opened only after
  // both, so bad input never prompts and never touches the data folder.
  auto password = new_password();
  if (!password) return fail("no password given");
  account.password = *password;
  auto store = open_store(data, metadata, chunks);
  if (!store) return fail(store.error());
  auto created = (*store)->accounts().create(account);
  if (!created) return fail(to_string(created.error()));
  // A quota of 0 adds nothing to the line; any other adds ", quota " and the formatted size.
  const std::string limit = created->quota == 0 ? "" : ", quota " + format_byte_size(created->quota);
  std::printf("created %s <%s>%s%s\n", created->name.c_str(), created->email.c_str(),
              created->admin ? " (administrator)" : "", limit.c_str());
  return 0;
}

// print_damage writes one damaged chunk and the objects it hurts.
void print_damage(const DamagedChunk& damaged) {
  std::printf("damaged chunk %s (%llu bytes): %s\n", damaged.chunk.hash.to_hex().c_str(),
              static_cast<unsigned long long>(damaged.chunk.size), damaged.problem.c_str());
  if (damaged.objects.empty()) std::printf("  used by no object\n");
  for (const AffectedObject& object : damaged.objects)
    std::printf("  account %s: %s\n", object.owner.c_str(), object.key.c_str());
}

// scrub checks every chunk of a stopped server's data folder: 0 when all are good, 1 when some
// are damaged, 2 when the check could not be made.
int scrub(const std::string& data, const std::string& metadata, const std::string& chunks) {
  // The return value of fail is ignored here, so a store that could not be checked exits 2, apart
  // from 1, which means damage was found.
  constexpr int NOT_CHECKED = 2;
  auto store = open_store(data, metadata, chunks);
  if (!store) {
    fail(store.error());
    return NOT_CHECKED;
  }
  auto report = (*store)->scrub();
  if (!report) {
    fail(to_string(report.error()));
    return NOT_CHECKED;
  }
  std::size_t objects = 0;
  for (const DamagedChunk& damaged : report->damaged) {
    print_damage(damaged);
    // Each damaged chunk adds its own object count, so an object using two damaged chunks is
    // counted twice in the summary.
    objects += damaged.objects.size();
  }
  std::printf("scrub: %llu chunks checked (%llu bytes), %zu damaged, %zu objects affected\n",
              static_cast<unsigned long long>(report->chunks_checked),
              static_cast<unsigned long long>(report->bytes_checked), report->damaged.size(), objects);
  return report->damaged.empty() ? 0 : 1;
}

// adopt_photo_key makes the data folder's key the database's own, for a key lost for good.
int adopt_photo_key(const std::string& data, const std::string& metadata, const std::string& chunks) {
  // Opening the store with adopt_photo_key set is the whole command; nothing else is called on the
  // store before the message.
  StoreOptions options;
  options.adopt_photo_key = true;
  auto store = open_store(data, metadata, chunks, options);
  if (!store) return fail(store.error());
  std::printf(
      "%s is now the key of this database: recovery photos registered before must be registered again, "
      "and the addresses of links made before can no longer be shown (the links still work); copy it to "
      "every other server of this database\n",
      (std::filesystem::path(data) / "photo.key").c_str());
  return 0;
}

// parse_listen splits HOST:PORT (an IPv6 literal in brackets; no port: `default_port`).
std::expected<asio::ip::udp::endpoint, std::string> parse_listen(const std::string& text,
                                                                 std::uint16_t default_port = DEFAULT_PORT) {
  // The port is split off only at a last ':' that lies after any ']'. "[::1]:7000" gives host
  // "[::1]" and port 7000, while "[::1]" keeps the whole text as host and takes default_port.
  std::string host = text;
  std::string port = std::to_string(default_port);
  const auto colon = text.rfind(':');
  const auto bracket = text.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Brackets are stripped only after the split, so the colons inside an IPv6 literal never count
  // as the port separator.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host, as in ":7443", or "*" listens on every IPv6 address through "::".
  if (host.empty() || host == "*") host = "::";
  asio::error_code ec;
  auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return std::unexpected("cannot listen on " + text + ": " + ec.message());
  unsigned long number = 0;
  try {
    number = std::stoul(port);
  } catch (...) {
    // A port stoul cannot read, such as an empty one after "host:", is set above 65535 so it ends
    // in the same "bad port" error as a number out of range.
    number = 70000;
  }
  if (number > 65535) return std::unexpected("cannot listen on " + text + ": bad port");
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(number));
}

// Every option of serve is bound here. listen defaults to DEFAULT_PORT on every address, and an
// empty http_listen or public_url is filled in by web_settings or serve.
struct ServeSettings {
  std::string config, data, metadata, chunks, listen = "[::]:7443", cert, key, public_url, http_listen;
  unsigned parallelism = 16;
  // These defaults are copied from a default StoreOptions, so an option left unset changes nothing
  // in the store.
  std::size_t page_size = StoreOptions{}.page_size;
  unsigned photo_tolerance = StoreOptions{}.photo_tolerance_bits;
  unsigned trash_days = StoreOptions{}.trash_days;
  std::size_t max_versions = StoreOptions{}.max_versions;
  std::string min_free;  // empty: the store's default
  web::WebOptions web;
};

// url_host writes an address as the host of a URL: loopback and unspecified addresses as
// "localhost" (the name the development certificate carries), IPv6 literals in brackets.
std::string url_host(const asio::ip::address& address) {
  // Loopback and unspecified addresses, such as "::", both map to "localhost". Other IPv6
  // addresses are bracketed and IPv4 addresses are written as they are.
  if (address.is_loopback() || address.is_unspecified()) return "localhost";
  if (address.is_v6()) return "[" + address.to_string() + "]";
  return address.to_string();
}

// web_settings completes the web face's options: where it listens (by default the QUIC
// listener's address on port 8443) and the public base of share links.
std::expected<void, std::string> web_settings(ServeSettings& s, const asio::ip::udp::endpoint& quic) {
  // With no --http-listen, the QUIC address is reused with port 8443, re-bracketed when IPv6 so
  // parse_listen can split it again. For example, [::]:7443 gives "[::]:8443".
  std::string listen = s.http_listen;
  if (listen.empty()) {
    const std::string host =
        quic.address().is_v6() ? "[" + quic.address().to_string() + "]" : quic.address().to_string();
    listen = host + ":" + std::to_string(DEFAULT_HTTP_PORT);
  }
  auto http = parse_listen(listen, DEFAULT_HTTP_PORT);
  if (!http) return std::unexpected(http.error());
  // The web face gets the address without brackets, the port, and the QUIC listener's certificate
  // and key. Trailing slashes are then dropped from --public-url, so appending "/l" never doubles
  // a slash.
  s.web.host = http->address().to_string();
  s.web.port = http->port();
  s.web.certificate_file = s.cert;
  s.web.key_file = s.key;
  while (!s.public_url.empty() && s.public_url.back() == '/') s.public_url.pop_back();
  return {};
}

// default_public_url is the listener's own https address (with the port it got).
std::string default_public_url(const ServeSettings& s, std::uint16_t port) {
  // s.web.host was written by web_settings from a parsed address, so make_address gets a literal
  // it accepts. Port 443 is left out of the URL.
  std::string url = "https://" + url_host(asio::ip::make_address(s.web.host));
  if (port != 443) url += ":" + std::to_string(port);
  return url;
}

int serve(ServeSettings s) {
  // The QUIC address is parsed first because web_settings derives the default HTTPS address from
  // it.
  auto local = parse_listen(s.listen);
  if (!local) return fail(local.error());
  if (auto web = web_settings(s, *local); !web) return fail(web.error());
  StoreOptions options;
  options.page_size = s.page_size;
  options.photo_tolerance_bits = s.photo_tolerance;
  options.trash_days = s.trash_days;
  options.max_versions = s.max_versions;
  // An empty --min-free keeps the store's default; "0" parses to 0 bytes, which the option's help
  // says turns the limit off.
  if (!s.min_free.empty()) {
    auto min_free = byte_size("--min-free", s.min_free);
    if (!min_free) return fail(min_free.error());
    options.min_free_bytes = *min_free;
  }
  auto store = open_store(s.data, s.metadata, s.chunks, options);
  if (!store) return fail(store.error());
  log_line(0, (*store)->storage());
  // The web face starts before the link base is set, so that with no --public-url the URL can
  // carry the port the listener actually got.
  auto web = web::WebServer::start(**store, s.web);
  if (!web) return fail(web.error());
  if (s.public_url.empty()) s.public_url = default_public_url(s, (*web)->port());
  (*store)->set_public_base_url(s.public_url + "/l");
  ServeOptions serve_options;
  serve_options.transport.certificate_file = s.cert;
  serve_options.transport.key_file = s.key;
  // --parallelism is held to 1-64 by its check, so narrowing it to 16 bits loses nothing.
  serve_options.parallelism = static_cast<std::uint16_t>(s.parallelism);
  // Clients receive the link base and the page and S3 domains as "name=value" strings.
  serve_options.announced = {"links=" + s.public_url + "/l", "pages=" + s.web.page_domain, "s3=" + s.web.s3_domain};
  auto server = Server::start(**store, *local, serve_options);
  if (!server) return fail(server.error());

  std::promise<void> stop;
  asio::signal_set signals(net::io_context(), SIGINT, SIGTERM);
  // async_wait is armed once, so the first SIGINT or SIGTERM sets the promise and releases the
  // wait below.
  signals.async_wait([&](asio::error_code, int) { stop.set_value(); });
  std::ostringstream where;
  where << (*server)->local();
  log_line(0, "serving links, pages and buckets on https port " + std::to_string((*web)->port()) + ", links at " +
                  s.public_url + "/l/");
  log_line(0, "listening on " + where.str());

  // This thread blocks until that signal, then stops the web face before the QUIC server.
  stop.get_future().wait();
  log_line(0, "stopping");
  (*web)->stop();
  (*server)->stop();
  return 0;
}

// load_config fills the options `serve` was not given from its settings file: the one --config
// names, else the packaged service's when it exists. --data, --cert and --key are then required.
std::expected<void, std::string> load_config(CLI::App& serve, ServeSettings& s) {
  // Only a file named by --config must exist. The packaged path is read only when exists reports
  // it, and an error from exists counts as absent.
  const bool named = !s.config.empty();
  const std::string path = named ? s.config : DEFAULT_CONFIG;
  std::error_code error;
  if (named || std::filesystem::exists(path, error)) {
    auto settings = read_config_file(path);
    if (!settings) return std::unexpected(settings.error());
    // This runs after CLI11 has parsed the command line, so options given there already have a
    // count and win. --config is excluded, so the file cannot name another file.
    auto applied = apply_config(serve, *settings, {"--config"});
    if (!applied) return std::unexpected(path + ": " + applied.error());
  }
  // --data, --cert and --key are not marked required on serve because the file may supply them.
  // They are checked here, after it is applied.
  const std::pair<const char*, const std::string*> required[] = {
      {"--data", &s.data}, {"--cert", &s.cert}, {"--key", &s.key}};
  for (const auto& [option, value] : required)
    if (value->empty())
      return std::unexpected(std::string("serve: ") + option + " is required (on the command line or in " + path + ")");
  return {};
}

}  // namespace
}  // namespace kelvo::server

// main declares every subcommand and its options, lets CLI11 parse, then runs the one subcommand
// given. init and useradd share create_account, and serve alone reads a settings file.
int main(int argc, char** argv) {
  using namespace kelvo::server;
  CLI::App app{"Kelvo reference server"};
  app.set_version_flag("--version", kelvo::version_line("kelvo-server"), "print the version and exit");
  // Exactly one subcommand must be named, so at most one of the tests after parsing is true.
  app.require_subcommand(1);
  kelvo::command_docs::add_generate_option(app, program_docs());  // the manual page and completions

  std::string out;
  auto* dev_cert = app.add_subcommand("dev-cert", "make a local authority and a certificate for localhost");
  dev_cert->add_option("--out", out, "folder for ca.pem, cert.pem and key.pem")->required();

  // These variables back the options of init, useradd, scrub and adopt-photo-key alike; since only
  // one subcommand runs, they never clash. --admin of init and --name of useradd both fill
  // admin_name.
  std::string data, metadata, chunks, admin_name, email, quota;
  const char* metadata_help = "where the metadata lives: sqlite:PATH or postgresql://... (default: meta.db in --data)";
  const std::string chunks_help =
      "where chunk contents live: dir:FOLDER or s3://BUCKET/PREFIX?endpoint=URL&region=R "
      "(default: the data folder's chunks/; S3 keys from AWS_ACCESS_KEY_ID and "
      "AWS_SECRET_ACCESS_KEY, or a 0600 file named by KELVO_S3_CREDENTIALS)";
  const char* quota_help = "bytes of files the account may keep, e.g. 500M, 5G, 1T (default: no limit)";
  auto* init = app.add_subcommand("init", "create the data folder and the first administrator");
  init->add_option("--data", data, "data folder")->required();
  init->add_option("--metadata", metadata, metadata_help);
  init->add_option("--chunks", chunks, chunks_help);
  init->add_option("--admin", admin_name, "the administrator's name (lower case, also the home bucket)")->required();
  init->add_option("--email", email, "the administrator's e-mail address")->required();
  init->add_option("--quota", quota, quota_help);

  // Only useradd sets this flag; init always passes true and makes an administrator.
  bool admin = false;
  auto* useradd = app.add_subcommand("useradd", "create an account (with the server stopped)");
  useradd->add_option("--data", data, "data folder")->required();
  useradd->add_option("--metadata", metadata, metadata_help);
  useradd->add_option("--chunks", chunks, chunks_help);
  useradd->add_option("--name", admin_name, "the account's name")->required();
  useradd->add_option("--email", email, "the account's e-mail address")->required();
  useradd->add_flag("--admin", admin, "make the account an administrator");
  useradd->add_option("--quota", quota, quota_help);

  auto* scrub_cmd = app.add_subcommand(
      "scrub", "check every stored chunk's size and hash and list the damaged ones (with the server stopped)");
  scrub_cmd->add_option("--data", data, "data folder")->required();
  scrub_cmd->add_option("--metadata", metadata, metadata_help);
  scrub_cmd->add_option("--chunks", chunks, chunks_help);

  auto* adopt_key = app.add_subcommand(
      "adopt-photo-key",
      "make the data folder's photo.key the database's key when the one it was sealed with is lost for good "
      "(with the server stopped)");
  adopt_key->add_option("--data", data, "data folder")->required();
  adopt_key->add_option("--metadata", metadata, metadata_help);
  adopt_key->add_option("--chunks", chunks, chunks_help);

  // serve binds its options into one ServeSettings, the web face's limits directly into
  // settings.web.
  ServeSettings settings;
  auto* serve_cmd = app.add_subcommand("serve", "serve the drive over QUIC");
  serve_cmd->add_option("--config", settings.config,
                        "settings file: name = value lines with the long names of these options, which the command "
                        "line overrides (default /etc/kelvo/server.conf when it exists)");
  serve_cmd->add_option("--data", settings.data, "data folder (required)");
  serve_cmd->add_option("--metadata", settings.metadata, metadata_help);
  serve_cmd->add_option("--chunks", settings.chunks, chunks_help);
  serve_cmd->add_option("--listen", settings.listen, "HOST:PORT to listen on (default [::]:7443)");
  serve_cmd->add_option("--cert", settings.cert, "certificate chain, PEM (required)");
  serve_cmd->add_option("--key", settings.key, "private key, PEM (required)");
  serve_cmd->add_option("--parallelism", settings.parallelism, "chunk transfers granted per upload (1-64)")
      ->check(CLI::Range(1u, 64u));
  serve_cmd->add_option("--page-size", settings.page_size, "keys per listing page (1-100000)")
      ->check(CLI::Range(std::size_t{1}, MAX_PAGE_SIZE));
  serve_cmd
      ->add_option("--photo-tolerance", settings.photo_tolerance,
                   "bits a recovery photo hash may differ from the registered one (0-16, default 6)")
      ->check(CLI::Range(0u, MAX_PHOTO_TOLERANCE_BITS));
  serve_cmd
      ->add_option("--trash-days", settings.trash_days,
                   "days deleted files stay in the trash and replaced ones stay as earlier versions (1-3650, "
                   "default 30)")
      ->check(CLI::Range(1u, MAX_TRASH_DAYS));
  serve_cmd
      ->add_option("--max-versions", settings.max_versions,
                   "earlier versions kept per file, the oldest purged first (0-1000, default 50; 0 keeps none)")
      ->check(CLI::Range(std::size_t{0}, MAX_VERSIONS));
  serve_cmd->add_option("--min-free", settings.min_free,
                        "free space kept on the data folder's disk: uploads stop below it (e.g. 512M, 2G; "
                        "default 1G; 0 turns it off)");
  serve_cmd->add_option(
      "--public-url", settings.public_url,
      "public base URL of the web face; links are <url>/l/<id> (default: https://<http listen address>)");
  serve_cmd->add_option("--http-listen", settings.http_listen,
                        "HOST:PORT of the HTTPS face (default: the --listen host, port 8443)");
  serve_cmd->add_option("--page-domain", settings.web.page_domain,
                        "transfer pages answer at <handle>.<domain>[:port] (default transfer.kelvo.ch)");
  serve_cmd->add_option("--s3-domain", settings.web.s3_domain,
                        "published buckets answer at <bucket>.<domain>[:port] (default s3.kelvo.ch)");
  serve_cmd
      ->add_option("--page-max-file", settings.web.max_page_file_bytes,
                   "largest file a transfer page accepts, in bytes")
      ->check(CLI::PositiveNumber);
  serve_cmd
      ->add_option("--page-max-day", settings.web.max_page_day_bytes, "bytes one transfer page may receive per day")
      ->check(CLI::PositiveNumber);
  serve_cmd
      ->add_option("--page-sends-per-minute", settings.web.page_sends_per_minute,
                   "files one address may send to transfer pages per minute (1-10000)")
      ->check(CLI::Range(1u, 10000u));
  serve_cmd
      ->add_option("--http-max-per-address", settings.web.max_connections_per_address,
                   "HTTPS connections one client address may hold (1-65535)")
      ->check(CLI::Range(1u, 65535u));
  serve_cmd
      ->add_option("--http-idle-timeout", settings.web.idle_timeout_secs,
                   "seconds an HTTPS connection may stay silent (1-3600)")
      ->check(CLI::Range(1u, 3600u));

  // CLI11_PARSE returns from main for --help, --version or a command line it refuses.
  CLI11_PARSE(app, argc, argv);

  if (*dev_cert) {
    auto made = make_dev_certificate(out, DEV_NAMES);
    if (!made) return fail(made.error());
    std::printf("authority:   %s\ncertificate: %s\nkey:         %s\n", made->ca.c_str(), made->cert.c_str(),
                made->key.c_str());
    return 0;
  }
  // Both pass an empty password; create_account asks for it after checking the quota.
  if (*init) return create_account(data, metadata, chunks, NewAccount{admin_name, email, "", true}, quota);
  if (*useradd) return create_account(data, metadata, chunks, NewAccount{admin_name, email, "", admin}, quota);
  if (*scrub_cmd) return scrub(data, metadata, chunks);
  if (*adopt_key) return adopt_photo_key(data, metadata, chunks);
  // serve is the only subcommand left when none of the others matched. Its settings file is loaded
  // only now, after parsing, so flags keep priority over it.
  if (auto loaded = load_config(*serve_cmd, settings); !loaded) return fail(loaded.error());
  return serve(settings);
}
