/*
 * Reads, sets and deletes one key of a UTF-8 INI file and reports failure as QEVParamResultFailed
 * with the exception text in aText. ParamGet reads the file where it lies. ParamSet and
 * ParamDelete go through ChangeThroughTwin, which registers a twin of the file with a file mover,
 * copies the file into it, applies the change to the twin and saves it, and only then commits the
 * mover.
 */
#include "console/tuq_qev_param_cmds.h"

#include <functional>
#include <vector>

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
  const UnicodeString full = ExpandFileName(aFileName);
  // This check sits before the try, so a missing file raises EFileException to the caller instead
  // of giving a failed result.
  if (!FileExists(full)) RaiseConfigMissing(full);
  aText.clear();
  try {
    TFileMoverHandle mover = FileMoverCreate(u"QEV", aEventer, ExtractFileDir(full));
    PFileMoverSync sync = FileMoverAddSyncro(mover.get(), ExtractFilePath(full));
    UnicodeString twin;
    FileMoverAddMasterFile(sync, ExtractFileName(full), twin);
    std::vector<char> buf(kCopyBufSize);
    const int rc = CopyFileCode(full, twin, buf.data(), aEventer, kCopyBufSize);
    // A nonzero copy code raises inside the try and so turns into a failed result carrying the
    // formatted message.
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
    // what() holds UTF-8, so it is converted before it goes back to the caller.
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
    // A missing key gives an empty default, so an absent key reads as an empty text with an OK
    // result.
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

}  // namespace qev
