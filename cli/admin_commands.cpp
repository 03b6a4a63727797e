/*
 * Administrator commands. Each one declares its arguments with CLI11, then calls the matching
 * `admin_*` request on `cli.connect()` and mostly prints the server's reply as it came.
 * `ListUsers` alone interprets the reply: a JSON array of user objects is drawn as a table. The
 * table helpers read each member defensively and show "-" when it is absent or has the wrong type.
 */
#include "cli/admin_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/credentials.h"
#include "cli/table.h"

namespace kelvo::cli {

namespace {

// member_size reads a user's member for the table: a size, or "-" when the server did not send it.
std::string member_size(const json& user, const char* name) {
  auto it = user.find(name);
  // Only unsigned JSON numbers count as sizes; a negative, float or string value shows as "-".
  if (it == user.end() || !it->is_number_unsigned()) return "-";
  return size_text(it->get<std::uint64_t>());
}

std::string quota_text(const json& user) {
  auto it = user.find("quota");
  // A quota of 0 means unlimited, so it shows as "no limit" rather than a zero size. A missing
  // quota falls through to `member_size` and shows "-".
  if (it != user.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == 0) return "no limit";
  return member_size(user, "quota");
}

std::string string_member(const json& user, const char* name) {
  auto it = user.find(name);
  return it != user.end() && it->is_string() ? it->get<std::string>() : "-";
}

// print_users writes the users as a table: name, e-mail, role, bytes used and quota.
void print_users(const json& users) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "E-MAIL", "ROLE", "USED", "QUOTA"}};
  for (const json& user : users) {
    const auto role = user.find("admin");
    const bool admin = role != user.end() && role->is_boolean() && role->get<bool>();
    rows.push_back({string_member(user, "name"), string_member(user, "email"), admin ? "administrator" : "user",
                    member_size(user, "used"), quota_text(user)});
  }
  print_table(rows);
}

}  // namespace

void ListUsers::execute(const Cli& cli) const {
  const std::string reply = run(cli.connect().admin_list_users());
  // Parsing with exceptions off yields a discarded value on bad JSON. That fails `is_array`, so
  // malformed replies are printed raw instead of aborting.
  const json users = json::parse(reply, nullptr, false);
  if (cli.json_output || !users.is_array()) return cli.print_reply(reply);
  std::vector<json> objects;
  // Non-object elements are dropped, so each table row comes from an object.
  for (const json& user : users)
    if (user.is_object()) objects.push_back(user);
  print_users(objects);
}

void CreateUser::define(CLI::App& command) {
  command.add_option("name", name)->required();
  command.add_option("email", email)->required();
  command.add_flag("--admin", admin, "make the user an administrator");
  // The required flag means every create-user call reads a new password through `new_password`.
  command.add_flag("--password-stdin", password_stdin, "read the password from standard input")->required();
}

void CreateUser::execute(const Cli& cli) const {
  const auto password = new_password();
  cli.print_reply(run(cli.connect().admin_create_user(name, email, password, admin)));
}

void DeleteUser::define(CLI::App& command) { command.add_option("name", name)->required(); }

void DeleteUser::execute(const Cli& cli) const { run(cli.connect().admin_delete_user(name)); }

void SetAdmin::define(CLI::App& command) {
  command.add_option("name", name)->required();
  // The string is limited to "true" or "false", so the comparison in `execute` covers every
  // accepted value.
  command.add_option("admin", admin, "true or false")->required()->check(CLI::IsMember({"true", "false"}));
}

void SetAdmin::execute(const Cli& cli) const {
  cli.print_reply(run(cli.connect().admin_set_admin(name, admin == "true")));
}

void SetCredentials::define(CLI::App& command) {
  command.add_option("name", name)->required();
  command.add_option("--email", email, "the new e-mail address");
  command.add_flag("--password-stdin", password_stdin, "read the new password from standard input");
}

void SetCredentials::execute(const Cli& cli) const {
  if (email.empty() && !password_stdin) die("set-credentials needs --email E or --password-stdin");
  // Without `--password-stdin`, an empty password is sent alongside the e-mail.
  const std::string password = password_stdin ? new_password() : std::string();
  cli.print_reply(run(cli.connect().admin_set_credentials(name, email, password)));
}

void RegenerateKey::define(CLI::App& command) { command.add_option("name", name)->required(); }

void RegenerateKey::execute(const Cli& cli) const { cli.print_reply(run(cli.connect().admin_regenerate(name))); }

}  // namespace kelvo::cli
