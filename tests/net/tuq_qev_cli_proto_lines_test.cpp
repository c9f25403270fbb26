// List lines and change lines as a server sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_cli_proto_lists.h"

namespace qev {
namespace {

int32_t L(const std::string& s) { return static_cast<int32_t>(s.size()); }

TQEVClientRec Binary(const std::string& line) {
  TQEVClientRec r;
  ParseBinaryClientLine(line.data(), L(line), nullptr, r);
  return r;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQEVListFormatError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ProtoClientLines, StatusByteTable) {
  struct Case {
    uint8_t b;
    bool ok;
    TQEVVisibleStatus st;
    TQEVClientType type;
    bool muted, lo, uni;
  } cases[] = {
      {0x80, true, vs_Available, clt_CROSSLINK, false, false, true},
      {0x88, true, vs_Available, clt_CROSSLINK, true, false, true},
      {0x26, true, vs_Absent, clt_PC, false, true, false},
      {0x11, true, vs_NotAvailable, clt_GATEWAY, false, false, false},
      {0x83, false, vs_Available, clt_PC, false, false, false},
      {0x30, false, vs_Available, clt_PC, false, false, false},
  };
  for (const auto& c : cases) {
    TQEVClientRec r;
    EXPECT_EQ(ApplyClientStatusByte(c.b, r), c.ok) << int(c.b);
    if (!c.ok) {
      EXPECT_EQ(r.cr_ClientType, clt_PC);
      continue;
    }
    EXPECT_EQ(r.cr_Status, c.st);
    EXPECT_EQ(r.cr_ClientType, c.type);
    EXPECT_EQ(r.cr_Muted, c.muted);
    EXPECT_EQ(r.cr_ListenOnly, c.lo);
    EXPECT_EQ(r.cr_Unicode, c.uni);
    EXPECT_EQ(ClientStatusByte(r) & 0x7F, c.b & 0x7F);
  }
}

TEST(ProtoClientLines, TaggedLine) {
  TQEVClientRec r;
  const std::string line = "<S>6</S><NN> Russia </NN><CT>Moscow</CT><BC>PC Only</BC><ON>R1ABC Ivan</ON>"
                           "<ID>abc123</ID><DS>desc</DS>";
  ParseTaggedClientLine(line.data(), L(line), nullptr, r);
  EXPECT_EQ(r.cr_Status, vs_NotAvailable);
  EXPECT_TRUE(r.cr_ListenOnly);
  EXPECT_FALSE(r.cr_Muted);
  EXPECT_EQ(r.cr_Country, u"Russia");
  EXPECT_EQ(r.cr_CityCityPart, u"Moscow");
  EXPECT_EQ(r.cr_ClientType, clt_PC);
  EXPECT_EQ(r.cr_CallsignOpname, u"R1ABC Ivan");
  EXPECT_EQ(r.cr_ClientIdU, u"abc123");
  EXPECT_EQ(r.cr_Description, u"desc");
  EXPECT_FALSE(r.cr_Unicode);

  const std::string l2 = "<M>1</M><BC>145.500FM</BC><CL>0</CL>";
  ParseTaggedClientLine(l2.data(), L(l2), nullptr, r);
  EXPECT_TRUE(r.cr_Muted);
  EXPECT_EQ(r.cr_ClientType, clt_CROSSLINK);
  EXPECT_EQ(r.cr_Status, vs_Available);
  EXPECT_TRUE(r.cr_ClientIdU.empty());

  const std::string l3 = "<S>9</S><M>0</M>";
  ParseTaggedClientLine(l3.data(), L(l3), nullptr, r);
  EXPECT_EQ(r.cr_Status, vs_Absent);
  EXPECT_TRUE(r.cr_ListenOnly);
  EXPECT_FALSE(r.cr_Muted);
}

TEST(ProtoClientLines, TaggedLineThroughCodePage) {
  TAnsiUnicodeConverter conv;
  auto list = CreateCharsetsCodeList();
  conv.SetCharsetsCodeList(list.get());
  conv.SetCharsetName(u"WINDOWS-1251");
  TQEVClientRec r;
  const std::string line = "<ON>\xC8\xE2\xE0\xED</ON>";
  ParseTaggedClientLine(line.data(), L(line), &conv, r);
  EXPECT_EQ(r.cr_CallsignOpname, u"\u0418\u0432\u0430\u043D");
}

TEST(ProtoClientLines, BinaryLine) {
  const TQEVClientRec r = Binary("A1" "205R1ABC" "3" "03" "146" "402ds" "50" "2RU" "6" "03Msk" "8" "04id-1" "9" "01x");
  EXPECT_TRUE(r.cr_Unicode);
  EXPECT_EQ(r.cr_Status, vs_NotAvailable);
  EXPECT_EQ(r.cr_ClientType, clt_PC);
  EXPECT_EQ(r.cr_CallsignOpname, u"R1ABC");
  EXPECT_EQ(r.cr_BandChannel, u"146");
  EXPECT_EQ(r.cr_Description, u"ds");
  EXPECT_EQ(r.cr_Country, u"RU");
  EXPECT_EQ(r.cr_CityCityPart, u"Msk");
  EXPECT_EQ(r.cr_ClientIdU, u"id-1");

  const TQEVClientRec e = Binary("80");
  EXPECT_TRUE(e.cr_Unicode);
  EXPECT_EQ(e.cr_Status, vs_Available);
  EXPECT_TRUE(e.cr_ClientIdU.empty());

  const TQEVClientRec u = Binary("80" "204\xD0\x98\xD0\xB2");
  EXPECT_EQ(u.cr_CallsignOpname, u"\u0418\u0432");
}

TEST(ProtoClientLines, BinaryLineErrors) {
  EXPECT_EQ(ErrorOf([] { Binary("8"); }), "Data is too short");
  EXPECT_EQ(ErrorOf([] { Binary("83"); }), "Invalid status");
  EXPECT_EQ(ErrorOf([] { Binary("zz"); }), "Invalid status");
  EXPECT_EQ(ErrorOf([] { Binary("802"); }), "Invalid TLV");
  EXPECT_EQ(ErrorOf([] { Binary("802G1x"); }), "Invalid TLV");
  EXPECT_EQ(ErrorOf([] { Binary("80205abc"); }), "Invalid format client line");
  // A huge announced length never reads past the line.
  EXPECT_EQ(ErrorOf([] { Binary("80284FFFFFFFFabc"); }), "Invalid format client line");
}

// A member's texts never make the list unbounded: every text but the id is
// kept to QEV_MAX_CLIENT_TEXT units (never half a pair), the id whole, and
// the read says so with the id; in every line form that names a member.
TEST(ProtoClientLines, LongTextsAreShortenedAndTheIdKept) {
  const std::string ascii(3000, 'N');
  std::string cjk;  // 770 characters of three bytes
  for (int i = 0; i < 770; ++i) cjk += "\xE4\xB8\x80";
  std::string pairs;  // characters outside the first plane: two units each
  for (int i = 0; i < 300; ++i) pairs += "\xF0\x9F\x98\x80";
  const std::string id = "id-" + std::string(QEV_MAX_CLIENT_ID - 3, '7');  // as long as an id is kept
  struct Case {
    const char* name;
    std::function<TQEVClientRec(TQEVClientLineRead&)> parse;
    size_t callsignUnits;
  };
  auto binary = [&](const std::string& aName) {
    return "80" + EncodeHexLenField('2', aName) + EncodeHexLenField('8', id) + EncodeHexLenField('4', "d");
  };
  const Case cases[] = {
      {"binary, ASCII",
       [&](TQEVClientLineRead& r) {
         TQEVClientRec c;
         const std::string l = binary(ascii);
         ParseBinaryClientLine(l.data(), L(l), nullptr, c, &r);
         return c;
       },
       QEV_MAX_CLIENT_TEXT},
      {"binary, CJK",
       [&](TQEVClientLineRead& r) {
         TQEVClientRec c;
         const std::string l = binary(cjk);
         ParseBinaryClientLine(l.data(), L(l), nullptr, c, &r);
         return c;
       },
       QEV_MAX_CLIENT_TEXT},
      {"binary, pairs across the limit",
       [&](TQEVClientLineRead& r) {
         TQEVClientRec c;
         const std::string l = binary("x" + pairs);
         ParseBinaryClientLine(l.data(), L(l), nullptr, c, &r);
         return c;
       },
       QEV_MAX_CLIENT_TEXT - 1},
      {"tagged",
       [&](TQEVClientLineRead& r) {
         TQEVClientRec c;
         const std::string l = "<ON>" + ascii + "</ON><ID>" + id + "</ID><DS>d</DS>";
         ParseTaggedClientLine(l.data(), L(l), nullptr, c, &r);
         return c;
       },
       QEV_MAX_CLIENT_TEXT},
      {"change line",
       [&](TQEVClientLineRead& r) {
         TQEVClientsArray a;
         const std::string l = "0000+" + binary(cjk);
         ApplyClientListChange(a, l.data(), L(l), nullptr, &r);
         return a.at(0);
       },
       QEV_MAX_CLIENT_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQEVClientLineRead read;
    const TQEVClientRec r = c.parse(read);
    EXPECT_EQ(r.cr_CallsignOpname.size(), c.callsignUnits);
    EXPECT_EQ(UnicodeStrToUtf8(r.cr_ClientIdU), id);
    EXPECT_EQ(r.cr_Description, u"d");
    EXPECT_TRUE(read.Shortened);
    EXPECT_EQ(UnicodeStrToUtf8(read.ShortenedId), id);
  }
  // Texts within the limit are left alone and nothing is said.
  TQEVClientLineRead read;
  TQEVClientRec r;
  const std::string l = binary(std::string(QEV_MAX_CLIENT_TEXT, 'n'));
  ParseBinaryClientLine(l.data(), L(l), nullptr, r, &read);
  EXPECT_EQ(r.cr_CallsignOpname.size(), QEV_MAX_CLIENT_TEXT);
  EXPECT_FALSE(read.Shortened);
}

// A line cut at its limit keeps the fields it holds, the last as far as it
// goes; the same bytes as a whole line are still malformed.
TEST(ProtoClientLines, ACutLineKeepsWhatItHolds) {
  const std::string line = "80" + EncodeHexLenField('8', "m1") + EncodeHexLenField('2', std::string(5000, 'N'));
  const std::string cut = line.substr(0, 100);
  TQEVClientLineRead read;
  read.Cut = true;
  TQEVClientRec r;
  ParseBinaryClientLine(cut.data(), L(cut), nullptr, r, &read);
  EXPECT_EQ(r.cr_ClientIdU, u"m1");
  EXPECT_FALSE(r.cr_CallsignOpname.empty());
  EXPECT_TRUE(read.Shortened);
  EXPECT_EQ(ErrorOf([&] { Binary(cut); }), "Invalid format client line");
  // Cut inside a length prefix.
  const std::string inPrefix = "80" + EncodeHexLenField('8', "m1") + "2";
  TQEVClientLineRead read2;
  read2.Cut = true;
  ParseBinaryClientLine(inPrefix.data(), L(inPrefix), nullptr, r, &read2);
  EXPECT_EQ(r.cr_ClientIdU, u"m1");
  EXPECT_EQ(ErrorOf([&] { Binary(inPrefix); }), "Invalid TLV");

  // Cut inside the id, or inside the length of the field before it: a
  // member without an id rather than with part of one.
  for (const std::string& idCut :
       {"80" + EncodeHexLenField('2', "N") + EncodeHexLenField('8', "m12345").substr(0, 6),
        "80" + EncodeHexLenField('2', "N") + EncodeHexLenField('8', "m12345").substr(0, 3)}) {
    TQEVClientLineRead cutRead;
    cutRead.Cut = true;
    ParseBinaryClientLine(idCut.data(), L(idCut), nullptr, r, &cutRead);
    EXPECT_EQ(r.cr_ClientIdU, u"");
    EXPECT_EQ(r.cr_CallsignOpname, u"N");
    EXPECT_TRUE(cutRead.Shortened);
  }
  // Cut inside a character: the text keeps the characters it holds whole.
  for (size_t bytes = 0; bytes <= 4; ++bytes) {
    const std::string field = EncodeHexLenField('2', "a\xF0\x9F\x98\x80");
    const std::string charCut = "80" + EncodeHexLenField('8', "m1") + field.substr(0, field.size() - 4 + bytes);
    TQEVClientLineRead cutRead;
    cutRead.Cut = true;
    ParseBinaryClientLine(charCut.data(), L(charCut), nullptr, r, &cutRead);
    EXPECT_EQ(r.cr_CallsignOpname, bytes == 4 ? UnicodeString(u"a\U0001F600") : UnicodeString(u"a")) << bytes;
    EXPECT_EQ(r.cr_ClientIdU, u"m1");
  }

  // The tagged form: the element the cut ends in runs to the end of the
  // line; cut inside a tag's name there is nothing of it to keep.
  struct TaggedCase {
    std::string line;
    UnicodeString id;
    size_t nameUnits;
  };
  const TaggedCase tagged[] = {
      {"<ID>m1</ID> <ON>" + std::string(5000, 'N'), u"m1", QEV_MAX_CLIENT_TEXT},
      {"<ID>m1</ID><ON>NN", u"m1", 2},
      {"<ON>" + std::string(5000, 'N'), u"", QEV_MAX_CLIENT_TEXT},
      {"<ID>m1</ID><O", u"m1", 0},
      // Cut inside the closer: its start is markup, not the member's text.
      {"<ID>m1</ID><ON>NN<", u"m1", 2},
      {"<ID>m1</ID><ON>NN</", u"m1", 2},
      {"<ID>m1</ID><ON>NN</O", u"m1", 2},
      {"<ID>m1</ID><ON>NN</ON", u"m1", 2},
      {"<ID>m1</ID><ON>N<N</", u"m1", 3},
      // Cut inside the id: no part of an id is kept.
      {"<ON>NN</ON><ID>m12", u"", 2},
      {"<ON>NN</ON><ID>m12</I", u"", 2},
  };
  for (const TaggedCase& c : tagged) {
    SCOPED_TRACE(c.line.substr(0, 20));
    TQEVClientLineRead cutRead;
    cutRead.Cut = true;
    TQEVClientRec t;
    ParseTaggedClientLine(c.line.data(), L(c.line), nullptr, t, &cutRead);
    EXPECT_EQ(t.cr_ClientIdU, c.id);
    EXPECT_EQ(t.cr_CallsignOpname.size(), c.nameUnits);
    EXPECT_TRUE(cutRead.Shortened);
    // Not cut, the same bytes keep no open element.
    TQEVClientLineRead whole;
    ParseTaggedClientLine(c.line.data(), L(c.line), nullptr, t, &whole);
    if (c.id.empty()) {
      EXPECT_TRUE(t.cr_ClientIdU.empty());
    } else {
      EXPECT_TRUE(t.cr_CallsignOpname.empty());
    }
  }
}

TQEVClientsArray ThreeClients() {
  TQEVClientsArray a(3);
  a[0].cr_ClientIdU = u"a";
  a[1].cr_ClientIdU = u"b";
  a[2].cr_ClientIdU = u"c";
  return a;
}

void Apply(TQEVClientsArray& a, const std::string& line) { ApplyClientListChange(a, line.data(), L(line), nullptr); }

TEST(ProtoClientLines, ChangeLines) {
  TQEVClientsArray a = ThreeClients();
  Apply(a, "0002-1");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].cr_ClientIdU, u"b");
  Apply(a, "0002+80" "801c");  // index = length appends
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].cr_ClientIdU, u"c");
  Apply(a, "0000+80" "801z");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].cr_ClientIdU, u"z");
  Apply(a, "0001=91" "801A");
  EXPECT_EQ(a[1].cr_ClientIdU, u"A");
  EXPECT_EQ(a[1].cr_Status, vs_NotAvailable);
  EXPECT_EQ(a[1].cr_ClientType, clt_GATEWAY);
  Apply(a, "0002*88");
  EXPECT_TRUE(a[2].cr_Muted);
  EXPECT_TRUE(a[2].cr_Unicode);
  EXPECT_EQ(a[2].cr_Status, vs_Available);
  EXPECT_EQ(a[2].cr_ClientType, clt_CROSSLINK);
  EXPECT_EQ(a[2].cr_ClientIdU, u"b");
  Apply(a, "0002*83");  // an invalid status byte leaves the entry
  EXPECT_TRUE(a[2].cr_Muted);
  Apply(a, "0000-4");
  EXPECT_TRUE(a.empty());
}

TEST(ProtoClientLines, ChangeLineErrors) {
  const std::string prefix = "Unknown client list format: ";
  struct Case {
    std::string line, reason;
  } cases[] = {
      {"0002", "Wrong length"},
      {"0002*8", "Wrong length"},
      {"00G2-1", "Wrong index"},
      {"0003=80", "Wrong index"},
      {"0003*80", "Wrong index"},
      {"0004+80", "Wrong index"},
      {"0003-1", "Wrong index"},
      {"0001-x", "Wrong delete count"},
      {"0001--1", "Wrong delete count"},
      {"0001-3", "Wrong delete count"},
      {"0001-99999999999", "Wrong delete count"},
      {"0002?", "Wrong command"},
      {"0001=8", "Data is too short"},
  };
  for (const auto& c : cases) {
    TQEVClientsArray a = ThreeClients();
    EXPECT_EQ(ErrorOf([&] { Apply(a, c.line); }), prefix + c.reason + ": " + c.line) << c.line;
    EXPECT_EQ(a.size(), 3u) << c.line;
    EXPECT_EQ(a[2].cr_ClientIdU, u"c");
  }
}

bool SameLists(const TQEVClientsArray& a, const TQEVClientsArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].cr_ClientIdU != b[i].cr_ClientIdU || a[i].cr_Status != b[i].cr_Status || a[i].cr_Muted != b[i].cr_Muted ||
        a[i].cr_ClientType != b[i].cr_ClientType)
      return false;
  return true;
}

// A change marker's editor ends where the lines applied one by one end, and
// never touches the list it started from, which other threads may hold.
TEST(ProtoClientLines, EditorGivesTheSameListAndLeavesTheHeldOneAlone) {
  const auto held = std::make_shared<const TQEVClientsArray>(ThreeClients());
  TQEVClientListEditor editor(held);
  EXPECT_EQ(editor.TakeResult(), held);  // nothing changed: no copy
  TQEVClientsArray mirror = ThreeClients();
  const std::string lines[] = {"0002-1",  "0002+80801c", "0000+80801z", "0001=91801A", "0002*88",
                               "0002*83", "0003*88",     "0001-2",      "0000=80801y", "0000*91"};
  for (const std::string& line : lines) {
    editor.Apply(line.data(), L(line), nullptr);
    Apply(mirror, line);
  }
  const std::string bad = "0009=80";
  EXPECT_EQ(ErrorOf([&] { editor.Apply(bad.data(), L(bad), nullptr); }),
            "Unknown client list format: Wrong index: " + bad);
  const auto result = editor.TakeResult();
  EXPECT_TRUE(SameLists(*result, mirror));
  EXPECT_TRUE(SameLists(*held, ThreeClients()));
  // Lines after a result apply to it.
  editor.Apply("0000-1", 6, nullptr);
  Apply(mirror, "0000-1");
  EXPECT_TRUE(SameLists(*editor.TakeResult(), mirror));
  EXPECT_EQ(result->size(), mirror.size() + 1);
}

// The rows a reader sees when it follows the noted changes from the list
// it holds: entries it keeps are the same entries, the others are new; the
// reader's rows then match the new list one for one.
void ExpectChangesLeadTo(const TQEVClientsArray& aFrom, const TQEVClientListOps& aOps, const TQEVClientsArray& aTo) {
  std::vector<const TQEVClientRec*> rows;  // nullptr: a row inserted or changed
  for (const TQEVClientRec& r : aFrom) rows.push_back(&r);
  for (const TQEVClientListOp& op : aOps) {
    ASSERT_LE(op.Index + (op.Kind == TQEVClientListOp::Insert ? 0 : op.Count), rows.size());
    switch (op.Kind) {
      case TQEVClientListOp::Insert:
        rows.insert(rows.begin() + op.Index, op.Count, nullptr);
        break;
      case TQEVClientListOp::Erase:
        rows.erase(rows.begin() + op.Index, rows.begin() + op.Index + op.Count);
        break;
      case TQEVClientListOp::Change:
        for (uint32_t i = 0; i < op.Count; ++i) rows[op.Index + i] = nullptr;
        break;
    }
  }
  ASSERT_EQ(rows.size(), aTo.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]) {
      EXPECT_EQ(rows[i]->cr_ClientIdU, aTo[i].cr_ClientIdU) << i;
      EXPECT_EQ(rows[i]->cr_Status, aTo[i].cr_Status) << i;
    }
}

std::string IdLine(const std::string& aId) {
  char len[8];
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(aId.size()));
  return "80" + std::string("8") + len + aId;
}

// Joins, leaves, replacements and status changes at random places of a
// list that spans many chunks, applied marker after marker to the editor
// that the protocol keeps: each result is the list the lines make, the held
// lists never change, the noted changes lead from each result to the next,
// and what the lines leave behind is freed with each result.
TEST(ProtoClientLines, AKeptEditorFollowsAStormExactly) {
  TQEVClientsArray mirror(3000);
  for (size_t i = 0; i < mirror.size(); ++i) mirror[i].cr_ClientIdU = u"b" + IntToUnicodeStr(static_cast<int64_t>(i));
  auto held = std::make_shared<const TQEVClientsArray>(mirror);
  TQEVClientListEditor editor(held);
  uint32_t seed = 12345;
  auto next = [&](uint32_t aBound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % aBound;
  };
  char idx[8];
  for (int round = 0; round < 20; ++round) {
    for (int n = 0; n < 300; ++n) {
      std::string line;
      const uint32_t kind = next(8);
      const size_t size = mirror.size();
      if (kind < 3 || size == 0) {
        std::snprintf(idx, sizeof idx, "%04X", static_cast<unsigned>(next(static_cast<uint32_t>(size) + 1)));
        line = std::string(idx) + "+" + IdLine("j" + std::to_string(round) + "." + std::to_string(n));
      } else if (kind < 6) {
        const uint32_t at = next(static_cast<uint32_t>(size));
        std::snprintf(idx, sizeof idx, "%04X", at);
        line = std::string(idx) + "-" + std::to_string(1 + next(std::min<uint32_t>(3, static_cast<uint32_t>(size) - at)));
      } else if (kind == 6) {
        std::snprintf(idx, sizeof idx, "%04X", static_cast<unsigned>(next(static_cast<uint32_t>(size))));
        line = std::string(idx) + "=" + IdLine("r" + std::to_string(n));
      } else {
        std::snprintf(idx, sizeof idx, "%04X", static_cast<unsigned>(next(static_cast<uint32_t>(size))));
        line = std::string(idx) + (n % 2 ? "*81" : "*82");
      }
      editor.Apply(line.data(), L(line), nullptr);
      Apply(mirror, line);
      ASSERT_EQ(editor.size(), mirror.size()) << line;
    }
    const auto before = held;
    const TQEVClientsArray beforeCopy = *before;
    held = editor.TakeResult();
    bool whole = true;
    const TQEVClientListOps ops = editor.TakeOps(whole);
    EXPECT_FALSE(whole);
    EXPECT_TRUE(SameLists(*held, mirror));
    EXPECT_TRUE(SameLists(*before, beforeCopy));
    ExpectChangesLeadTo(*before, ops, *held);
    EXPECT_EQ(editor.Garbage(), 0u);
    for (size_t i = 0; i < mirror.size(); i += 97) EXPECT_EQ(editor.At(i).cr_ClientIdU, mirror[i].cr_ClientIdU);
  }
  // A list of its own: the changes are not known.
  editor.Replace(std::make_shared<const TQEVClientsArray>(ThreeClients()));
  bool whole = false;
  EXPECT_TRUE(editor.TakeOps(whole).empty());
  EXPECT_TRUE(whole);
  EXPECT_EQ(editor.size(), 3u);
}

// Indexes are 16 bits: a list that holds that many entries takes no more,
// however many change markers a server sends.
TEST(ProtoClientLines, InsertIntoAFullListIsRefused) {
  TQEVClientsArray a(QEV_MAX_LIST_LINES);
  EXPECT_EQ(ErrorOf([&] { Apply(a, "0000+80"); }), "Unknown client list format: Wrong index: 0000+80");
  EXPECT_EQ(a.size(), static_cast<size_t>(QEV_MAX_LIST_LINES));
  Apply(a, "0000-1");
  Apply(a, "FFFE+80");
  EXPECT_EQ(a.size(), static_cast<size_t>(QEV_MAX_LIST_LINES));
}

TEST(ProtoClientLines, CountLine) {
  int32_t n = -7;
  EXPECT_TRUE(ParseCountLine(" 12", 3, QEV_MAX_LIST_LINES, n));
  EXPECT_EQ(n, 12);
  EXPECT_TRUE(ParseCountLine("+0 ", 3, QEV_MAX_LIST_LINES, n));
  EXPECT_EQ(n, 0);
  for (const std::string bad : {"", "x", "-1", "65536", "2147483648", "99999999999999"})
    EXPECT_FALSE(ParseCountLine(bad.data(), L(bad), QEV_MAX_LIST_LINES, n)) << bad;
}

TEST(ProtoClientLines, ChannelLine) {
  TQEVClientRec r;
  r.cr_Country = u"RU";
  r.cr_ClientIdU = u"\u0418";
  r.cr_Muted = true;
  r.cr_ListenOnly = true;
  r.cr_Status = vs_Absent;
  r.cr_ClientType = clt_GATEWAY;
  EXPECT_EQ(ChannelClientLine(r), "9E" "502RU" "600" "300" "200" "802\xD0\x98" "400");
}

// The texts of the server are shown as outside text is: no control of
// theirs reaches the channel, and none is dropped.
TEST(ProtoClientLines, ChannelLineCarriesNoControlCharactersOfTheServer) {
  TQEVClientRec r;
  r.cr_CallsignOpname = u"AB\r\n+OK\r\n";
  r.cr_Description = u"x\ty\x7F\u200B\\";
  r.cr_ClientIdU = u"id\U000E0041";
  const RawByteString line = ChannelClientLine(r);
  EXPECT_EQ(line.find_first_of("\r\n\t\x7F"), RawByteString::npos);
  TQEVClientRec back;
  ParseBinaryClientLine(line.data(), L(line), nullptr, back);
  EXPECT_EQ(back.cr_CallsignOpname, u"AB\\x0D\\x0A+OK\\x0D\\x0A");
  EXPECT_EQ(back.cr_Description, u"x\\x09y\\x7F\\u200B\\\\");
  EXPECT_EQ(back.cr_ClientIdU, u"id\\U000E0041");
}

// An id is sent back to the server, so it is kept whole or not at all: up
// to its bound it is kept, past it the member is kept without one (its
// texts as ever), and the read says so with the member's name; in every
// line form that names a member, and in the ban, mute and administrator
// lists too, whose texts are shortened as a member's are.
TEST(ProtoClientLines, AnIdPastItsBoundIsDroppedWhole) {
  struct Case {
    const char* name;
    std::function<void(const std::string& aId, TQEVClientLineRead& aRead, UnicodeString& aIdKept,
                       UnicodeString& aName)>
        parse;
    size_t bound;  // in the units the id is kept in
  };
  const std::string name(300, 'N');
  auto binary = [&](const std::string& aId) {
    return "80" + EncodeHexLenField('2', name) + EncodeHexLenField('8', aId);
  };
  auto tagged = [&](const std::string& aId) { return "<ON>" + name + "</ON><ID>" + aId + "</ID>"; };
  const Case cases[] = {
      {"binary",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVClientRec c;
         const std::string l = binary(aId);
         ParseBinaryClientLine(l.data(), L(l), nullptr, c, &r);
         aKept = c.cr_ClientIdU;
         aName = c.cr_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID},
      {"tagged",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVClientRec c;
         const std::string l = tagged(aId);
         ParseTaggedClientLine(l.data(), L(l), nullptr, c, &r);
         aKept = c.cr_ClientIdU;
         aName = c.cr_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID},
      {"change line",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVClientsArray a;
         const std::string l = "0000+" + binary(aId);
         ApplyClientListChange(a, l.data(), L(l), nullptr, &r);
         aKept = a.at(0).cr_ClientIdU;
         aName = a.at(0).cr_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID},
      {"ban, tagged",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVBlockMuteRec b;
         const std::string l = tagged(aId);
         ParseTaggedBlockMuteLine(l.data(), L(l), nullptr, b, &r);
         aKept = WidenRawToUnicode(b.bmr_ClientID);
         aName = b.bmr_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID_BYTES},
      {"mute, binary",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVBlockMuteRec b;
         const std::string l = "00" + EncodeHexLenField('2', name) + EncodeHexLenField('8', aId);
         ParseBinaryBlockMuteLine(l.data(), L(l), nullptr, b, &r);
         aKept = WidenRawToUnicode(b.bmr_ClientID);
         aName = b.bmr_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID_BYTES},
      {"administrator, tagged",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVAdminRec a;
         const std::string l = tagged(aId);
         ParseTaggedAdminLine(l.data(), L(l), nullptr, a, &r);
         aKept = a.ar_ClientIdU;
         aName = a.ar_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID},
      {"administrator, binary",
       [&](const std::string& aId, TQEVClientLineRead& r, UnicodeString& aKept, UnicodeString& aName) {
         TQEVAdminRec a;
         const std::string l = "00" + EncodeHexLenField('2', name) + EncodeHexLenField('8', aId);
         ParseBinaryAdminLine(l.data(), L(l), nullptr, a, &r);
         aKept = a.ar_ClientIdU;
         aName = a.ar_CallsignOpname;
       },
       QEV_MAX_CLIENT_ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t len : {c.bound, c.bound + 1, size_t{60000}}) {
      SCOPED_TRACE(len);
      const std::string id(len, 'i');
      TQEVClientLineRead read;
      UnicodeString kept, shown;
      c.parse(id, read, kept, shown);
      EXPECT_EQ(shown.size(), QEV_MAX_CLIENT_TEXT);
      EXPECT_TRUE(read.Shortened);
      const bool whole = len <= c.bound;
      EXPECT_EQ(kept, whole ? WidenRawToUnicode(id) : UnicodeString());
      EXPECT_EQ(read.IdDropped, !whole);
      EXPECT_EQ(read.IdDroppedName, whole ? UnicodeString() : shown);
    }
  }
  // Without a read to tell, the bounds hold all the same.
  const std::string l = binary(std::string(1000, 'i'));
  TQEVClientRec r;
  ParseBinaryClientLine(l.data(), L(l), nullptr, r);
  EXPECT_TRUE(r.cr_ClientIdU.empty());
  EXPECT_EQ(r.cr_CallsignOpname.size(), QEV_MAX_CLIENT_TEXT);
}

// Every text of a ban, mute, administrator or access entry is shortened as
// a member's is (never half a pair); the e-mail address of the access list
// is kept as it came.
TEST(ProtoAdminLines, LongTextsAreShortenedAsAMembersAre) {
  std::string pairs;  // characters outside the first plane: two units each
  for (int i = 0; i < 300; ++i) pairs += "\xF0\x9F\x98\x80";
  const std::string longText = "x" + pairs;
  const std::string email = std::string(1500, 'e') + "@example.org";
  auto fields = [&](bool aUtf8) {
    return std::string(aUtf8 ? "1" : "0") + "0" + EncodeHexLenField('2', longText) +
           EncodeHexLenField('3', longText) + EncodeHexLenField('5', longText) + EncodeHexLenField('6', longText);
  };
  auto allShort = [](std::initializer_list<const UnicodeString*> aTexts) {
    for (const UnicodeString* t : aTexts) {
      EXPECT_EQ(t->size(), QEV_MAX_CLIENT_TEXT - 1);  // the pair across the bound is left out whole
      EXPECT_FALSE(t->back() >= 0xD800 && t->back() <= 0xDBFF);
    }
  };
  TQEVClientLineRead read;
  TQEVBlockMuteRec b;
  const std::string bl = fields(true) + EncodeHexLenField('A', longText) + EncodeHexLenField('8', "id");
  ParseBinaryBlockMuteLine(bl.data(), L(bl), nullptr, b, &read);
  allShort({&b.bmr_CallsignOpname, &b.bmr_BandChannel, &b.bmr_Country, &b.bmr_CityCityPart, &b.bmr_ByAdmin});
  EXPECT_EQ(b.bmr_ClientID, "id");
  EXPECT_TRUE(read.Shortened);
  EXPECT_FALSE(read.IdDropped);

  TQEVAdminRec a;
  const std::string al = fields(true) + EncodeHexLenField('8', "id");
  ParseBinaryAdminLine(al.data(), L(al), nullptr, a);
  allShort({&a.ar_CallsignOpname, &a.ar_BandChannel, &a.ar_Country, &a.ar_CityCityPart});

  TQEVRightRec r;
  TQEVClientLineRead rightRead;
  const std::string rl = "10" + EncodeHexLenField('0', email) + fields(true).substr(2);
  ParseBinaryRightLine(rl.data(), L(rl), nullptr, r, &rightRead);
  allShort({&r.rr_CallsignOpname, &r.rr_BandChannel, &r.rr_Country, &r.rr_CityCityPart});
  EXPECT_EQ(r.rr_EMailA, email);
  EXPECT_FALSE(rightRead.IdDropped);

  // Within the bound nothing changes and nothing is said.
  TQEVClientLineRead quiet;
  const std::string ql = "<ON>" + std::string(QEV_MAX_CLIENT_TEXT, 'n') + "</ON><ID>b1</ID>";
  ParseTaggedBlockMuteLine(ql.data(), L(ql), nullptr, b, &quiet);
  EXPECT_EQ(b.bmr_CallsignOpname.size(), QEV_MAX_CLIENT_TEXT);
  EXPECT_FALSE(quiet.Shortened);
  EXPECT_FALSE(quiet.IdDropped);
}

TEST(ProtoAdminLines, TaggedBanAndMute) {
  TQEVBlockMuteRec r;
  const std::string line = "<AI>boss</AI><NN>RU</NN><ON>R1</ON><ID>id\x01</ID><RT>1700000000</RT><CM>0</CM>";
  ParseTaggedBlockMuteLine(line.data(), L(line), nullptr, r);
  EXPECT_EQ(r.bmr_ByAdmin, u"boss");
  EXPECT_EQ(r.bmr_ClientID, "id");  // trimmed of bytes up to 32
  EXPECT_EQ(r.bmr_ReleaseEpoch, 1700000000);
  EXPECT_EQ(r.bmr_ClientType, clt_CROSSLINK);
  const std::string l2 = "<RT>soon</RT>";
  ParseTaggedBlockMuteLine(l2.data(), L(l2), nullptr, r);
  EXPECT_EQ(r.bmr_ReleaseEpoch, 0);
  EXPECT_EQ(r.bmr_ClientType, clt_GATEWAY);
}

TEST(ProtoAdminLines, BinaryBanAndMute) {
  TQEVBlockMuteRec r;
  const std::string line = "12" "203abc" "802id" "903adm" "A02\xC3\xA9" "B0A1700000000" "C01x" "Z01q";
  ParseBinaryBlockMuteLine(line.data(), L(line), nullptr, r);
  EXPECT_EQ(r.bmr_ClientType, clt_PC);
  EXPECT_EQ(r.bmr_CallsignOpname, u"abc");
  EXPECT_EQ(r.bmr_ClientID, "id");
  EXPECT_EQ(r.bmr_ByAdmin, u"\u00E9");
  EXPECT_EQ(r.bmr_ReleaseEpoch, 1700000000);
  EXPECT_EQ(r.bmr_RegisterEpoch, 0);
  const std::string l2 = "00" "903adm";
  ParseBinaryBlockMuteLine(l2.data(), L(l2), nullptr, r);
  EXPECT_EQ(r.bmr_ByAdmin, u"adm");

  struct Case {
    std::string line, error;
  } cases[] = {{"00", "wrong length"},
               {"2000", "wrong charset flag"},
               {"0300", "wrong client type"},
               {"00" "205ab", "Invalid TLV for tag \"2\""},
               {"00" "302ab" "8", "Invalid TLV for tag \"8\""}};
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf([&] { ParseBinaryBlockMuteLine(c.line.data(), L(c.line), nullptr, r); }), c.error);
}

TEST(ProtoAdminLines, Admins) {
  TQEVAdminRec r;
  const std::string t = "<ID>x1</ID><BC>Crosslink</BC>";
  ParseTaggedAdminLine(t.data(), L(t), nullptr, r);
  EXPECT_EQ(r.ar_ClientIdU, u"x1");
  EXPECT_EQ(r.ar_ClientType, clt_CROSSLINK);
  const std::string b = "11" "802x2" "C03123";
  ParseBinaryAdminLine(b.data(), L(b), nullptr, r);
  EXPECT_EQ(r.ar_ClientIdU, u"x2");
  EXPECT_EQ(r.ar_ClientType, clt_GATEWAY);
  EXPECT_EQ(r.ar_RegisterEpoch, 123);
  const std::string p = "Unknown blocks/mutes list format: ";
  const std::string bad = "10" "8FFx";
  EXPECT_EQ(ErrorOf([&] { ParseBinaryAdminLine(bad.data(), L(bad), nullptr, r); }),
            p + "Invalid TLV: \"" + bad + "\"");
  EXPECT_EQ(ErrorOf([&] { ParseBinaryAdminLine("1", 1, nullptr, r); }), p + "wrong length");
  EXPECT_EQ(ErrorOf([&] { ParseBinaryAdminLine("1500", 4, nullptr, r); }), p + "wrong client type");
}

TEST(ProtoAdminLines, AccessList) {
  TQEVRightRec r;
  for (const auto& [line, mark] : std::vector<std::pair<std::string, bool>>{
           {"<ID>a@b</ID>", true}, {"<AI>0</AI>", true}, {"<AI>x</AI>", true}, {"<AI>5</AI>", false}}) {
    ParseTaggedRightLine(line.data(), L(line), nullptr, r);
    EXPECT_EQ(r.rr_Mark, mark) << line;
  }
  const std::string b = "01" "003a@b" "307PC Only";
  ParseBinaryRightLine(b.data(), L(b), nullptr, r);
  EXPECT_EQ(r.rr_EMailA, "a@b");
  EXPECT_FALSE(r.rr_Mark);
  const std::string b2 = "00" "003a@b" "303PC ";
  ParseBinaryRightLine(b2.data(), L(b2), nullptr, r);
  EXPECT_TRUE(r.rr_Mark);
  EXPECT_EQ(ErrorOf([&] { ParseBinaryRightLine("2", 1, nullptr, r); }), "Unknown access list format");
  EXPECT_EQ(ErrorOf([&] { ParseBinaryRightLine("0009", 4, nullptr, r); }), "Unknown access list format");
  EXPECT_EQ(ErrorOf([&] { ParseBinaryRightLine("02", 2, nullptr, r); }),
            "Unknown blocks/mutes list format: wrong client type");
}

}  // namespace
}  // namespace qev
