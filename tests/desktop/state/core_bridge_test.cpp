// The bridge from the core's runtime to the main thread: results arrive on the main thread, in
// order, and never resume a coroutine whose owner is gone.
#include "desktop/state/core_bridge.h"

#include <QTest>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// answer is a core coroutine that checks where it runs and echoes `text`.
asio::awaitable<KelvoResult<std::string>> answer(std::string text) {
  if (!net::in_io_thread()) co_return std::unexpected(KelvoError::other("not on the io thread"));
  co_return text;
}

asio::awaitable<KelvoResult<int>> refuse() { co_return std::unexpected(KelvoError::connect("nobody home")); }

asio::awaitable<KelvoResult<int>> throwing() {
  throw std::runtime_error("boom");
  co_return 0;
}

}  // namespace

class CoreBridgeTest : public QObject {
  Q_OBJECT

 private:
  // echo awaits one answer and records it with the thread it was resumed on.
  QCoro::Task<> echo(std::string text, std::vector<std::string>* seen, bool* onMain, QObject* owner = nullptr) {
    auto work = answer(std::move(text));
    KelvoResult<std::string> result = co_await onCore(std::move(work), owner);
    *onMain = *onMain && QThread::currentThread() == thread();
    seen->push_back(result ? *result : "error: " + result.error().message);
  }

  // (Coroutines take what they fill as parameters: a lambda's captures would die with the
  // temporary lambda while the coroutine waits.)
  static QCoro::Task<> refuseAndThrow(std::optional<KelvoResult<int>>* refused,
                                      std::optional<KelvoResult<int>>* thrown) {
    auto first = refuse();
    *refused = co_await onCore(std::move(first));
    auto second = throwing();
    *thrown = co_await onCore(std::move(second));
  }

  static QCoro::Task<> addOnThePool(std::optional<int>* got) {
    auto sum = [] { return 40 + 2; };
    auto work = net::run_blocking(sum);
    *got = co_await onCore(std::move(work));
  }

 private slots:
  void resultsArriveOnTheMainThread() {
    std::vector<std::string> seen;
    bool onMain = true;
    echo("one", &seen, &onMain);
    echo("two", &seen, &onMain);
    QVERIFY(seen.empty());  // nothing resumes before the event loop runs
    QTRY_COMPARE(seen.size(), std::size_t(2));
    QCOMPARE(seen, (std::vector<std::string>{"one", "two"}));
    QVERIFY(onMain);
  }

  void errorsAndExceptionsAreValues() {
    std::optional<KelvoResult<int>> refused;
    std::optional<KelvoResult<int>> thrown;
    refuseAndThrow(&refused, &thrown);
    QTRY_VERIFY(thrown.has_value());
    QCOMPARE(refused->error().message, std::string("connection failed: nobody home"));
    QCOMPARE(thrown->error().kind, KelvoError::Kind::Other);
    QCOMPARE(thrown->error().message, std::string("unexpected failure: boom"));
  }

  void aGoneOwnerIsNeverResumed() {
    std::vector<std::string> seen;
    bool onMain = true;
    auto owner = std::make_unique<QObject>();
    echo("lost", &seen, &onMain, owner.get());
    echo("kept", &seen, &onMain, this);
    owner.reset();
    QTRY_COMPARE(seen.size(), std::size_t(1));
    QTest::qWait(50);
    QCOMPARE(seen, std::vector<std::string>{"kept"});
  }

  void blockingWorkComesBackToo() {
    std::optional<int> got;
    addOnThePool(&got);
    QTRY_COMPARE(got, std::optional<int>(42));
  }
};

}  // namespace kelvo

QTEST_GUILESS_MAIN(kelvo::CoreBridgeTest)
#include "core_bridge_test.moc"
