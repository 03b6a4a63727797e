// The commands that publish the account's content: folders bound as S3 buckets and the transfer
// page. Replies of the server are shown as it sent them (cli.print_reply).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "cli/cli.h"

namespace kelvo::cli {

// BindBucket publishes `folder` as the bucket `name`, or as a name the server picks when empty,
// and prints the bucket's name.
struct BindBucket {
  std::string folder;
  std::string name;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct UnbindBucket {
  std::string name;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct ListBuckets {
  void execute(const Cli& cli) const;
};

struct ShowPage {
  void execute(const Cli& cli) const;
};

struct SetPage {
  std::string handle;
  std::string title;
  std::int64_t scene = 0;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

}  // namespace kelvo::cli
