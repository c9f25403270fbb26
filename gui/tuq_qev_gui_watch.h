// What every window of the windowed program gets on the desktop, whoever
// made it (its own windows, message boxes, file dialogs):
//   - each time it is shown it is fitted to its screen with the window
//     manager's frame, and fitted again once that frame is known;
//   - the control that has the keyboard in it is drawn as such from the
//     start;
//   - when it closes while it has the keyboard, the window that opened it
//     gets the keyboard back (a window manager would do so; without one
//     nobody else does, and the keys would go nowhere);
//   - a key pressed in one window never acts on another: when the window
//     that took the press goes away while the key is held down, the repeats
//     that follow reach no window of the program, until the key is let go
//     and pressed again.
// Here too is the scroll area a window's controls sit in, which the fit
// lets scroll only when the screen is too small for them.
//
// Thread contract: GUI thread only.
#pragma once

#include <QScrollArea>
#include <QSize>

class QWidget;

namespace qev {

// Installs the watch for the application; later calls do nothing.
void WatchProgramWindows();

// Brings aWindow, with its frame, within the available area of its screen:
// no larger than that area as far as what it shows lets it shrink (a fixed
// or minimum size larger than the area gives way down to what the window's
// layout needs), and placed on the area. A window that still does not fit
// keeps its title bar and the close button at the bar's right end on the
// screen. The first time a window is placed it is centred on the window it
// belongs to, or on the screen, and centred again with its final size and
// frame as long as nobody has moved it since. Before the window manager has framed the
// window, the frame is taken to be as large as that of the program's other
// windows.
void FitToScreen(QWidget& aWindow);

// Whether the key press being delivered now (the one a shortcut answers, say)
// was pressed in aWindow. A press that began in another window, and every
// repeat of it, belongs to that window only.
bool KeyPressBelongsTo(const QWidget& aWindow);

// Makes aArea the frameless scroll area around aContent (taking ownership
// of it) that a window's controls sit in: the area itself never takes the
// keyboard, the controls inside take it in their own order.
void HoldControlsIn(QScrollArea& aArea, QWidget* aContent);

// A scroll area around what a window shows, which asks for all the room
// its content needs, so that the window opens showing all of it and cannot
// be made smaller than that; only a screen too small for it lets the area
// shrink and scroll (FitToScreen calls Shrink then).
class TQEVFitScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  // Takes ownership of aContent.
  TQEVFitScrollArea(QWidget* aContent, QWidget* aParent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // From now on the area may be as small as a scroll area can be.
  void Shrink();
  bool Shrunk() const { return f_Shrunk; }

 private:
  QSize Whole() const;
  bool f_Shrunk = false;
};

}  // namespace qev
