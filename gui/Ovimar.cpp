// The windowed client: one main window that owns the engine; the program
// ends when that window has closed (after the engine has stopped).
#include <QApplication>

#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_signals.h"
#include "gui/tuq_qev_gui_toolkit.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no thread of the program but the GUI
  // thread's event loop ever takes them.
  qev::BlockCloseSignals();
  // The toolkit loads its platform and theme plugins while the application
  // object is made: where another user can change the program's folder, it
  // must not be searched even then.
  qev::KeepToolkitPluginsOutOfProgramFolder();
  QApplication app(argc, argv);
  qev::CheckToolkitPluginPaths();
  QApplication::setApplicationName(QStringLiteral("Ovimar"));
  qev::TForm1 form;
  // Ctrl-C, a shutdown or a hang-up close the program as its Close button does.
  qev::TQEVCloseSignals closeSignals([&form](int) { form.CloseProgram(); });
  form.show();
  return app.exec();
}
