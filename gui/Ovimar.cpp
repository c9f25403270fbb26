// The windowed client: one main window that owns the engine; the program
// ends when that window has closed (after the engine has stopped).
#include <QApplication>

#include "gui/Ovimar_Unit1.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ovimar"));
  qev::TForm1 form;
  form.show();
  return app.exec();
}
