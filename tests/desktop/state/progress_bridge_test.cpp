// Progress reports made on other threads reach the main thread in the order they were made.
#include "desktop/state/progress_bridge.h"

#include <QPointer>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo {

class ProgressBridgeTest : public QObject {
  Q_OBJECT

 private slots:
  void reportsKeepTheirOrder_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("reports");
    QTest::addRow("one core thread") << 1 << 2000;
    QTest::addRow("four threads, each in its own order") << 4 << 500;
  }

  void reportsKeepTheirOrder() {
    QFETCH(int, threads);
    QFETCH(int, reports);
    // Each thread t reports done = t * reports + i for i = 1..reports; on the main thread the
    // values of every thread must come in increasing order, and all of them must come.
    std::vector<std::uint64_t> last(threads, 0);
    int received = 0;
    bool inOrder = true;
    bool onMain = true;
    QThread* main = QThread::currentThread();
    auto bridge = std::make_shared<ProgressBridge>([&](std::uint64_t done, std::uint64_t total) {
      onMain = onMain && QThread::currentThread() == main;
      const auto t = static_cast<std::size_t>(total);
      inOrder = inOrder && done > last[t];
      last[t] = done;
      ++received;
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([bridge, t, reports] {
        for (int i = 1; i <= reports; ++i) bridge->on_progress(std::uint64_t(t) * reports + i, t);
      });
    }
    for (auto& w : workers) w.join();
    QCOMPARE(received, 0);  // nothing ran on the reporting threads
    QTRY_COMPARE(received, threads * reports);
    QVERIFY(inOrder);
    QVERIFY(onMain);
  }

  void aReportAfterItsHolderIsGoneChangesNothing() {
    auto holder = std::make_unique<QObject>();
    int updates = 0;
    auto bridge = std::make_shared<ProgressBridge>(
        [weak = QPointer<QObject>(holder.get()), &updates](std::uint64_t, std::uint64_t) {
          if (weak) ++updates;
        });
    std::thread([bridge] { bridge->on_progress(1, 2); }).join();
    holder.reset();
    std::thread([bridge] { bridge->on_progress(2, 2); }).join();
    QTest::qWait(20);
    QCOMPARE(updates, 0);
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::ProgressBridgeTest)
#include "progress_bridge_test.moc"
