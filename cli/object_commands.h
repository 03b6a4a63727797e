// The commands on the drive's objects and folders: ls, stat, put, get, rm, mv, mkdir and link.
// Each signs in with the session's token; a folder is given as a PREFIX/ ending in "/".
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kelvo::cli {

// DEFAULT_LINK_TTL is 7 days, as the application's links.
inline constexpr std::uint64_t DEFAULT_LINK_TTL = 604800;

// List prints the keys under `prefix` (the home folder when empty), at any depth.
struct List {
  std::string prefix;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct Stat {
  std::string key;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// Put uploads LOCAL KEY, or LOCAL... PREFIX/ with folders and their contents (cli/upload_plan.h).
// Several files move at once; their results are printed in the order planned, and the first
// failure ends the command.
struct Put {
  std::vector<std::string> items;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// Get downloads `key` to `dest`, a file, or a folder to put it in under the key's last name.
struct Get {
  std::string key;
  std::string dest;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// Remove deletes each key in turn; with `recursive`, each is a PREFIX/ whose every key is deleted,
// and a folder with nothing under it fails as a key that does not exist does.
struct Remove {
  std::vector<std::string> keys;
  bool recursive = false;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

// Move renames one object, or, for `from` ending in "/", every key under it, as the application
// renames a folder; a folder cannot move into itself.
struct Move {
  std::string from;
  std::string to;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct MakeFolder {
  std::string path;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

struct Link {
  std::string key;
  std::uint64_t ttl = DEFAULT_LINK_TTL;
  void define(CLI::App& command);
  void execute(const Cli& cli) const;
};

}  // namespace kelvo::cli
