// What the dialog tests share: acting on a modal dialog once it is up (the
// routines under test show theirs with exec()), screenshots into the build
// directory, and a file operation made to fail.
#pragma once

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <clocale>
#include <functional>
#include <memory>
#include <string>

#include "lib/tuq_fileutils.h"

namespace qev::guitest {

inline constexpr int kDialogWaitMs = 60000;

// What became of one WhenModal.
struct TModalRun {
  bool Ran = false;
  bool TimedOut = false;
};

// Calls aAction once with the first modal widget of type T that is active,
// from the event loop that shows it. The caller then starts the routine
// that opens it; the returned record tells whether aAction ran.
template <class T>
std::shared_ptr<TModalRun> WhenModal(std::function<void(T&)> aAction, int aTimeoutMs = kDialogWaitMs) {
  auto run = std::make_shared<TModalRun>();
  auto* timer = new QTimer(qApp);
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, run, started, aAction, aTimeoutMs] {
    if (T* w = qobject_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
      timer->stop();
      timer->deleteLater();
      run->Ran = true;
      QPointer<T> guard(w);
      aAction(*w);
      // A check that failed inside aAction left the rest of it undone:
      // the dialog must not stay up and hold the test.
      if (QTest::currentTestFailed() && guard && guard->isVisible()) guard->close();
      return;
    }
    if (started->elapsed() > aTimeoutMs) {
      timer->stop();
      timer->deleteLater();
      run->TimedOut = true;
      // Whatever is modal now must not hold the test for ever.
      if (QWidget* m = QApplication::activeModalWidget()) m->close();
    }
  });
  timer->start();
  return run;
}

// Presses a message box's button of that role once one is up; its text goes to *aText.
inline std::shared_ptr<TModalRun> AnswerMessageBox(QMessageBox::StandardButton aButton, QString* aText = nullptr) {
  return WhenModal<QMessageBox>([aButton, aText](QMessageBox& b) {
    if (aText) *aText = b.text();
    if (QAbstractButton* button = b.button(aButton))
      button->click();
    else
      b.close();
  });
}

// A picture of the widget for people to look at; nothing compares it.
inline void SaveShot(QWidget& aWidget, const QString& aName) {
  const QString dir = QStringLiteral(QEV_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  aWidget.grab().save(dir + QLatin1Char('/') + aName + QStringLiteral(".png"));
}

// A run in a second locale names it in QEV_TEST_LOCALE (say de_DE.UTF-8);
// the application object has taken it from LANG/LC_ALL. An empty text when
// that locale is in effect (or none is asked for), else why not: such a run
// fails, it never passes on the default locale.
inline QString TestLocaleProblem() {
  const QByteArray want = qgetenv("QEV_TEST_LOCALE");
  if (want.isEmpty()) return {};
  const char* have = std::setlocale(LC_ALL, nullptr);
  if (!have || want != QByteArray(have))
    return QStringLiteral("locale %1 is not available here (in effect: %2); scripts/setup.sh generates it")
        .arg(QString::fromLatin1(want), QString::fromLatin1(have ? have : "none"));
  const QString name = QString::fromLatin1(want.left(want.indexOf('.')));
  if (QLocale::system().name() != name)
    return QStringLiteral("the system locale is %1, not %2").arg(QLocale::system().name(), name);
  return {};
}
inline bool TestLocaleInEffect() {
  return TestLocaleProblem().isEmpty();
}

// Fails every file operation of the given kind.
class TFailingEventer : public TFileEventer {
 public:
  explicit TFailingEventer(TFileEventerEventType aKind) {
    f_OnFileEvent = [aKind](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType == aKind) throw EFileException("injected failure");
    };
  }
};

}  // namespace qev::guitest
