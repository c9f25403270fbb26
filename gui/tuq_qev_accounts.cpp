#include "gui/tuq_qev_accounts.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_state_file.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"

namespace qev {

namespace {

constexpr const char16_t* kAccountPrefix = u"Account_";

// The number N of a section named "Account_N" (N from 1 without sign or
// leading zero), else 0.
int64_t AccountSectionNumber(const UnicodeString& Name) {
  const UnicodeString prefix = kAccountPrefix;
  if (Name.size() <= prefix.size() || !UnicodeSameText(Name.substr(0, prefix.size()), prefix)) return 0;
  const UnicodeString digits = Name.substr(prefix.size());
  if (digits[0] < u'1' || digits[0] > u'9') return 0;
  for (const char16_t c : digits)
    if (c < u'0' || c > u'9') return 0;
  int64_t n = 0;
  return digits.size() <= 10 && TryStrToInt64W(digits, n) ? n : 0;
}

// The text of an ini file as the classic reader sees it: the first
// occurrence of a section and of a key wins, names compare without regard to
// case, values are trimmed and lose one pair of enclosing quotes.
class TClassicIni {
 public:
  explicit TClassicIni(const RawByteString& Bytes) {
    const UnicodeString text = AnsiStrToUnicodeStr(Bytes);
    size_t pos = 0;
    int current = -1;
    while (pos <= text.size()) {
      size_t end = text.find(u'\n', pos);
      if (end == UnicodeString::npos) end = text.size();
      const UnicodeString line = TrimWhiteSpace(text.substr(pos, end - pos));
      pos = end + 1;
      if (line.empty() || line[0] == u';') continue;
      if (line[0] == u'[') {
        const size_t close = line.find(u']');
        const UnicodeString name =
            TrimWhiteSpace(line.substr(1, close == UnicodeString::npos ? UnicodeString::npos : close - 1));
        current = FindSection(name);
        if (current < 0) {
          f_Sections.push_back({name, {}});
          current = static_cast<int>(f_Sections.size()) - 1;
        }
        continue;
      }
      const size_t eq = line.find(u'=');
      if (current < 0 || eq == UnicodeString::npos) continue;
      f_Sections[static_cast<size_t>(current)].Keys.push_back(
          {TrimWhiteSpace(line.substr(0, eq)), Unquote(TrimWhiteSpace(line.substr(eq + 1)))});
    }
  }

  UnicodeString ReadString(const UnicodeString& Section, const UnicodeString& Key, const UnicodeString& Default) const {
    const int s = FindSection(Section);
    if (s < 0) return Default;
    for (const TKey& k : f_Sections[static_cast<size_t>(s)].Keys)
      if (UnicodeSameText(k.Name, Key)) return k.Value;
    return Default;
  }

 private:
  struct TKey {
    UnicodeString Name, Value;
  };
  struct TSection {
    UnicodeString Name;
    std::vector<TKey> Keys;
  };

  static UnicodeString Unquote(const UnicodeString& V) {
    if (V.size() >= 2 && (V.front() == u'"' || V.front() == u'\'') && V.back() == V.front())
      return V.substr(1, V.size() - 2);
    return V;
  }
  int FindSection(const UnicodeString& Name) const {
    for (size_t i = 0; i < f_Sections.size(); ++i)
      if (UnicodeSameText(f_Sections[i].Name, Name)) return static_cast<int>(i);
    return -1;
  }

  std::vector<TSection> f_Sections;
};

}  // namespace

UnicodeString AccountSectionName(int32_t Index) {
  return kAccountPrefix + Utf8StrToUnicodeStr(std::to_string(static_cast<int64_t>(Index) + 1));
}

void LoadAccounts(const UnicodeString& FileName, TQEVAccounts& Accounts) {
  Accounts.clear();
  const std::unique_ptr<TCharsetList> charsets = CreateCharsetsCodeList();
  TIniFileUTF8 ini(FileName);
  const int32_t count = ini.ReadInteger(QEV_ACCOUNTS_SECTION, QEV_ACCOUNTS_KEY_COUNT, 0);
  if (count <= 0) return;
  // Walk the sections the file really has: a count that promises more than
  // the file holds must neither invent accounts nor loop over the promise.
  std::vector<std::pair<int64_t, UnicodeString>> present;
  for (const UnicodeString& name : ini.SectionNames()) {
    const int64_t n = AccountSectionNumber(name);
    if (n >= 1 && n <= count) present.emplace_back(n, name);
  }
  std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  present.erase(
      std::unique(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      present.end());
  TSetupWarningsArray warnings;
  for (const auto& p : present) {
    TQEVAccount acc;
    ReadAccountSection(ini, p.second, acc, 0, charsets.get(), warnings, clt_PC);
    Accounts.push_back(std::move(acc));
  }
}

namespace {

void WriteAccounts(TIniFileUTF8& ini, const TQEVAccounts& Accounts) {
  ini.WriteInteger(QEV_ACCOUNTS_SECTION, QEV_ACCOUNTS_KEY_COUNT, static_cast<int32_t>(Accounts.size()));
  for (size_t i = 0; i < Accounts.size(); ++i)
    WriteAccountSection(ini, AccountSectionName(static_cast<int32_t>(i)), Accounts[i]);
}

}  // namespace

void SaveAccountsToFile(const UnicodeString& FileName, const TQEVAccounts& Accounts) {
  TIniFileUTF8 ini(FileName);
  ini.SetEventer(GuiFileEventer());
  WriteAccounts(ini, Accounts);
  ini.Save();
}

void SaveAccountsProtected(const UnicodeString& FileName, const TQEVAccounts& Accounts) {
  try {
    // Written whole in memory, staged beside the file and put in its place.
    TFileReplaceTarget file(FileName, frm_Rewrite, GuiFileEventer(), wcn_Secret);
    TIniFileUTF8 ini;
    WriteAccounts(ini, Accounts);
    file.Replace(ini.TakeContent());
  } catch (const std::exception& e) {
    throw EQEVSetupNotSaved(RefusedSaveText("The accounts", FileName, e));
  }
}

bool ImportAccountFromIni(const UnicodeString& FileName, TQEVAccount& Account) {
  ClearAccount(Account);
  try {
    RawByteString bytes;
    if (!ReadStateFileBytes(FileName, bytes)) return false;
    const TClassicIni ini(bytes);
    // Each text as the accounts file will give it back once saved, so the
    // account window shows what the file is going to hold.
    auto text = [&ini](const char16_t* aKey) {
      return TrimWhiteSpace(IniValueText(ini.ReadString(u"Identification", aKey, u"")));
    };
    Account.acc_OperatorName = text(u"OperaterName");
    Account.acc_Callsign = text(u"Callsign");
    Account.acc_EMailAddress = text(u"EMailAddress");
    Account.acc_Country = text(u"Country");
    Account.acc_City = text(u"City");
    Account.acc_CityPart = text(u"CityPart");
    Account.acc_PasswordStatic = text(u"PassWord");
    Account.acc_PasswordDynamic = text(u"DynPassWord");
    Account.acc_ClientType = clt_PC;
    return true;
  } catch (...) {
    ClearAccount(Account);
    return false;
  }
}

}  // namespace qev
