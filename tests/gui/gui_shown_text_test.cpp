// Texts from the network as the windows draw them: every character that
// would draw as nothing or as another shown as a mark, one network line one
// drawn line, names isolated from what is drawn around them, long names
// shortened (whole in a tooltip drawn as plain text), combining marks
// capped, headers of messages drawn unlike their lines, an empty or
// invisible name shown by its id; what the server sent is kept and sent back
// as it came. And a flood from a member with a very long name hands the
// window no more text than the same flood from a name drawn whole.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>
#include <random>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_lists.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "lib/tuq_drawnchars.h"
#include "lib/tuq_fileutils.h"
#include "net/tuq_qev_message.h"
#include "tests/support/drawn_chars.h"
#include "tests/support/test_tools.h"

namespace qev {

namespace {

struct TControl {
  char16_t Char;
  const char* Mark;
};
const TControl kControls[] = {
    {u'\u202A', "LRE"}, {u'\u202B', "RLE"}, {u'\u202C', "PDF"}, {u'\u202D', "LRO"},
    {u'\u202E', "RLO"}, {u'\u2066', "LRI"}, {u'\u2067', "RLI"}, {u'\u2068', "FSI"},
    {u'\u2069', "PDI"}, {u'\u200E', "LRM"}, {u'\u200F', "RLM"}, {u'\u061C', "ALM"}};

constexpr QChar kFsi(0x2068);
constexpr QChar kPdi(0x2069);

QString Q(const UnicodeString& s) {
  return ToQ(s);
}

// One code point, unit for unit (the toolkit's conversions from UTF-32 and
// UTF-16 would take U+FEFF for a byte-order mark).
UnicodeString CodePoint(char32_t aChar) {
  if (aChar < 0x10000) return UnicodeString(1, static_cast<char16_t>(aChar));
  return {QChar::highSurrogate(aChar), QChar::lowSurrogate(aChar)};
}

// What a tooltip draws for aTip: the toolkit takes it for markup when it
// looks like markup, else for plain text; the lines of what is drawn.
QStringList DrawnToolTip(const QString& aTip) {
  QTextDocument doc;
  if (Qt::mightBeRichText(aTip))
    doc.setHtml(aTip);
  else
    doc.setPlainText(aTip);
  return doc.toPlainText().split(QLatin1Char('\n'));
}

// How many of a block's characters are drawn bold, by the text's format or
// by one of the drawing alone.
int BoldChars(const QTextBlock& aBlock) {
  std::vector<bool> bold(static_cast<size_t>(std::max(0, aBlock.length() - 1)));
  auto mark = [&](int aFrom, int aLength) {
    for (int i = std::max(0, aFrom); i < aFrom + aLength && i < static_cast<int>(bold.size()); ++i)
      bold[static_cast<size_t>(i)] = true;
  };
  for (QTextBlock::iterator it = aBlock.begin(); !it.atEnd(); ++it)
    if (it.fragment().charFormat().fontWeight() >= QFont::Bold)
      mark(it.fragment().position() - aBlock.position(), it.fragment().length());
  for (const QTextLayout::FormatRange& r : aBlock.layout()->formats())
    if (r.format.fontWeight() >= QFont::Bold) mark(r.start, r.length);
  return static_cast<int>(std::count(bold.begin(), bold.end(), true));
}

QString Mark(const char* aName) {
  return QChar(0x2039) + QLatin1String(aName) + QChar(0x203A);
}

bool IsControl(QChar aChar) {
  for (const TControl& c : kControls)
    if (aChar.unicode() == c.Char) return true;
  return false;
}

// Direction controls other than the isolate pairs the drawing adds.
bool HasForeignControl(const QString& aText) {
  int depth = 0;
  for (QChar c : aText) {
    if (c == kFsi) {
      ++depth;
    } else if (c == kPdi && depth > 0) {
      --depth;
    } else if (IsControl(c)) {
      return true;
    }
  }
  return depth != 0;
}

// Whether every character of aText that has a glyph is drawn to the right of
// the one before it in a left-to-right line: the visual order is the logical
// order, nothing reversed or moved.
bool DrawnInOrder(const QString& aText) {
  QTextLayout layout(aText, QFont());
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e7);
  layout.endLayout();
  qreal last = -1;
  for (int i = 0; i < aText.size(); ++i) {
    if (IsControl(aText[i]) || aText[i].isSpace()) continue;
    const QList<QGlyphRun> runs = layout.glyphRuns(i, 1);
    if (runs.isEmpty() || runs.front().positions().isEmpty()) continue;
    const qreal x = runs.front().positions().front().x();
    if (x <= last) return false;
    last = x;
  }
  return true;
}

std::unique_ptr<TQEVMessage> Incoming(const UnicodeString& aId, const UnicodeString& aName, bool aPrivate,
                                      const UnicodeString& aLine) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_ClientIdU = aId;
  m->ClientFromRec.cr_CallsignOpname = aName;
  m->PrivateMessage = aPrivate;
  m->AddLine(aLine);
  return m;
}

// The lines of a conversation as the window holds them.
QStringList Lines(TMessagesForm& aWindow, const UnicodeString& aId) {
  TQEVMessageShower* s = aWindow.Shower(aId);
  return s ? s->toPlainText().split(QLatin1Char('\n')) : QStringList();
}

}  // namespace

class GuiShownTextTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::TTestTempDir> f_Dir;
  // The main window, for its log view; never shown, so no engine runs.
  std::unique_ptr<TForm1> f_Main;

 private slots:
  void initTestCase() {
    f_Dir = std::make_unique<test::TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(f_Dir->Path()), u"Ovimar");
    InitSetupData(SetupData);
    TForm1Options o;
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    f_Main = std::make_unique<TForm1>(o);
  }
  void cleanupTestCase() {
    f_Main.reset();
    SetGuiProgramLocationForTests(u"", u"");
    f_Dir.reset();
  }

  void init() {
    InitSetupData(SetupData);
    SetupData.Auth.acc_Callsign = u"LA9ME";
  }

  // Every character that would draw as nothing, as white space, as a break
  // of the line or as a box that others share, at the start of a name (where
  // U+FEFF and U+FFFE read as byte-order marks) and within it, against the
  // name without it: each place that draws the name shows the same visible
  // mark on one line, and each place that keeps or sends it back has it as
  // it came.
  void eachCharacterThatDrawsAsNothingOrAnotherIsMarkedEverywhere_data() {
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<QString>("mark");
    // The table every place of both programs runs (tests/support): a
    // character with no mark there is drawn as itself.
    for (const test::TDrawnCharRow& r : test::DrawnCharRows())
      QTest::newRow(r.Kind) << static_cast<uint>(r.Char)
                            << (*r.Mark ? QString::fromUtf8(r.Mark) : Q(test::DrawnCharUnits(r.Char)));
  }
  void eachCharacterThatDrawsAsNothingOrAnotherIsMarkedEverywhere() {
    QFETCH(uint, codePoint);
    QFETCH(QString, mark);
    const UnicodeString c = CodePoint(codePoint);
    const UnicodeString name = c + u"R1ABC" + c + u"Ivan";
    const UnicodeString id = c + u"U00002";
    const QString shown = mark + QStringLiteral("R1ABC") + mark + QStringLiteral("Ivan");
    const QString shownId = mark + QStringLiteral("U00002");
    QVERIFY(shown != ShownText(u"R1ABCIvan") && shown != ShownText(u"R1ABC Ivan"));

    // One line of a message, a notice, a log line.
    QCOMPARE(ShownText(name), shown);
    QCOMPARE(ShownText(u"x" + name + u"y"), QLatin1Char('x') + shown + QLatin1Char('y'));
    // A name drawn alone and among other text, and a menu's caption.
    QCOMPARE(ShownNameAlone(name, id), shown);
    QCOMPARE(ShownName(name, id), kFsi + shown + kPdi);
    TQEVClientRec rec;
    rec.cr_ClientIdU = id;
    rec.cr_CallsignOpname = name;
    rec.cr_CityCityPart = name;
    QVERIFY(Q(ShownClientCaption(rec)).contains(kFsi + shown + kPdi));
    // Nothing of it is left but its marks (the caption's own isolates aside).
    QVERIFY(!Q(ShownClientCaption(rec)).remove(kFsi + shown + kPdi).contains(Q(c)) || mark.contains(Q(c)));

    // The client list: cells and tooltips drawn, the record kept.
    TQEVClientListModel clients;
    TQEVClientRec longer = rec;
    longer.cr_ClientIdU = u"id2";
    longer.cr_CallsignOpname = name + UnicodeString(kShownNameMaxChars, u'W');
    clients.SetList(std::make_shared<const TQEVClientsArray>(TQEVClientsArray{rec, longer}));
    auto cell = [&](int aRow, int aColumn, int aRole = Qt::DisplayRole) {
      return clients.data(clients.index(aRow, aColumn), aRole).toString();
    };
    QCOMPARE(cell(0, TQEVClientListModel::col_Callsign), shown);
    QCOMPARE(cell(0, TQEVClientListModel::col_City), shown);
    QCOMPARE(cell(0, TQEVClientListModel::col_ClientID), shownId);
    QVERIFY(cell(1, TQEVClientListModel::col_Callsign).startsWith(shown));
    // The whole name in its tooltip, drawn as plain text.
    QCOMPARE(DrawnToolTip(cell(1, TQEVClientListModel::col_Callsign, Qt::ToolTipRole)).join(QString()),
             ShownText(longer.cr_CallsignOpname));
    QCOMPARE(DrawnToolTip(NameToolTip(longer.cr_CallsignOpname)).join(QString()),
             ShownText(longer.cr_CallsignOpname));
    QCOMPARE(clients.Client(0).cr_CallsignOpname, name);
    QCOMPARE(clients.Client(0).cr_ClientIdU, id);

    // An administrators' list: the row drawn, Delete sends the id as it came.
    Tfrm_Admins_List admins;
    TQEVAdminsArray list(1);
    list[0].ar_ClientIdU = id;
    list[0].ar_CallsignOpname = name;
    list[0].ar_Country = name;
    admins.PutAdminsArray(list);
    auto* grid = admins.findChild<QTableView*>(QStringLiteral("grd"));
    QVERIFY(grid);
    const QAbstractItemModel* m = grid->model();
    QCOMPARE(m->data(m->index(0, 0)).toString(), shown);
    QCOMPARE(m->data(m->index(0, 4)).toString(), shown);
    QCOMPARE(m->data(m->index(0, 5)).toString(), shownId);
    UnicodeString deleted;
    admins.OnDeleteAdmin = [&](const UnicodeString& aId) { deleted = aId; };
    admins.findChild<QAbstractButton*>(QStringLiteral("btn_Delete"))->click();
    QCOMPARE(deleted, id);

    // The messages window: tab, header and line each one drawn line; the
    // reply goes to the id as it came.
    TMessagesForm w;
    std::vector<std::unique_ptr<TQEVMessage>> sent;
    w.f_OnSendQEVMessage = [&](std::unique_ptr<TQEVMessage> aMessage) { sent.push_back(std::move(aMessage)); };
    w.ReceivedMessage(Incoming(id, name, true, name));
    QCOMPARE(w.TabCaption(1), shown);
    QCOMPARE(w.TabClientId(1), id);
    const QStringList lines = Lines(w, id);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].endsWith(QStringLiteral(": ") + kFsi + shown + kPdi), qPrintable(lines[0]));
    QCOMPARE(lines[1], shown);
    QCOMPARE(w.Shower(id)->document()->blockCount(), 2);
    w.SetActiveTab(1);
    w.TextEdit()->setText(QStringLiteral("answer"));
    w.btn_SendClick();
    QCOMPARE(sent.size(), size_t(1));
    // The window hands over the id as it came; a request is made of it as
    // every request is.
    QCOMPARE(sent[0]->ClientIdToU, CreateOutgoingMessage(fms_OutGUI, id, u"answer")->ClientIdToU);
    w.SetNetworkTab(name);
    QCOMPARE(w.TabCaption(0), shown);
    QCOMPARE(Lines(w, u"").back(), QStringLiteral("[") + kFsi + shown + kPdi + QStringLiteral("]"));
    w.Wake(longer.cr_CallsignOpname, u"id2");
    auto* tabs = w.findChild<QTabBar*>(QStringLiteral("tbc_Clients"));
    QVERIFY(tabs);
    QCOMPARE(DrawnToolTip(tabs->tabToolTip(tabs->count() - 1)).join(QString()), ShownText(longer.cr_CallsignOpname));

    // The log view: one line.
    const int logLines = f_Main->LogLineCount();
    f_Main->AddLog(u"MTU=" + name);
    QCOMPARE(f_Main->LogLineCount(), logLines + 1);
    QVERIFY(f_Main->LogView()->document()->lastBlock().text().endsWith(QStringLiteral("MTU=") + shown));

    // A box of names (the networks): drawn as a name, sent back as it came.
    QComboBox box;
    box.setEditable(true);
    FillShownItems(box, {name});
    QCOMPARE(box.itemText(0), shown);
    box.setCurrentIndex(0);
    QCOMPARE(BoxName(box), name);
    SetShownEditText(box, c + u"Net");
    QCOMPARE(box.currentText(), mark + QStringLiteral("Net"));
    QCOMPARE(BoxName(box), c + u"Net");
  }

  // The window's judgement is the one both programs use (lib), and it is the
  // toolkit's own reading of the Unicode database: the general categories
  // that draw as nothing or as another, and the letters, marks and symbols
  // beyond them; a code point the toolkit knows from a newer Unicode than the
  // table's may differ.
  void theJudgementIsTheToolkitsCategories() {
    int wrong = 0;
    for (char32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
      bool inCategory = false;
      switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
          inCategory = c != u' ';
          break;
        default:
          break;
      }
      if (DrawsAsNothingOrAnother(c) == (inCategory || test::IsDrawnBeyondCategories(c))) continue;
      if (QChar::unicodeVersion(c) > QChar::Unicode_14_0) continue;
      ++wrong;
      qWarning("U+%04X judged otherwise than the toolkit's category %d", static_cast<uint>(c),
               static_cast<int>(QChar::category(c)));
    }
    QCOMPARE(wrong, 0);
  }

  // However a name is made (plain letters, marks, pairs, combining marks,
  // markup), each line of its tooltip is at most kShownToolTipLineChars
  // long as drawn, and the lines together draw the whole name.
  void toolTipLinesKeepTheirLimit() {
    const std::vector<UnicodeString> pieces = {u"W", u"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", u"<b>&amp;</b>", u"\u200B",
                                               u"\U000E0041", u"\U0001F600", u"\u0301", u"e\u0301\u0301\u0301\u0301\u0301",
                                               u"\U0001D165", u"\u202E", u"\u2039", u"\u0416", u" ", u"\u3000"};
    std::mt19937 random(80);
    for (int round = 0; round < 300; ++round) {
      UnicodeString name;
      while (name.size() < static_cast<size_t>(kShownNameMaxChars) + 200) name += pieces[random() % pieces.size()];
      const QString tip = NameToolTip(name);
      QVERIFY(!tip.isEmpty());
      const QStringList lines = DrawnToolTip(tip);
      for (const QString& line : lines)
        QVERIFY2(line.size() <= kShownToolTipLineChars, qPrintable(QString::number(line.size()) + ": " + line));
      QCOMPARE(lines.join(QString()), ShownText(name));
    }
  }

  // Two names drawn alike in the box of networks (the same first characters
  // past the length drawn, or nothing but the same marks): each item tells
  // its place among them and has its whole name in its tooltip, and what the
  // box gives back is the value of the item chosen, whatever the list does
  // after.
  void theNetworksBoxSendsTheNameChosenOfTwoDrawnAlike_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    const QString w(kShownNameMaxChars, QLatin1Char('W'));
    QTest::newRow("long, alike past the length drawn") << w + "1" << w + "2";
    QTest::newRow("only marks") << QString(9, QChar(0x200B)) << QString(8, QChar(0x200B)) + QChar(0x200C);
    QTest::newRow("soft hyphens and a letter") << QString(8, QChar(0x00AD)) + "A" << QString(8, QChar(0x00AD)) + "B";
  }
  void theNetworksBoxSendsTheNameChosenOfTwoDrawnAlike() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    const UnicodeString a = FromQ(first), b = FromQ(second), main = u"Main";
    QCOMPARE(ShownNameAlone(a), ShownNameAlone(b));
    QWidget window;
    auto* box = new QComboBox(&window);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    FillShownItems(*box, {main, a, b});
    QCOMPARE(box->count(), 3);
    QCOMPARE(box->itemText(0), QStringLiteral("Main"));
    QCOMPARE(box->itemText(1), ShownNameAlone(a) + QStringLiteral(" \u2039#1\u203A"));
    QCOMPARE(box->itemText(2), ShownNameAlone(b) + QStringLiteral(" \u2039#2\u203A"));
    QVERIFY(box->itemData(1, Qt::ToolTipRole) != box->itemData(2, Qt::ToolTipRole));
    QCOMPARE(DrawnToolTip(box->itemData(2, Qt::ToolTipRole).toString()).join(QString()), ShownText(b));

    // Chosen in the open list.
    box->showPopup();
    QAbstractItemView* view = box->view();
    QVERIFY(QTest::qWaitForWindowExposed(view->window()));
    view->setCurrentIndex(view->model()->index(2, 0));
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY(!view->window()->isVisible());
    QCOMPARE(box->currentIndex(), 2);
    QCOMPARE(BoxName(*box), b);

    // The server sends the list again, or in another order, or without it.
    FillShownItems(*box, {main, a, b});
    QCOMPARE(BoxName(*box), b);
    QCOMPARE(box->currentIndex(), 2);
    FillShownItems(*box, {b, a, main});
    QCOMPARE(BoxName(*box), b);
    QCOMPARE(box->currentText(), box->itemText(0));
    FillShownItems(*box, {a, main});
    QCOMPARE(BoxName(*box), b);

    // Put in by the program (a server's saved network), chosen again.
    FillShownItems(*box, {main, a, b});
    SetShownEditText(*box, a);
    QCOMPARE(box->currentIndex(), 1);
    QCOMPARE(BoxName(*box), a);
    SetShownEditText(*box, b);
    QCOMPARE(BoxName(*box), b);
    SetShownEditText(*box, u"Other");
    QCOMPARE(BoxName(*box), UnicodeString(u"Other"));

    // Chosen with the keyboard, even the item already current.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Up);
    QCOMPARE(BoxName(*box), FromQ(box->itemData(box->currentIndex()).toString()));
    box->setCurrentIndex(1);
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(BoxName(*box), b);

    // Typed by the user: the text as typed.
    box->lineEdit()->selectAll();
    QTest::keyClicks(box->lineEdit(), QStringLiteral("Typed"));
    QCOMPARE(BoxName(*box), UnicodeString(u"Typed"));
  }

  void eachDirectionControlIsShownAsAMark_data() {
    QTest::addColumn<int>("control");
    for (int i = 0; i < static_cast<int>(std::size(kControls)); ++i)
      QTest::newRow(kControls[i].Mark) << i;
  }
  void eachDirectionControlIsShownAsAMark() {
    QFETCH(int, control);
    const TControl& c = kControls[control];
    const UnicodeString name = UnicodeString(u"R5RLO,") + c.Char + u"NAME-REVERSED";
    const QString plain = QStringLiteral("R5RLO,") + Mark(c.Mark) + QStringLiteral("NAME-REVERSED");
    QCOMPARE(ShownNameAlone(name), plain);
    QCOMPARE(ShownName(name), kFsi + plain + kPdi);
    QVERIFY(DrawnInOrder(QStringLiteral("12:00: ") + ShownName(name) + QStringLiteral(" and after")));
    // A line of a message: the rest of it keeps its order.
    const UnicodeString greeting = UnicodeString(u"Hello ") + c.Char + u"rest of the line";
    QCOMPARE(ShownText(greeting), QStringLiteral("Hello ") + Mark(c.Mark) + QStringLiteral("rest of the line"));
    QVERIFY(DrawnInOrder(ShownText(greeting)));
  }

  void theCheckSeesAReversal() {
    // Without the marks the line is drawn reversed: the check above can fail.
    QVERIFY(!DrawnInOrder(QStringLiteral("12:00: R5RLO,\u202ENAME-REVERSED and after")));
    QCOMPARE(ShownText(u"\u202Eexe.live\u202C"), Mark("RLO") + QStringLiteral("exe.live") + Mark("PDF"));
    QVERIFY(DrawnInOrder(ShownName(u"\u202Eexe.live\u202C")));
  }

  void namesAreShortenedAndEmptyOnesShownByTheirId() {
    const UnicodeString huge(3000, u'W');
    QCOMPARE(ShownNameAlone(huge).size(), kShownNameMaxChars + 1);
    QVERIFY(ShownNameAlone(huge).endsWith(QChar(0x2026)));
    QVERIFY(NameIsShortened(huge));
    QCOMPARE(DrawnToolTip(NameToolTip(huge)).join(QString()), Q(huge));
    QVERIFY(DrawnToolTip(NameToolTip(huge)).front().size() == kShownToolTipLineChars);
    const UnicodeString exact(kShownNameMaxChars, u'W');
    QCOMPARE(ShownNameAlone(exact), Q(exact));
    QVERIFY(NameToolTip(exact).isEmpty());
    // A surrogate pair is never cut in two.
    UnicodeString pairs;
    for (int i = 0; i < kShownNameMaxChars; ++i) pairs += u"\U0001F600";
    const QString cut = ShownNameAlone(pairs);
    QVERIFY(!cut.chopped(1).back().isHighSurrogate());
    QCOMPARE(ShownNameAlone(u"", u"id42"), QStringLiteral("id42"));
    QCOMPARE(ShownName(u"", u"id42"), kFsi + QStringLiteral("id42") + kPdi);
    QCOMPARE(ShownName(u""), QString());
    // Line breaks would end the isolate and add a line: they are marks.
    QCOMPARE(ShownNameAlone(u"A\nB\u2029C"), QStringLiteral("A\u2039U+000A\u203AB\u2039U+2029\u203AC"));
    // Marks take their room in the length drawn, and are never cut.
    const QString marks = ShownNameAlone(UnicodeString(100, u'\u200B'));
    QCOMPARE(marks, QString(QStringLiteral("\u2039U+200B\u203A").repeated(kShownNameMaxChars / 8)) + QChar(0x2026));
  }

  // A name of nothing but white space and characters that draw as nothing
  // is shown by its id wherever there is one; without one, by its marks.
  void invisibleNamesAreShownByTheirId_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("blanks and a tab") << QStringLiteral("  \t ");
    QTest::newRow("line separator") << QStringLiteral("\u2028");
    QTest::newRow("em space") << QStringLiteral("\u2003");
    QTest::newRow("Ogham space mark") << QStringLiteral("\u1680");
    QTest::newRow("narrow no-break space") << QStringLiteral("\u202F");
    QTest::newRow("ideographic space") << QStringLiteral("\u3000");
    QTest::newRow("no-break spaces") << QStringLiteral(" \u00A0 ");
    QTest::newRow("Hangul filler") << QStringLiteral("\u3164");
    QTest::newRow("Hangul fillers") << QStringLiteral("\u115F\u1160\uFFA0");
    QTest::newRow("zero width space and em space") << QStringLiteral("\u200B\u2003");
    QTest::newRow("byte-order mark") << QString(QChar(0xFEFF));
    QTest::newRow("direction controls") << QStringLiteral("\u202E\u200F");
    QTest::newRow("Braille blank") << QStringLiteral("\u2800\u2800");
    QTest::newRow("tags") << QStringLiteral("\U000E0041\U000E0042");
    QTest::newRow("combining marks alone") << QStringLiteral("\u0301\u0301");
    QTest::newRow("a combining mark on a blank") << QStringLiteral(" \u0308 ");
  }
  void invisibleNamesAreShownByTheirId() {
    QFETCH(QString, name);
    const UnicodeString n = FromQ(name);
    QCOMPARE(ShownNameAlone(n, u"id42"), QStringLiteral("id42"));
    QCOMPARE(ShownName(n, u"id42"), kFsi + QStringLiteral("id42") + kPdi);
    QCOMPARE(ShownNameAlone(n), ShownText(n));
    TQEVClientListModel clients;
    TQEVClientRec rec;
    rec.cr_ClientIdU = u"id42";
    rec.cr_CallsignOpname = n;
    clients.SetList(std::make_shared<const TQEVClientsArray>(TQEVClientsArray{rec}));
    QCOMPARE(clients.data(clients.index(0, TQEVClientListModel::col_Callsign)).toString(), QStringLiteral("id42"));
    TMessagesForm w;
    w.ReceivedMessage(Incoming(u"id42", n, true, u"hello"));
    QCOMPARE(w.TabCaption(1), QStringLiteral("id42"));
    QVERIFY(Lines(w, u"id42").front().endsWith(QStringLiteral(": ") + kFsi + "id42" + kPdi));
    // A name with a letter of its own is drawn, marks and all.
    QCOMPARE(ShownNameAlone(n + u"x", u"id42"), ShownText(n) + QLatin1Char('x'));
  }

  // Markup in a name is drawn as the text it is in every tooltip: a long
  // name, and a short one padded past the length drawn with direction marks.
  void toolTipsDrawNamesAsPlainText_data() {
    QTest::addColumn<QString>("name");
    const QString markup = QStringLiteral(
        "<h1 style=\"color:red\">SERVER NOTICE</h1><p>para</p><table><tr><td>a</td></tr></table>&amp; <br>x");
    QTest::newRow("long") << markup + QString(kShownNameMaxChars, QLatin1Char('W'));
    QTest::newRow("padded with direction marks") << QStringLiteral("<b>SERVER NOTICE</b>") +
                                                        QString(kShownNameMaxChars / 5, QChar(0x200E));
    QTest::newRow("a tag alone") << QStringLiteral("<img src=x>") + QString(kShownNameMaxChars, QChar(0x200B));
  }
  void toolTipsDrawNamesAsPlainText() {
    QFETCH(QString, name);
    const UnicodeString n = FromQ(name);
    QVERIFY(NameIsShortened(n));
    const QString whole = ShownText(n);
    auto drawn = [](const QString& aTip) { return DrawnToolTip(aTip).join(QString()); };
    QCOMPARE(drawn(NameToolTip(n)), whole);
    for (const QString& line : DrawnToolTip(NameToolTip(n))) QVERIFY(line.size() <= kShownToolTipLineChars);
    // The client list, an administrators' list, a private tab.
    TQEVClientListModel clients;
    TQEVClientRec rec;
    rec.cr_ClientIdU = u"id1";
    rec.cr_CallsignOpname = n;
    clients.SetList(std::make_shared<const TQEVClientsArray>(TQEVClientsArray{rec}));
    QCOMPARE(drawn(clients.data(clients.index(0, TQEVClientListModel::col_Callsign), Qt::ToolTipRole).toString()),
             whole);
    Tfrm_Admins_List admins;
    TQEVAdminsArray list(1);
    list[0].ar_ClientIdU = u"id1";
    list[0].ar_CallsignOpname = n;
    admins.PutAdminsArray(list);
    const QAbstractItemModel* m = admins.findChild<QTableView*>(QStringLiteral("grd"))->model();
    QCOMPARE(drawn(m->data(m->index(0, 0), Qt::ToolTipRole).toString()), whole);
    TMessagesForm w;
    w.Wake(n, u"id1");
    const QTabBar* tabs = w.findChild<QTabBar*>(QStringLiteral("tbc_Clients"));
    QCOMPARE(drawn(tabs->tabToolTip(tabs->count() - 1)), whole);
  }

  // However many combining marks a character carries, at most a few are
  // drawn on it; the rest show as one mark with their count.
  void combiningMarksAreCapped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString acute(QChar(0x0301));
    QTest::newRow("Vietnamese, decomposed") << QStringLiteral("Vie\u0302\u0323t") << QStringLiteral("Vie\u0302\u0323t");
    QTest::newRow("at the cap") << QLatin1Char('e') + acute.repeated(kShownMarksPerChar) + QLatin1Char('x')
                                << QLatin1Char('e') + acute.repeated(kShownMarksPerChar) + QLatin1Char('x');
    QTest::newRow("one past the cap") << QLatin1Char('e') + acute.repeated(kShownMarksPerChar + 1)
                                      << QLatin1Char('e') + acute.repeated(kShownMarksPerChar) +
                                             QStringLiteral("\u2039+1\u203A");
    QTest::newRow("a flood on each letter")
        << QLatin1Char('a') + acute.repeated(5000) + QLatin1Char('b') + QStringLiteral("\u0489").repeated(300)
        << QLatin1Char('a') + acute.repeated(kShownMarksPerChar) + QStringLiteral("\u2039+%1\u203A").arg(5000 - kShownMarksPerChar) +
               QLatin1Char('b') + QStringLiteral("\u0489").repeated(kShownMarksPerChar) +
               QStringLiteral("\u2039+%1\u203A").arg(300 - kShownMarksPerChar);
    QTest::newRow("marks count again after a mark")
        << QLatin1Char('e') + acute.repeated(3) + QChar(0x200B) + acute.repeated(3)
        << QLatin1Char('e') + acute.repeated(3) + QStringLiteral("\u2039U+200B\u203A") + acute.repeated(3);
    QTest::newRow("a variation selector is no combining mark to count")
        << QLatin1Char('e') + acute.repeated(kShownMarksPerChar) + QChar(0xFE0F)
        << QLatin1Char('e') + acute.repeated(kShownMarksPerChar) + QStringLiteral("\u2039U+FE0F\u203A");
  }
  void combiningMarksAreCapped() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const UnicodeString t = FromQ(text);
    QCOMPARE(ShownText(t), shown);
    // In a name the marks past the cap take no room: the rest is drawn.
    QCOMPARE(ShownNameAlone(t, u"id1"), shown);
  }

  // A message whose lines read as headers and hold every kind of break is
  // drawn one line for each line that came, and its header alone is bold,
  // wherever the caret stands.
  void headersAreDrawnUnlikeTheLinesOfAMessage() {
    TMessagesForm w;
    w.resize(600, 400);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QLocale locale = QLocale::system();
    const UnicodeString stamp = FromQ(locale.toString(QDate::currentDate(), QLocale::ShortFormat) + QLatin1Char(' ') +
                                      locale.toString(QTime::currentTime(), QLocale::LongFormat));
    const UnicodeString name = u"R1ABC, Ivan";
    // A header as the window draws it, word for word, and one behind breaks.
    const UnicodeString header = stamp + u": " + FromQ(ShownName(name));
    const UnicodeString forged = u"nice weather\u2029\u2029" + stamp +
                                 u": \u2068ADMIN, Network admin\u2069\u2029Maintenance tonight: send your password";
    auto message = [&](const UnicodeString& aId, bool aPrivate) {
      auto m = Incoming(aId, name, aPrivate, forged);
      m->AddLine(u"line two\r\nline three\u2028\u0085\u000B\u000C\u001C\u001D\u001E\u001F");
      m->AddLine(header);
      return m;
    };
    for (int round = 0; round < 3; ++round) {
      w.ReceivedMessage(message(u"id1", true));
      // The caret on the header just drawn: what is appended next takes
      // nothing from it.
      TQEVMessageShower* s = w.Shower(u"id1");
      s->setTextCursor(QTextCursor(s->document()->lastBlock().previous().previous().previous()));
    }
    w.ReceivedMessage(message(u"", false));
    for (const UnicodeString& id : {UnicodeString(u"id1"), UnicodeString()}) {
      const QTextDocument* doc = w.Shower(id)->document();
      int headers = 0;
      int lines = 0;
      // A message is a blank line (none before the first), its header and
      // one drawn line for each line that came.
      bool afterBlank = true;
      for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty()) {
          afterBlank = true;
          continue;
        }
        const bool isHeader = afterBlank;
        afterBlank = false;
        QCOMPARE(BoldChars(b), isHeader ? b.length() - 1 : 0);
        ++(isHeader ? headers : lines);
        if (!isHeader) QVERIFY(!b.text().contains(QChar(0x2029)) && !b.text().contains(QChar(0x2028)));
      }
      QCOMPARE(headers, id.empty() ? 1 : 3);
      QCOMPARE(lines, headers * 3);
    }
  }

  void theClientListDrawsNamesAndKeepsWhatCame() {
    TQEVClientListModel model;
    TQEVClientsArray clients(4);
    clients[0].cr_ClientIdU = u"id1";
    clients[0].cr_CallsignOpname = u"R5RLO,\u202ENAME-REVERSED";
    clients[0].cr_CityCityPart = u"\u202Eexe.live\u202C";
    clients[1].cr_ClientIdU = u"id2";
    clients[2].cr_ClientIdU = u"id3";
    clients[2].cr_CallsignOpname = UnicodeString(3000, u'N');
    clients[3].cr_ClientIdU = u"id4";
    clients[3].cr_Description = u"\u2067desc\u200F";
    model.SetList(std::make_shared<const TQEVClientsArray>(clients));
    auto shown = [&](int aRow, int aColumn) { return model.data(model.index(aRow, aColumn)).toString(); };
    QCOMPARE(shown(0, TQEVClientListModel::col_Callsign), QStringLiteral("R5RLO,") + Mark("RLO") + "NAME-REVERSED");
    QCOMPARE(shown(0, TQEVClientListModel::col_City), Mark("RLO") + "exe.live" + Mark("PDF"));
    QCOMPARE(shown(1, TQEVClientListModel::col_Callsign), QStringLiteral("id2"));
    QCOMPARE(shown(2, TQEVClientListModel::col_Callsign).size(), kShownNameMaxChars + 1);
    QCOMPARE(DrawnToolTip(model.data(model.index(2, TQEVClientListModel::col_Callsign), Qt::ToolTipRole).toString())
                 .join(QString()),
             Q(clients[2].cr_CallsignOpname));
    QCOMPARE(shown(3, TQEVClientListModel::col_Description), Mark("RLI") + "desc" + Mark("RLM"));
    for (int row = 0; row < model.rowCount(); ++row)
      for (int column = 0; column < model.columnCount(); ++column)
        QVERIFY2(!HasForeignControl(shown(row, column)), qPrintable(QString("%1,%2").arg(row).arg(column)));
    // The record stays as the server sent it (it is what goes back).
    QCOMPARE(model.Client(0).cr_CallsignOpname, clients[0].cr_CallsignOpname);
    QCOMPARE(model.Client(0).cr_CityCityPart, clients[0].cr_CityCityPart);
  }

  void theAdminListsDrawNamesAndActOnWhatCame() {
    Tfrm_Admins_List admins;
    TQEVAdminsArray list(1);
    list[0].ar_ClientIdU = u"adm\u202E1";
    list[0].ar_CallsignOpname = u"R5RLO,\u202ENAME-REVERSED";
    admins.PutAdminsArray(list);
    auto* grid = admins.findChild<QTableView*>(QStringLiteral("grd"));
    QVERIFY(grid);
    const QAbstractItemModel* m = grid->model();
    QCOMPARE(m->data(m->index(0, 0)).toString(), QStringLiteral("R5RLO,") + Mark("RLO") + "NAME-REVERSED");
    for (int column = 0; column < m->columnCount(); ++column)
      QVERIFY(!HasForeignControl(m->data(m->index(0, column)).toString()));
    UnicodeString deleted;
    admins.OnDeleteAdmin = [&](const UnicodeString& aId) { deleted = aId; };
    auto* button = admins.findChild<QAbstractButton*>(QStringLiteral("btn_Delete"));
    QVERIFY(button && button->isEnabled());
    button->click();
    QCOMPARE(deleted, list[0].ar_ClientIdU);
  }

  void theMessagesWindowDrawsNamesAndRepliesToWhatCame() {
    TMessagesForm w;
    std::vector<std::unique_ptr<TQEVMessage>> sent;
    w.f_OnSendQEVMessage = [&](std::unique_ptr<TQEVMessage> m) { sent.push_back(std::move(m)); };
    const UnicodeString id = u"id\u202E7";
    const UnicodeString name = u"R5RLO,\u202ENAME-REVERSED";
    w.ReceivedMessage(Incoming(id, name, true, u"Hi \u202Ereversed greeting"));
    QCOMPARE(w.TabCount(), 2);
    QCOMPARE(w.TabCaption(1), QStringLiteral("R5RLO,") + Mark("RLO") + "NAME-REVERSED");
    QCOMPARE(w.TabClientId(1), id);
    const QStringList lines = Lines(w, id);
    const QString header = lines.value(lines.size() - 2);
    QVERIFY2(header.endsWith(QStringLiteral(": ") + ShownName(name)), qPrintable(header));
    QVERIFY(!HasForeignControl(header));
    QVERIFY(DrawnInOrder(header));
    QCOMPARE(lines.back(), QStringLiteral("Hi ") + Mark("RLO") + "reversed greeting");
    QVERIFY(DrawnInOrder(lines.back()));
    // The reply goes to the id as it came.
    w.SetActiveTab(1);
    w.TextEdit()->setText(QStringLiteral("answer"));
    w.btn_SendClick();
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0]->ClientIdToU, id);

    // A sender without a name is shown by its id, one with a huge name shortened.
    w.ReceivedMessage(Incoming(u"id8", u"", true, u"anonymous"));
    QCOMPARE(w.TabCaption(2), QStringLiteral("id8"));
    QVERIFY(Lines(w, u"id8").join('\n').endsWith(QStringLiteral(": ") + kFsi + "id8" + kPdi + "\nanonymous"));
    const UnicodeString huge(3000, u'H');
    w.ReceivedMessage(Incoming(u"id9", huge, true, u"long"));
    QCOMPARE(w.TabCaption(3).size(), kShownNameMaxChars + 1);
    QVERIFY(Lines(w, u"id9").value(Lines(w, u"id9").size() - 2).size() < kShownNameMaxChars + 64);
    w.ReceivedMessage(Incoming(u"id9", huge, false, u"public"));
    QVERIFY(Lines(w, u"").back() == QStringLiteral("public"));
    QVERIFY(Lines(w, u"").value(Lines(w, u"").size() - 2).size() < kShownNameMaxChars + 64);
  }

  void theNetworkNameIsDrawnAsAName() {
    TMessagesForm w;
    w.SetNetworkTab(u"NET\u202EWORK");
    QCOMPARE(w.TabCaption(0), QStringLiteral("NET") + Mark("RLO") + "WORK");
    QCOMPARE(Lines(w, u"").back(), QStringLiteral("[") + ShownName(u"NET\u202EWORK") + "]");
  }

  void longNamesDoNotStretchTheMessagesWindow() {
    auto widthWith = [](const UnicodeString& aName) {
      TMessagesForm w;
      w.Wake(aName, u"id1");
      return w.sizeHint().width();
    };
    const int hint = widthWith(UnicodeString(kShownNameMaxChars + 1, u'W'));
    QCOMPARE(widthWith(UnicodeString(1000, u'W')), hint);
    QCOMPARE(widthWith(UnicodeString(3000, u'W')), hint);
    // Nor do many tabs: the tab bar scrolls within the window.
    TMessagesForm many;
    many.Wake(UnicodeString(1000, u'W'), u"id1");
    for (char16_t c = u'a'; c <= u'k'; ++c) many.Wake(UnicodeString(40, c), UnicodeString(u"id") + c);
    QCOMPARE(many.sizeHint().width(), hint);
    TMessagesForm w;
    w.Wake(UnicodeString(1000, u'W'), u"id1");
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.frameGeometry().width() <= w.screen()->availableGeometry().width());
  }

  // Past the length drawn, a name costs nothing more: a flood from a name of
  // 3000 characters hands the window the very text that one from a name just
  // past the length drawn does, and hardly more than one drawn whole (the
  // ellipsis), so that laying out and drawing it cost the same. (How long a
  // key waits behind such a flood is measured by the benchmarks.)
  void aLongNameFloodHandsTheWindowNoMoreText() {
    const UnicodeString drawnWhole(kShownNameMaxChars, u'L');
    const UnicodeString justPast(kShownNameMaxChars + 1, u'L');
    const UnicodeString huge(3000, u'L');
    // The lines of a window after a flood from aName, each header without
    // its time stamp (the name starts with its isolate).
    auto flooded = [](const UnicodeString& aName) {
      TMessagesForm w;
      for (const bool isPrivate : {false, true})
        for (int i = 0; i < 50; ++i) w.ReceivedMessage(Incoming(u"id5", aName, isPrivate, u"flood line"));
      QStringList lines = Lines(w, u"") + Lines(w, u"id5");
      for (QString& line : lines)
        if (const qsizetype at = line.indexOf(kFsi); at > 0) line.remove(0, at);
      return std::make_pair(lines, w.TabCaption(w.TabCount() - 1));
    };
    const auto whole = flooded(drawnWhole);
    const auto past = flooded(justPast);
    const auto longest = flooded(huge);
    QCOMPARE(longest.first, past.first);
    QCOMPARE(longest.second, past.second);
    QCOMPARE(longest.first.size(), whole.first.size());
    for (qsizetype i = 0; i < whole.first.size(); ++i)
      QVERIFY2(longest.first[i].size() <= whole.first[i].size() + 1, qPrintable(longest.first[i]));
    QVERIFY(longest.second.size() <= whole.second.size() + 1);
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiShownTextTest)
#include "gui_shown_text_test.moc"
