// The real kelvo-drive program driven by an automation script against a real kelvo-server, for
// the end-to-end tests: a server whose administrator already has one file, and a run of the
// program in a home, configuration and runtime folder of its own.
//
//   auto server = testing::ServerProcess::create(); server->start();
//   QTemporaryDir dir;
//   auto admin = adminWithWelcomeFile(*server, dir);      // "admin/welcome.txt" on the server
//   const DriveRun run = runDrive(*server, dir, script, 90'000);
//   QVERIFY2(run.succeeded(), qPrintable(run.out + run.err));
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "core/connection/kelvo_connection.h"
#include "core/net/runtime.h"
#include "tests/support/server_process.h"

namespace kelvo {

// DriveRun is what one run of kelvo-drive did.
struct DriveRun {
  bool ended = false;
  QProcess::ExitStatus status = QProcess::CrashExit;
  int exitCode = -1;
  QString out, err;

  bool succeeded() const { return ended && status == QProcess::NormalExit && exitCode == 0; }
};

// adminWithWelcomeFile signs the server's administrator in from this process and stores the
// small file "admin/welcome.txt" ("Benvenuti!"); the connection, or null when either fails.
inline KelvoConnection::Ptr adminWithWelcomeFile(const testing::ServerProcess& server, const QTemporaryDir& dir) {
  const QString welcome = dir.filePath(QStringLiteral("welcome.txt"));
  QFile file(welcome);
  if (!file.open(QIODevice::WriteOnly)) return nullptr;
  file.write("Benvenuti!");
  file.close();
  auto admin = net::block_on(
      KelvoConnection::login(server.address(), server.admin_email, server.admin_password, server.connect_options()));
  if (!admin) return nullptr;
  if (!net::block_on((*admin)->put_file(welcome.toStdString(), "admin/welcome.txt", nullptr))) return nullptr;
  return *admin;
}

// runDrive writes `script` into `dir` and runs kelvo-drive with it against `server` until it ends
// (at most `timeoutMs`): the server's authority trusted, no saved server, and HOME, the
// configuration and the runtime folder (so no other running instance answers) inside `dir`.
inline DriveRun runDrive(const testing::ServerProcess& server, const QTemporaryDir& dir, const QString& script,
                         int timeoutMs) {
  DriveRun run;
  const QString scriptPath = dir.filePath(QStringLiteral("drive.qml"));
  QFile file(scriptPath);
  if (!file.open(QIODevice::WriteOnly)) return run;
  file.write(script.toUtf8());
  file.close();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KELVO_DRIVE_AUTOMATION"), scriptPath);
  env.insert(QStringLiteral("KELVO_EXTRA_CA_CERTS"), QString::fromStdString(server.ca_file().string()));
  env.insert(QStringLiteral("KELVO_DEFAULT_SERVER"), QString::fromStdString(server.address()));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
  env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
  QDir().mkpath(dir.filePath(QStringLiteral("home")));
  QDir().mkpath(dir.filePath(QStringLiteral("runtime")));
  QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QProcess drive;
  drive.setProcessEnvironment(env);
  drive.start(QStringLiteral(KELVO_DRIVE_PROGRAM), {});
  if (!drive.waitForStarted()) return run;
  run.ended = drive.waitForFinished(timeoutMs);
  if (!run.ended) {
    drive.kill();
    drive.waitForFinished(5000);
  }
  run.status = drive.exitStatus();
  run.exitCode = drive.exitCode();
  run.out = QString::fromUtf8(drive.readAllStandardOutput());
  run.err = QString::fromUtf8(drive.readAllStandardError());
  qInfo().noquote() << run.out;
  return run;
}

}  // namespace kelvo
