// The commands on what deletes, overwrites and shares leave behind: the trash, the earlier
// versions of a file and the live share links. With --json each prints the records as the server
// gave them (core/connection/account_records.h); otherwise a table.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kelvo::cli {

struct ListTrash {
  void execute(const Cli& cli) const;
};

// RestoreTrash puts back the latest deleted file of each key (beside the key when it is taken).
struct RestoreTrash {
  std::vector<std::string> keys;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// PurgeTrash deletes for good every trash entry of each key, or the whole trash without keys.
struct PurgeTrash {
  std::vector<std::string> keys;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct ListVersions {
  std::string key;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct RestoreVersion {
  std::string key;
  std::int64_t id = 0;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct ListLinks {
  void execute(const Cli& cli) const;
};

struct RevokeLink {
  std::string ref;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

}  // namespace kelvo::cli
