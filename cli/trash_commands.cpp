/*
 * Carries out the trash, version and share-link commands. Each connects through the session, calls
 * the server once or twice, and prints either the records' JSON or a table of their fields through
 * the table helpers. Restoring or purging by key first lists the trash and maps the keys to entry
 * IDs with entries_of, so these commands act on IDs the listing has just returned. Purging without
 * keys empties the whole trash in one call.
 */
#include "cli/trash_commands.h"

#include <algorithm>
#include <cstdio>

#include "cli/table.h"
#include "core/connection/account_records.h"

namespace kelvo::cli {
namespace {

void print_json(const std::string& text) { std::puts(text.c_str()); }

// entries_of lists the trash entries of `keys`: the latest of each, or with `every` all of them.
// A key without any ends the program.
std::vector<std::int64_t> entries_of(const std::vector<TrashEntry>& trash, const std::vector<std::string>& keys,
                                     bool every) {
  std::vector<std::int64_t> ids;
  for (const std::string& key : keys) {
    bool found = false;
    for (const TrashEntry& e : trash) {  // newest first
      // An entry already taken is skipped. Without every, a key given twice takes the next older
      // entry; with every, the second pass finds nothing new and ends the program.
      if (e.key != key || std::ranges::find(ids, e.id) != ids.end()) continue;
      ids.push_back(e.id);
      found = true;
      // Without every, the first match is kept, which is the latest in the listing's order.
      if (!every) break;
    }
    // A key with no remaining entry stops the command before any restore or purge request is sent.
    if (!found) die("not in the trash: " + key);
  }
  return ids;
}

}  // namespace

void ListTrash::execute(const Cli& cli) const {
  const auto trash = run(cli.connect().list_trash());
  if (cli.json_output) return print_json(write_trash(trash));
  std::vector<std::vector<std::string>> rows = {{"DELETED", "SIZE", "PURGED AFTER", "KEY"}};
  for (const TrashEntry& e : trash)
    rows.push_back({time_text(e.deleted_at), size_text(e.size), time_text(e.purge_at), e.key});
  print_table(rows);
}

void RestoreTrash::define(CLI::App& command) { command.add_option("keys", keys, "keys of deleted files")->required(); }

void RestoreTrash::execute(const Cli& cli) const {
  auto& c = cli.connect();
  const auto ids = entries_of(run(c.list_trash()), keys, false);
  const auto restored = run(c.restore_trash(ids));
  if (cli.json_output) return print_json(write_restored(restored));
  // Prints one line for each restored entry, using the key the server reports for it.
  for (const RestoredEntry& r : restored) std::puts(r.key.c_str());
}

void PurgeTrash::define(CLI::App& command) { command.add_option("keys", keys, "keys of deleted files (none: all)"); }

void PurgeTrash::execute(const Cli& cli) const {
  auto& c = cli.connect();
  std::uint64_t purged = 0;
  // With no keys, empty_trash clears everything in one call without listing. With keys, every
  // entry of each key is purged (every = true).
  if (keys.empty()) {
    purged = run(c.empty_trash());
  } else {
    purged = run(c.purge_trash(entries_of(run(c.list_trash()), keys, true)));
  }
  if (cli.json_output) return cli.print({{"purged", purged}});
  std::printf("%llu purged\n", static_cast<unsigned long long>(purged));
}

// The key is checked here rather than marked required: a required positional would take the
// name of the "restore" command for a key.
void ListVersions::define(CLI::App& command) { command.add_option("key", key, "the file's key"); }

void ListVersions::execute(const Cli& cli) const {
  // Since the positional is optional, an empty key is caught here, before any connection is made.
  if (key.empty()) die("versions: KEY is required (kelvo versions --help)");
  const auto versions = run(cli.connect().list_versions(key));
  if (cli.json_output) return print_json(write_versions(versions));
  std::vector<std::vector<std::string>> rows = {{"ID", "MODIFIED", "SIZE", "REPLACED"}};
  for (const ObjectVersion& v : versions)
    rows.push_back({std::to_string(v.id), time_text(v.mtime), size_text(v.size), time_text(v.replaced_at)});
  print_table(rows);
}

void RestoreVersion::define(CLI::App& command) {
  command.add_option("key", key)->required();
  command.add_option("id", id, "the version's ID (kelvo versions KEY)")->required();
}

void RestoreVersion::execute(const Cli& cli) const { run(cli.connect().restore_version(key, id)); }

void ListLinks::execute(const Cli& cli) const {
  const auto links = run(cli.connect().list_links());
  if (cli.json_output) return print_json(write_links(links));
  std::vector<std::vector<std::string>> rows = {{"REF", "CREATED", "EXPIRES", "DOWNLOADS", "KEY", "URL"}};
  // A link without a creation time or a URL shows "-" in that column.
  for (const LinkInfo& l : links)
    rows.push_back({l.ref, l.created_at ? time_text(*l.created_at) : "-", time_text(l.expires_at),
                    std::to_string(l.downloads), l.key, l.url.value_or("-")});
  print_table(rows);
}

void RevokeLink::define(CLI::App& command) {
  command.add_option("ref", ref, "the link's REF (kelvo links ls)")->required();
}

void RevokeLink::execute(const Cli& cli) const { run(cli.connect().revoke_link(ref)); }

}  // namespace kelvo::cli
