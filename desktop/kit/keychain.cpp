#include "desktop/kit/keychain.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <qt6keychain/keychain.h>

#include "desktop/kit/identifiers.h"
#include "desktop/kit/utf8.h"

namespace kelvo {
namespace {

QString service() { return QString::fromLatin1(driveIdentifier); }

// run starts `job` and waits until it finishes. Jobs only run inside an event loop, so without an
// application object there is nothing to wait in: false, and the job is not started.
bool run(QKeychain::Job& job) {
  if (QCoreApplication::instance() == nullptr) return false;
  job.setAutoDelete(false);
  QEventLoop loop;  // gives this thread an event dispatcher if it has none yet
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&finished] { finished = true; });
  job.start();
  // Not loop.exec(): once the application is quitting, exec() returns at once and the job, which
  // must not be destroyed while the store still answers it, would be left running.
  while (!finished) loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
  return job.error() == QKeychain::NoError;
}

}  // namespace

std::optional<QString> Keychain::loadToken(const QString& server) {
  QKeychain::ReadPasswordJob job(service());
  job.setKey(server);
  if (!run(job)) return std::nullopt;
  return decodeUtf8Strict(job.binaryData());
}

void Keychain::saveToken(const QString& token, const QString& server) {
  QKeychain::DeletePasswordJob erase(service());
  erase.setKey(server);
  run(erase);  // deleting nothing is fine; any other failure is silent too
  if (token.isEmpty()) return;
  QKeychain::WritePasswordJob write(service());
  write.setKey(server);
  write.setTextData(token);  // stored as the token's UTF-8 bytes
  run(write);
}

}  // namespace kelvo
