#include "gui/tuq_qev_gui_watch.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <unordered_map>

namespace qev {

namespace {

// The windows the watch looks after: those a window manager frames and the
// user moves about; menus, drop-down lists and tool tips are not among them.
bool IsProgramWindow(const QWidget& aWidget) {
  if (!aWidget.isWindow() || aWidget.testAttribute(Qt::WA_DontShowOnScreen)) return false;
  switch (aWidget.windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool:
      return true;
    default:
      return false;
  }
}

// The window manager's frame around aWindow, as far as it is known. Asked of
// the platform each time: what the widget keeps is renewed only when the
// window moves, which a frame that comes later need not do. A frame read
// while the window manager is still building it (smaller than the window,
// so that a margin is negative) is not known yet.
QMargins FrameOf(const QWidget& aWindow) {
  const QWindow* handle = aWindow.windowHandle();
  const QMargins m = handle ? handle->frameMargins() : QMargins();
  if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) return {};
  return m;
}

// The frame aWindow has; before a window manager has framed it, the frame of
// the window it belongs to, or of any other window of the program.
QMargins ExpectedFrameOf(const QWidget& aWindow) {
  const QMargins own = FrameOf(aWindow);
  if (!own.isNull() || aWindow.windowFlags().testFlag(Qt::FramelessWindowHint)) return own;
  std::vector<const QWidget*> others;
  if (aWindow.parentWidget()) others.push_back(aWindow.parentWidget()->window());
  for (const QWidget* w : QApplication::topLevelWidgets()) others.push_back(w);
  for (const QWidget* w : others) {
    if (w == &aWindow || !w->isVisible() || !IsProgramWindow(*w)) continue;
    const QMargins m = FrameOf(*w);
    if (!m.isNull()) return m;
  }
  return {};
}

// The frame a window was last fitted with, kept on the window itself.
constexpr const char* kFittedFrame = "qevFittedFrame";

QVariant PackMargins(const QMargins& m) {
  return QVariant::fromValue(QList<int>{m.left(), m.top(), m.right(), m.bottom()});
}

// Where the window's frame was put when it was last centred; gone once
// the window has been moved elsewhere. A window that lies within this many
// pixels of it (rounding at a scale) still counts as lying there.
constexpr const char* kCentredAt = "qevCentredAt";
constexpr int kCentredSlack = 2;

// Where the top left corner of aWindow's frame is.
QPoint FramePosition(const QWidget& aWindow, const QMargins& aFrame) {
  return aWindow.geometry().topLeft() - QPoint(aFrame.left(), aFrame.top());
}

bool FittedWith(const QWidget& aWindow, const QMargins& aFrame) {
  return aWindow.property(kFittedFrame) == PackMargins(aFrame);
}

// How often in a row a window was fitted again because something else had
// moved it off its fit.
constexpr const char* kRefits = "qevRefits";

// Where the program asked the window to lie since it was last shown, the
// latest request last: a window manager answers each request, and may
// answer an earlier one after the program has made a later one.
constexpr const char* kAsked = "qevAsked";
constexpr int kAskedKept = 8;

// How often since its show a window was placed again to keep it centred.
constexpr const char* kRecentres = "qevRecentres";

void RememberAsked(QWidget& aWindow, const QRect& aClient) {
  QVariantList asked = aWindow.property(kAsked).toList();
  if (!asked.isEmpty() && asked.last().toRect() == aClient) return;
  asked.append(aClient);
  while (asked.size() > kAskedKept) asked.removeFirst();
  aWindow.setProperty(kAsked, asked);
}

// The window's frame lies where it was last centred.
bool LiesWhereCentred(const QWidget& aWindow) {
  const QVariant centredAt = aWindow.property(kCentredAt);
  return centredAt.isValid() &&
         (centredAt.toPoint() - FramePosition(aWindow, ExpectedFrameOf(aWindow))).manhattanLength() <= kCentredSlack;
}

// A window larger than the screen whose frame does not lie where the fit
// puts it: the close button at the title bar's right end at the screen's
// right edge, the title bar at the screen's top.
bool OffItsFit(const QWidget& aWindow) {
  if (aWindow.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return false;
  const QScreen* screen = aWindow.screen();
  if (!screen) return false;
  const QRect area = screen->availableGeometry();
  const QRect whole = aWindow.geometry().marginsAdded(ExpectedFrameOf(aWindow));
  return (whole.width() > area.width() && whole.right() != area.right()) ||
         (whole.height() > area.height() && whole.top() != area.top());
}

// ---- keys

// Which window each key held down was pressed in. A physical key event
// reaches the program as several Qt events (the shortcut override, then the
// press, each offered to the focus widget and its parents), so one decision
// is taken per event and kept for all of its deliveries.
//
// The X server repeats a held key as pairs of release and press that carry
// the same time; the platform marks most of them as repeats but may miss one,
// so a release ends the press only once the press that follows turns out to
// be a new one: unmarked and at another time.
class TKeyOrigins {
 public:
  // True when aEvent, about to reach aReceiver, is to reach no widget.
  bool Blocks(QWidget& aReceiver, QKeyEvent& aEvent) {
    const bool press = aEvent.type() != QEvent::KeyRelease;
    const quint64 id = aEvent.nativeScanCode() != 0 ? (quint64{1} << 32) | aEvent.nativeScanCode()
                                                    : static_cast<quint64>(static_cast<uint>(aEvent.key()));
    TKey& k = f_Keys[id];
    const quint64 time = aEvent.timestamp();
    const bool same = k.LastPress == press && k.LastTime == time && k.LastRepeat == aEvent.isAutoRepeat() && k.Seen;
    if (press) f_LastPress = &k;
    QWidget* window = aReceiver.window();
    if (same) {
      // The very event object passed on: by Qt from a child to its parent,
      // or from an open menu to its menu bar (an arrow key the menu does not
      // use walks the bar). It is the same press, and what was decided for
      // it stands, in whichever window it is passed on to.
      if (&aEvent == k.LastEvent && aEvent.type() == k.LastType) return k.Blocked;
      // Another Qt event made from the same key event (the press after its
      // shortcut override): no other window gets it (a list that took the
      // override may have closed meanwhile, and the focus moved on).
      k.LastEvent = &aEvent;
      k.LastType = aEvent.type();
      return k.Blocked || k.Origin != window;
    }
    k.LastEvent = &aEvent;
    k.LastType = aEvent.type();
    k.Seen = true;
    k.LastPress = press;
    k.LastTime = time;
    k.LastRepeat = aEvent.isAutoRepeat();
    if (press) {
      // Events made up without a time (by the program or a test) are new.
      const bool repeat = aEvent.isAutoRepeat() || (k.Released && time != 0 && time == k.ReleaseTime);
      if (repeat) {
        k.Blocked = !k.Pressed || k.Origin != window;
      } else {
        k.Origin = window;
        k.Pressed = true;
        k.Blocked = false;
      }
      k.Released = false;
    } else {
      // A release belongs to the press it ends.
      k.Blocked = !k.Pressed || k.Origin != window;
      if (!aEvent.isAutoRepeat()) {
        k.Released = true;
        k.ReleaseTime = time;
      }
    }
    return k.Blocked;
  }
  bool LastPressBelongsTo(const QWidget& aWindow) const {
    if (!f_LastPress) return true;
    return !f_LastPress->Blocked && f_LastPress->Pressed && f_LastPress->Origin == aWindow.window();
  }

 private:
  struct TKey {
    QPointer<QWidget> Origin;  // the window the press began in
    bool Pressed = false;      // a press of the key was seen here
    bool Released = false;     // let go, unless the next press repeats it
    quint64 ReleaseTime = 0;
    bool Blocked = false;      // what was decided for the last event
    bool Seen = false;
    bool LastPress = false;
    quint64 LastTime = 0;
    bool LastRepeat = false;
    // The Qt event last decided on, only ever compared, never followed.
    const QEvent* LastEvent = nullptr;
    QEvent::Type LastType = QEvent::None;
  };
  std::unordered_map<quint64, TKey> f_Keys;
  const TKey* f_LastPress = nullptr;
};

class TWindowWatch : public QObject {
 public:
  using QObject::QObject;
  TKeyOrigins Keys;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (!aObject->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(aObject);
    switch (aEvent->type()) {
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        if (!Keys.Blocks(*widget, *static_cast<QKeyEvent*>(aEvent)))
          return aEvent->type() == QEvent::KeyPress && OpenedMenuByKey(*widget, *static_cast<QKeyEvent*>(aEvent));
        // Taken: no shortcut answers it and no widget gets it.
        aEvent->accept();
        return true;
      case QEvent::Show:
        if (IsProgramWindow(*widget)) {
          ++f_Shows;
          Shown(*widget);
        }
        return false;
      case QEvent::Move:
      case QEvent::Resize:
        if (IsProgramWindow(*widget) && widget->isVisible())
          PlacementMayHaveChanged(*widget, aEvent->spontaneous(), aEvent->type() == QEvent::Resize);
        return false;
      case QEvent::WindowActivate:
        if (IsProgramWindow(*widget)) f_Active = widget;
        return false;
      case QEvent::WindowDeactivate:
        // A window that loses the keyboard because it is being hidden still
        // had it; its hide hands it on.
        if (f_Active == widget && !widget->isHidden()) f_Active = nullptr;
        return false;
      case QEvent::Hide:
        if (IsProgramWindow(*widget)) Hidden(*widget);
        return false;
      default:
        return false;
    }
  }

 private:
  // Shift+F10, the menu key of keyboards without one, opens the menu the
  // menu key opens where the keyboard is, as the platform asks for it for
  // that key: at the focused control's caret or current item. Taken on its
  // first delivery, to the control with the keyboard.
  static bool OpenedMenuByKey(QWidget& aReceiver, QKeyEvent& aKey) {
    if (aKey.key() != Qt::Key_F10 || (aKey.modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier ||
        aKey.isAutoRepeat() || QApplication::activePopupWidget())
      return false;
    QWidget* target = QApplication::focusWidget();
    if (!target) target = aReceiver.window();
    if (&aReceiver != target || !target->isEnabled()) return false;
    const QPoint at = target->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, target->mapToGlobal(at), Qt::NoModifier);
    QCoreApplication::sendEvent(target, &menu);
    aKey.accept();
    return true;
  }

  static void Shown(QWidget& aWindow) {
    // The control with the keyboard is drawn as such from the start, not
    // only once Tab has moved it (the style otherwise hides it until then).
    aWindow.setAttribute(Qt::WA_KeyboardFocusChange);
    aWindow.setProperty(kRefits, QVariant());
    aWindow.setProperty(kAsked, QVariant());
    aWindow.setProperty(kRecentres, QVariant());
    FitToScreen(aWindow);
    // Once more after the window's own show handling, which may size it
    // again (a message box fits itself to its text then).
    QPointer<QWidget> window(&aWindow);
    QTimer::singleShot(0, &aWindow, [window] {
      if (window && window->isVisible()) FitToScreen(*window);
    });
    WatchFrame(aWindow);
  }

  // A window manager frames a window after it is mapped, and tells the
  // frame's size in a property of its own; nothing of the window need move
  // then. So for a while after the show the frame is looked at, and the
  // window fitted again with the frame it really has.
  static void WatchFrame(QWidget& aWindow) {
    constexpr int kLookMs = 40, kLooks = 75;
    auto* timer = new QTimer(&aWindow);
    timer->setInterval(kLookMs);
    QObject::connect(timer, &QTimer::timeout, &aWindow, [timer, window = &aWindow, looks = 0]() mutable {
      const QMargins frame = FrameOf(*window);
      const bool framed = !frame.isNull();
      if (window->isVisible() && framed && !FittedWith(*window, frame)) FitToScreen(*window);
      if (window->isVisible() && !framed && ++looks < kLooks) return;
      timer->stop();
      timer->deleteLater();
    });
    timer->start();
  }

  // A frame that changes later (another window manager, another theme), or
  // a window moved or sized where its fit does not leave it: a window
  // manager may place a window after the program last fitted it (openbox
  // puts the top left corner of a window too wide for the screen on the
  // screen when it maps it, and the close button then lies off it). The fit
  // has the last word. A window manager that keeps undoing it is given in to
  // after a few tries, rather than fought for ever.
  //
  // A centred window stays centred whatever the order in which things come:
  // a window manager's late answer to a request the program has since
  // replaced is answered with the latest request again, and a window that
  // sizes itself again where it was centred (a box fitting its text) is
  // centred with its new size. aFromWindowSystem: the window manager or the
  // X server moved or sized the window (else the program did).
  static void PlacementMayHaveChanged(QWidget& aWindow, bool aFromWindowSystem, bool aResized) {
    constexpr int kMaxRefits = 4;
    const QVariantList asked = aWindow.property(kAsked).toList();
    const QRect latest = asked.isEmpty() ? QRect() : asked.last().toRect();
    const QRect now = aWindow.geometry();
    const bool centred = aWindow.property(kCentredAt).isValid();
    const bool lateAnswer = aFromWindowSystem && centred && now != latest && asked.contains(now);
    const bool resizedWhereCentred =
        !aFromWindowSystem && aResized && !latest.isNull() && now.size() != latest.size() && LiesWhereCentred(aWindow);
    if (lateAnswer || resizedWhereCentred) {
      constexpr int kMaxRecentres = 8;
      const int recentres = aWindow.property(kRecentres).toInt();
      if (recentres >= kMaxRecentres) return;
      aWindow.setProperty(kRecentres, recentres + 1);
      QPointer<QWidget> window(&aWindow);
      QTimer::singleShot(0, &aWindow, [window, lateAnswer, latest] {
        if (!window || !window->isVisible()) return;
        if (lateAnswer && window->geometry() != latest)
          window->setGeometry(latest);
        else if (!lateAnswer)
          FitToScreen(*window);
      });
      return;
    }
    const QMargins frame = FrameOf(aWindow);
    const bool frameChanged = !frame.isNull() && !FittedWith(aWindow, frame);
    const bool off = OffItsFit(aWindow);
    const int refits = aWindow.property(kRefits).toInt();
    if (!off) aWindow.setProperty(kRefits, QVariant());
    if (!frameChanged && !off) return;
    if (!frameChanged && refits >= kMaxRefits) return;
    if (off) aWindow.setProperty(kRefits, refits + 1);
    QPointer<QWidget> window(&aWindow);
    QTimer::singleShot(0, &aWindow, [window] {
      if (window && window->isVisible()) FitToScreen(*window);
    });
  }

  // Hands the keyboard back to the opener of a window that had it: a modal
  // dialog (which had the keyboard whenever it closes), or a window of the
  // program that was the active one. A window shown meanwhile keeps the
  // keyboard it was given.
  void Hidden(QWidget& aWindow) {
    const bool hadKeyboard = aWindow.isModal() || f_Active == &aWindow;
    if (f_Active == &aWindow) f_Active = nullptr;
    if (!hadKeyboard || !aWindow.parentWidget()) return;
    // Asked once the hide has been handled, so that a window manager sees
    // the window gone first: asked while it still stands, it may hand the
    // keyboard to that window, the opener's child, instead.
    QPointer<QWidget> opener = aWindow.parentWidget()->window();
    QPointer<TWindowWatch> watch(this);
    QMetaObject::invokeMethod(
        opener,
        [opener, watch, shows = f_Shows] {
          if (!watch || watch->f_Shows != shows) return;
          const QWidget* modal = QApplication::activeModalWidget();
          if (opener && opener->isVisible() && !opener->isMinimized() && (!modal || modal == opener))
            opener->activateWindow();
        },
        Qt::QueuedConnection);
  }

  QPointer<QWidget> f_Active;
  // Program windows shown so far.
  unsigned f_Shows = 0;
};

TWindowWatch* Watch() {
  static QPointer<TWindowWatch> watch;
  if (!watch && qApp) {
    watch = new TWindowWatch(qApp);
    qApp->installEventFilter(watch);
  }
  return watch;
}

}  // namespace

void WatchProgramWindows() {
  Watch();
}

bool KeyPressBelongsTo(const QWidget& aWindow) {
  const TWindowWatch* watch = Watch();
  return !watch || watch->Keys.LastPressBelongsTo(aWindow);
}

void FitToScreen(QWidget& aWindow) {
  if (aWindow.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  const QScreen* screen = aWindow.screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QMargins frame = ExpectedFrameOf(aWindow);
  const QSize extra(frame.left() + frame.right(), frame.top() + frame.bottom());
  const QSize room = (area.size() - extra).expandedTo(QSize(1, 1));

  // What the window shows needs this much; a minimum (or fixed) size larger
  // than the screen has room for gives way down to it.
  auto needed = [&aWindow] {
    if (QLayout* l = aWindow.layout()) {
      l->activate();
      return l->totalMinimumSize().expandedTo(QSize(0, 0));
    }
    return aWindow.minimumSizeHint().expandedTo(QSize(0, 0));
  };
  QSize least = needed();
  if (least.width() > room.width() || least.height() > room.height()) {
    // Too little room for all of it: what can scroll does.
    bool shrunk = false;
    for (TQEVFitScrollArea* a : aWindow.findChildren<TQEVFitScrollArea*>()) {
      if (a->window() != &aWindow || a->Shrunk()) continue;
      a->Shrink();
      shrunk = true;
    }
    if (shrunk) least = needed();
  }
  const QSize minimum = aWindow.minimumSize();
  if (minimum.width() > room.width() || minimum.height() > room.height())
    aWindow.setMinimumSize(minimum.boundedTo(room).expandedTo(least).boundedTo(minimum));

  // A window sized by the platform (to at most two thirds of the screen)
  // opens at the size it asks for where there is room.
  const QSize wanted = aWindow.testAttribute(Qt::WA_Resized) ? aWindow.size() : aWindow.sizeHint();
  const QSize size =
      wanted.boundedTo(room).expandedTo(aWindow.minimumSize()).boundedTo(aWindow.maximumSize()).expandedTo(QSize(1, 1));

  const QSize whole = size + extra;
  QPoint at = FramePosition(aWindow, frame);
  // Placed for the first time, or still where it was centred (nobody moved
  // it since): centred with the size and frame it has now, which a box that
  // wraps its text, or a frame that came later, makes other than before.
  const QVariant centredAt = aWindow.property(kCentredAt);
  const bool centre = !aWindow.testAttribute(Qt::WA_Moved) ||
                      (centredAt.isValid() && (centredAt.toPoint() - at).manhattanLength() <= kCentredSlack);
  if (centre) {
    // Over the window it belongs to.
    const QWidget* owner = aWindow.parentWidget() ? aWindow.parentWidget()->window() : nullptr;
    const QRect around =
        owner && owner->isVisible() ? owner->geometry().marginsAdded(ExpectedFrameOf(*owner)) : area;
    at = around.center() - QPoint(whole.width() / 2, whole.height() / 2);
  }
  // Too wide, the close button at the title bar's right end stays in sight;
  // too tall, the title bar does.
  const int x = whole.width() <= area.width()
                    ? std::clamp(at.x(), area.left(), area.right() + 1 - whole.width())
                    : area.right() + 1 - whole.width();
  const int y = whole.height() <= area.height()
                    ? std::clamp(at.y(), area.top(), area.bottom() + 1 - whole.height())
                    : area.top();
  // Placed by the window itself, inside the frame: the platform's own
  // placement of a frame goes by a frame it may not know yet.
  const QRect client(QPoint(x + frame.left(), y + frame.top()), size);
  // Known before the window moves, so that the move it makes is taken for
  // the program's own.
  aWindow.setProperty(kCentredAt, centre ? QVariant(QPoint(x, y)) : QVariant());
  RememberAsked(aWindow, client);
  if (client != aWindow.geometry() || !aWindow.testAttribute(Qt::WA_Moved)) aWindow.setGeometry(client);
  aWindow.setProperty(kFittedFrame, PackMargins(FrameOf(aWindow)));
}

void HoldControlsIn(QScrollArea& aArea, QWidget* aContent) {
  aArea.setFrameShape(QFrame::NoFrame);
  aArea.setWidgetResizable(true);
  // A Tab stop on the area itself would show no focus anywhere.
  aArea.setFocusPolicy(Qt::NoFocus);
  aArea.setWidget(aContent);
}

TQEVFitScrollArea::TQEVFitScrollArea(QWidget* aContent, QWidget* aParent) : QScrollArea(aParent) {
  HoldControlsIn(*this, aContent);
}

QSize TQEVFitScrollArea::Whole() const {
  const QMargins m = contentsMargins();
  const QSize content = widget() ? widget()->minimumSizeHint().expandedTo(widget()->minimumSize()) : QSize(0, 0);
  return content.grownBy(m);
}

QSize TQEVFitScrollArea::sizeHint() const {
  const QMargins m = contentsMargins();
  return (widget() ? widget()->sizeHint() : QSize(0, 0)).grownBy(m).expandedTo(Whole());
}

QSize TQEVFitScrollArea::minimumSizeHint() const {
  return f_Shrunk ? QScrollArea::minimumSizeHint() : Whole();
}

void TQEVFitScrollArea::Shrink() {
  if (f_Shrunk) return;
  f_Shrunk = true;
  updateGeometry();
}

}  // namespace qev
