#include "audio/tuq_qev_ifc_file.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"

namespace qev {

namespace {

std::atomic<const TFileLineCallHook*> g_CallHook{nullptr};

}  // namespace

void SetFileLineCallHookForTests(const TFileLineCallHook* aHook) { g_CallHook.store(aHook); }

int32_t TQEVRadioIfcFILE::HookedStep() {
  const TFileLineCallHook* hook = g_CallHook.load();
  if (!hook || !*hook) return 0;
  const int32_t code = (*hook)(f_FILE_NameS);
  if (code != 0) f_FILE_LastErrorText = Utf8StrToUnicodeStr(FormatFileOpenError(code, f_FILE_NameS));
  return code;
}

TQEVRadioIfcFILE::TQEVRadioIfcFILE(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg,
                                   const UnicodeString& aDeviceName)
    : TQEVRadioIfc(aManager, rit_FILE, aDeviceNameCfg, aDeviceName, aDeviceName), f_FILE_NameS(aDeviceName) {}

TQEVRadioIfcFILE::~TQEVRadioIfcFILE() { CloseInDestructor(); }

int32_t TQEVRadioIfcFILE::CreateFlag() {
  // A new empty file renamed over the name: what stood there (a file, a
  // link, a pipe) is replaced, never written through or emptied.
  if (const int32_t hooked = HookedStep()) return hooked;
  try {
    ReplaceWithEmptyFile(f_FILE_NameS);
    return 0;
  } catch (const EFileException& e) {
    f_FILE_LastErrorText = Utf8StrToUnicodeStr(e.what());
    return e.Code() != 0 ? e.Code() : EIO;
  }
}

int32_t TQEVRadioIfcFILE::DeleteFlag() {
  // Clearing is judged as writing is: the entry itself goes (never what a
  // link leads to), and where others change the directory only this user's
  // own file or link (another user's file, a FIFO, a device or a second name
  // of some file stays, and the refusal says why).
  if (const int32_t hooked = HookedStep()) return hooked;
  std::string refusal;
  const int code = RemoveFileEntry(f_FILE_NameS, &refusal);
  if (code == 0 || code == ENOENT) return 0;
  f_FILE_LastErrorText =
      Utf8StrToUnicodeStr(refusal.empty() ? FormatFileDeleteError(code, f_FILE_NameS) : refusal);
  return code;
}

int32_t TQEVRadioIfcFILE::SetOff() {
  if (!f_FILE_Used || f_FILE_ModeAccess != wam_WRITE) return 0;
  return Inverted() ? CreateFlag() : DeleteFlag();
}

// A written wire starts "off", whatever an earlier run left behind.
int32_t TQEVRadioIfcFILE::OpenDevice() { return SetOff(); }

// And is left "off": an inverted wire keeps its file.
int32_t TQEVRadioIfcFILE::CloseDevice() {
  SetOff();
  return 0;
}

int32_t TQEVRadioIfcFILE::PingDevice() {
  bool value = false;
  if (!f_FILE_Used || f_FILE_ModeAccess != wam_WRITE) return GetWireValue(0, 0, value);
  // A written wire is never read back: only whether its path can still be
  // looked at counts, and no read's refusal is said about it.
  if (const int32_t hooked = HookedStep()) return hooked;
  int error = 0;
  EntryPresentAsRead(f_FILE_NameS, nullptr, &error);
  if (error != 0) f_FILE_LastErrorText = Utf8StrToUnicodeStr(FormatFileOpenError(error, f_FILE_NameS));
  return error;
}

void TQEVRadioIfcFILE::GetWiresList(TQEVIfcWires& aList) { aList = {{u"FILE", kWireCanRead | kWireCanWrite}}; }

UnicodeString TQEVRadioIfcFILE::GetErrorText(int32_t aCode) {
  return aCode != 0 ? f_FILE_LastErrorText : UnicodeString();
}

int32_t TQEVRadioIfcFILE::SetWireValue(int32_t, bool aValue) {
  const int32_t code = (aValue == Inverted()) ? DeleteFlag() : CreateFlag();
  if (code != 0) f_LastErrorCode = code;
  return code;
}

int32_t TQEVRadioIfcFILE::VerifyDevice() {
  if (f_FILE_Used && f_FILE_ModeAccess == wam_WRITE) {
    if (const int32_t hooked = HookedStep()) return hooked;
    const int code = ProbeFileBeside(f_FILE_NameS);
    if (code != 0) f_FILE_LastErrorText = Utf8StrToUnicodeStr(FormatFileCreateError(code, f_FILE_NameS));
    return code;
  }
  return PingDevice();
}

int32_t TQEVRadioIfcFILE::GetWireValue(int32_t, int32_t, bool& aValue) {
  aValue = false;
  if (const int32_t hooked = HookedStep()) return hooked;
  // A presence is a read: another user's entry where others change the
  // directory (or a file they may write), or any entry where others may
  // rename, counts as nothing there, said once while it stays.
  std::string refusal;
  int error = 0;
  const bool exists = EntryPresentAsRead(f_FILE_NameS, &refusal, &error);
  // A path that cannot be looked at (a folder that cannot be read) is a
  // failed read, not an absent flag.
  if (error != 0) {
    f_FILE_LastErrorText = Utf8StrToUnicodeStr(FormatFileOpenError(error, f_FILE_NameS));
    return error;
  }
  // Said as it begins: while the flag comes and goes the reason's words
  // change (a file there, or none) but not the refusal.
  if (refusal.empty() != f_FILE_Refusal.empty()) {
    f_FILE_Refusal = refusal;
    if (!refusal.empty())
      call_Info(u"WARNING: FILE " + Utf8StrToUnicodeStr(FileNameShown(f_DeviceNameOpen)) + u" counts as absent: " +
                Utf8StrToUnicodeStr(refusal));
  }
  // A refused look keys nothing, inverted or not: a line that cannot be
  // judged is never the one that starts a transmission.
  aValue = refusal.empty() && exists != Inverted();
  return 0;
}

void TQEVRadioIfcFILE::ResetEmulatedSignal(int32_t) {
  if (!f_FILE_Used || f_FILE_ModeAccess != wam_READ) return;
  const int32_t code = Inverted() ? CreateFlag() : DeleteFlag();
  if (code != 0) {
    f_LastErrorCode = code;
    ReportFault(code, f_FILE_LastErrorText);
  }
}

TQEVIfcWireRegisterError TQEVRadioIfcFILE::RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString&,
                                                        TQEVWireInvertedMode aInverted, const UnicodeString&,
                                                        const UnicodeString&, int32_t& aWireIdx) {
  if (f_FILE_Used) return iwre_WireAlreadyUsed;
  f_FILE_ModeAccess = aAccess;
  f_FILE_ModeInverted = aInverted;
  f_FILE_Used = true;
  aWireIdx = 0;
  return iwre_OK;
}

void TQEVRadioIfcFILE::UnRegisterWire(int32_t) {
  if (!f_FILE_Used) return;
  if (f_Status == ris_OPENED) SetOff();
  f_FILE_Used = false;
}

}  // namespace qev
