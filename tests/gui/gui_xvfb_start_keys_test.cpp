// The keyboard goes to the program's windows without a click, on a real X
// server (Xvfb, the xcb platform), with a window manager (openbox) and
// without one (QEV_XVFB_NO_WM=1): the main window at start, and each window
// its menus open that is no dialog (a dialog's keyboard is Qt's own).
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>

#include "gui/tuq_qev_gui_windows.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_xvfb_keys.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev {

using namespace guitest;

class GuiXvfbStartKeysTest : public QObject {
  Q_OBJECT

 public:
  explicit GuiXvfbStartKeysTest(std::string aDisplay) : f_Display(std::move(aDisplay)) {}

 private:
  std::string f_Display;
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void theMainWindowHasTheKeyboardAtStart() {
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY2(HasKeyboard(*w, f_Display), "no keyboard at start");
    // The keys typed reach it: F10 opens its first menu.
    TKeyboard keys(f_Display);
    QVERIFY(keys.Type(kKeyF10));
    QVERIFY2(
        QTest::qWaitFor([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, kWaitMs),
        "F10 opened no menu");
    QVERIFY(keys.Type(kKeyEscape));
    QVERIFY(keys.Type(kKeyEscape));
    QVERIFY(CloseAndWait(*w));
  }

  void eachWindowAMenuOpensHasTheKeyboard_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("messages") << "messages";
    QTest::newRow("about") << "about";
  }
  void eachWindowAMenuOpensHasTheKeyboard() {
    QFETCH(QString, window);
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY2(HasKeyboard(*w, f_Display), "no keyboard at start");
    QWidget* opened = nullptr;
    if (window == "messages") {
      w->MessagesWindow()->hide();
      for (QAction* a : w->menuBar()->actions())
        if (!a->menu() && a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_M)) a->trigger();
      opened = w->MessagesWindow();
    } else {
      // The last item of the bar.
      w->menuBar()->actions().last()->trigger();
      for (QWidget* t : QApplication::topLevelWidgets())
        if (qobject_cast<TAbout_Form*>(t) && t->isVisible()) opened = t;
    }
    QVERIFY2(opened && opened->isVisible(), qPrintable(window + " did not open"));
    QVERIFY2(HasKeyboard(*opened, f_Display), "no keyboard once opened");
    opened->close();
    QVERIFY2(HasKeyboard(*w, f_Display), "no keyboard once it closed");
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

// The X server must run before the application object picks its platform.
int main(int argc, char** argv) {
  qev::guitest::TXvfb xvfb;
  std::string error;
  if (!xvfb.Start(error, "1280x1024")) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  qev::guitest::TOpenbox openbox;
  if (qgetenv("QEV_XVFB_NO_WM") != "1" && !openbox.Start(xvfb.Display(), error)) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.Display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int result = 0;
  {
    QApplication app(argc, argv);
    qev::GuiXvfbStartKeysTest test(xvfb.Display());
    result = QTest::qExec(&test, argc, argv);
  }
  return result;
}

#include "gui_xvfb_start_keys_test.moc"
