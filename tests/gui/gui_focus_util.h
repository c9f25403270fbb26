// What the keyboard tests share to tell whether a control shows that it
// has the keyboard by a mark a user sees, not by what the style is asked to
// draw.
#pragma once

#include <QAbstractItemView>
#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

namespace qev::guitest {

// Whether aGrid, which has the keyboard, shows it by a mark a user sees:
// its look with the keyboard and without differs in pixels of strong
// contrast, as many as a frame around it has, spread over most of its width
// and height (a thin line inside one cell, in nearly the row's colour, is
// no such mark). The keyboard is moved to another control of the window for
// the second look and given back.
inline bool GridMarkShown(QAbstractItemView& aGrid, QString& aWhy) {
  const QImage with = aGrid.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // Elsewhere in the same window, as Tab would put it (the window keeps a
  // control with the keyboard).
  QWidget* other = nullptr;
  for (QWidget* w = aGrid.nextInFocusChain(); w && w != &aGrid; w = w->nextInFocusChain()) {
    if (w->window() == aGrid.window() && w->isVisible() && w->isEnabled() && !aGrid.isAncestorOf(w) &&
        (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
      other = w;
      break;
    }
  }
  if (other)
    other->setFocus(Qt::TabFocusReason);
  else
    aGrid.clearFocus();
  const QImage without = aGrid.grab().toImage().convertToFormat(QImage::Format_RGB32);
  aGrid.setFocus(Qt::TabFocusReason);
  if (with.size() != without.size() || with.isNull()) {
    aWhy = QStringLiteral("its two looks differ in size");
    return false;
  }
  // A channel apart by this much out of 255 stands out.
  constexpr int kContrast = 96;
  long strong = 0;
  QRect spread;
  for (int y = 0; y < with.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(with.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(without.constScanLine(y));
    for (int x = 0; x < with.width(); ++x) {
      const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                              std::abs(qBlue(a[x]) - qBlue(b[x]))});
      if (d < kContrast) continue;
      ++strong;
      spread |= QRect(x, y, 1, 1);
    }
  }
  const long frame = 2L * (with.width() + with.height());
  if (strong >= frame && spread.width() * 4 >= with.width() * 3 && spread.height() * 4 >= with.height() * 3)
    return true;
  aWhy = QStringLiteral("with the keyboard it differs from its look without in %1 pixels of strong contrast "
                        "within %2x%3 of its %4x%5 (a frame around it has %6)")
             .arg(strong)
             .arg(spread.width())
             .arg(spread.height())
             .arg(with.width())
             .arg(with.height())
             .arg(frame);
  return false;
}

}  // namespace qev::guitest
