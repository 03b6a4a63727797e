// What `kelvo put` uploads: local files and folders turned into keys, the same keys the desktop
// application gives a drop of the same items on the same folder.
//
//   put a.txt alice/notes.txt         -> a.txt as alice/notes.txt
//   put a.txt photos alice/in/        -> alice/in/a.txt, and every file of photos/ under
//                                        alice/in/photos/...; an empty folder becomes a marker
//
//   auto plan = plan_upload({"a.txt", "photos"}, "alice/in/");
//   if (!plan) fail(plan.error());
//
// Folders are walked following symbolic links, but no folder is entered twice (a link to a
// parent would otherwise never end). Entries are taken in name order; ".DS_Store" files are left
// out, and so is anything that is neither a file nor a folder (sockets, pipes, devices). A name
// that does not exist or a folder that cannot be read is an error: nothing is uploaded then.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kelvo::cli {

struct PlannedFile {
  std::string local;
  std::string key;
  std::uint64_t size = 0;  // at planning time, for the progress total
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct UploadPlan {
  std::vector<PlannedFile> files;
  std::vector<std::string> folders;  // empty folders, as marker keys ending in "/"
};

// plan_upload maps `locals` onto `target`: one file onto a key, or files and folders under a
// prefix ending in "/". The error is a finished text for the user.
std::expected<UploadPlan, std::string> plan_upload(const std::vector<std::string>& locals, const std::string& target);

}  // namespace kelvo::cli
