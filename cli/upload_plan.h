// What `kelvo put` uploads: local files and folders turned into keys.
//
//   put a.txt alice/notes.txt         -> a.txt as alice/notes.txt
//   put a.txt photos alice/in/        -> alice/in/a.txt, and every file of photos/ under
//                                        alice/in/photos/...; an empty folder becomes a marker
//
// Folders are walked following symbolic links, but no folder is entered twice (a link to a
// parent would otherwise never end). Entries are taken in name order.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kelvo::cli {

struct PlannedFile {
  std::string local;
  std::string key;
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct UploadPlan {
  std::vector<PlannedFile> files;
  std::vector<std::string> folders;  // empty folders, as marker paths ending in "/"
};

std::expected<UploadPlan, std::string> plan_upload(const std::vector<std::string>& locals, const std::string& target);

}  // namespace kelvo::cli
