// The download's save dialog: modal to the window that asked for it, and nothing chosen when it
// is cancelled.
#include "desktop/app/dialog_services.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QWindow>

#include <qcoro/qcorotask.h>

namespace kelvo {

class DialogServicesTest : public QObject {
  Q_OBJECT

 private slots:
  void theSaveDialogIsModalToTheWindowThatAsked() {
    QWindow opener;
    opener.resize(400, 300);
    opener.show();
    opener.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&opener));

    DialogServices services;
    std::optional<std::optional<QString>> answer;
    QCoro::Task<std::optional<QString>> asking = services.chooseSaveLocation(QStringLiteral("nota.txt"));
    // The coroutine takes what it uses as arguments: a capturing lambda dies before it resumes.
    auto wait = [](QCoro::Task<std::optional<QString>>& task,
                   std::optional<std::optional<QString>>& into) -> QCoro::Task<> { into = co_await task; };
    auto waiting = wait(asking, answer);

    QFileDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) != nullptr);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(dialog->windowHandle());
    QCOMPARE(dialog->windowHandle()->transientParent(), &opener);
    QCOMPARE(dialog->selectedFiles().value(0).section(u'/', -1), QStringLiteral("nota.txt"));

    dialog->reject();
    QTRY_VERIFY(answer.has_value());
    QVERIFY(!answer->has_value());
  }
};

}  // namespace kelvo

QTEST_MAIN(kelvo::DialogServicesTest)
#include "dialog_services_test.moc"
