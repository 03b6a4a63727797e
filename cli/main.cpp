// kelvo: the command-line client of the Kelvo drive.
//
//   kelvo [--server HOST:PORT] [--json] COMMAND ...
//
// The session is the desktop application's: `kelvo login` stores the granted token in the
// Secret Service under the same item the application uses, and every other command signs in
// with it (or with KELVO_TOKEN, for machines without a keyring). On failure the error's text is
// printed after "kelvo: " on standard error and the exit status is 1.
#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QString>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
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

constexpr std::uint64_t DEFAULT_LINK_TTL = 604800;  // 7 days

[[noreturn]] void die(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "kelvo: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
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

struct Cli {
  std::string server;
  bool json_output = false;

  void print(const json& j) const { std::cout << j.dump() << "\n"; }

  std::string token() const {
    if (const char* env = std::getenv("KELVO_TOKEN"); env && *env) return env;
    auto stored = Keychain::loadToken(QString::fromStdString(server));
    if (!stored) die("not signed in to " + server + " (kelvo login)");
    return stored->toStdString();
  }

  KelvoConnection::Ptr connect() const { return run(KelvoConnection::connect(server, token())); }

  std::string home_prefix(const KelvoConnection::Ptr& c) const { return c->home_bucket().value_or("") + "/"; }
};

std::string password_from_stdin() {
  auto secret = read_secret("Password: ");
  if (!secret || secret->empty()) die("no password on standard input");
  return *secret;
}

std::string photo_hash_of(const std::string& image) {
  auto hash = PhotoHash::perceptualHex(QString::fromStdString(image));
  if (!hash) die("not a readable image: " + image);
  return hash->toStdString();
}

void login(Cli& cli, const std::string& email, bool password_stdin, const std::string& photo) {
  KelvoConnection::Ptr c;
  if (!photo.empty()) {
    c = run(KelvoConnection::recover(cli.server, email, photo_hash_of(photo)));
  } else {
    if (!password_stdin) die("login needs --password-stdin or --photo");
    c = run(KelvoConnection::login(cli.server, email, password_from_stdin()));
  }
  const auto token = c->granted_token();
  if (token) Keychain::saveToken(QString::fromStdString(*token), QString::fromStdString(cli.server));
  if (cli.json_output) {
    cli.print({{"identity", c->identity().value_or("")}, {"home", c->home_bucket().value_or("")},
               {"admin", c->is_admin()}, {"token", token.has_value()}});
  } else {
    std::printf("signed in as %s%s\n", c->identity().value_or("?").c_str(), token ? "" : " (no token granted: not kept)");
  }
}

void whoami(Cli& cli) {
  auto c = cli.connect();
  if (cli.json_output)
    cli.print({{"identity", c->identity().value_or("")}, {"home", c->home_bucket().value_or("")}, {"admin", c->is_admin()}});
  else
    std::printf("%s (home %s)%s\n", c->identity().value_or("?").c_str(), c->home_bucket().value_or("?").c_str(),
                c->is_admin() ? " administrator" : "");
}

void put(Cli& cli, const std::vector<std::string>& args) {
  if (args.size() < 2) die("put needs LOCAL and KEY, or LOCAL... PREFIX/");
  auto c = cli.connect();
  std::vector<std::string> locals(args.begin(), args.end() - 1);
  auto plan = plan_upload(locals, args.back());
  if (!plan) die(plan.error());
  for (const auto& folder : plan->folders) run(c->create_folder(folder));
  for (const auto& file : plan->files) {
    auto bar = std::make_shared<ProgressBar>(file.key);
    auto s = run(c->put_file(file.local, file.key, bar));
    bar.reset();
    if (cli.json_output)
      cli.print({{"key", file.key}, {"bytesTotal", s.bytes_total}, {"bytesSent", s.bytes_sent},
                 {"chunksTotal", s.chunks_total}, {"chunksSent", s.chunks_sent}, {"class", s.class_}});
    else
      std::printf("%s  %llu bytes, %llu sent (%u of %u chunks), %s\n", file.key.c_str(), (unsigned long long)s.bytes_total,
                  (unsigned long long)s.bytes_sent, s.chunks_sent, s.chunks_total, s.class_.c_str());
  }
}

void get(Cli& cli, const std::string& key, std::string dest) {
  auto c = cli.connect();
  std::error_code ec;
  if (fs::is_directory(dest, ec)) dest = (fs::path(dest) / fs::path(key).filename()).string();
  auto bar = std::make_shared<ProgressBar>(key);
  auto size = run(c->get_file(key, dest, bar));
  bar.reset();
  if (cli.json_output)
    cli.print({{"key", key}, {"dest", dest}, {"size", size}});
  else
    std::printf("%s -> %s  %llu bytes\n", key.c_str(), dest.c_str(), (unsigned long long)size);
}

void remove(Cli& cli, const std::vector<std::string>& keys, bool recursive) {
  auto c = cli.connect();
  for (const auto& key : keys) {
    if (!recursive) {
      run(c->delete_object(key));
      continue;
    }
    if (!key.ends_with('/')) die("rm -r needs a PREFIX/ ending in /");
    for (const auto& k : run(c->list(key))) run(c->delete_object(k));
  }
}

void print_text_or_json(const Cli& cli, const std::string& reply_json) {
  auto parsed = json::parse(reply_json, nullptr, false);
  if (cli.json_output || parsed.is_discarded())
    std::cout << reply_json << "\n";
  else
    std::cout << parsed.dump(2) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  Cli cli;
  cli.server = persistedServer().toStdString();

  CLI::App app{"Kelvo drive command-line client"};
  app.add_option("--server", cli.server, "HOST:PORT of the server (default: the application's setting)");
  app.add_flag("--json", cli.json_output, "machine-readable output");
  app.require_subcommand(1);

  std::string email, photo, key, dest, from, to, path, folder, name, handle, title, image;
  std::vector<std::string> items;
  bool password_stdin = false, recursive = false, admin = false;
  std::uint64_t ttl = DEFAULT_LINK_TTL;
  std::int64_t scene = 0;

  auto* login_cmd = app.add_subcommand("login", "sign in and keep the session");
  login_cmd->add_option("--email", email)->required();
  login_cmd->add_flag("--password-stdin", password_stdin, "read the password from standard input");
  login_cmd->add_option("--photo", photo, "sign in with the recovery photo IMAGE");
  auto* logout_cmd = app.add_subcommand("logout", "forget the session");
  auto* whoami_cmd = app.add_subcommand("whoami", "show the signed-in account");
  auto* ls_cmd = app.add_subcommand("ls", "list keys");
  ls_cmd->add_option("prefix", path);
  auto* stat_cmd = app.add_subcommand("stat", "show an object's size, time and class");
  stat_cmd->add_option("key", key)->required();
  auto* put_cmd = app.add_subcommand("put", "upload files and folders");
  put_cmd->add_option("items", items, "LOCAL KEY, or LOCAL... PREFIX/")->required()->expected(2, -1);
  auto* get_cmd = app.add_subcommand("get", "download an object");
  get_cmd->add_option("key", key)->required();
  get_cmd->add_option("dest", dest)->required();
  auto* rm_cmd = app.add_subcommand("rm", "delete objects");
  rm_cmd->add_flag("-r", recursive, "delete every key under PREFIX/");
  rm_cmd->add_option("keys", items)->required();
  auto* mv_cmd = app.add_subcommand("mv", "rename an object");
  mv_cmd->add_option("from", from)->required();
  mv_cmd->add_option("to", to)->required();
  auto* mkdir_cmd = app.add_subcommand("mkdir", "create a folder");
  mkdir_cmd->add_option("path", path)->required();
  auto* link_cmd = app.add_subcommand("link", "make a share link");
  link_cmd->add_option("key", key)->required();
  link_cmd->add_option("--ttl", ttl, "lifetime in seconds (default 7 days)");

  auto* bucket_cmd = app.add_subcommand("bucket", "publish folders as S3 buckets");
  bucket_cmd->require_subcommand(1);
  auto* bind_cmd = bucket_cmd->add_subcommand("bind", "publish FOLDER, optionally as NAME");
  bind_cmd->add_option("folder", folder)->required();
  bind_cmd->add_option("name", name);
  auto* unbind_cmd = bucket_cmd->add_subcommand("unbind", "withdraw the bucket NAME");
  unbind_cmd->add_option("name", name)->required();
  auto* bucket_list_cmd = bucket_cmd->add_subcommand("list", "list published folders");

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
  create_cmd->add_flag("--admin", admin);
  create_cmd->add_flag("--password-stdin", password_stdin)->required();
  auto* delete_cmd = admin_cmd->add_subcommand("delete", "delete a user");
  delete_cmd->add_option("name", name)->required();
  auto* set_admin_cmd = admin_cmd->add_subcommand("set-admin", "grant or withdraw the administrator role");
  std::string admin_value;
  set_admin_cmd->add_option("name", name)->required();
  set_admin_cmd->add_option("admin", admin_value)->required()->check(CLI::IsMember({"true", "false"}));
  auto* set_credentials_cmd = admin_cmd->add_subcommand("set-credentials", "change a user's e-mail or password");
  set_credentials_cmd->add_option("name", name)->required();
  set_credentials_cmd->add_option("--email", email);
  set_credentials_cmd->add_flag("--password-stdin", password_stdin);
  auto* regenerate_cmd = admin_cmd->add_subcommand("regenerate", "give a user a new S3 access key");
  regenerate_cmd->add_option("name", name)->required();

  CLI11_PARSE(app, argc, argv);

  if (*login_cmd) {
    login(cli, email, password_stdin, photo);
  } else if (*logout_cmd) {
    Keychain::saveToken(QString(), QString::fromStdString(cli.server));
  } else if (*whoami_cmd) {
    whoami(cli);
  } else if (*ls_cmd) {
    auto c = cli.connect();
    auto keys = run(c->list(path.empty() ? cli.home_prefix(c) : path));
    if (cli.json_output)
      cli.print(keys);
    else
      for (const auto& k : keys) std::puts(k.c_str());
  } else if (*stat_cmd) {
    auto s = run(cli.connect()->stat(key));
    if (cli.json_output)
      cli.print({{"size", s.size}, {"mtime", s.mtime}, {"class", s.class_}});
    else
      std::printf("size %llu\nmtime %lld\nclass %s\n", (unsigned long long)s.size, (long long)s.mtime, s.class_.c_str());
  } else if (*put_cmd) {
    put(cli, items);
  } else if (*get_cmd) {
    get(cli, key, dest);
  } else if (*rm_cmd) {
    remove(cli, items, recursive);
  } else if (*mv_cmd) {
    run(cli.connect()->rename(from, to));
  } else if (*mkdir_cmd) {
    run(cli.connect()->create_folder(path));
  } else if (*link_cmd) {
    auto l = run(cli.connect()->make_link(key, ttl));
    if (cli.json_output)
      cli.print({{"url", l.url}, {"expiresAt", l.expires_at}});
    else
      std::puts(l.url.c_str());
  } else if (*bind_cmd) {
    auto bucket = run(cli.connect()->bind_bucket(folder, name));
    if (cli.json_output)
      cli.print({{"bucket", bucket}});
    else
      std::puts(bucket.c_str());
  } else if (*unbind_cmd) {
    run(cli.connect()->unbind_bucket(name));
  } else if (*bucket_list_cmd) {
    print_text_or_json(cli, run(cli.connect()->list_bindings()));
  } else if (*page_get_cmd) {
    print_text_or_json(cli, run(cli.connect()->self_rpc("get_page", "{}")));
  } else if (*page_set_cmd) {
    run(cli.connect()->self_rpc("set_page", json{{"handle", handle}, {"title", title}, {"scene", scene}}.dump()));
  } else if (*passwd_cmd) {
    auto c = cli.connect();
    run(c->set_password(password_from_stdin()));
  } else if (*photo_set_cmd) {
    auto hash = photo_hash_of(image);
    run(cli.connect()->set_recovery_photo(hash));
  } else if (*photo_hash_cmd) {
    std::puts(photo_hash_of(image).c_str());
  } else if (*users_cmd) {
    print_text_or_json(cli, run(cli.connect()->admin_list_users()));
  } else if (*create_cmd) {
    auto c = cli.connect();
    print_text_or_json(cli, run(c->admin_create_user(name, email, password_from_stdin(), admin)));
  } else if (*delete_cmd) {
    run(cli.connect()->admin_delete_user(name));
  } else if (*set_admin_cmd) {
    print_text_or_json(cli, run(cli.connect()->admin_set_admin(name, admin_value == "true")));
  } else if (*set_credentials_cmd) {
    auto c = cli.connect();
    std::string password = password_stdin ? password_from_stdin() : std::string();
    print_text_or_json(cli, run(c->admin_set_credentials(name, email, password)));
  } else if (*regenerate_cmd) {
    print_text_or_json(cli, run(cli.connect()->admin_regenerate(name)));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace kelvo::cli

int main(int argc, char** argv) { return kelvo::cli::main(argc, argv); }
