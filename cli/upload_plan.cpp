/*
 * Builds an upload plan: the local files with their keys and sizes, plus marker keys for empty
 * folders, from the given paths and a target. A Walker bound to the plan adds files and walks
 * folders depth-first in name order. It remembers each folder's device and inode, so a folder
 * reached again through a link is skipped. plan_upload stops at the first error and returns its
 * text, so a plan is either whole or absent.
 */
#include "cli/upload_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// SKIPPED is the file manager's folder settings file, never part of what a user uploads.
constexpr char SKIPPED[] = ".DS_Store";

struct Walker {
  UploadPlan& plan;
  std::set<std::pair<dev_t, ino_t>> entered;

  std::expected<void, std::string> add_file(const fs::path& path, const std::string& key) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("cannot read " + path.string() + ": " + ec.message());
    plan.files.push_back({path.string(), key, size});
    return {};
  }

  std::expected<void, std::string> walk(const fs::path& folder, const std::string& prefix) {
    struct stat st {};
    // stat follows links, so a linked folder is identified by its target's device and inode.
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected("cannot read " + folder.string());
    if (!entered.insert({st.st_dev, st.st_ino}).second) return {};  // already walked: a link loop
    std::error_code ec;
    std::vector<fs::path> entries;
    // Entries are gathered first and then sorted, because directory_iterator gives them in no set
    // order.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected("cannot read " + folder.string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end());
    // Only a folder with no entries at all becomes a marker. A folder holding just .DS_Store or a
    // socket yields no key.
    if (entries.empty()) plan.folders.push_back(prefix);
    for (const auto& entry : entries) {
      if (entry.filename() == SKIPPED) continue;
      const std::string key = prefix + entry.filename().string();
      // is_directory and is_regular_file follow links; an error in either reads as false, and the
      // entry is left out.
      if (fs::is_directory(entry, ec)) {
        if (auto r = walk(entry, key + "/"); !r) return r;
      } else if (fs::is_regular_file(entry, ec)) {
        if (auto r = add_file(entry, key); !r) return r;
      }
    }
    return {};
  }
};

// item_name is the last component of `local` as the user means it: "photos/" and "./photos" are
// "photos", "." is the current folder's own name.
std::string item_name(const std::string& local) {
  std::error_code ec;
  fs::path path = fs::absolute(local, ec).lexically_normal();
  // A trailing slash leaves an empty last component after normalising, so the parent's name is
  // taken: photos/ in /home/a becomes /home/a/photos/, which gives photos.
  if (path.filename().empty()) path = path.parent_path();
  return path.filename().string();
}

}  // namespace

std::expected<UploadPlan, std::string> plan_upload(const std::vector<std::string>& locals, const std::string& target) {
  UploadPlan plan;
  Walker walker{plan, {}};
  std::error_code ec;
  // A target without a trailing slash names one key, so exactly one regular file is accepted.
  if (!target.ends_with('/')) {
    if (locals.size() != 1) return std::unexpected("several files go under a PREFIX/ ending in /");
    if (fs::is_directory(locals[0], ec))
      return std::unexpected(locals[0] + " is a folder: put it under a PREFIX/ ending in /");
    if (!fs::is_regular_file(locals[0], ec)) return std::unexpected("no such file: " + locals[0]);
    if (auto r = walker.add_file(locals[0], target); !r) return std::unexpected(r.error());
    return plan;
  }
  for (const auto& local : locals) {
    const std::string name = item_name(local);
    if (fs::is_directory(local, ec)) {
      if (name.empty()) return std::unexpected("cannot upload the root folder " + local);
      // The folder's files go under target, then its name, then "/". Because the Walker is shared
      // across items, a folder given twice is walked only once.
      if (auto r = walker.walk(local, target + name + "/"); !r) return std::unexpected(r.error());
    } else if (fs::is_regular_file(local, ec)) {
      if (auto r = walker.add_file(local, target + name); !r) return std::unexpected(r.error());
    } else {
      return std::unexpected("no such file or folder: " + local);
    }
  }
  return plan;
}

}  // namespace kelvo::cli
