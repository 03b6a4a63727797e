/*
 * Implements the object commands over the one connection made by cli.connect: listing, stat,
 * upload, download, delete, move, folder creation and share links. Most commands wait on the
 * connection through run, which dies on the first error. Upload and download instead launch their
 * transfers with start and let a ProgressBar wait on the futures. An upload is planned locally
 * first, and its folders are created before any file is sent. At most UPLOADS_AHEAD file uploads
 * are started ahead, and results are reported in the plan's order.
 */
#include "cli/object_commands.h"

#include <cstdio>
#include <deque>
#include <filesystem>

#include <unistd.h>

#include "cli/progress_bar.h"
#include "cli/terminal_text.h"
#include "cli/upload_plan.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// UPLOADS_AHEAD is how many file uploads are started before the oldest one is waited for; the
// connection itself runs MAX_TRANSFERS of them at once.
constexpr std::size_t UPLOADS_AHEAD = 4 * MAX_TRANSFERS;

// stdout is flushed so that each line shows as its upload completes, even when stdout is a pipe or
// a file.
void print_put(const Cli& cli, const PlannedFile& file, const PutSummary& s) {
  if (cli.json_output) {
    cli.print({{"key", file.key},
               {"bytesTotal", s.bytes_total},
               {"bytesSent", s.bytes_sent},
               {"chunksTotal", s.chunks_total},
               {"chunksSent", s.chunks_sent},
               {"class", s.class_}});
  } else {
    std::printf("%s  %llu bytes, %llu sent (%u of %u chunks), %s\n", file.key.c_str(),
                static_cast<unsigned long long>(s.bytes_total), static_cast<unsigned long long>(s.bytes_sent),
                s.chunks_sent, s.chunks_total, s.class_.c_str());
  }
  std::fflush(stdout);
}

// require_folder dies unless `prefix` is a folder's PREFIX/.
void require_folder(const std::string& prefix) {
  if (!prefix.ends_with('/')) die("a folder is a PREFIX/ ending in /: " + prefix);
}

// require_handled dies when a folder operation found nothing under `prefix`.
void require_handled(std::size_t keys, const std::string& prefix) {
  if (keys == 0) die("nothing under " + prefix);
}

}  // namespace

void List::define(CLI::App& command) { command.add_option("prefix", prefix); }

void List::execute(const Cli& cli) const {
  auto& c = cli.connect();
  // With no prefix, the listing starts at the home folder, e.g. "ada/" for the account ada; with
  // no home bucket it becomes "/".
  auto keys = run(c.list(prefix.empty() ? c.home_bucket().value_or("") + "/" : prefix));
  if (cli.json_output) {
    cli.print(keys);
  } else if (::isatty(STDOUT_FILENO) == 1) {
    // On a terminal a name's control characters are shown, not obeyed; into a pipe or a file the
    // names go exactly as they are.
    for (const auto& k : keys) std::puts(escape_controls(k).c_str());
  } else {
    for (const auto& k : keys) std::puts(k.c_str());
  }
}

void Stat::define(CLI::App& command) { command.add_option("key", key)->required(); }

void Stat::execute(const Cli& cli) const {
  auto s = run(cli.connect().stat(key));
  if (cli.json_output)
    cli.print({{"size", s.size}, {"mtime", s.mtime}, {"class", s.class_}});
  else
    std::printf("size  %llu\nmtime %lld\nclass %s\n", static_cast<unsigned long long>(s.size),
                static_cast<long long>(s.mtime), s.class_.c_str());
}

void Put::define(CLI::App& command) {
  // At least two values are required: every one but the last is a local path, and the last is the
  // destination key or PREFIX/.
  command.add_option("items", items, "LOCAL KEY, or LOCAL... PREFIX/")->required()->expected(2, -1);
}

void Put::execute(const Cli& cli) const {
  // For example, `put a b dir/` gives locals {a, b} and the destination dir/.
  const std::vector<std::string> locals(items.begin(), items.end() - 1);
  auto plan = plan_upload(locals, items.back());
  if (!plan) die(plan.error());
  auto& c = cli.connect();
  // Folders are created one by one in the plan's order, before any file upload starts.
  for (const auto& folder : plan->folders) run(c.create_folder(folder));

  std::uint64_t total = 0;
  for (const auto& file : plan->files) total += file.size;
  const auto& files = plan->files;
  // For one file the bar is labelled with its key, otherwise with a count such as "3 files", and
  // its total is the summed size.
  ProgressBar bar(files.size() == 1 ? files[0].key : std::to_string(files.size()) + " files", total);
  std::deque<std::future<KelvoResult<PutSummary>>> running;
  std::size_t next = 0;
  // The deque holds the uploads from index `printed` up to `next`. Each round tops it up to
  // UPLOADS_AHEAD, then waits on the oldest, so results print in plan order even when later
  // uploads finish sooner.
  for (std::size_t printed = 0; printed < files.size(); ++printed) {
    for (; next < files.size() && running.size() < UPLOADS_AHEAD; ++next)
      running.push_back(start(c.put_file(files[next].local, files[next].key, bar.part())));
    bar.wait(running.front());
    auto summary = running.front().get();
    running.pop_front();
    if (!summary) {
      // The bar is finished before dying, because die ends the program through _Exit and no
      // destructor runs.
      bar.finish();
      die(summary.error().message);
    }
    print_put(cli, files[printed], *summary);
  }
  bar.finish();
}

void Get::define(CLI::App& command) {
  command.add_option("key", key)->required();
  command.add_option("dest", dest)->required();
}

void Get::execute(const Cli& cli) const {
  std::string target = dest;
  std::error_code ec;
  // When dest is an existing folder, it receives the key's last name: for example, key
  // ada/note.txt with dest docs gives docs/note.txt. The error_code overload makes a dest that
  // does not exist count as a file path instead of throwing.
  if (fs::is_directory(target, ec)) target = (fs::path(target) / fs::path(key).filename()).string();
  auto& c = cli.connect();
  ProgressBar bar(key);
  auto done = start(c.get_file(key, target, bar.part()));
  bar.wait(done);
  // The bar is finished before check, which may die and would skip this step.
  bar.finish();
  const auto size = check(done.get());
  if (cli.json_output)
    cli.print({{"key", key}, {"dest", target}, {"size", size}});
  else
    std::printf("%s -> %s  %llu bytes\n", key.c_str(), target.c_str(), static_cast<unsigned long long>(size));
}

void Remove::define(CLI::App& command) {
  command.add_flag("-r,--recursive", recursive, "delete every key under PREFIX/");
  command.add_option("keys", keys, "KEY..., or PREFIX/... with -r")->required();
}

void Remove::execute(const Cli& cli) const {
  auto& c = cli.connect();
  for (const auto& key : keys) {
    // Without -r, each key is deleted as a single object. With -r, each key must end in / and must
    // match at least one key.
    if (!recursive) {
      run(c.delete_object(key));
      continue;
    }
    require_folder(key);
    require_handled(run(c.delete_folder(key)), key);
  }
}

void Move::define(CLI::App& command) {
  command.add_option("from", from)->required();
  command.add_option("to", to)->required();
}

void Move::execute(const Cli& cli) const {
  auto& c = cli.connect();
  if (!from.ends_with('/')) {
    run(c.rename(from, to));
    return;
  }
  // A folder move always targets a PREFIX/, so `mv a/ b` moves into b/.
  const std::string into = to.ends_with('/') ? to : to + '/';
  // A target inside the source is refused: for example, a/ into a/b/ starts with a/, and a/ into
  // a/ is refused too.
  if (into.starts_with(from)) die("cannot move " + from + " into itself");
  require_handled(run(c.rename_folder(from, into)), from);
}

void MakeFolder::define(CLI::App& command) { command.add_option("path", path)->required(); }

void MakeFolder::execute(const Cli& cli) const { run(cli.connect().create_folder(path)); }

void Link::define(CLI::App& command) {
  command.add_option("key", key)->required();
  command.add_option("--ttl", ttl, "lifetime in seconds (default 7 days)");
}

void Link::execute(const Cli& cli) const {
  auto l = run(cli.connect().make_link(key, ttl));
  if (cli.json_output)
    cli.print({{"url", l.url}, {"expiresAt", l.expires_at}});
  else
    std::puts(l.url.c_str());
}

}  // namespace kelvo::cli
