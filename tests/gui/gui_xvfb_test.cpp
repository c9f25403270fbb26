// The program itself on a real X server (Xvfb, the xcb platform): it starts,
// maps its main window, and ends cleanly when the window manager protocol
// asks the window to close.
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proxy_peers.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::TChildProcess;
using test::TTestTempDir;
using test::WriteWholeFile;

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

}  // namespace

class GuiXvfbTest : public QObject {
  Q_OBJECT

 private slots:
  void startsShowsItsWindowAndClosesThroughTheWindowManagerProtocol() {
    TXvfb xvfb;
    std::string error;
    QVERIFY2(xvfb.Start(error), error.c_str());

    // The program runs from a directory of its own, so its settings, server
    // list and start-up files are the test's; the sound goes to the test's
    // null device.
    TTestTempDir dir;
    const QString exe = QString::fromStdString(dir.File("Ovimar"));
    QVERIFY(QFile::copy(QStringLiteral(QEV_OVIMAR_PATH), exe));
    QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    WriteWholeFile(dir.File(".asoundrc"), "pcm.qevtestnull {\n  type null\n}\n");
    WriteWholeFile(dir.File("Ovimar.ini"),
                   "\xEF\xBB\xBF[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n");

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.Display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", QString::fromStdString(dir.Path()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.Path()));
    // The X keyboard library hands strndup a buffer that is bounded but not
    // zero-terminated, which is allowed; the strict string check would stop
    // the program in that library before any code of ours runs.
    if (env.contains("ASAN_OPTIONS")) env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    // Likewise a buffer the session bus library keeps for the process's life.
    env.insert("LSAN_OPTIONS", "suppressions=" QEV_SOURCE_DIR "/tests/gui/lsan_third_party.supp");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QString::fromStdString(dir.Path()));
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(exe, {});
    QVERIFY2(program.waitForStarted(30000), qPrintable(program.errorString()));

    TXClient x(xvfb.Display());
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    xcb_window_t window = XCB_WINDOW_NONE;
    std::string title;
    const bool mapped = QTest::qWaitFor(
        [&] {
          window = x.FindWindowOf(program.processId(), title);
          return window != XCB_WINDOW_NONE || program.state() == QProcess::NotRunning;
        },
        60000);
    QVERIFY2(mapped && window != XCB_WINDOW_NONE, program.readAll().constData());
    QCOMPARE(QString::fromStdString(title), QString("QEV"));

    x.SendDeleteWindow(window);
    const bool ended = program.waitForFinished(120000);
    const QByteArray output = program.readAll();
    QVERIFY2(ended, output.constData());
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QVERIFY2(program.exitCode() == 0, output.constData());
  }
};

}  // namespace qev

QTEST_GUILESS_MAIN(qev::GuiXvfbTest)
#include "gui_xvfb_test.moc"
