// kelvo-bench-drive: the drive ~/KelvoDrive against its references, on loopback, medians of
// interleaved rounds (at least five):
//
//   cold read    1 GiB read through a freshly mounted drive with an empty chunk cache, against
//                `kelvo get` of the same object (target: at least 0.8x its throughput)
//   warm read    the same file read again: from the kernel's page cache (as a user re-reading it),
//                and after a remount, from the chunk cache alone; against a read of the same bytes
//                from a local file (target: at least 0.5x)
//   ls -lR       over 10,000 files in 100 folders, right after a mount (cold) and again (warm);
//                find -type f | wc -l likewise (targets: ls -lR at most 3 s cold, 1 s warm)
//   mount        from starting the drive to its first listing of the 10,000 files being shown
//   write        cp of the big file into the drive, until close() and until the server holds it,
//                against `kelvo put` (target: at most 1.3x its time); a 1 MiB edit inside it (the
//                chunks it sends, target: at most 2; time until synced); 1,000 files of 10 KB
//                copied in against `kelvo put` of such files (target: at most 2x its time)
//   memory       the drive's peak resident memory with 100,000 files listed and every one looked
//                up by `ls -lR` (target: at most 150 MiB)
//
//   kelvo-bench-drive [--size-mb 1024] [--files 10000] [--many 100000] [--runs 5]
//       [--server-dir /dev/shm] [--home-dir /var/tmp]
//
// The server's store lives on a memory file system; the drive's home (its chunk cache) and the
// local reference file on --home-dir, the disk a user's home would be on. Needs /dev/fuse and the
// right to mount.
#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/client/client.h"
#include "core/connection/kelvo_connection.h"
#include "core/content/chunk.h"
#include "core/content/manifest.h"
#include "core/net/runtime.h"
#include "tests/support/server_process.h"

// After the project's headers: it defines BLOCK_SIZE, a name the transport uses.
#include <sys/mount.h>

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::must;
using bench::seconds_since;

struct Settings {
  std::size_t size_mb = 1024;
  std::size_t files = 10'000;
  std::size_t many = 100'000;
  int runs = 5;
  fs::path server_dir = "/dev/shm";
  fs::path home_dir = "/var/tmp";
};

// quoted is `text` in single quotes for the shell (the paths here are the bench's own).
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// shell runs a command line and stops the bench when it fails.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  shell(command);
  return seconds_since(start);
}

// read_through reads a whole file in 1 MiB reads and returns the seconds it took.
double read_through(const fs::path& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    if (n == 0) break;
  }
  ::close(fd);
  return seconds_since(start);
}

// Account is one signed-in user of the bench server with a drive home of its own.
struct Account {
  std::string email;
  std::string password;
  std::string token;
  KelvoConnection::Ptr connection;
  fs::path home;
};

// fill commits `count` empty files below "{home}/tree/", `per_folder` to a folder, pipelined.
void fill(const Account& a, std::size_t count, std::size_t per_folder, std::shared_ptr<KelvoClient> client) {
  const std::string base = a.connection->home_bucket().value_or("") + "/tree/";
  auto key_of = [&](std::size_t i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%04zu/f%06zu.txt", i / per_folder, i);
    return base + name;
  };
  bench::commit_empty_files(*client, count, key_of);
}

class Bench {
 public:
  Bench(Settings settings, const std::string& cli, const std::string& drive_fs)
      : settings_(std::move(settings)), cli_(cli), drive_fs_(drive_fs) {}

  void run() {
    testing::ServerProcessOptions options;
    options.base_dir = settings_.server_dir;
    server_ = testing::ServerProcess::create(options);
    server_->start();
    work_ = settings_.home_dir / ("kelvo-bench-drive-" + std::to_string(::getpid()));
    fs::create_directories(work_);

    Account owner = sign_in(server_->admin_email, server_->admin_password, "owner");
    std::fprintf(stderr, "seeding: %zu MiB file, %zu files, %zu files for the memory figure\n", settings_.size_mb,
                 settings_.files, settings_.many);
    const fs::path big = work_ / "big.bin";
    shell("head -c " + std::to_string(settings_.size_mb) + "M /dev/urandom > " + shell_quoted(big.string()));
    must(net::block_on(owner.connection->put_file(big.string(), "admin/big.bin", nullptr)));
    fill_with(owner, settings_.files, 100);
    must(net::block_on(owner.connection->admin_create_user("many", "many@example.org", "many password 123", false)));
    Account many = sign_in("many@example.org", "many password 123", "many");
    fill_with(many, settings_.many, 1000);

    std::map<std::string, std::vector<double>> t;
    for (int round = 1; round <= settings_.runs; ++round) {
      std::fprintf(stderr, "round %d of %d\n", round, settings_.runs);
      unmount(owner);
      fs::remove_all(owner.home / ".cache");
      t["mount (first listing of the files)"].push_back(mount(owner));
      t["read cold: drive"].push_back(read_through(owner.home / "KelvoDrive/big.bin"));
      t["read cold: kelvo get"].push_back(timed_shell(with(owner) + shell_quoted(cli_) + " --server " +
                                                      server_->address() + " get admin/big.bin " +
                                                      shell_quoted((work_ / "got.bin").string()) + " >/dev/null"));
      fs::remove(work_ / "got.bin");
      t["read warm: drive, page cache"].push_back(read_through(owner.home / "KelvoDrive/big.bin"));
      t["read warm: local file"].push_back(read_through(big));
      remount(owner);
      t["read warm: drive, chunk cache"].push_back(read_through(owner.home / "KelvoDrive/big.bin"));
      remount(owner);
      const std::string tree = shell_quoted((owner.home / "KelvoDrive/tree").string());
      t["ls -lR cold"].push_back(timed_shell("ls -lR " + tree + " >/dev/null"));
      t["ls -lR warm"].push_back(timed_shell("ls -lR " + tree + " >/dev/null"));
      remount(owner);
      t["find -type f | wc -l cold"].push_back(timed_shell("find " + tree + " -type f | wc -l >/dev/null"));
      t["find -type f | wc -l warm"].push_back(timed_shell("find " + tree + " -type f | wc -l >/dev/null"));
      write_round(owner, round, t);
    }
    unmount(owner);

    fs::remove_all(many.home / ".cache");
    mount(many);
    shell("ls -lR " + shell_quoted((many.home / "KelvoDrive").string()) + " >/dev/null");
    const long peak_kib = peak_rss_kib(many);
    unmount(many);

    report(t, peak_kib);
    fs::remove_all(work_);
  }

 private:
  Account sign_in(const std::string& email, const std::string& password, const std::string& name) {
    Account a{email, password, "", nullptr, work_ / name};
    a.connection =
        must(net::block_on(KelvoConnection::login(server_->address(), email, password, server_->connect_options())));
    a.token = a.connection->granted_token().value_or("");
    fs::create_directories(a.home);
    return a;
  }

  void fill_with(const Account& a, std::size_t count, std::size_t per_folder) {
    const auto colon = server_->address().rfind(':');
    const asio::ip::udp::endpoint at(asio::ip::make_address(server_->address().substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(server_->address().substr(colon + 1))));
    auto client =
        must(net::block_on(bench::sign_in(at, "localhost", a.email, a.password, server_->connect_options().transport)));
    fill(a, count, per_folder, client);
  }

  std::string with(const Account& a) const {
    return "KELVO_HOME=" + shell_quoted(a.home.string()) + " KELVO_TOKEN=" + shell_quoted(a.token) +
           " KELVO_EXTRA_CA_CERTS=" + shell_quoted(server_->ca_file().string()) +
           " KELVO_DRIVE_FS=" + shell_quoted(drive_fs_) + " ";
  }

  double mount(const Account& a) {
    return timed_shell(with(a) + shell_quoted(cli_) + " --server " + server_->address() + " drive mount >/dev/null");
  }

  void unmount(const Account& a) {
    (void)std::system((with(a) + shell_quoted(cli_) + " drive unmount").c_str());
    ::umount2((a.home / "KelvoDrive").c_str(), MNT_DETACH);
  }

  // remount ends the drive and starts it again: the kernel forgets every page and name, the
  // chunk cache and the last listing stay.
  void remount(const Account& a) {
    unmount(a);
    mount(a);
  }

  // write_round times the writes of one round, with content of its own (the server would
  // otherwise hold every chunk already):
  //   cp of the big file into the drive (until close() returned, until the server holds it)
  //   against `kelvo put` of another file of that size; a 1 MiB edit inside the copied file
  //   (until synced, and the bytes it sent); 1,000 files of 10 KB copied in against `kelvo put`.
  void write_round(const Account& a, int round, std::map<std::string, std::vector<double>>& t) {
    const std::string r = std::to_string(round);
    const fs::path mine = work_ / ("write-" + r + ".bin"), theirs = work_ / ("put-" + r + ".bin");
    for (const auto& file : {mine, theirs})
      shell("head -c " + std::to_string(settings_.size_mb) + "M /dev/urandom > " + shell_quoted(file.string()));
    const fs::path small_mine = work_ / ("small-" + r), small_theirs = work_ / ("small-put-" + r);
    for (const auto& folder : {small_mine, small_theirs}) {
      fs::create_directories(folder);
      shell("cd " + shell_quoted(folder.string()) +
            " && for i in $(seq 1 1000); do head -c 10240 /dev/urandom > f$i.txt; done");
    }
    const fs::path drive = a.home / "KelvoDrive";
    // The new files reach the disk before the clock starts: their write-back would slow what is timed.
    shell("sync");

    auto start = Clock::now();
    shell("cp " + shell_quoted(mine.string()) + " " + shell_quoted((drive / ("write-" + r + ".bin")).string()));
    t["write: cp into the drive, until close()"].push_back(seconds_since(start));
    wait_synced(a);
    t["write: cp into the drive, until on the server"].push_back(seconds_since(start));
    t["write: kelvo put"].push_back(timed_shell(with(a) + shell_quoted(cli_) + " --server " + server_->address() +
                                                " put " + shell_quoted(theirs.string()) + " admin/put-" + r +
                                                ".bin >/dev/null"));

    const long long before = status_number(a, "bytesUploaded");
    start = Clock::now();
    shell("dd if=/dev/urandom of=" + shell_quoted((drive / ("write-" + r + ".bin")).string()) +
          " bs=1M count=1 seek=500 conv=notrunc status=none");
    wait_synced(a);
    t["edit: 1 MiB inside, until on the server"].push_back(seconds_since(start));
    edit_bytes_.push_back(static_cast<double>(status_number(a, "bytesUploaded") - before));

    start = Clock::now();
    shell("cp -r " + shell_quoted(small_mine.string()) + " " + shell_quoted((drive / ("small-" + r)).string()));
    t["small files: cp -r into the drive, until close()"].push_back(seconds_since(start));
    wait_synced(a);
    t["small files: cp -r into the drive, until on the server"].push_back(seconds_since(start));
    t["small files: kelvo put"].push_back(timed_shell(with(a) + shell_quoted(cli_) + " --server " + server_->address() +
                                                      " put " + shell_quoted(small_theirs.string()) +
                                                      " admin/small-put-" + r + "/ >/dev/null"));
    for (const auto& path : {mine, theirs, small_mine, small_theirs}) fs::remove_all(path);
  }

  long long status_number(const Account& a, const std::string& name) {
    const std::string status_file = (work_ / "status.json").string();
    shell(with(a) + shell_quoted(cli_) + " --json drive status > " + shell_quoted(status_file));
    std::ifstream in(status_file);
    const std::string json((std::istreambuf_iterator<char>(in)), {});
    const auto at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + name.size() + 3));
  }

  void wait_synced(const Account& a) {
    while (status_number(a, "pendingUploads") != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  long peak_rss_kib(const Account& a) {
    const std::string status_file = (work_ / "status.json").string();
    shell(with(a) + shell_quoted(cli_) + " --json drive status > " + shell_quoted(status_file));
    std::ifstream in(status_file);
    std::string json((std::istreambuf_iterator<char>(in)), {});
    const auto at = json.find("\"pid\":");
    const long pid = std::stol(json.substr(at + 6));
    std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(proc, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  void report(const std::map<std::string, std::vector<double>>& t, long peak_kib) const {
    const double gib = static_cast<double>(settings_.size_mb) / 1024.0;
    std::printf("\n%-36s %10s %10s %10s\n", "figure (median of runs)", "seconds", "min", "max");
    for (const auto& [name, runs] : t) {
      std::printf("%-36s %10.3f %10.3f %10.3f\n", name.c_str(), median(runs),
                  *std::min_element(runs.begin(), runs.end()), *std::max_element(runs.begin(), runs.end()));
    }
    auto m = [&](const char* name) { return median(t.at(name)); };
    const double cold_ratio = m("read cold: kelvo get") / m("read cold: drive");
    const double warm_page = m("read warm: local file") / m("read warm: drive, page cache");
    const double warm_chunks = m("read warm: local file") / m("read warm: drive, chunk cache");
    std::printf("\n%-52s %10s %10s %s\n", "target", "measured", "target", "");
    auto line = [](const char* what, double measured, double target, bool higher_is_better, const char* unit) {
      const bool met = higher_is_better ? measured >= target : measured <= target;
      std::printf("%-52s %9.2f%s %9.2f%s %s\n", what, measured, unit, target, unit, met ? "met" : "MISSED");
    };
    line("cold read, drive / kelvo get throughput", cold_ratio, 0.8, true, "x");
    line("warm read (page cache), drive / local throughput", warm_page, 0.5, true, "x");
    line("warm read (chunk cache), drive / local throughput", warm_chunks, 0.5, true, "x");
    line("ls -lR of the files, cold", m("ls -lR cold"), 3.0, false, "s");
    line("ls -lR of the files, warm", m("ls -lR warm"), 1.0, false, "s");
    line("peak memory of the drive with the many files listed", static_cast<double>(peak_kib) / 1024.0, 150.0, false,
         "M");
    line("cp into the drive until on the server / kelvo put",
         m("write: cp into the drive, until on the server") / m("write: kelvo put"), 1.3, false, "x");
    line("chunks sent by a 1 MiB edit of the big file", median(edit_bytes_) / static_cast<double>(CHUNK_SIZE), 2.0,
         false, " ");
    line("1,000 small files: drive until on the server / kelvo put",
         m("small files: cp -r into the drive, until on the server") / m("small files: kelvo put"), 2.0, false, "x");
    std::printf(
        "\nthroughput: drive cold %.0f MB/s, kelvo get %.0f MB/s, drive warm %.0f / %.0f MB/s, local %.0f MB/s\n",
        gib * 1073.741824 / m("read cold: drive"), gib * 1073.741824 / m("read cold: kelvo get"),
        gib * 1073.741824 / m("read warm: drive, page cache"), gib * 1073.741824 / m("read warm: drive, chunk cache"),
        gib * 1073.741824 / m("read warm: local file"));
  }

  Settings settings_;
  std::vector<double> edit_bytes_;
  std::string cli_;
  std::string drive_fs_;
  std::unique_ptr<testing::ServerProcess> server_;
  fs::path work_;
};

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  kelvo::Settings settings;
  CLI::App app{"kelvo-bench-drive: the drive against kelvo get, a local disk, and its listing targets"};
  std::string server_dir = settings.server_dir.string(), home_dir = settings.home_dir.string();
  app.add_option("--size-mb", settings.size_mb);
  app.add_option("--files", settings.files);
  app.add_option("--many", settings.many);
  app.add_option("--runs", settings.runs);
  app.add_option("--server-dir", server_dir);
  app.add_option("--home-dir", home_dir);
  CLI11_PARSE(app, argc, argv);
  settings.server_dir = server_dir;
  settings.home_dir = home_dir;
  kelvo::Bench(settings, KELVO_CLI_BINARY, KELVO_DRIVE_FS_PROGRAM).run();
}
