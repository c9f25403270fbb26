#include "console/tuq_qev_cli_params.h"

#include <errno.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// A configuration the parameter commands cannot open: the error code, the
// file as given and the system's text ("No such file or directory",
// "Permission denied", "Is a directory", ...).
[[noreturn]] void RaiseConfigNotOpened(int aCode, const UnicodeString& aFileName) {
  throw EFileException("error [" + std::to_string(aCode) + "]: file \"" + FileNameToSys(aFileName) +
                           "\": " + SystemErrorText(aCode),
                       aCode, aFileName);
}

// Runs aChange on a copy of the file and puts the copy in its place. The
// file is opened once and locked from the read to the replacement, so that
// two changes at once each see the other's; the copy replaces exactly the
// file read (a name that leads elsewhere by then is refused).
int32_t ChangeThroughTwin(const UnicodeString& aFileName, UnicodeString& aText, TFileEventer* aEventer,
                          const std::function<void(TIniFileUTF8&)>& aChange) {
  std::unique_ptr<TFileReplaceTarget> file;
  try {
    file = std::make_unique<TFileReplaceTarget>(aFileName, frm_Change, aEventer);
  } catch (const EFileExceptionOpenError& e) {
    RaiseConfigNotOpened(e.Code(), aFileName);
  }
  if (!file->Exists()) RaiseConfigNotOpened(ENOENT, aFileName);
  aText.clear();
  try {
    TFileMoverHandle mover = FileMoverCreate(u"QEV", aEventer, file->DirPath());
    PFileMoverSync sync = FileMoverAddSyncro(mover.get(), file->DirPath());
    UnicodeString twin;
    FileMoverAddMasterFile(sync, *file, twin);
    {
      TBinFile copy;
      CreateFileChecked(copy, twin, aEventer);
      const RawByteString content = file->ReadContent();
      copy.WriteChecked(content.data(), content.size(), aEventer);
      CheckFileWriteError(CloseFileEvented(copy, aEventer), twin);
    }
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
  bool found = false;
  const int32_t rc = ParamGet(Ctx.CfgFileName, Ctx.Word(2), Ctx.Word(3), text, nullptr, &found);
  // A missing file reads as empty, as a missing key does; a mistyped name
  // is told apart for the user.
  if (rc == QEVParamResultOK && !found)
    WriteStdErrLine("WARNING: configuration file \"" + UnicodeToUtf8(Ctx.CfgFileName) +
                    "\" does not exist: its values read as empty");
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
