/*
 * Each command connects through the session, runs one request to completion and prints its
 * outcome. BindBucket prints the bucket's name, or a JSON object with --json; the bucket and page
 * listings print the server's reply.
 */
#include "cli/publishing_commands.h"

#include <cstdio>

namespace kelvo::cli {

void BindBucket::define(CLI::App& command) {
  command.add_option("folder", folder)->required();
  command.add_option("name", name);
}

void BindBucket::execute(const Cli& cli) const {
  auto bucket = run(cli.connect().bind_bucket(folder, name));
  if (cli.json_output)
    cli.print({{"bucket", bucket}});
  else
    std::puts(bucket.c_str());
}

void UnbindBucket::define(CLI::App& command) { command.add_option("name", name)->required(); }

void UnbindBucket::execute(const Cli& cli) const { run(cli.connect().unbind_bucket(name)); }

void ListBuckets::execute(const Cli& cli) const { cli.print_reply(run(cli.connect().list_bindings())); }

void ShowPage::execute(const Cli& cli) const { cli.print_reply(run(cli.connect().self_rpc("get_page", "{}"))); }

void SetPage::define(CLI::App& command) {
  command.add_option("--handle", handle)->required();
  command.add_option("--title", title)->required();
  command.add_option("--scene", scene)->required();
}

void SetPage::execute(const Cli& cli) const {
  // The three page fields go as one JSON object to the account's own set_page call, and the reply
  // is not printed.
  const auto request = dump(json{{"handle", handle}, {"title", title}, {"scene", scene}});
  run(cli.connect().self_rpc("set_page", request));
}

}  // namespace kelvo::cli
