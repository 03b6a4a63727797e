#include "drive/drive_daemon.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QString>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "desktop/kit/drive_config.h"
#include "desktop/kit/home_root.h"
#include "drive/ahead_sender.h"
#include "drive/chunk_cache.h"
#include "drive/chunk_fetcher.h"
#include "drive/control_socket.h"
#include "drive/drive_fs.h"
#include "drive/drive_remote.h"
#include "drive/listing.h"
#include "drive/manifest_cache.h"
#include "drive/outbox.h"
#include "drive/pins.h"
#include "drive/uploader.h"

namespace kelvo::drive {
namespace {

// A listing of a very large account may take a while; longer than this means the server is gone.
constexpr std::chrono::seconds LISTING_DEADLINE{120};
// The pin worker looks again this often even when nothing told it to.
constexpr std::chrono::seconds PIN_INTERVAL{30};
// CACHED_LISTING_WAIT is how long, at a start, the first lookups wait for a fresh listing before
// they are answered from the one an earlier run saved.
constexpr std::chrono::seconds CACHED_LISTING_WAIT{2};
// A pinned chunk may wait this long for its fetch.
constexpr std::chrono::seconds PIN_FETCH_DEADLINE{60};
// At the end, fetches still running get this long to finish before the process leaves.
constexpr std::chrono::seconds FINISH_DEADLINE{2};

void log(const std::string& line) {
  std::cerr << "kelvo-drive-fs: " << line << std::endl;
  DriveConfig::debugTrace(QString::fromStdString(line));
}

// ConnectionFile reads the connection file again only when it changed on disk.
class ConnectionFile {
 public:
  std::optional<RemoteSettings> load() {
    struct stat st {};
    const QString path = DriveConfig::configURL().toLocalFile();
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
      seen_ = {};
      settings_.reset();
      return std::nullopt;
    }
    const Seen now{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (now != seen_) {
      seen_ = now;
      settings_.reset();
      if (std::optional<DriveConfig> config = DriveConfig::load()) {
        settings_ = RemoteSettings{config->server.toStdString(), config->token.toStdString()};
      }
    }
    return settings_;
  }

 private:
  struct Seen {
    ino_t ino = 0;
    off_t size = 0;
    time_t seconds = 0;
    long nanoseconds = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  Seen seen_;
  std::optional<RemoteSettings> settings_;
};

// Wakeup is a flag a worker sleeps on, with a timeout.
class Wakeup {
 public:
  void notify() {
    std::lock_guard guard(lock_);
    raised_ = true;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  // settle waits while more notices keep coming, `quiet` apart, for at most `longest`: a burst
  // of changes (a thousand files uploaded) makes one refresh.
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds longest) {
    const auto end = std::chrono::steady_clock::now() + longest;
    std::unique_lock guard(lock_);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      raised_ = false;
      if (!changed_.wait_for(guard, quiet, [&] { return raised_ || stopping_; })) return;
    }
  }

  // wait returns false once stopped.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return raised_ || stopping_; });
    raised_ = false;
    return !stopping_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;
  bool stopping_ = false;
};

class Daemon {
 public:
  Daemon(const DaemonOptions& options, std::unique_ptr<Outbox> outbox)
      : options_(options),
        outbox_(std::move(outbox)),
        remote_({.load = [this] { return connection_file_.load(); },
                 .on_connected = [this](const std::string& prefix) { signed_in(prefix); },
                 .on_failed = [this] { fs_.set_ready(); },
                 .log = log,
                 .connect = options.connect}),
        cache_(options.cache_dir / "chunks", options.cache_size),
        fetcher_(remote_, cache_),
        manifests_(options.cache_dir / "manifests"),
        pins_(options.data_dir / "pins"),
        fs_({.remote = remote_,
             .cache = cache_,
             .fetcher = fetcher_,
             .manifests = manifests_,
             .pins = pins_,
             .outbox = *outbox_,
             .pins_changed = [this] { pin_wakeup_.notify(); },
             .staged_closed = [this] { uploader_.wake(); },
             .chunk_written = [this](std::int64_t entry, std::uint64_t offset) { ahead_.chunk_written(entry, offset); },
             .names_changed = [this] { refresh_wakeup_.notify(); },
             .log = log}),
        uploader_({.remote = remote_,
                   .outbox = *outbox_,
                   .cache = cache_,
                   .done = [this](std::int64_t id, const std::string& path, bool) { uploaded(id, path); },
                   .log = log,
                   .quiet = options.upload_quiet}),
        ahead_({.remote = remote_, .outbox = *outbox_, .cache = cache_}) {}

  int run() {
    // What the drive keeps is the user's own data: its folders are for the user alone.
    std::error_code ignored;
    for (const auto& folder : {options_.home / ".kelvo", options_.cache_dir, options_.data_dir}) {
      std::filesystem::create_directories(folder, ignored);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    }
    auto socket = ControlSocket::listen(options_.home / ".kelvo" / "drive.sock",
                                        [this](ControlRequest request) { return answer(request); });
    if (!socket) {
      log(socket.error());
      return 1;
    }
    if (clear_stale_mount(options_.mountpoint))
      log("cleared the mount a stopped drive left at " + options_.mountpoint.string());
    if (std::filesystem::create_directories(options_.mountpoint, ignored))
      std::filesystem::permissions(options_.mountpoint, std::filesystem::perms::owner_all, ignored);

    remote_.set_home_prefix(HomeRoot::shared().prefix().toStdString());
    // Until the sign-in says otherwise, the account is the one the connection file and the last
    // run name: what is written now waits for it.
    const std::optional<RemoteSettings> settings = connection_file_.load();
    use_account(account_of(settings ? settings->server : std::string(), remote_.home_prefix()));
    if (std::optional<Listing> last = read_listing_file(listing_path());
        last && last->home_prefix == remote_.home_prefix() && !last->home_prefix.empty()) {
      // Shown at once when offline; online, the first lookups wait a moment for the fresh one.
      fs_.apply(*last);
      fs_.set_ready_after(CACHED_LISTING_WAIT);
      last_ = std::move(*last);
    }
    if (auto mounted = fs_.mount(options_.mountpoint); !mounted) {
      log(mounted.error());
      return 1;
    }
    log("mounted at " + options_.mountpoint.string());
    remote_.start();
    uploader_.start();
    ahead_.start();
    std::thread refresher([this] { refresh_loop(); });
    std::thread pinner([this] { pin_loop(); });

    fs_.run();

    log("unmounted " + options_.mountpoint.string());
    refresh_wakeup_.stop();
    pin_wakeup_.stop();
    refresher.join();
    pinner.join();
    ahead_.stop();
    uploader_.stop();
    remote_.stop();
    const auto deadline = Clock::now() + FINISH_DEADLINE;
    while (fetcher_.in_flight() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fetcher_.in_flight() == 0) cache_.close_clean();
    // The socket goes last: whoever asked for the unmount waits until all of this is done.
    socket->reset();
    return 0;
  }

  // finished is true once no fetch runs any more, so the parts may go.
  bool finished() const { return fetcher_.in_flight() == 0; }

 private:
  std::filesystem::path listing_path() const { return options_.cache_dir / "listing"; }

  void signed_in(const std::string& prefix) {
    if (!prefix.empty()) HomeRoot::shared().setPath(QString::fromStdString(prefix.substr(0, prefix.size() - 1)));
    if (const RemoteSession session = remote_.session();
        !session.account.empty() && session.account != outbox_->account()) {
      use_account(session.account);
      reimport_ = true;  // another account's files leave the tree, this one's come in
    }
    refresh_wakeup_.notify();
    uploader_.wake(true);  // what waited for the server goes now
  }

  // use_account makes the outbox show and upload `account`'s files; the others wait for theirs.
  void use_account(const std::string& account) {
    outbox_->set_account(account);
    if (const std::size_t others = outbox_->count_of_other_accounts(); others > 0)
      log(std::to_string(others) + " written files wait for another account to sign in");
  }

  void uploaded(std::int64_t id, const std::string& path) {
    fs_.uploaded(id, path);
    refresh_wakeup_.notify();
  }

  std::string answer(ControlRequest request) {
    switch (request) {
      case ControlRequest::SignalWorkingSet:
        refresh_wakeup_.notify();
        return {};
      case ControlRequest::ReimportAll:
        reimport_ = true;
        remote_.wake();
        refresh_wakeup_.notify();
        return {};
      case ControlRequest::Status:
        return status();
      case ControlRequest::Unmount:
        log("unmount requested");
        fs_.unmount();
        return "ok";
    }
    return {};
  }

  std::string status() const {
    // Mounted means ready to be looked at: the first listing is in (or will not come soon).
    const nlohmann::json j{{"mounted", fs_.mounted() && fs_.ready()},
                           {"signedIn", remote_.connection() != nullptr},
                           {"mountpoint", options_.mountpoint.string()},
                           {"files", fs_.file_count()},
                           {"folders", fs_.folder_count()},
                           {"cachedBytes", cache_.cached_bytes()},
                           {"cachedChunks", cache_.chunk_count()},
                           {"chunksFetched", fetcher_.fetched()},
                           {"pendingUploads", outbox_->count()},
                           {"uploading", uploader_.uploading()},
                           {"bytesUploaded", uploader_.bytes_sent() + ahead_.bytes_sent()},
                           {"bytesSentAhead", ahead_.bytes_sent()},
                           {"lastFailure", uploader_.last_failure()},
                           {"refreshes", refreshes_.load()},
                           {"pid", ::getpid()}};
    return j.dump();
  }

  void refresh_loop() {
    while (refresh_wakeup_.wait(options_.poll_interval)) {
      refresh_wakeup_.settle(std::chrono::milliseconds(300), std::chrono::seconds(3));
      KelvoConnection::Ptr connection = remote_.connection();
      const std::string prefix = remote_.home_prefix();
      if (!connection || prefix.empty()) continue;
      auto listing = wait_until(fetch_listing(connection, prefix), Clock::now() + LISTING_DEADLINE);
      if (!listing || !*listing) {
        fs_.set_ready();
        log("listing failed: " + (listing ? listing->error().message : std::string("no answer")));
        remote_.lost(connection);
        continue;
      }
      const bool reimport = reimport_.exchange(false);
      if (reimport || **listing != last_) {
        fs_.apply(**listing, reimport);
        last_ = std::move(**listing);
        if (!write_listing_file(listing_path(), last_)) log("cannot write " + listing_path().string());
        pin_wakeup_.notify();
      }
      fs_.set_ready();
      ++refreshes_;
    }
  }

  void pin_loop() {
    ChunkHashSet pinned;
    while (pin_wakeup_.wait(PIN_INTERVAL)) {
      const auto files = fs_.pinned_files();
      ChunkHashSet now;
      bool complete = true;
      std::vector<std::vector<ChunkRef>> wanted;
      for (const auto& file : files) {
        auto manifest = fs_.manifest_of(file, Clock::now() + READ_DEADLINE);
        if (!manifest) {
          complete = false;
          continue;
        }
        wanted.push_back((*manifest)->chunks);
        for (const ChunkRef& chunk : (*manifest)->chunks) now.insert(chunk.hash);
      }
      // Without every manifest, the chunks pinned before stay pinned: better kept than lost offline.
      if (!complete) now.insert(pinned.begin(), pinned.end());
      pinned = now;
      cache_.set_pinned(pinned);
      for (const auto& chunks : wanted) {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          const std::size_t ahead = std::min(chunks.size() - i, ChunkFetcher::MAX_AHEAD);
          fetcher_.fetch_ahead(std::span<const ChunkRef>(chunks.data() + i, ahead));
          if (!fetcher_.fetch(chunks[i], Clock::now() + PIN_FETCH_DEADLINE)) break;
        }
      }
    }
  }

  const DaemonOptions& options_;
  std::unique_ptr<Outbox> outbox_;
  ConnectionFile connection_file_;
  DriveRemote remote_;
  ChunkCache cache_;
  ChunkFetcher fetcher_;
  ManifestCache manifests_;
  Pins pins_;
  DriveFs fs_;
  Uploader uploader_;
  AheadSender ahead_;
  Wakeup refresh_wakeup_;
  Wakeup pin_wakeup_;
  std::atomic<bool> reimport_{false};
  std::atomic<std::uint64_t> refreshes_{0};
  Listing last_;
};

}  // namespace

DaemonOptions DaemonOptions::standard(const std::filesystem::path& home) {
  DaemonOptions options;
  // A server that went away is noticed within seconds, so reads fail at once rather than wait.
  options.connect.transport.idle_timeout = std::chrono::seconds(10);
  options.connect.transport.keep_alive = std::chrono::seconds(3);
  options.home = home;
  options.mountpoint = home / "KelvoDrive";
  options.cache_dir = home / ".cache" / "kelvo";
  options.data_dir = home / ".local" / "share" / "kelvo";
  return options;
}

int run_drive(const DaemonOptions& options) {
  // The parts stay alive to the end of the process: a fetch that outlived its deadline may still
  // land in the cache while the process leaves.
  // The outbox first: files written in an earlier run are shown and uploaded from the start.
  auto outbox = Outbox::open(options.data_dir / "outbox");
  if (!outbox) {
    log(outbox.error());
    return 1;
  }
  auto* daemon = new Daemon(options, std::move(*outbox));
  const int status = daemon->run();
  if (daemon->finished()) delete daemon;
  return status;
}

}  // namespace kelvo::drive
