#include "core/client/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "core/content/reader.h"
#include "core/net/runtime.h"

namespace kelvo {
namespace {

ClientError last_io_error() { return ClientError::io_errno(errno); }

// Fd closes a file descriptor it owns.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// process_umask reads the file-creation mask without changing it.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

struct OpenedForUpload {
  std::shared_ptr<FileSource> source;
  Manifest manifest;
};

// read_small reads a file of `size` bytes whole; nothing when it turns out larger (it grew since
// it was examined), the file position then being past the bytes read.
ClientResult<std::optional<std::vector<std::uint8_t>>> read_small(int fd, std::size_t size) {
  std::vector<std::uint8_t> content(size + 1);
  std::size_t held = 0;
  while (held < content.size()) {
    ssize_t n = ::read(fd, content.data() + held, content.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_io_error());
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  if (held > size) return std::nullopt;
  content.resize(held);
  return content;
}

// open_for_upload opens `path`, reads its time and builds its manifest: blocking work. A file of
// one chunk or less is read once: its bytes are kept for sending.
ClientResult<OpenedForUpload> open_for_upload(const std::string& path, std::string key, ProgressSink progress) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(last_io_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_io_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(ClientError::io_errno(EISDIR));
  const std::int64_t mtime = std::max<std::int64_t>(0, st.st_mtim.tv_sec);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= CHUNK_SIZE) {
    auto small = read_small(file.fd, static_cast<std::size_t>(st.st_size));
    if (!small) return std::unexpected(std::move(small.error()));
    if (*small) {
      Manifest manifest = manifest_from_bytes(std::move(key), mtime, **small);
      auto source =
          std::make_shared<FileSource>(file.release(), manifest.size, std::move(progress), std::move(**small));
      return OpenedForUpload{std::move(source), std::move(manifest)};
    }
    if (::lseek(file.fd, 0, SEEK_SET) != 0) return std::unexpected(last_io_error());
  }
  auto manifest = manifest_from_reader(std::move(key), mtime, file.fd);
  if (!manifest) return std::unexpected(ClientError{ClientError::Io{manifest.error().text}});
  auto source = std::make_shared<FileSource>(file.release(), manifest->size, std::move(progress));
  return OpenedForUpload{std::move(source), std::move(*manifest)};
}

// download_mode is the mode of a downloaded file: the permission bits of the file it replaces, or
// 0666 less the umask for a new one. Never the set-user-ID, set-group-ID or sticky bit: they were
// given to the replaced file, and on new bytes the set-ID bits would run whatever the server sent
// with the rights of the file's owner.
mode_t download_mode(const std::string& dest) {
  struct stat existing {};
  if (::stat(dest.c_str(), &existing) == 0) return existing.st_mode & 0777;
  return 0666 & ~process_umask();
}

// sync_folder makes the entries just renamed into `folder` survive a crash. Some file systems
// cannot sync a folder; the file is in place either way, so this is best effort.
void sync_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Download is the temporary file a download writes, removed unless it was put in place.
class Download {
 public:
  // create makes the temporary file in the destination's folder, with download_mode.
  static ClientResult<std::unique_ptr<Download>> create(const std::string& dest) {
    namespace fs = std::filesystem;
    fs::path target(dest);
    fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + ".kelvo-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_io_error());
    auto download = std::unique_ptr<Download>(new Download(fd, pattern, dest, folder.string()));
    if (::fchmod(fd, download_mode(dest)) != 0) return std::unexpected(last_io_error());
    return download;
  }

  ~Download() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  ClientResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(file_.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_io_error());
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // complete sets the final length, makes the bytes durable and only then renames the file over
  // the destination: a crash leaves the old file or the whole new one, never an empty or partial
  // file under the destination's name.
  ClientResult<void> complete(std::uint64_t size) {
    if (::ftruncate(file_.fd, static_cast<off_t>(size)) != 0) return std::unexpected(last_io_error());
    if (::fsync(file_.fd) != 0) return std::unexpected(last_io_error());
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) return std::unexpected(last_io_error());
    temp_.clear();
    sync_folder(folder_);
    return {};
  }

 private:
  Download(int fd, std::string temp, std::string dest, std::string folder)
      : file_(fd), temp_(std::move(temp)), dest_(std::move(dest)), folder_(std::move(folder)) {}
  Fd file_;
  std::string temp_;
  std::string dest_;
  std::string folder_;
};

}  // namespace

FileSource::FileSource(int fd, std::uint64_t total, ProgressSink progress,
                       std::optional<std::vector<std::uint8_t>> held)
    : fd_(fd), total_(total), progress_(std::move(progress)), held_(std::move(held)) {}

FileSource::~FileSource() { ::close(fd_); }

std::expected<void, std::string> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t held = 0;
  if (held_) {
    if (offset > held_->size() || into.size() > held_->size() - offset)
      return std::unexpected(std::string("failed to fill whole buffer"));
    std::memcpy(into.data(), held_->data() + offset, into.size());
    held = into.size();
  }
  while (held < into.size()) {
    ssize_t n = ::pread(fd_, into.data() + held, into.size() - held, static_cast<off_t>(offset + held));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    held += static_cast<std::size_t>(n);
  }
  const std::uint64_t done = read_total_.fetch_add(into.size()) + into.size();
  if (progress_) progress_(std::min(done, total_), total_);
  return {};
}

asio::awaitable<ClientResult<UploadSummary>> put_file(ClientPtr client, std::string path, std::string key,
                                                      ProgressSink progress) {
  auto open = [path = std::move(path), key = std::move(key), progress] { return open_for_upload(path, key, progress); };
  auto opened = co_await net::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto summary =
      co_await upload_manifest(client, std::move(opened->manifest), std::move(opened->source), DurabilityClass::Cached);
  if (summary && progress) progress(summary->bytes_total, summary->bytes_total);
  co_return summary;
}

asio::awaitable<ClientResult<std::uint64_t>> get_file(ClientPtr client, std::string key, std::string dest,
                                                      ProgressSink progress) {
  auto st = co_await stat(client, key);
  if (!st) co_return std::unexpected(std::move(st.error()));
  const std::uint64_t total = st->size;

  auto create = [dest] { return Download::create(dest); };
  auto created = co_await net::run_blocking(create);
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::shared_ptr<Download> download = std::move(*created);

  // Chunks arrive verified on several pool threads at once. Their writes take turns: the kernel
  // serialises writes to one file anyway, and a waiting writer should sleep, not spin on the
  // file's lock. The count and its report are taken together, so the values reported only grow.
  std::mutex writing;
  std::uint64_t written = 0;
  ChunkSink write = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> ClientResult<void> {
    std::lock_guard lock(writing);
    if (auto w = download->write_at(offset, bytes); !w) return w;
    written += bytes.size();
    if (progress) progress(std::min(written, total), total);
    return {};
  };
  auto manifest = co_await download_object(client, std::move(key), std::move(write));
  if (!manifest) {
    auto discard = [&download] { download.reset(); };
    co_await net::run_blocking(discard);
    co_return std::unexpected(std::move(manifest.error()));
  }
  const std::uint64_t size = manifest->size;
  auto complete = [&download, size] {
    auto result = download->complete(size);
    download.reset();
    return result;
  };
  auto completed = co_await net::run_blocking(complete);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  if (progress) progress(size, size);
  co_return size;
}

}  // namespace kelvo
