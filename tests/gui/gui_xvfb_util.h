// A private X server (Xvfb) with a real window manager (openbox) on it, and a
// client of that server that finds a program's windows, asks one to close as
// a window manager does, and types keys as a keyboard does (XTEST), for the
// tests that run on the real xcb platform.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QRect>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <QtGlobal>
#include <QtMath>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace qev::guitest {

using test::TChildProcess;

// One private X server; its display number is the line it prints first.
class TXvfb {
 public:
  // aScreen: the screen's size in pixels, "WIDTHxHEIGHT".
  bool Start(std::string& aError, const std::string& aScreen = "1024x768") {
    std::string line;
    if (!f_Child.Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", aScreen + "x24"}, true, &line,
                       std::string(), std::chrono::minutes(1))) {
      aError = "Xvfb did not start (is the xvfb package installed?)";
      return false;
    }
    f_Display = ":" + line;
    return !line.empty();
  }
  const std::string& Display() const { return f_Display; }

 private:
  TChildProcess f_Child;
  std::string f_Display;
};

// The window manager of a private X server: it reparents, focuses and
// decorates windows as on a desktop, which is where some faults show.
class TOpenbox {
 public:
  // Returns once the manager has taken the screen (or false, with why).
  bool Start(const std::string& aDisplay, std::string& aError);

 private:
  TChildProcess f_Child;
};

// A client of the X server that looks for the program's windows, asks one
// to close as a window manager does, and presses keys.
class TXClient {
 public:
  explicit TXClient(const std::string& aDisplay) { f_Conn = xcb_connect(aDisplay.c_str(), &f_Screen); }
  ~TXClient() {
    if (f_Conn) xcb_disconnect(f_Conn);
  }
  bool Ok() const { return f_Conn && !xcb_connection_has_error(f_Conn); }

  xcb_atom_t Atom(const char* aName) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(f_Conn, xcb_intern_atom(f_Conn, 0, static_cast<uint16_t>(strlen(aName)), aName), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  }

  struct TFoundWindow {
    xcb_window_t Window;
    std::string Title;
  };

  // The mapped top-level windows of the process that take WM_DELETE_WINDOW,
  // whether a window manager has framed them or not.
  std::vector<TFoundWindow> FindWindowsOf(qint64 aPid) {
    std::vector<TFoundWindow> found;
    Walk(Root(), static_cast<uint32_t>(aPid), Atom("_NET_WM_PID"), Atom("WM_PROTOCOLS"), Atom("WM_DELETE_WINDOW"), 0,
         found);
    return found;
  }

  // Where aWindow lies on the screen, in the screen's pixels: aFrame is the
  // window manager's frame around it (aWindow itself when it has none),
  // aClient the window. False when the server does not know the window.
  bool Placement(xcb_window_t aWindow, QRect& aFrame, QRect& aClient) {
    const xcb_window_t root = Root();
    xcb_window_t outer = aWindow;
    for (int depth = 0; depth < 8; ++depth) {
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(f_Conn, xcb_query_tree(f_Conn, outer), nullptr);
      if (!tree) return false;
      const xcb_window_t parent = tree->parent;
      free(tree);
      if (parent == root || parent == XCB_WINDOW_NONE) break;
      outer = parent;
    }
    xcb_get_geometry_reply_t* f = xcb_get_geometry_reply(f_Conn, xcb_get_geometry(f_Conn, outer), nullptr);
    xcb_get_geometry_reply_t* c = xcb_get_geometry_reply(f_Conn, xcb_get_geometry(f_Conn, aWindow), nullptr);
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(f_Conn, xcb_translate_coordinates(f_Conn, aWindow, root, 0, 0), nullptr);
    const bool ok = f && c && at;
    if (ok) {
      aFrame = QRect(f->x, f->y, f->width + 2 * f->border_width, f->height + 2 * f->border_width);
      aClient = QRect(at->dst_x, at->dst_y, c->width, c->height);
    }
    free(f);
    free(c);
    free(at);
    return ok;
  }

  // The first of them (the main window, the only one at start-up).
  xcb_window_t FindWindowOf(qint64 aPid, std::string& aTitle) {
    const std::vector<TFoundWindow> all = FindWindowsOf(aPid);
    if (all.empty()) return XCB_WINDOW_NONE;
    aTitle = all.front().Title;
    return all.front().Window;
  }

  // The frame a window manager announces around aWindow: left, right, top
  // and bottom (empty when it announces none).
  std::vector<uint32_t> FrameExtents(xcb_window_t aWindow) {
    return Property32(aWindow, Atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
  }

  // A window manager has taken the screen (it names its check window).
  bool WindowManagerRunning() { return !Property32(Root(), Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).empty(); }

  // The key of aKeySym pressed and released, with the keys of aModifiers
  // (key syms too) held, as a keyboard sends them to the focused window.
  bool PressKey(uint32_t aKeySym, const std::vector<uint32_t>& aModifiers = {}) {
    std::vector<xcb_keycode_t> held;
    for (uint32_t m : aModifiers) {
      const xcb_keycode_t c = KeyCode(m);
      if (c == 0) return false;
      held.push_back(c);
    }
    const xcb_keycode_t key = KeyCode(aKeySym);
    if (key == 0) return false;
    for (xcb_keycode_t c : held) Fake(XCB_KEY_PRESS, c);
    Fake(XCB_KEY_PRESS, key);
    Fake(XCB_KEY_RELEASE, key);
    for (auto it = held.rbegin(); it != held.rend(); ++it) Fake(XCB_KEY_RELEASE, *it);
    xcb_flush(f_Conn);
    return true;
  }

  // One key pressed, or let go, as a keyboard does; the X server repeats a
  // key held down as it repeats a real one.
  void KeyDown(xcb_keycode_t aCode) {
    Fake(XCB_KEY_PRESS, aCode);
    xcb_flush(f_Conn);
  }
  void KeyUp(xcb_keycode_t aCode) {
    Fake(XCB_KEY_RELEASE, aCode);
    xcb_flush(f_Conn);
  }

  // The window that has the keyboard (a window manager gives it to the
  // program's own window, not to its frame).
  xcb_window_t InputFocus() {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(f_Conn, xcb_get_input_focus(f_Conn), nullptr);
    const xcb_window_t w = r ? r->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    free(r);
    return w;
  }

  // A click of the first mouse button at a point of the screen.
  void Click(int aX, int aY) {
    xcb_test_fake_input(f_Conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, Root(), static_cast<int16_t>(aX),
                        static_cast<int16_t>(aY), 0);
    xcb_test_fake_input(f_Conn, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_test_fake_input(f_Conn, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(f_Conn);
  }

  void SendDeleteWindow(xcb_window_t aWindow) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = aWindow;
    ev.type = Atom("WM_PROTOCOLS");
    ev.data.data32[0] = Atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(f_Conn, 0, aWindow, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(f_Conn);
  }

  // The key code that sends aKeySym (0: none).
  xcb_keycode_t KeyCode(uint32_t aKeySym) {
    const xcb_setup_t* setup = xcb_get_setup(f_Conn);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
        f_Conn, xcb_get_keyboard_mapping(f_Conn, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    if (!r) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    xcb_keycode_t found = 0;
    for (int i = 0; i < count && found == 0; ++i)
      if (syms[i * r->keysyms_per_keycode] == aKeySym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    free(r);
    return found;
  }

 private:
  void Walk(xcb_window_t aWindow, uint32_t aPid, xcb_atom_t aPidAtom, xcb_atom_t aProtocols, xcb_atom_t aDelete,
            int aDepth, std::vector<TFoundWindow>& aFound) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(f_Conn, xcb_query_tree(f_Conn, aWindow), nullptr);
    if (!tree) return;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(tree));
    free(tree);
    for (const xcb_window_t w : children) {
      const std::vector<uint32_t> pid = Property32(w, aPidAtom, XCB_ATOM_CARDINAL);
      if (pid.empty()) {
        // A window manager's frame holds the client window a level down.
        if (aDepth < 3) Walk(w, aPid, aPidAtom, aProtocols, aDelete, aDepth + 1, aFound);
        continue;
      }
      if (pid[0] != aPid) continue;
      xcb_get_window_attributes_reply_t* attr =
          xcb_get_window_attributes_reply(f_Conn, xcb_get_window_attributes(f_Conn, w), nullptr);
      const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attr);
      if (!viewable) continue;
      const std::vector<uint32_t> protos = Property32(w, aProtocols, XCB_ATOM_ATOM);
      if (std::find(protos.begin(), protos.end(), aDelete) == protos.end()) continue;
      aFound.push_back({w, PropertyText(w, XCB_ATOM_WM_NAME)});
    }
  }
  // A key let go is pressed again only at a later time of the server's
  // clock, as on any keyboard: the X server sends each repeat of a held key
  // as a release and a press at one time, so a press at the time of the
  // key's last release is one (and a program may take it for one).
  void Fake(uint8_t aType, xcb_keycode_t aCode) {
    if (aType == XCB_KEY_PRESS) {
      if (const auto released = f_Released.find(aCode); released != f_Released.end()) {
        // A short nap in a loop that waits for the clock to tick.
        for (xcb_timestamp_t now = ServerTime(); now != 0 && static_cast<int32_t>(now - released->second) <= 0;
             now = ServerTime())
          QThread::usleep(200);
      }
    }
    xcb_test_fake_input(f_Conn, aType, aCode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    // The server carries out one client's requests in turn: the release
    // was stamped no later than the time read after it.
    if (aType == XCB_KEY_RELEASE) f_Released[aCode] = ServerTime();
  }

  // The X server's clock now (0: the server is gone), read off a change of
  // a property on a window of this client's own, which the server reports
  // with its time.
  xcb_timestamp_t ServerTime() {
    if (f_Clock == XCB_WINDOW_NONE) {
      f_ClockAtom = Atom("QEV_TEST_CLOCK");
      f_Clock = xcb_generate_id(f_Conn);
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(f_Conn, 0, f_Clock, Root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                        XCB_CW_EVENT_MASK, &mask);
    }
    xcb_change_property(f_Conn, XCB_PROP_MODE_APPEND, f_Clock, f_ClockAtom, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(f_Conn);
    // Other events this client gets (errors of its requests) are dropped.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(f_Conn)) {
      const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
      const bool tick = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == f_Clock;
      const xcb_timestamp_t time = tick ? change->time : 0;
      free(ev);
      if (tick) return time;
    }
    return 0;
  }
  xcb_window_t Root() {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(f_Conn));
    for (int i = 0; i < f_Screen && it.rem; ++i) xcb_screen_next(&it);
    return it.data->root;
  }
  std::vector<uint32_t> Property32(xcb_window_t aWindow, xcb_atom_t aProperty, xcb_atom_t aType) {
    std::vector<uint32_t> values;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(f_Conn, xcb_get_property(f_Conn, 0, aWindow, aProperty, aType, 0, 64), nullptr);
    if (r && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return values;
  }
  std::string PropertyText(xcb_window_t aWindow, xcb_atom_t aProperty) {
    std::string text;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        f_Conn, xcb_get_property(f_Conn, 0, aWindow, aProperty, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    if (r && r->format == 8)
      text.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    free(r);
    return text;
  }

  xcb_connection_t* f_Conn = nullptr;
  int f_Screen = 0;
  // The window whose property changes read the server's clock.
  xcb_window_t f_Clock = XCB_WINDOW_NONE;
  xcb_atom_t f_ClockAtom = XCB_ATOM_NONE;
  // The server's time when each key was last let go.
  std::map<xcb_keycode_t, xcb_timestamp_t> f_Released;
};

// How long a state the tests wait for may take to come on a loaded machine.
inline constexpr int kXStateWaitMs = 60000;

// Waits until aDone holds (kXStateWaitMs at most). When it does not, says
// what was waited for and what aSeen described last, so that no wait fails
// without a reason.
inline bool WaitForState(const QString& aWhat, const std::function<bool()>& aDone,
                         const std::function<QString()>& aSeen) {
  QString seen;
  const bool reached = QTest::qWaitFor(
      [&] {
        if (aDone()) return true;
        seen = aSeen();
        return false;
      },
      kXStateWaitMs);
  if (!reached) qWarning("waited %d s for %s; last seen: %s", kXStateWaitMs / 1000, qPrintable(aWhat), qPrintable(seen));
  return reached;
}

inline QString Describe(const QRect& r) {
  return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

inline QString NameOf(const QWidget* aWidget) {
  if (!aWidget) return QStringLiteral("none");
  const QString cls = QString::fromLatin1(aWidget->metaObject()->className());
  return aWidget->objectName().isEmpty() ? cls : cls + QLatin1Char(' ') + aWidget->objectName();
}

// aWindow is shown and the X server draws it (Qt has been told it is exposed).
inline bool WaitExposed(QWidget& aWindow) {
  return WaitForState(
      NameOf(&aWindow) + QStringLiteral(" to be exposed"),
      [&] { return aWindow.windowHandle() && aWindow.windowHandle()->isExposed(); },
      [&] {
        return QStringLiteral("visible %1, native window %2, exposed %3")
            .arg(aWindow.isVisible())
            .arg(aWindow.windowHandle() != nullptr)
            .arg(aWindow.windowHandle() && aWindow.windowHandle()->isExposed());
      });
}

// The window manager's frame around aWindow is known, to the X server and to
// the program alike: with a window manager, the X server has the window in a
// frame of the size the manager announces (_NET_FRAME_EXTENTS), and Qt
// reports the same frame; without one, there is no frame. Only then does
// where the window lies count.
inline bool WaitFramed(TXClient& aX, QWidget& aWindow) {
  const bool managed = aX.WindowManagerRunning();
  QString seen;
  auto framed = [&] {
    const auto id = static_cast<xcb_window_t>(aWindow.winId());
    QRect frame, client;
    if (!aWindow.windowHandle() || !aX.Placement(id, frame, client)) {
      seen = QStringLiteral("the X server does not know the window");
      return false;
    }
    const QMargins x(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                     frame.bottom() - client.bottom());
    const std::vector<uint32_t> extents = aX.FrameExtents(id);
    // What Qt reports, in the screen's pixels.
    const qreal scale = aWindow.devicePixelRatioF();
    const QMargins q = aWindow.windowHandle()->frameMargins();
    const QMargins qt(qRound(q.left() * scale), qRound(q.top() * scale), qRound(q.right() * scale),
                      qRound(q.bottom() * scale));
    seen = QStringLiteral("frame %1 around %2 (margins %3,%4,%5,%6), announced %7, Qt's margins %8,%9,%10,%11")
               .arg(Describe(frame), Describe(client))
               .arg(x.left()).arg(x.top()).arg(x.right()).arg(x.bottom())
               .arg(extents.size() == 4 ? QStringLiteral("%1,%2,%3,%4")
                                              .arg(extents[0]).arg(extents[2]).arg(extents[1]).arg(extents[3])
                                        : QStringLiteral("nothing"))
               .arg(qt.left()).arg(qt.top()).arg(qt.right()).arg(qt.bottom());
    const int slack = qCeil(scale);
    auto near = [slack](const QMargins& a, const QMargins& b) {
      return std::abs(a.left() - b.left()) <= slack && std::abs(a.top() - b.top()) <= slack &&
             std::abs(a.right() - b.right()) <= slack && std::abs(a.bottom() - b.bottom()) <= slack;
    };
    if (!managed) return x.isNull() && q.isNull();
    if (extents.size() != 4 || x.isNull()) return false;
    const QMargins announced(static_cast<int>(extents[0]), static_cast<int>(extents[2]), static_cast<int>(extents[1]),
                             static_cast<int>(extents[3]));
    return announced == x && near(qt, x);
  };
  return WaitForState(NameOf(&aWindow) + QStringLiteral(" to be framed"), framed, [&] { return seen; });
}

inline bool TOpenbox::Start(const std::string& aDisplay, std::string& aError) {
  if (!f_Child.Start({"env", "DISPLAY=" + aDisplay, "openbox", "--sm-disable"}, false)) {
    aError = "openbox did not start (is the openbox package installed?)";
    return false;
  }
  TXClient x(aDisplay);
  if (!x.Ok()) {
    aError = "cannot connect to the X server";
    return false;
  }
  // The manager announces itself on the screen's root window.
  if (test::WaitUntil([&] { return x.WindowManagerRunning() || !f_Child.Alive(); }, std::chrono::seconds(60)) &&
      x.WindowManagerRunning())
    return true;
  aError = "openbox did not take the screen (is the openbox package installed?)";
  return false;
}

}  // namespace qev::guitest
