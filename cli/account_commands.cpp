/*
 * Session and account commands. `Login` gets a connection either from a recovery photo's hash or
 * from a password read on standard input. It stores that connection in `open_connection()` and
 * saves the granted token in the keychain, then reads it back to check the keyring kept it.
 * `Logout` revokes the saved token through `end_on_server` and then clears the keychain entry
 * whatever the server answered. The other commands work on the connection that `cli.connect()`
 * returns, and `PrintPhotoHash` only hashes a local image.
 */
#include "cli/account_commands.h"

#include <QString>

#include <cstdio>

#include "cli/credentials.h"
#include "desktop/kit/keychain.h"

namespace kelvo::cli {
namespace {

// home_json is the account's home folder, or null when the server granted none.
json home_json(const KelvoConnection& c) {
  // A missing home and an empty home name both come out as JSON null, so callers never see an
  // empty string.
  const auto home = c.home_bucket();
  return home && !home->empty() ? json(*home) : json(nullptr);
}

// end_on_server asks the server to revoke `token`; the connection made for it closes when the
// program leaves.
KelvoResult<void> end_on_server(const Cli& cli, const std::string& token) {
  auto connected = net::block_on(KelvoConnection::connect(cli.server, token));
  if (!connected) return std::unexpected(std::move(connected.error()));
  // The connection is parked in the shared slot rather than a local, so it is the one `sign_out`
  // runs on and it outlives this function.
  open_connection() = std::move(*connected);
  return net::block_on(open_connection()->sign_out());
}

}  // namespace

void Login::define(CLI::App& command) {
  command.add_option("--email", email, "the account's e-mail address")->required();
  auto* password_opt = command.add_flag("--password-stdin", password_stdin, "read the password from standard input");
  // Because `--photo` excludes `--password-stdin`, at most one sign-in route is chosen; with
  // neither, `execute` stops at the check below.
  command.add_option("--photo", photo, "sign in with the recovery photo IMAGE")->excludes(password_opt);
}

void Login::execute(const Cli& cli) const {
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
  // An empty string is saved when no token was granted. The read-back check only runs when a token
  // exists: a keyring that silently drops the write returns something other than `granted` and the
  // command dies.
  Keychain::saveToken(granted, cli.keychain_account());
  if (token && Keychain::loadToken(cli.keychain_account()) != granted)
    die("signed in, but the keyring did not keep the session (no Secret Service?); use KELVO_TOKEN");
  if (cli.json_output) {
    cli.print({{"identity", c->identity().value_or("")},
               {"home", home_json(*c)},
               {"admin", c->is_admin()},
               {"token", token.has_value()}});
  } else {
    std::printf("signed in to %s as %s%s\n", cli.server.c_str(), c->identity().value_or("?").c_str(),
                token ? "" : " (the server granted no session token: nothing kept)");
  }
}

void Logout::execute(const Cli& cli) const {
  // The session is forgotten here even when the server cannot be told: signing out must never
  // depend on the network.
  const auto saved = Keychain::loadToken(cli.keychain_account());
  // The server is contacted only for a non-empty saved token; with nothing saved, only the local
  // deletion below runs.
  if (saved && !saved->isEmpty()) {
    if (auto ended = end_on_server(cli, saved->toStdString()); !ended)
      warn("could not tell the server to end the session: " + ended.error().message);
  }
  Keychain::saveToken(QString(), cli.keychain_account());
  // After saving an empty string, any value still loaded counts as a failed deletion.
  if (Keychain::loadToken(cli.keychain_account())) die("the keyring did not delete the session");
  if (!cli.json_output) std::printf("signed out of %s\n", cli.server.c_str());
}

void Whoami::execute(const Cli& cli) const {
  auto& c = cli.connect();
  if (cli.json_output)
    cli.print({{"identity", c.identity().value_or("")}, {"home", home_json(c)}, {"admin", c.is_admin()}});
  else
    std::printf("%s (home %s)%s\n", c.identity().value_or("?").c_str(), c.home_bucket().value_or("?").c_str(),
                c.is_admin() ? ", administrator" : "");
}

void ChangePassword::execute(const Cli& cli) const {
  const auto password = new_password();
  run(cli.connect().set_password(password));
}

void SetRecoveryPhoto::define(CLI::App& command) { command.add_option("image", image)->required(); }

void SetRecoveryPhoto::execute(const Cli& cli) const {
  const auto hash = photo_hash_of(image);
  run(cli.connect().set_recovery_photo(hash));
}

void PrintPhotoHash::define(CLI::App& command) { command.add_option("image", image)->required(); }

void PrintPhotoHash::execute(const Cli& cli) const {
  const auto hash = photo_hash_of(image);
  if (cli.json_output)
    cli.print({{"hash", hash}});
  else
    std::puts(hash.c_str());
}

}  // namespace kelvo::cli
