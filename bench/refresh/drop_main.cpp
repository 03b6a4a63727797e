// kelvo-bench-drop: what the refreshes after a drop of 1,000 files cost the server, counted with
// the real Store (Qt, no window) against a reference server in this process whose request log is
// read back: every List and Stat it answered from the drop to the moment everything is idle.
//
//   scripts/with-keyring build/bench/refresh/kelvo-bench-drop [files]
//
// Each finished upload asks for a refresh. Unmerged (one full refresh per finished upload, as the
// Store did before), upload n is followed by a listing of at least the n files then stored: one
// List page per 1,000 keys and one Stat per key, at least sum over n of (ceil(n / 1000) + n)
// requests. That bound is printed next to the count, which is measured.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "tests/desktop/state/store_harness.h"

namespace {

// Requests counts the requests of one kind in the server's log.
struct Requests {
  long list = 0;
  long stat = 0;
};

Requests count_requests(const QString& log, qint64 from) {
  QFile f(log);
  Requests r;
  if (!f.open(QIODevice::ReadOnly)) return r;
  f.seek(from);
  while (!f.atEnd()) {
    const QByteArray line = f.readLine();
    if (line.contains(" List -> ")) ++r.list;
    if (line.contains(" Stat -> ")) ++r.stat;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvo;
  QCoreApplication app(argc, argv);
  const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;

  // The server in this process logs to standard error: keep it in a file to count from.
  QTemporaryDir scratch;
  const QString log = scratch.filePath(QStringLiteral("server.log"));
  const int saved = ::dup(2);
  const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  auto say = [saved](const std::string& text) { (void)::write(saved, text.data(), text.size()); };

  StoreHarness h;
  if (!h.isolate()) {
    say("bench: no D-Bus session with a Secret Service: run under scripts/with-keyring\n");
    return 1;
  }
  h.start();
  Store store(h.setup());
  if (!h.signIn(store)) {
    say("bench: the sign-in failed\n");
    return 1;
  }
  for (long i = 0; i < files; ++i)
    writeLocalFile(scratch.filePath(QStringLiteral("drop")), QStringLiteral("f%1.txt").arg(i, 5, 10, QChar(u'0')),
                   QByteArray::number(qlonglong(i)));

  const qint64 from = QFileInfo(log).size();
  const auto start = bench::Clock::now();
  store.upload({QUrl::fromLocalFile(scratch.filePath(QStringLiteral("drop")))});
  if (!StoreHarness::idle(store, 30 * 60 * 1000)) {
    say("bench: the drop did not finish in 30 minutes\n");
    return 1;
  }
  const double seconds = bench::seconds_since(start);
  const Requests counted = count_requests(log, from);
  long finished = 0;
  for (const Transfer& t : store.transfers()) finished += t.finished ? 1 : 0;

  long bound = 0;
  for (long n = 1; n <= files; ++n) bound += (n + 999) / 1000 + n;
  char text[512];
  std::snprintf(text, sizeof text,
                "drop of %ld files (%ld uploaded, %zu listed at the end), %.1f s until idle\n"
                "  merged refreshes (measured):        %ld List + %ld Stat = %ld requests\n"
                "  one refresh per upload (lower bound): %ld requests\n",
                files, finished, std::size_t(store.objects().size()), seconds, counted.list, counted.stat,
                counted.list + counted.stat, bound);
  say(text);
  return finished == files ? 0 : 1;
}
