// The application's side of the drive: adding "Kelvo Drive" starts the drive and waits for its
// mount, removing it stops the drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>

#include <cstdlib>
#include <fstream>

#include "desktop/kit/drive_config.h"
#include "desktop/state/drive_domain.h"
#include "tests/drive/mounted_drive.h"
#include "tests/support/test_content.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Extends the MountedDrive fixture with environment variables and a shared configuration that lead
// a drive started by DriveDomain to this test's home and server.
class DriveDomainMountTest : public MountedDrive {
 protected:
  // QCoro::waitFor needs a running Qt application; one static instance serves the whole suite, and
  // argc and argv are static because Qt requires them to outlive the application.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "drive_domain_mount_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  void SetUp() override {
    MountedDrive::SetUp();
    // The drive the domain starts inherits these: this test's home and the server's authority.
    ::setenv("KELVO_HOME", home().c_str(), 1);
    ::setenv("KELVO_EXTRA_CA_CERTS", server_->ca_file().c_str(), 1);
    // The saved configuration holds the server address and token that the started drive signs in
    // with.
    const DriveConfig shared{QString::fromStdString(server_->address()), QString::fromStdString(token_)};
    ASSERT_TRUE(shared.save());
  }

  // The variables are removed so that later tests in the same process do not inherit them.
  void TearDown() override {
    MountedDrive::TearDown();
    ::unsetenv("KELVO_HOME");
    ::unsetenv("KELVO_EXTRA_CA_CERTS");
  }

  DrivePlaces places(const QString& program) const {
    const QString h = QString::fromStdString(home().string());
    // Every places file lies under the test's home, so nothing outside it is touched.
    return {h, h + "/.config/gtk-3.0/bookmarks", h + "/.local/share/user-places.xbel", program};
  }
};

// At login the drive is started by the session's autostart entry or by the systemd user service,
// never by both: the autostart start gives way while the service is enabled.
TEST_F(DriveDomainMountTest, TheLoginStartLeavesTheDriveToAnEnabledUserService) {
  const std::string config = (home() / ".config").string();
  // Each start gets the drive program prepended and an unmountable mountpoint appended, so any run
  // that really starts exits non-zero, while exit 0 means it chose not to start.
  const auto start = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KELVO_DRIVE_FS_PROGRAM);
    args.insert(args.end(), {"--mountpoint", "/proc/kelvo-no-such-folder"});  // a start fails at the mount
    return run_process(args, {.env = {{"XDG_CONFIG_HOME", config}}});
  };
  Finished unregistered = start({"--autostart"});
  EXPECT_EQ(unregistered.status, 0) << "not registered: nothing to start";

  fs::create_directories(home() / ".kelvo");
  // Only the presence of the registration file matters here; an empty JSON object is enough.
  std::ofstream(home() / ".kelvo" / "domain.json") << "{}";
  Finished registered = start({"--autostart"});
  EXPECT_NE(registered.status, 0) << "registered: it starts (and fails at the mount)";

  const fs::path wants = fs::path(config) / "systemd/user/graphical-session.target.wants";
  fs::create_directories(wants);
  // A link in the wants folder marks the service as enabled; create_symlink does not check that
  // its target exists.
  fs::create_symlink("/usr/lib/systemd/user/kelvo-drive-fs.service", wants / "kelvo-drive-fs.service");
  Finished left = start({"--autostart"});
  EXPECT_EQ(left.status, 0) << left.err << ": the enabled service starts it";
  // It gives way without printing anything.
  EXPECT_EQ(left.err, "");
  // The same command marked as the service's own start does not give way.
  Finished service = start({"--autostart", "--service"});
  EXPECT_NE(service.status, 0) << "the service's own start goes ahead";
}

TEST_F(DriveDomainMountTest, AddStartsTheDriveAndRemoveStopsIt) {
  put("admin/a.txt", random_bytes(10, 1));
  DriveDomain domain(places(QStringLiteral(KELVO_DRIVE_FS_PROGRAM)));
  // waitFor runs the event loop until the add coroutine finishes.
  const DomainOutcome added = QCoro::waitFor(domain.add());
  ASSERT_TRUE(added.isDone()) << added.error.detail.toStdString();
  ASSERT_TRUE(status());
  EXPECT_TRUE(status()->mounted);
  EXPECT_TRUE(fs::exists(drive() / "a.txt"));
  // One registration is listed after the add.
  EXPECT_EQ(QCoro::waitFor(domain.domains()).size(), 1);

  const DomainOutcome removed = QCoro::waitFor(domain.remove());
  ASSERT_TRUE(removed.isDone()) << removed.error.detail.toStdString();
  EXPECT_FALSE(status());
  // Removal stops the drive and also removes the mount folder.
  EXPECT_FALSE(fs::exists(drive()));
  EXPECT_TRUE(QCoro::waitFor(domain.domains()).isEmpty());
}

TEST_F(DriveDomainMountTest, ADriveThatCannotStartTakesBackTheRegistration) {
  // A program path that does not exist, so the started drive cannot run.
  DriveDomain domain(places(QString::fromStdString((dir_ / "no-such-program").string())));
  const DomainOutcome added = QCoro::waitFor(domain.add());
  ASSERT_EQ(added.status, DomainOutcome::Status::Refused);
  EXPECT_EQ(added.error.description, QStringLiteral("Kelvo Drive non si è avviato (dettagli in ~/.kelvo/drive.log)"));
  EXPECT_THAT(added.error.detail.toStdString(), ::testing::HasSubstr("could not run"));
  EXPECT_TRUE(QCoro::waitFor(domain.domains()).isEmpty());
  // The failed add leaves no registration file behind.
  EXPECT_FALSE(fs::exists(home() / ".kelvo" / "domain.json"));
}

}  // namespace
}  // namespace kelvo::testing
