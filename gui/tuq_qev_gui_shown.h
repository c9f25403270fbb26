// Text that came from the network, as the windows draw it. A server or a
// member chooses names, places, messages and notices freely; drawn as sent,
// their direction controls could reverse a name or the text around it, so
// that one member passes for another, and a name of thousands of characters
// could stretch a window or leave its cell blank. What is stored, compared
// or sent back stays exactly as the server sent it: only what is drawn goes
// through here.
//
// Thread contract: any thread (pure functions).
#pragma once

#include <QComboBox>
#include <QIdentityProxyModel>
#include <QString>
#include <vector>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

// A name longer than this is drawn shortened, with "…" at its end.
inline constexpr int kShownNameMaxChars = 64;
// Lines of the whole name in its tooltip are at most this long.
inline constexpr int kShownToolTipLineChars = 80;
// Combining marks drawn on one character; more would be drawn over the
// lines above and below it.
inline constexpr int kShownMarksPerChar = 4;

// The text as one line that keeps the order its own letters give it and
// cannot pass for another text. Every character that would draw as nothing,
// as white space other than the plain blank, as a break of the line or as a
// glyph other such characters share (a box) - the judgement both programs
// use, DrawsAsNothingOrAnother - is shown as a visible mark between "‹" and
// "›": a direction control (the embeddings, overrides and isolates
// U+202A-U+202E, U+2066-U+2069, the marks U+200E, U+200F, U+061C) by its
// short name such as "‹RLO›", any other by its code point such as
// "‹U+200B›" or "‹U+E0041›": format and control characters, line and
// paragraph separators, non-ASCII white space, fillers, variation selectors,
// tags, private-use and unassigned code points. "‹" and "›" that came in the
// text, and the characters that pass for them (ImitatesMarkBracket), are
// marks themselves, so that no text can forge a mark. At most kShownMarksPerChar
// combining marks are drawn on a character; the rest are shown as one mark
// with their count, such as "‹+12›". For one line of a text: message lines,
// notices, log lines.
QString ShownText(const UnicodeString& aText);

// A name drawn alone (a grid cell, a tab, a label of its own): as ShownText,
// longer names shortened. Given an id, a name that draws nothing of its own
// (empty, or nothing but white space and characters shown as marks) is shown
// as aId.
QString ShownNameAlone(const UnicodeString& aName, const UnicodeString& aId = {});

// A name drawn among other text (a header line, a caption, a log line): as
// ShownNameAlone, isolated from its neighbours (first-strong isolate), so
// that neither it nor they change the other's order. Empty stays empty when
// there is no id.
QString ShownName(const UnicodeString& aName, const UnicodeString& aId = {});

// ShownName for texts that are put together as UnicodeString.
UnicodeString ShownNameU(const UnicodeString& aName, const UnicodeString& aId = {});

// The caption of a client (callsign and name, band of a gateway, location,
// country, in double quotes) with each of its texts shown as a name.
UnicodeString ShownClientCaption(const TQEVClientRec& aRec);

// Whether ShownNameAlone draws aName shortened.
bool NameIsShortened(const UnicodeString& aName);

// The whole name for a tooltip, shown as ShownText in lines of at most
// kShownToolTipLineChars, as markup that draws it as plain text (a tooltip
// takes any text that looks like markup for markup); empty when the name is
// drawn whole anyway.
QString NameToolTip(const UnicodeString& aName);

// Names in a box of names (the networks). Each item is drawn as
// ShownNameAlone, with its whole name in its tooltip; names drawn alike are
// told apart by their places among them, as "‹#1›", "‹#2›" after the name,
// which no name can draw. The box holds the value of what was chosen (an
// item the user picked, or a name the program put in), so that BoxName gives
// that value as it came, never another drawn alike, or else the text the user
// typed. Refilling the list keeps the choice (on its item when the list still
// has it).
void FillShownItems(QComboBox& aBox, const std::vector<UnicodeString>& aNames);
// Puts aName in: its item when the list has it, else as the box's text.
void SetShownEditText(QComboBox& aBox, const UnicodeString& aName);
UnicodeString BoxName(const QComboBox& aBox);

// A table model over another whose text cells are drawn as names
// (ShownNameAlone, whole names in their tooltips); the source keeps every
// value as it came and the rows keep their numbers. Does not take ownership
// of the source, which must outlive it.
class TQEVShownNamesModel : public QIdentityProxyModel {
  Q_OBJECT

 public:
  explicit TQEVShownNamesModel(QAbstractItemModel* aSource, QObject* aParent = nullptr);
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
};

}  // namespace qev
