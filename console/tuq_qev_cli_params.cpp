#include "console/tuq_qev_cli_params.h"

#include <functional>
#include <vector>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

constexpr int32_t kCopyBufSize = 65536;

[[noreturn]] void RaiseConfigMissing(const UnicodeString& aFileName) {
  constexpr int kNotFound = 2;
  throw EFileException("error [" + std::to_string(kNotFound) + "]: file \"" + FileNameToSys(aFileName) +
                       "\": " + SystemErrorText(kNotFound));
}

// Runs aChange on a copy of the file and puts the copy in its place.
int32_t ChangeThroughTwin(const UnicodeString& aFileName, UnicodeString& aText, TFileEventer* aEventer,
                          const std::function<void(TIniFileUTF8&)>& aChange) {
  const UnicodeString full = ExpandFileNameAsOpened(aFileName);
  if (!FileExists(full)) RaiseConfigMissing(full);
  aText.clear();
  try {
    TFileMoverHandle mover = FileMoverCreate(u"QEV", aEventer, ExtractFileDir(full));
    PFileMoverSync sync = FileMoverAddSyncro(mover.get(), ExtractFilePath(full));
    UnicodeString twin;
    FileMoverAddMasterFile(sync, ExtractFileName(full), twin);
    std::vector<char> buf(kCopyBufSize);
    const int rc = CopyFileCode(full, twin, buf.data(), aEventer, kCopyBufSize);
    if (rc != 0) throw EFileException(FormatFileCreateError(rc, twin));
    {
      TIniFileUTF8 ini(twin, true);
      ini.SetEventer(aEventer);
      aChange(ini);
      ini.Save();
    }
    FileMoverCopyMoveCommit(mover.get());
    FileMoverFree(mover);
  } catch (const std::exception& e) {
    aText = Utf8StrToUnicodeStr(e.what());
    return QEVParamResultFailed;
  }
  return QEVParamResultOK;
}

}  // namespace

int32_t ParamGet(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                 UnicodeString& aText, TFileEventer* aEventer) {
  aText.clear();
  try {
    TIniFileUTF8 ini(aFileName);
    ini.SetEventer(aEventer);
    aText = TrimWhiteSpace(ini.ReadStringOriginal(aSection, aKey, UnicodeString()));
  } catch (const std::exception& e) {
    aText = Utf8StrToUnicodeStr(e.what());
    return QEVParamResultFailed;
  }
  return QEVParamResultOK;
}

int32_t ParamSet(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                 UnicodeString& aText, const UnicodeString& aValue, TFileEventer* aEventer) {
  return ChangeThroughTwin(aFileName, aText, aEventer,
                           [&](TIniFileUTF8& ini) { ini.WriteString(aSection, aKey, aValue); });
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

}  // namespace

int Cmd_ParamGet(TQEVConsoleContext& Ctx) {
  UnicodeString text;
  const int32_t rc = ParamGet(Ctx.CfgFileName, Ctx.Word(2), Ctx.Word(3), text);
  if (rc == QEVParamResultOK) {
    if (!text.empty()) {
      Ctx.Out->WriteLine(Ctx.ToOutput(text));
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
  int32_t rc = ParamSet(Ctx.CfgFileName, u"Manager", u"ManagerAddress", text, Ctx.Word(2));
  if (rc == QEVParamResultOK) rc = ParamSet(Ctx.CfgFileName, u"Manager", u"ManagerPort", text, Ctx.Word(3));
  return Finish(rc, text);
}

}  // namespace qev
