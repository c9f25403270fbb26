#include "console/tuq_qev_cli_params.h"

#include <errno.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_types.h"

namespace qev {

namespace {

// A configuration the parameter commands cannot open: the error code, the
// file as given and the system's text ("No such file or directory",
// "Permission denied", "Is a directory", ...).
[[noreturn]] void RaiseConfigNotOpened(int aCode, const UnicodeString& aFileName) {
  throw EFileException("error [" + std::to_string(aCode) + "]: file \"" + FileNameShown(aFileName) +
                           "\": " + SystemErrorText(aCode),
                       aCode, aFileName);
}

// Runs aChange on the file's content and puts the result in its place. The
// file is opened once and locked from the read to the replacement, so that
// two changes at once each see the other's; the new content replaces exactly
// the file read (a name that leads elsewhere by then is refused). The new
// content is staged beside the file: no directory is made.
int32_t ChangeThroughTwin(const UnicodeString& aFileName, UnicodeString& aText, TFileEventer* aEventer,
                          const std::function<void(TIniFileUTF8&)>& aChange) {
  std::unique_ptr<TFileReplaceTarget> file;
  try {
    file = std::make_unique<TFileReplaceTarget>(aFileName, frm_Change, aEventer, wcn_Secret);
  } catch (const EFileNotRegular&) {
    throw;  // says what is at the name
  } catch (const EFileWriteRefused&) {
    throw;  // says where, why and what to do
  } catch (const EFileExceptionOpenError& e) {
    // Only a file that is not there ends the program as missing; one that is
    // there but cannot be opened fails the change, as it fails a read.
    if (e.Code() == ENOENT || e.Code() == ENOTDIR) RaiseConfigNotOpened(e.Code(), aFileName);
    aText = Utf8StrToUnicodeStr(e.what());
    return QEVParamResultFailed;
  } catch (const EFileLockedByOther& e) {
    // The file is there; another program's change keeps this one out.
    aText = Utf8StrToUnicodeStr(e.what());
    return QEVParamResultFailed;
  }
  if (!file->Exists()) RaiseConfigNotOpened(ENOENT, aFileName);
  aText.clear();
  try {
    // What a killed change of an earlier build left beside the file.
    FileMoverSweepLeftovers(file->DirFd(), u"QEV");
    TIniFileUTF8 ini(*file);
    ini.SetEventer(aEventer);
    aChange(ini);
    file->Replace(ini.TakeContent());
  } catch (const std::exception& e) {
    aText = Utf8StrToUnicodeStr(e.what());
    return QEVParamResultFailed;
  }
  return QEVParamResultOK;
}

struct TConfigKey {
  const char16_t* Section;
  const char16_t* Key;
};

// The configuration's keys that hold a port. The reader takes a value there
// that is no port for the key's default (or for no port at all), so such a
// value is refused before anything is written.
constexpr TConfigKey kPortKeys[] = {
    {u"Server", u"ServerPort"},  {u"Server", u"ForcedBackupServerPort"}, {u"Manager", QEV_KEY_ManagerPort},
    {u"Internet", QEV_KEY_ProxyPort}, {u"Command", u"CommandPort"},     {u"Command", u"AmplitudePort"},
};

// Whether a section and key typed on the command line name that key of the
// configuration as its reader finds it (blanks around, letter case aside).
bool NamesKey(const UnicodeString& aSection, const UnicodeString& aKey, const TConfigKey& k) {
  return UnicodeSameText(TrimWhiteSpace(aSection), k.Section) && UnicodeSameText(TrimWhiteSpace(aKey), k.Key);
}


void RefuseNonPort(const UnicodeString& aSection, const UnicodeString& aKey, const UnicodeString& aValue) {
  if (TrimWhiteSpace(aValue).empty()) return;  // a cleared port: the default is meant
  for (const TConfigKey& k : kPortKeys) {
    if (!NamesKey(aSection, aKey, k)) continue;
    int32_t port = 0;
    if (PortFromText(aValue, port)) return;
    throw Exception("[" + UnicodeToUtf8(k.Section) + "] " + UnicodeToUtf8(k.Key) + "=" +
                    UnicodeToUtf8(TrimWhiteSpace(aValue)) +
                    " is not a port (1 to 65535): the configuration file is not changed");
  }
}

}  // namespace

bool IsSecretKey(const UnicodeString& /*aSection*/, const UnicodeString& aKey) {
  // Every file the parameter commands may be pointed at names its passwords
  // so ([Auth] Password and DynamicPassword, [Internet] ProxyPassword, an
  // account's Password, the accounts file's PassWord and DynPassWord),
  // whatever the section.
  static const UnicodeString kEnding = u"password";
  const UnicodeString key = AsciiLowerCaseUnicode(TrimWhiteSpace(aKey));
  return key.size() >= kEnding.size() && key.compare(key.size() - kEnding.size(), kEnding.size(), kEnding) == 0;
}

int32_t ParamGet(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                 UnicodeString& aText, TFileEventer* aEventer, bool* rFileFound) {
  aText.clear();
  if (rFileFound) *rFileFound = false;
  try {
    TIniFileUTF8 ini(aFileName);
    ini.SetEventer(aEventer);
    if (rFileFound) *rFileFound = ini.Exists();
    aText = TrimWhiteSpace(ini.ReadStringOriginal(aSection, aKey, UnicodeString()));
  } catch (const std::exception& e) {
    aText = Utf8StrToUnicodeStr(e.what());
    return QEVParamResultFailed;
  }
  return QEVParamResultOK;
}

int32_t ParamSet(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                 UnicodeString& aText, const UnicodeString& aValue, TFileEventer* aEventer) {
  return ChangeThroughTwin(aFileName, aText, aEventer, [&](TIniFileUTF8& ini) {
    RefuseNonPort(aSection, aKey, aValue);
    ini.WriteString(aSection, aKey, aValue);
  });
}

int32_t ParamDelete(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                    UnicodeString& aText, TFileEventer* aEventer) {
  return ChangeThroughTwin(aFileName, aText, aEventer, [&](TIniFileUTF8& ini) {
    ini.WriteEmptySections = true;
    ini.DeleteParameter(aSection, aKey);
  });
}

namespace {

// A failure's text goes to standard error as "ERROR: " + text.
int Finish(int32_t aResult, const UnicodeString& aText) {
  if (aResult != QEVParamResultOK && !aText.empty()) WriteStdErrLine("ERROR: " + UnicodeStrToAnsiStr(aText));
  return aResult;
}

// The value through the output converter, but a byte in it that is not
// UTF-8 (a file name in another encoding) comes out as that very byte, so
// the name printed is the name the program uses.
std::string ValueToOutput(TQEVConsoleContext& Ctx, const UnicodeString& aText) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i <= aText.size(); ++i) {
    const bool escaped = i < aText.size() && IsEscapedByteAt(aText, i);
    if (!escaped && i < aText.size()) continue;
    if (i > from) out += Ctx.ToOutput(aText.substr(from, i - from));
    if (escaped) out += static_cast<char>(aText[i] - kByteEscapeBase);
    from = i + 1;
  }
  return out;
}

}  // namespace

int Cmd_ParamGet(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  bool found = false;
  const int32_t rc = ParamGet(Ctx.CfgFileName, Ctx.Word(2), Ctx.Word(3), text, nullptr, &found);
  // A missing file reads as empty, as a missing key does; a mistyped name
  // is told apart for the user.
  if (rc == QEVParamResultOK && !found)
    WriteStdErrLine("WARNING: configuration file \"" + FileNameShown(Ctx.CfgFileName) +
                    "\" does not exist: its values read as empty");
  if (rc == QEVParamResultOK) {
    if (!text.empty()) {
      Ctx.Out->WriteLine(ValueToOutput(Ctx, text));
      Ctx.Out->Flush();
    }
    return 0;
  }
  return Finish(rc, text);
}

int Cmd_ParamSet(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  return Finish(ParamSet(Ctx.CfgFileName, Ctx.Word(2), Ctx.Word(3), text, Ctx.Word(4)), text);
}

int Cmd_ParamClear(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  return Finish(ParamSet(Ctx.CfgFileName, Ctx.Word(2), Ctx.Word(3), text, UnicodeString()), text);
}

int Cmd_ParamDelete(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  return Finish(ParamDelete(Ctx.CfgFileName, Ctx.Word(2), Ctx.Word(3), text), text);
}

int Cmd_SetAuthPass(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  return Finish(ParamSet(Ctx.CfgFileName, u"Auth", u"Password", text, Ctx.Word(2)), text);
}

int Cmd_SetManager(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  // Both keys in one change: the file never holds the new address with the old port.
  return Finish(ChangeThroughTwin(Ctx.CfgFileName, text, nullptr,
                                  [&](TIniFileUTF8& ini) {
                                    RefuseNonPort(u"Manager", QEV_KEY_ManagerPort, Ctx.Word(3));
                                    ini.WriteString(u"Manager", u"ManagerAddress", Ctx.Word(2));
                                    ini.WriteString(u"Manager", u"ManagerPort", Ctx.Word(3));
                                  }),
                text);
}

}  // namespace qev
