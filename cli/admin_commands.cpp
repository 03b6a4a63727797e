#include "cli/admin_commands.h"

#include "cli/credentials.h"

namespace kelvo::cli {

void ListUsers::execute(const Cli& cli) const { cli.print_reply(run(cli.connect().admin_list_users())); }

void CreateUser::define(CLI::App& command) {
  command.add_option("name", name)->required();
  command.add_option("email", email)->required();
  command.add_flag("--admin", admin, "make the user an administrator");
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
  const std::string password = password_stdin ? new_password() : std::string();
  cli.print_reply(run(cli.connect().admin_set_credentials(name, email, password)));
}

void RegenerateKey::define(CLI::App& command) { command.add_option("name", name)->required(); }

void RegenerateKey::execute(const Cli& cli) const { cli.print_reply(run(cli.connect().admin_regenerate(name))); }

}  // namespace kelvo::cli
