// The account windows' message boxes: captions, buttons, the default No.
#include <QAbstractButton>
#include <QMessageBox>
#include <QtTest>
#include <functional>

#include "gui/tuq_qev_accounts_ui.h"

namespace qev {

namespace {

// Runs aCheck on the message box once it is up.
void WhenBoxShows(const std::function<void(QMessageBox&)>& aCheck) {
  // A zero-delay timer fires only once an event loop runs, which here is the modal loop of the box
  // under test. The check therefore runs while the call under test is still blocked inside that
  // box.
  QTimer::singleShot(0, [aCheck] {
    QMessageBox* box = nullptr;
    // Polls the active modal widget for up to 20 seconds until it is a message box, so box is
    // non-null by the time aCheck gets it.
    QTRY_VERIFY_WITH_TIMEOUT((box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr, 20000);
    aCheck(*box);
  });
}

}  // namespace

class GuiAccountBoxesTest : public QObject {
  Q_OBJECT

 private slots:
  void deleteConfirmationDefaultsToNo() {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenBoxShows([&](QMessageBox& b) {
      caption = b.windowTitle();
      text = b.text();
      icon = b.icon();
      // Return presses the box's default button, so getting No back shows that No is the default.
      QTest::keyClick(&b, Qt::Key_Return);
    });
    QCOMPARE(ConfirmDeleteAccount(nullptr, u"account \"Ivan\", \"R1ABC\", \"<b>x</b>\""), QMessageBox::No);
    // The caption starts with a space; the comparison is exact.
    QCOMPARE(caption, QString(" Attention"));
    QCOMPARE(text, QString("You are going to delete\r\naccount \"Ivan\", \"R1ABC\", \"<b>x</b>\""));
    QCOMPARE(icon, QMessageBox::Warning);
  }

  void yesIsAnsweredWhenPressed() {
    // The button clicked must come back as the return value of ShowAttentionBox.
    WhenBoxShows([](QMessageBox& b) { b.button(QMessageBox::Yes)->click(); });
    QCOMPARE(ShowAttentionBox(nullptr, u"sure?"), QMessageBox::Yes);
  }

  void errorBox() {
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenBoxShows([&](QMessageBox& b) {
      caption = b.windowTitle();
      icon = b.icon();
      b.button(QMessageBox::Ok)->click();
    });
    // Blocks until the callback clicks OK; the caption and icon it recorded are only compared
    // after the box has closed.
    ShowErrorBox(nullptr, u"Account already exists");
    QCOMPARE(caption, QString(" Error"));
    QCOMPARE(icon, QMessageBox::Critical);
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiAccountBoxesTest)
#include "gui_account_boxes_test.moc"
