// StoreHarness: what the Store's tests run against: a real reference server on loopback, the real
// Secret Service (scripts/with-keyring provides a private one), settings and home folders of the
// test's own, and desktop and drive stand-ins that answer at once and record what they were asked.
//
//   StoreHarness h;
//   QVERIFY(h.start());
//   Store store(h.setup());
//   QVERIFY(h.signIn(store));
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/net/runtime.h"
#include "desktop/kit/drive_config.h"
#include "desktop/kit/identifiers.h"
#include "desktop/kit/server_setting.h"
#include "desktop/state/store.h"
#include "tests/support/reference_server.h"

namespace kelvo {

// writeLocalFile writes `bytes` to `relative` inside `folder`, making the folders on the way, and
// returns the file's path (empty when it cannot be written).
inline QString writeLocalFile(const QString& folder, const QString& relative, const QByteArray& bytes) {
  const QString path = QDir(folder).filePath(relative);
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(bytes);
  return path;
}

// AnsweringDesktop answers every save location with `saveAnswer` and records what was offered,
// copied to the clipboard and opened.
class AnsweringDesktop : public DesktopServices {
 public:
  QCoro::Task<std::optional<QString>> chooseSaveLocation(QString suggestedName) override {
    offered.append(suggestedName);
    if (whileAsking) whileAsking();
    co_return std::optional<QString>(saveAnswer);  // a copy: QCoro 0.8 moves from a co_returned lvalue
  }
  void copyToClipboard(const QString& text) override { copied.append(text); }
  void openFolder(const QString& path) override { opened.append(path); }
  std::optional<QString> saveAnswer;
  std::function<void()> whileAsking;  // what the user does while the dialog is open
  QStringList offered;
  QStringList copied;
  QStringList opened;
};

// RecordingDomain is a drive that reports `registered` and counts what it is asked.
class RecordingDomain : public DomainControl {
 public:
  QCoro::Task<QStringList> domains() override {
    ++lookups;
    co_return registered ? QStringList{QString::fromLatin1(driveIdentifier)} : QStringList();
  }
  DomainOutcome reimportAll() override {
    ++reimports;
    return DomainOutcome::done();
  }
  DomainOutcome signalWorkingSet() override {
    ++workingSetSignals;
    return DomainOutcome::done();
  }
  QCoro::Task<DriveBacklog> backlog() override { co_return waiting; }
  QCoro::Task<DomainOutcome> remove() override {
    registered = false;
    DomainOutcome removed = DomainOutcome::done();
    removed.notice = removalNotice;
    co_return removed;
  }

  bool registered = false;
  DriveBacklog waiting;
  QString removalNotice;
  int lookups = 0;
  int reimports = 0;
  int workingSetSignals = 0;
};

class StoreHarness {
 public:
  // isolate gives this process a home of its own (HOME, the XDG configuration and data folders
  // below it, and the real home of the drive's shared files); it must run before anything reads
  // a setting. False without a Secret Service to talk to.
  [[nodiscard]] bool isolate() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
    home = scratch_.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    DriveConfig::overrideRealHome(home);
    return true;
  }

  // start runs a fresh reference server and makes its address the persisted server.
  void start(testing::ReferenceServerOptions options = {}) {
    server = testing::ReferenceServer::start(std::move(options));
    persistServer(address());
    desktop = std::make_shared<AnsweringDesktop>();
    domain = std::make_shared<RecordingDomain>();
  }

  QString address() const { return QString::fromStdString(server->address()); }

  // setup gives a Store the stand-ins and the server's certificate authority; connection
  // attempts to a stopped server give up after a second.
  StoreSetup setup(std::chrono::milliseconds pollInterval = std::chrono::seconds(20)) const {
    StoreSetup s;
    s.desktop = desktop;
    s.domain = domain;
    s.connectOptions = server->connect_options();
    s.connectOptions.transport.handshake_timeout = std::chrono::seconds(1);
    s.pollInterval = pollInterval;
    s.arguments = QStringList{QStringLiteral("kelvo-drive")};
    s.finderLog = scratch_.filePath(QStringLiteral("kelvo-finder.log"));
    return s;
  }

  // connectAdmin opens a connection of the administrator directly, for preparing and checking.
  KelvoConnection::Ptr connectAdmin() const {
    auto opened = net::block_on(KelvoConnection::login(server->address(), server->admin_email, server->admin_password,
                                                       server->connect_options()));
    return opened ? *opened : nullptr;
  }

  // idle waits until every task the Store started has finished.
  [[nodiscard]] static bool idle(const Store& store, int timeoutMs = 30'000) {
    return QTest::qWaitFor([&] { return store.tasksInFlight() == 0; }, timeoutMs);
  }

  // signIn signs the administrator in through the Store and waits for the activation.
  [[nodiscard]] bool signIn(Store& store) const {
    store.setEmail(QString::fromStdString(server->admin_email));
    store.setPassword(QString::fromStdString(server->admin_password));
    store.login();
    return idle(store) && store.isConnected() && !store.busy();
  }

  std::unique_ptr<testing::ReferenceServer> server;
  std::shared_ptr<AnsweringDesktop> desktop;
  std::shared_ptr<RecordingDomain> domain;
  QString home;

 private:
  QTemporaryDir scratch_;
};

}  // namespace kelvo
