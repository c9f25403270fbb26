// The dialogs' number edits read what is typed and show their values the same
// way in every locale: '.' is the decimal point, ',' groups thousands where
// grouping is shown. This test runs in the default locale and again in one
// whose separators are the other way round.
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QtTest>

#include "gui/tuq_qev_gui_controls.h"
#include "tests/gui/gui_dialog_util.h"

namespace qev {

using namespace guitest;

namespace {

// Types aText into the edit as a user does and leaves the field.
void TypeAndLeave(QAbstractSpinBox& aEdit, const QString& aText) {
  aEdit.setFocus();
  aEdit.selectAll();
  QTest::keyClicks(&aEdit, aText);
  aEdit.interpretText();
  emit aEdit.editingFinished();
}

}  // namespace

class GuiNumberEditsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY2(TestLocaleInEffect(), qPrintable(TestLocaleProblem())); }

  void decimalEdits_data() {
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("gain 1.5") << 0.0 << 10000.0 << 3 << "1.5" << 1.5 << "1.500";
    QTest::newRow("max gain 20.5") << 0.0 << 60.0 << 1 << "20.5" << 20.5 << "20.5";
    QTest::newRow("above the range") << 0.0 << 60.0 << 1 << "75" << 60.0 << "60.0";
    QTest::newRow("thousands, no grouping") << 0.0 << 10000.0 << 3 << "2500.25" << 2500.25 << "2500.250";
    QTest::newRow("point typed last") << 0.0 << 60.0 << 1 << "7." << 7.0 << "7.0";
  }
  void decimalEdits() {
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(int, decimals);
    QFETCH(QString, typed);
    QFETCH(double, value);
    QFETCH(QString, shown);
    QWidget window;
    auto* edit = new TQEVClampDoubleSpinBox(&window);
    edit->setRange(min, max);
    edit->setDecimals(decimals);
    edit->setValue(min);
    window.show();
    TypeAndLeave(*edit, typed);
    QCOMPARE(edit->value(), value);
    QCOMPARE(edit->text(), shown);
    // A value set from elsewhere shows the same way.
    edit->setValue(value);
    QCOMPARE(edit->text(), shown);
  }

  // In a decimal a comma is the decimal point as well, never grouping
  // (which made 1,5 into 15); a second separator is refused.
  void decimalEditsTakeACommaAsThePoint_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1,5") << "1,5" << 1.5 << "1.5";
    QTest::newRow("20,5") << "20,5" << 20.5 << "20.5";
    QTest::newRow("two separators") << "1,5.2" << 1.5 << "1.5";
  }
  void decimalEditsTakeACommaAsThePoint() {
    QFETCH(QString, typed);
    QFETCH(double, value);
    QFETCH(QString, shown);
    QWidget window;
    auto* edit = new TQEVClampDoubleSpinBox(&window);
    edit->setRange(0.0, 60.0);
    edit->setDecimals(1);
    edit->setValue(3.0);
    window.show();
    TypeAndLeave(*edit, typed);
    QCOMPARE(edit->value(), value);
    QCOMPARE(edit->text(), shown);
  }

  void wholeNumberEdits_data() {
    QTest::addColumn<bool>("grouped");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("grouped") << true << "4000" << 4000 << "4,000";
    QTest::newRow("grouped, typed with grouping") << true << "2,500" << 2500 << "2,500";
    QTest::newRow("grouped, clamped") << true << "99999" << 5000 << "5,000";
    QTest::newRow("plain") << false << "4000" << 4000 << "4000";
    QTest::newRow("small") << true << "70" << 70 << "70";
  }
  void wholeNumberEdits() {
    QFETCH(bool, grouped);
    QFETCH(QString, typed);
    QFETCH(int, value);
    QFETCH(QString, shown);
    QWidget window;
    auto* edit = new TQEVClampSpinBox(&window);
    edit->setRange(0, 5000);
    edit->setGroupSeparatorShown(grouped);
    window.show();
    TypeAndLeave(*edit, typed);
    QCOMPARE(edit->value(), value);
    QCOMPARE(edit->text(), shown);
  }

  // A whole number has no decimals: '.' and ',' both group thousands.
  void wholeNumberEditsTakeEitherGrouping() {
    QWidget window;
    auto* edit = new TQEVClampSpinBox(&window);
    edit->setRange(0, 5000);
    edit->setGroupSeparatorShown(true);
    edit->setValue(7);
    window.show();
    TypeAndLeave(*edit, "1.000");
    QCOMPARE(edit->value(), 1000);
    QCOMPARE(edit->text(), QString("1,000"));
    TypeAndLeave(*edit, "2,000");
    QCOMPARE(edit->value(), 2000);
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiNumberEditsTest)
#include "gui_number_edits_test.moc"
