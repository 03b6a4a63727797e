// MountedDrive: a real kelvo-server with an account's files, and the real drive mounted over it
// with `kelvo drive mount`, in a throwaway home (KELVO_HOME).
//
//   class DriveTest : public MountedDrive {};
//   TEST_F(DriveTest, Reads) {
//     put("admin/a.txt", bytes);
//     mount();
//     EXPECT_EQ(read_all(drive() / "a.txt").value(), bytes);
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection/kelvo_connection.h"
#include "desktop/kit/drive_process.h"
#include "tests/cli/kelvo_process.h"

namespace kelvo::testing {

class MountedDrive : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // reconnect signs this process in again (after the server was restarted).
  void reconnect();
  // put uploads `bytes` under `key` through a connection of this process.
  void put(const std::string& key, const std::vector<std::uint8_t>& bytes);
  void make_folder(const std::string& path);

  // kelvo runs the command-line client with this test's home and drive program.
  Finished kelvo(const std::vector<std::string>& args, KelvoCall call = KelvoCall());
  // mount runs `kelvo drive mount` (against `server`, by default the server itself) and fails the
  // test when it does not succeed.
  void mount(const std::string& server = "", const std::vector<std::string>& extra = {});
  void unmount();

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path drive() const { return home() / "KelvoDrive"; }
  QString socket() const;
  std::optional<DriveStatus> status() const;
  // status_number reads one number of the status JSON (-1 without a drive).
  long long status_number(const std::string& name) const;
  // signal sends a one-line command to the drive.
  void signal(const char* command) const;
  // eventually polls `condition` for up to `timeout`.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
  KelvoConnection::Ptr connection_;
};

// state_of is the file's "user.kelvo.state" attribute, or "error " and the reason.
std::string state_of(const std::filesystem::path& path);

// read_all reads a whole file with read(2): its bytes, or the errno of the failing call.
std::expected<std::vector<std::uint8_t>, int> read_all(const std::filesystem::path& path);
// read_at reads `size` bytes at `offset` with pread(2).
std::expected<std::vector<std::uint8_t>, int> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                                      std::size_t size);

}  // namespace kelvo::testing
