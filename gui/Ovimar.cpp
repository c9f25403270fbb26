// The windowed client: one main window that owns the engine; the program
// ends when that window has closed (after the engine has stopped).
#include <QApplication>

#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no thread of the program but the GUI
  // thread's event loop ever takes them.
  qev::BlockCloseSignals();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ovimar"));
  qev::TForm1 form;
  // Ctrl-C, a shutdown or a hang-up close the program as its Close button does.
  qev::TQEVCloseSignals closeSignals([&form](int) { form.CloseProgram(); });
  form.show();
  return app.exec();
}
