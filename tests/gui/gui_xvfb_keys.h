// A keyboard on the private X server (XTEST) for the tests that run the
// program's windows on the xcb platform in their own process: it types keys,
// holds one down as a user does, tells when what it typed has come in, and
// tells when a window really has the keyboard.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QWidget>
#include <QtTest>
#include <memory>
#include <string>

#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev::guitest {

inline constexpr uint32_t kKeyEscape = 0xff1b;
inline constexpr uint32_t kKeyShiftL = 0xffe1;
inline constexpr uint32_t kKeyControlL = 0xffe3;
inline constexpr uint32_t kKeyAltL = 0xffe9;
inline constexpr uint32_t kKeyM = 0x006d;
inline constexpr uint32_t kKeyReturn = 0xff0d;
inline constexpr uint32_t kKeyTab = 0xff09;
inline constexpr uint32_t kKeyLeft = 0xff51;
inline constexpr uint32_t kKeyUp = 0xff52;
inline constexpr uint32_t kKeyRight = 0xff53;
inline constexpr uint32_t kKeyDown = 0xff54;
inline constexpr uint32_t kKeyF10 = 0xffc7;
inline constexpr uint32_t kKeyPageUp = 0xff55;
inline constexpr uint32_t kKeyPageDown = 0xff56;

// Counts the presses and releases of one key that reach the program from
// the X server, whichever of its windows has the focus: a Shift pressed
// after other keys marks the moment all of them have come in.
class TKeySeen : public QAbstractNativeEventFilter {
 public:
  explicit TKeySeen(xcb_keycode_t aCode) : f_Code(aCode) {}
  int Presses = 0;
  int Releases = 0;

  bool nativeEventFilter(const QByteArray& aType, void* aMessage, qintptr*) override {
    if (aType != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(aMessage);
    const uint8_t type = ev->response_type & 0x7f;
    if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) &&
        reinterpret_cast<const xcb_key_press_event_t*>(ev)->detail == f_Code)
      ++(type == XCB_KEY_PRESS ? Presses : Releases);
    return false;
  }

 private:
  xcb_keycode_t f_Code;
};

// A keyboard on the X server that types into the program and tells when
// what it typed has come in.
class TKeyboard {
 public:
  explicit TKeyboard(const std::string& aDisplay) : X(aDisplay), f_Shift(X.Ok() ? X.KeyCode(kKeyShiftL) : 0) {
    qApp->installNativeEventFilter(&f_Shift);
  }
  ~TKeyboard() { qApp->removeNativeEventFilter(&f_Shift); }

  // Every key sent so far has come in once a Shift sent after them has;
  // one more pass of the event loop hands them to the windows.
  bool Settle() {
    const int before = f_Shift.Releases;
    const bool in = X.PressKey(kKeyShiftL) &&
                    WaitForState(
                        QStringLiteral("the keys typed to come in"), [&] { return f_Shift.Releases > before; },
                        [&] { return QStringLiteral("%1 Shift releases, %2 before").arg(f_Shift.Releases).arg(before); });
    QCoreApplication::processEvents();
    return in;
  }

  // One key typed (with aModifiers held), and all of it come in.
  bool Type(uint32_t aKeySym, const std::vector<uint32_t>& aModifiers = {}) {
    return X.PressKey(aKeySym, aModifiers) && Settle();
  }

  // Holds the key down until the X server has repeated it aRepeats times
  // (about a second with the usual delay and rate), lets it go, and waits
  // until all of it has come in. False, with why, when it did not.
  bool Hold(uint32_t aKeySym, int aRepeats, std::string& aWhy) {
    const xcb_keycode_t code = X.KeyCode(aKeySym);
    TKeySeen seen(code);
    qApp->installNativeEventFilter(&seen);
    X.KeyDown(code);
    const bool repeated = WaitForState(
        QStringLiteral("the held key to repeat"), [&] { return seen.Presses > aRepeats; },
        [&] { return QStringLiteral("%1 presses").arg(seen.Presses); });
    X.KeyUp(code);
    const bool in = Settle();
    qApp->removeNativeEventFilter(&seen);
    if (!repeated) aWhy = "the X server did not repeat the held key (" + std::to_string(seen.Presses) + " presses)";
    if (!in) aWhy = "the keys sent did not come in";
    return repeated && in;
  }

  TXClient X;

 private:
  TKeySeen f_Shift;
};

// The keyboard goes to aWindow itself: Qt has made it the active window and
// the X server sends it the keys (a window manager may take a moment after
// Qt has been told; keys typed meanwhile would go elsewhere). A window counts
// as active while one that belongs to it has the keyboard, so that is not asked.
inline bool HasKeyboard(QWidget& aWindow, const std::string& aDisplay) {
  TXClient x(aDisplay);
  if (!x.Ok()) {
    qWarning("cannot connect to the X server");
    return false;
  }
  QWidget* window = aWindow.window();
  const auto id = static_cast<xcb_window_t>(window->winId());
  xcb_window_t focus = XCB_WINDOW_NONE;
  return WaitForState(
      NameOf(window) + QStringLiteral(" to have the keyboard"),
      [&] {
        focus = x.InputFocus();
        return QApplication::activeWindow() == window && focus == id;
      },
      [&] {
        return QStringLiteral("Qt's active window %1, the X server's focus 0x%2 (the window is 0x%3)")
            .arg(NameOf(QApplication::activeWindow()))
            .arg(focus, 0, 16)
            .arg(id, 0, 16);
      });
}

// Where the keyboard is now, for a wait that ran out.
inline QString KeyboardState() {
  return QStringLiteral("the focus in %1, active window %2, open popup %3")
      .arg(NameOf(QApplication::focusWidget()), NameOf(QApplication::activeWindow()),
           NameOf(QApplication::activePopupWidget()));
}

// The main window with its engine started and the keyboard (nullptr when it
// did not get there, with why). Without a window manager a window has the
// keyboard once the user has clicked into it (here its log, which a click
// leaves as it is); with one, the click may come after the window has the
// keyboard. The click goes where the log lies once the window's frame is
// known, so that it lands on the log.
inline std::unique_ptr<TForm1> FocusedStartedWindow(const std::string& aDisplay) {
  auto w = StartedWindow();
  if (!w || !WaitExposed(*w)) return nullptr;
  TXClient x(aDisplay);
  if (!WaitFramed(x, *w)) return nullptr;
  const QPoint log = w->LogView()->mapToGlobal(w->LogView()->rect().center());
  x.Click(log.x(), log.y());
  if (!HasKeyboard(*w, aDisplay)) return nullptr;
  if (!WaitForState(
          QStringLiteral("the log to have the focus"), [&] { return w->LogView()->hasFocus(); }, KeyboardState))
    return nullptr;
  return w;
}

}  // namespace qev::guitest
