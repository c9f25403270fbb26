// A private X server (Xvfb) and a client of it that finds a program's
// window and asks it to close as a window manager does, for the tests that
// run on the real xcb platform.
#pragma once

#include <xcb/xcb.h>

#include <QtGlobal>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/proxy_peers.h"

namespace qev::guitest {

using test::TChildProcess;

// One private X server; its display number is the line it prints first.
class TXvfb {
 public:
  bool Start(std::string& aError) {
    std::string line;
    if (!f_Child.Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, true, &line)) {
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

// A client of the X server that looks for the program's window and asks it
// to close, as a window manager does.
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

  // A mapped top-level window of the process that takes WM_DELETE_WINDOW.
  xcb_window_t FindWindowOf(qint64 aPid, std::string& aTitle) {
    const xcb_atom_t pidAtom = Atom("_NET_WM_PID");
    const xcb_atom_t protocols = Atom("WM_PROTOCOLS");
    const xcb_atom_t del = Atom("WM_DELETE_WINDOW");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(f_Conn, xcb_query_tree(f_Conn, Root()), nullptr);
    if (!tree) return XCB_WINDOW_NONE;
    xcb_window_t found = XCB_WINDOW_NONE;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
      const xcb_window_t w = kids[i];
      std::vector<uint32_t> pid = Property32(w, pidAtom, XCB_ATOM_CARDINAL);
      if (pid.empty() || pid[0] != static_cast<uint32_t>(aPid)) continue;
      xcb_get_window_attributes_reply_t* attr =
          xcb_get_window_attributes_reply(f_Conn, xcb_get_window_attributes(f_Conn, w), nullptr);
      const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attr);
      if (!viewable) continue;
      const std::vector<uint32_t> protos = Property32(w, protocols, XCB_ATOM_ATOM);
      if (std::find(protos.begin(), protos.end(), del) == protos.end()) continue;
      found = w;
      aTitle = PropertyText(w, XCB_ATOM_WM_NAME);
    }
    free(tree);
    return found;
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

 private:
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
};

}  // namespace qev::guitest
