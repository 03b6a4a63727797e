#include "cli/upload_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

struct Walker {
  UploadPlan& plan;
  std::set<std::pair<dev_t, ino_t>> entered;

  std::expected<void, std::string> walk(const fs::path& folder, const std::string& prefix) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected("cannot read " + folder.string());
    if (!entered.insert({st.st_dev, st.st_ino}).second) return {};  // already walked: a link loop
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
    if (ec) return std::unexpected("cannot read " + folder.string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end());
    if (entries.empty()) plan.folders.push_back(prefix);
    for (const auto& entry : entries) {
      const std::string key = prefix + entry.filename().string();
      if (fs::is_directory(entry, ec)) {
        if (auto r = walk(entry, key + "/"); !r) return r;
      } else if (fs::is_regular_file(entry, ec)) {
        plan.files.push_back({entry.string(), key});
      }
    }
    return {};
  }
};

}  // namespace

std::expected<UploadPlan, std::string> plan_upload(const std::vector<std::string>& locals, const std::string& target) {
  UploadPlan plan;
  std::error_code ec;
  if (!target.ends_with('/')) {
    if (locals.size() != 1) return std::unexpected("several files go under a PREFIX/ ending in /");
    if (!fs::is_regular_file(locals[0], ec)) return std::unexpected(locals[0] + " is not a file (a folder needs a PREFIX/)");
    plan.files.push_back({locals[0], target});
    return plan;
  }
  Walker walker{plan, {}};
  for (const auto& local : locals) {
    fs::path path = fs::path(local).lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    const std::string name = fs::absolute(path, ec).filename().string();
    if (fs::is_directory(path, ec)) {
      if (auto r = walker.walk(path, target + name + "/"); !r) return std::unexpected(r.error());
    } else if (fs::is_regular_file(path, ec)) {
      plan.files.push_back({local, target + name});
    } else {
      return std::unexpected("no such file or folder: " + local);
    }
  }
  return plan;
}

}  // namespace kelvo::cli
