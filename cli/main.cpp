// kelvo: the command-line client of the Kelvo drive.
//
//   kelvo [--server HOST:PORT] [--json] COMMAND ...
//
// The session is the desktop application's: `kelvo login` stores the granted token in the
// Secret Service under the same item the application uses, and every other command signs in
// with it (or with KELVO_TOKEN, for machines without a keyring). The default server is the
// application's "server" setting. Passwords are read from standard input or a prompt, never
// from the command line. On failure the error's text is printed after "kelvo: " on standard
// error and the exit status is 1; with --json, results are printed as JSON on standard output.
#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QString>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>

#include "cli/progress_bar.h"
#include "cli/upload_plan.h"
#include "common/terminal.h"
#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"
#include "desktop/kit/keychain.h"
#include "desktop/kit/server_setting.h"
#include "desktop/state/photo_hash.h"

namespace kelvo::cli {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t DEFAULT_LINK_TTL = 604800;  // 7 days, as the application's links
// UPLOADS_AHEAD is how many file uploads are started before the oldest one is waited for; the
// connection itself runs MAX_TRANSFERS of them at once.
constexpr std::size_t UPLOADS_AHEAD = 4 * MAX_TRANSFERS;

// open_connection is this run's connection to the server, once made.
KelvoConnection::Ptr& open_connection() {
  static KelvoConnection::Ptr connection;
  return connection;
}

// leave ends the program. The connection is closed on the way, so the server need not wait for
// its idle timeout; transfers still running are abandoned, not waited for.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (open_connection()) {
    open_connection().reset();
    // The close was posted to the io thread; anything posted after it runs after it.
    net::block_on([]() -> asio::awaitable<void> { co_return; }());
  }
  std::_Exit(status);
}

[[noreturn]] void die(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "kelvo: %s\n", message.c_str());
  leave(1);
}

template <typename T>
T check(KelvoResult<T> result) {
  if (!result) die(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename T>
T run(asio::awaitable<KelvoResult<T>> operation) {
  return check(net::block_on(std::move(operation)));
}

template <typename T>
std::future<KelvoResult<T>> start(asio::awaitable<KelvoResult<T>> operation) {
  return asio::co_spawn(net::io_executor(), std::move(operation), asio::use_future);
}

// dump writes JSON compactly; text the server sent that is not UTF-8 is replaced, not fatal.
std::string dump(const json& j, int indent = -1) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

struct Cli {
  std::string server;
  bool json_output = false;

  void print(const json& j) const { std::cout << dump(j) << '\n'; }

  // print_reply shows a JSON reply of the server: as sent with --json, indented otherwise.
  void print_reply(const std::string& reply) const {
    auto parsed = json::parse(reply, nullptr, false);
    std::cout << (json_output || parsed.is_discarded() ? reply : dump(parsed, 2)) << '\n';
  }

  QString keychain_account() const { return QString::fromStdString(server); }

  std::string token() const {
    if (const char* env = std::getenv("KELVO_TOKEN"); env && *env) return env;
    auto stored = Keychain::loadToken(keychain_account());
    if (!stored || stored->isEmpty()) die("not signed in to " + server + " (kelvo login, or set KELVO_TOKEN)");
    return stored->toStdString();
  }

  // connect signs in with the session's token; the connection lives until the program leaves.
  KelvoConnection& connect() const {
    open_connection() = run(KelvoConnection::connect(server, token()));
    return *open_connection();
  }
};

std::string password_from_stdin() {
  auto secret = read_secret("Password: ");
  if (!secret || secret->empty()) die("no password on standard input");
  return *secret;
}

// new_password reads a password to set; typed at a terminal, it is asked twice.
std::string new_password() {
  auto password = password_from_stdin();
  if (::isatty(STDIN_FILENO)) {
    auto again = read_secret("Password (again): ");
    if (!again || *again != password) die("the passwords differ");
  }
  return password;
}

std::string photo_hash_of(const std::string& image) {
  auto hash = PhotoHash::perceptualHex(QString::fromStdString(image));
  if (!hash) die("not a readable image: " + image);
  return hash->toStdString();
}

void login(const Cli& cli, const std::string& email, bool password_stdin, const std::string& photo) {
  auto& c = open_connection();
  if (!photo.empty()) {
    const auto hash = photo_hash_of(photo);
    c = run(KelvoConnection::recover(cli.server, email, hash));
  } else {
    if (!password_stdin) die("login needs --password-stdin or --photo IMAGE");
    const auto password = password_from_stdin();
    c = run(KelvoConnection::login(cli.server, email, password));
  }
  const auto token = c->granted_token();
  const QString granted = QString::fromStdString(token.value_or(""));
  Keychain::saveToken(granted, cli.keychain_account());
  if (token && Keychain::loadToken(cli.keychain_account()) != granted)
    die("signed in, but the keyring did not keep the session (no Secret Service?); use KELVO_TOKEN");
  if (cli.json_output) {
    cli.print({{"identity", c->identity().value_or("")}, {"home", c->home_bucket().value_or("")},
               {"admin", c->is_admin()}, {"token", token.has_value()}});
  } else {
    std::printf("signed in to %s as %s%s\n", cli.server.c_str(), c->identity().value_or("?").c_str(),
                token ? "" : " (the server granted no session token: nothing kept)");
  }
}

void logout(const Cli& cli) {
  Keychain::saveToken(QString(), cli.keychain_account());
  if (Keychain::loadToken(cli.keychain_account())) die("the keyring did not delete the session");
  if (!cli.json_output) std::printf("signed out of %s\n", cli.server.c_str());
}

void whoami(const Cli& cli) {
  auto& c = cli.connect();
  if (cli.json_output)
    cli.print({{"identity", c.identity().value_or("")}, {"home", c.home_bucket().value_or("")}, {"admin", c.is_admin()}});
  else
    std::printf("%s (home %s)%s\n", c.identity().value_or("?").c_str(), c.home_bucket().value_or("?").c_str(),
                c.is_admin() ? ", administrator" : "");
}

void list(const Cli& cli, const std::string& prefix) {
  auto& c = cli.connect();
  auto keys = run(c.list(prefix.empty() ? c.home_bucket().value_or("") + "/" : prefix));
  if (cli.json_output) {
    cli.print(keys);
  } else {
    for (const auto& k : keys) std::puts(k.c_str());
  }
}

void stat(const Cli& cli, const std::string& key) {
  auto s = run(cli.connect().stat(key));
  if (cli.json_output)
    cli.print({{"size", s.size}, {"mtime", s.mtime}, {"class", s.class_}});
  else
    std::printf("size  %llu\nmtime %lld\nclass %s\n", static_cast<unsigned long long>(s.size),
                static_cast<long long>(s.mtime), s.class_.c_str());
}

void print_put(const Cli& cli, const PlannedFile& file, const PutSummary& s) {
  if (cli.json_output) {
    cli.print({{"key", file.key}, {"bytesTotal", s.bytes_total}, {"bytesSent", s.bytes_sent},
               {"chunksTotal", s.chunks_total}, {"chunksSent", s.chunks_sent}, {"class", s.class_}});
  } else {
    std::printf("%s  %llu bytes, %llu sent (%u of %u chunks), %s\n", file.key.c_str(),
                static_cast<unsigned long long>(s.bytes_total), static_cast<unsigned long long>(s.bytes_sent),
                s.chunks_sent, s.chunks_total, s.class_.c_str());
  }
  std::fflush(stdout);
}

// put uploads several files at once (the connection bounds how many move together) and prints
// their results in the order planned; the first failure ends the command.
void put(const Cli& cli, const std::vector<std::string>& args) {
  const std::vector<std::string> locals(args.begin(), args.end() - 1);
  auto plan = plan_upload(locals, args.back());
  if (!plan) die(plan.error());
  auto& c = cli.connect();
  for (const auto& folder : plan->folders) run(c.create_folder(folder));

  std::uint64_t total = 0;
  for (const auto& file : plan->files) total += file.size;
  const auto& files = plan->files;
  ProgressBar bar(files.size() == 1 ? files[0].key : std::to_string(files.size()) + " files", total);
  std::deque<std::future<KelvoResult<PutSummary>>> running;
  std::size_t next = 0;
  for (std::size_t printed = 0; printed < files.size(); ++printed) {
    for (; next < files.size() && running.size() < UPLOADS_AHEAD; ++next)
      running.push_back(start(c.put_file(files[next].local, files[next].key, bar.part())));
    bar.wait(running.front());
    auto summary = running.front().get();
    running.pop_front();
    if (!summary) {
      bar.finish();
      die(summary.error().message);
    }
    print_put(cli, files[printed], *summary);
  }
  bar.finish();
}

void get(const Cli& cli, const std::string& key, std::string dest) {
  std::error_code ec;
  if (fs::is_directory(dest, ec)) dest = (fs::path(dest) / fs::path(key).filename()).string();
  auto& c = cli.connect();
  ProgressBar bar(key);
  auto done = start(c.get_file(key, dest, bar.part()));
  bar.wait(done);
  bar.finish();
  const auto size = check(done.get());
  if (cli.json_output)
    cli.print({{"key", key}, {"dest", dest}, {"size", size}});
  else
    std::printf("%s -> %s  %llu bytes\n", key.c_str(), dest.c_str(), static_cast<unsigned long long>(size));
}

// keys_under lists PREFIX/ for the folder forms of rm and mv; a folder with nothing in it is an
// error, as a key that does not exist is.
std::vector<std::string> keys_under(KelvoConnection& c, const std::string& prefix) {
  if (!prefix.ends_with('/')) die("a folder is a PREFIX/ ending in /: " + prefix);
  auto keys = run(c.list(prefix));
  if (keys.empty()) die("nothing under " + prefix);
  return keys;
}

void remove(const Cli& cli, const std::vector<std::string>& keys, bool recursive) {
  auto& c = cli.connect();
  for (const auto& key : keys) {
    if (!recursive) {
      run(c.delete_object(key));
      continue;
    }
    for (const auto& k : keys_under(c, key)) run(c.delete_object(k));
  }
}

// move renames one object, or, for FROM ending in "/", every key under it, as the application
// renames a folder.
void move(const Cli& cli, const std::string& from, std::string to) {
  auto& c = cli.connect();
  if (!from.ends_with('/')) {
    run(c.rename(from, to));
    return;
  }
  if (!to.ends_with('/')) to += '/';
  if (to.starts_with(from)) die("cannot move " + from + " into itself");
  for (const auto& key : keys_under(c, from)) run(c.rename(key, to + key.substr(from.size())));
}

void bind_bucket(const Cli& cli, const std::string& folder, const std::string& name) {
  auto bucket = run(cli.connect().bind_bucket(folder, name));
  if (cli.json_output)
    cli.print({{"bucket", bucket}});
  else
    std::puts(bucket.c_str());
}

void link(const Cli& cli, const std::string& key, std::uint64_t ttl) {
  auto l = run(cli.connect().make_link(key, ttl));
  if (cli.json_output)
    cli.print({{"url", l.url}, {"expiresAt", l.expires_at}});
  else
    std::puts(l.url.c_str());
}

void photo_hash(const Cli& cli, const std::string& image) {
  const auto hash = photo_hash_of(image);
  if (cli.json_output)
    cli.print({{"hash", hash}});
  else
    std::puts(hash.c_str());
}

// parse runs CLI11 on the arguments: help exits 0, a usage error fails like any other error.
void parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) leave(app.exit(e));
    die(std::string(e.what()) + " (kelvo --help)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  Cli cli;
  cli.server = persistedServer().toStdString();

  CLI::App app{"Kelvo drive command-line client"};
  app.fallthrough();  // --server and --json also after the command
  app.add_option("--server", cli.server, "HOST:PORT of the server (default: the application's setting)");
  app.add_flag("--json", cli.json_output, "print results as JSON");
  app.require_subcommand(1);

  std::string email, photo, key, dest, from, to, path, folder, name, handle, title, image, admin_value;
  std::vector<std::string> items;
  bool password_stdin = false, recursive = false, admin = false;
  std::uint64_t ttl = DEFAULT_LINK_TTL;
  std::int64_t scene = 0;

  auto* login_cmd = app.add_subcommand("login", "sign in and keep the session in the keyring");
  login_cmd->add_option("--email", email, "the account's e-mail address")->required();
  auto* password_opt = login_cmd->add_flag("--password-stdin", password_stdin, "read the password from standard input");
  login_cmd->add_option("--photo", photo, "sign in with the recovery photo IMAGE")->excludes(password_opt);
  auto* logout_cmd = app.add_subcommand("logout", "forget the session");
  auto* whoami_cmd = app.add_subcommand("whoami", "show the signed-in account");
  auto* ls_cmd = app.add_subcommand("ls", "list the keys under PREFIX (default: the home folder), at any depth");
  ls_cmd->add_option("prefix", path);
  auto* stat_cmd = app.add_subcommand("stat", "show an object's size, modification time and class");
  stat_cmd->add_option("key", key)->required();
  auto* put_cmd = app.add_subcommand("put", "upload: LOCAL KEY, or LOCAL... PREFIX/ (folders with their contents)");
  put_cmd->add_option("items", items, "LOCAL KEY, or LOCAL... PREFIX/")->required()->expected(2, -1);
  auto* get_cmd = app.add_subcommand("get", "download KEY to DEST (a file, or a folder to put it in)");
  get_cmd->add_option("key", key)->required();
  get_cmd->add_option("dest", dest)->required();
  auto* rm_cmd = app.add_subcommand("rm", "delete objects");
  rm_cmd->add_flag("-r,--recursive", recursive, "delete every key under PREFIX/");
  rm_cmd->add_option("keys", items, "KEY..., or PREFIX/... with -r")->required();
  auto* mv_cmd = app.add_subcommand("mv", "rename an object, or with FROM/ every key under it");
  mv_cmd->add_option("from", from)->required();
  mv_cmd->add_option("to", to)->required();
  auto* mkdir_cmd = app.add_subcommand("mkdir", "create a folder");
  mkdir_cmd->add_option("path", path)->required();
  auto* link_cmd = app.add_subcommand("link", "make a share link");
  link_cmd->add_option("key", key)->required();
  link_cmd->add_option("--ttl", ttl, "lifetime in seconds (default 7 days)");

  auto* bucket_cmd = app.add_subcommand("bucket", "publish folders as S3 buckets");
  bucket_cmd->require_subcommand(1);
  auto* bind_cmd = bucket_cmd->add_subcommand("bind", "publish FOLDER, as NAME or a name the server picks");
  bind_cmd->add_option("folder", folder)->required();
  bind_cmd->add_option("name", name);
  auto* unbind_cmd = bucket_cmd->add_subcommand("unbind", "withdraw the bucket NAME");
  unbind_cmd->add_option("name", name)->required();
  auto* bucket_list_cmd = bucket_cmd->add_subcommand("list", "list the published folders");

  auto* page_cmd = app.add_subcommand("page", "the transfer page");
  page_cmd->require_subcommand(1);
  auto* page_get_cmd = page_cmd->add_subcommand("get", "show the page settings");
  auto* page_set_cmd = page_cmd->add_subcommand("set", "change the page settings");
  page_set_cmd->add_option("--handle", handle)->required();
  page_set_cmd->add_option("--title", title)->required();
  page_set_cmd->add_option("--scene", scene)->required();

  auto* passwd_cmd = app.add_subcommand("passwd", "change the password (from standard input or a prompt)");
  auto* photo_cmd = app.add_subcommand("photo", "the recovery photo");
  photo_cmd->require_subcommand(1);
  auto* photo_set_cmd = photo_cmd->add_subcommand("set", "register IMAGE as the recovery photo");
  photo_set_cmd->add_option("image", image)->required();
  auto* photo_hash_cmd = photo_cmd->add_subcommand("hash", "print the recovery hash of IMAGE");
  photo_hash_cmd->add_option("image", image)->required();

  auto* admin_cmd = app.add_subcommand("admin", "administer users");
  admin_cmd->require_subcommand(1);
  auto* users_cmd = admin_cmd->add_subcommand("users", "list users");
  auto* create_cmd = admin_cmd->add_subcommand("create", "create a user");
  create_cmd->add_option("name", name)->required();
  create_cmd->add_option("email", email)->required();
  create_cmd->add_flag("--admin", admin, "make the user an administrator");
  create_cmd->add_flag("--password-stdin", password_stdin, "read the password from standard input")->required();
  auto* delete_cmd = admin_cmd->add_subcommand("delete", "delete a user");
  delete_cmd->add_option("name", name)->required();
  auto* set_admin_cmd = admin_cmd->add_subcommand("set-admin", "grant or withdraw the administrator role");
  set_admin_cmd->add_option("name", name)->required();
  set_admin_cmd->add_option("admin", admin_value, "true or false")->required()->check(CLI::IsMember({"true", "false"}));
  auto* set_credentials_cmd = admin_cmd->add_subcommand("set-credentials", "change a user's e-mail or password");
  set_credentials_cmd->add_option("name", name)->required();
  set_credentials_cmd->add_option("--email", email, "the new e-mail address");
  set_credentials_cmd->add_flag("--password-stdin", password_stdin, "read the new password from standard input");
  auto* regenerate_cmd = admin_cmd->add_subcommand("regenerate", "give a user a new S3 access key");
  regenerate_cmd->add_option("name", name)->required();

  parse(app, argc, argv);

  if (*login_cmd) {
    login(cli, email, password_stdin, photo);
  } else if (*logout_cmd) {
    logout(cli);
  } else if (*whoami_cmd) {
    whoami(cli);
  } else if (*ls_cmd) {
    list(cli, path);
  } else if (*stat_cmd) {
    stat(cli, key);
  } else if (*put_cmd) {
    put(cli, items);
  } else if (*get_cmd) {
    get(cli, key, dest);
  } else if (*rm_cmd) {
    remove(cli, items, recursive);
  } else if (*mv_cmd) {
    move(cli, from, to);
  } else if (*mkdir_cmd) {
    run(cli.connect().create_folder(path));
  } else if (*link_cmd) {
    link(cli, key, ttl);
  } else if (*bind_cmd) {
    bind_bucket(cli, folder, name);
  } else if (*unbind_cmd) {
    run(cli.connect().unbind_bucket(name));
  } else if (*bucket_list_cmd) {
    cli.print_reply(run(cli.connect().list_bindings()));
  } else if (*page_get_cmd) {
    cli.print_reply(run(cli.connect().self_rpc("get_page", "{}")));
  } else if (*page_set_cmd) {
    const auto request = dump(json{{"handle", handle}, {"title", title}, {"scene", scene}});
    run(cli.connect().self_rpc("set_page", request));
  } else if (*passwd_cmd) {
    const auto password = new_password();
    run(cli.connect().set_password(password));
  } else if (*photo_set_cmd) {
    const auto hash = photo_hash_of(image);
    run(cli.connect().set_recovery_photo(hash));
  } else if (*photo_hash_cmd) {
    photo_hash(cli, image);
  } else if (*users_cmd) {
    cli.print_reply(run(cli.connect().admin_list_users()));
  } else if (*create_cmd) {
    const auto password = new_password();
    cli.print_reply(run(cli.connect().admin_create_user(name, email, password, admin)));
  } else if (*delete_cmd) {
    run(cli.connect().admin_delete_user(name));
  } else if (*set_admin_cmd) {
    cli.print_reply(run(cli.connect().admin_set_admin(name, admin_value == "true")));
  } else if (*set_credentials_cmd) {
    if (email.empty() && !password_stdin) die("set-credentials needs --email E or --password-stdin");
    const std::string password = password_stdin ? new_password() : std::string();
    cli.print_reply(run(cli.connect().admin_set_credentials(name, email, password)));
  } else if (*regenerate_cmd) {
    cli.print_reply(run(cli.connect().admin_regenerate(name)));
  }
  leave(0);
}

}  // namespace kelvo::cli

int main(int argc, char** argv) { return kelvo::cli::main(argc, argv); }
