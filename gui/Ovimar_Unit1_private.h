// What the parts of the main window's unit share and nobody else needs.
#pragma once

#include <QColor>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <exception>

#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_controls.h"
#include "lib/tuq_types.h"

namespace qev {

inline const QColor kRxColor(15, 196, 23);
inline const QColor kTxColor(200, 95, 105);
inline const QColor kMeterIdleColor(160, 160, 164);
inline const QColor kPttRaisedColor(Qt::red);
inline const QColor kLightRaisedColor(0, 128, 0);

inline QString Q(const UnicodeString& s) {
  return ToQ(s);
}
inline UnicodeString U(const QString& s) {
  return FromQ(s);
}
// A text from the network as a menu item's caption: '&' is not a mnemonic.
inline QString MenuText(const UnicodeString& s) {
  return Q(s).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The sound-level meter: the upper part in the window colour, the level as a
// bar from the bottom in the meter's colour.
class TQEVLevelMeter : public QWidget {
 public:
  explicit TQEVLevelMeter(QWidget* aParent);
  void SetLevel(int aValue);
  void SetColor(const QColor& aColor);
  int Level() const { return f_Value; }
  QColor Color() const { return f_Color; }

 protected:
  void paintEvent(QPaintEvent* aEvent) override;

 private:
  int f_Value = 0;
  QColor f_Color = kMeterIdleColor;
};

template <class F>
void TForm1::Guarded(F&& aHandler) {
  try {
    aHandler();
  } catch (const std::exception& e) {
    // Shown later: the engine's thread may be waiting for this handler.
    const QString text = QString::fromUtf8(e.what());
    QTimer::singleShot(0, this, [this, text] { ShowError(text); });
  }
}

}  // namespace qev
