/*
 * Registers the PTT, COS, LIGHT and CONNECT lines and the static lines of a [Radio] section
 * through caller-supplied callbacks. Each refusal or thrown error becomes one "ERROR: " text
 * passed to Report, and one combined pass flag is returned. The manager wrappers bind those
 * callbacks to a TQEVManager. They also release every line and render a status listing, and those
 * two hold the manager's signaler lock for their whole run.
 */
#include "engine/tuq_qev_cli_radio_lines.h"

#include "audio/tuq_qev_ifc_line.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_cli_const.h"

namespace qev {

// Every configured line is tried even after an earlier one fails, so a single call reports all
// refusals, not just the first.
bool RegisterRadioLines(const TQEVCfgSection_Radio& R, const TRegisterSignalLine& Register,
                        const TRegisterStaticLines& RegisterStatic,
                        const std::function<void(const UnicodeString&)>& Report) {
  bool Passed = true;
  struct TLine {
    TQEVIfcSignalType Signal;
    // A reference into R, not a copy; the table is only used inside this call while R is alive.
    const UnicodeString& Cfg;
    const char16_t* Prefix;
  };
  const TLine Lines[] = {{ist_PTT, R.PTTCfg, u"ERROR: PTT: "},
                         {ist_COS, R.COSCfg, u"ERROR: COS: "},
                         {ist_LIGHT, R.rad_LightCfg, u"ERROR: LIGHT: "},
                         {ist_CONNECT, R.rad_ConnectCfg, u"ERROR: CONNECT: "}};
  for (const TLine& L : Lines) {
    // An empty setting means the line is not used: it is neither registered nor reported.
    if (L.Cfg.empty()) continue;
    try {
      // A line whose device could never work is refused as one that cannot
      // be registered: nothing would ever be sent or keyed through it.
      UnicodeString Error = RadioIfcDeviceArgumentError(L.Cfg);
      // The || short-circuits, so Register is never called for a device already refused. If
      // Register fails without filling Error, only the prefix is reported.
      if (!Error.empty() || !Register(L.Signal, L.Cfg, Error)) {
        Report(L.Prefix + Error);
        Passed = false;
      }
    } catch (const std::exception& e) {
      // Catching per line lets the remaining lines still be tried after one throws.
      Report(L.Prefix + Utf8StrToUnicodeStr(e.what()));
      Passed = false;
    }
  }
  try {
    TQEVIfcErrorList Errors;
    RegisterStatic(R.rad_StaticCfg, Errors);
    for (size_t i = 0; i < Errors.size(); ++i) {
      UnicodeString Error = Errors[i].Error;
      // An entry with no error of its own is still checked for a device that could never work; an
      // entry clean on both counts is skipped.
      if (Error.empty()) Error = RadioIfcDeviceArgumentError(Errors[i].Cfg);
      if (Error.empty()) continue;
      // The number is the one-based position in the error list: the third entry is reported as
      // "STATIC[3]".
      Report(u"ERROR: STATIC[" + IntToUnicodeStr(static_cast<int64_t>(i + 1)) + u"]: " + Error);
      Passed = false;
    }
  } catch (const std::exception& e) {
    // A throw here ends the static check at once, so it is reported once for STATIC as a whole
    // rather than per entry.
    Report(u"ERROR: STATIC: " + Utf8StrToUnicodeStr(e.what()));
    Passed = false;
  }
  return Passed;
}

bool RegisterManagerRadioLines(TQEVManager& aManager, const TQEVCfgSection_Radio& R,
                               const std::function<void(const UnicodeString&)>& Report) {
  // Both lambdas hold the manager by reference; RegisterRadioLines only calls them during this
  // call.
  return RegisterRadioLines(
      R,
      [&aManager](TQEVIfcSignalType aSignal, const UnicodeString& aCfg, UnicodeString& aError) {
        return aManager.RegisterSignalInterface(aSignal, aCfg, aError);
      },
      [&aManager](const UnicodeString& aCfg, TQEVIfcErrorList& aErrors) {
        aManager.RegisterStaticInterfaces(aCfg, aErrors);
      },
      Report);
}

void UnregisterManagerRadioLines(TQEVManager& aManager) {
  // The guard is held until return, so no other holder of the lock sees the signaler half emptied.
  auto Guard = aManager.SignalerLock();
  aManager.Signaler().UnregisterAll();
}

std::vector<UnicodeString> RadioInterfaceStatusLines(TQEVManager& aManager, bool aPttEnabled) {
  std::vector<UnicodeString> Lines{u"Radio interface status:"};
  // An index outside the name table shows "?" instead of reading past the table's end.
  auto Word = [](const auto& Table, size_t Index) {
    return Index < Table.size() ? UnicodeString(Table[Index]) : UnicodeString(u"?");
  };
  // The lock covers every read below, so all lines describe one state of the signaler.
  auto Guard = aManager.SignalerLock();
  const TQEVSignaler& S = aManager.Signaler();
  for (const TQEVIfcSignalType Signal : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT}) {
    const UnicodeString Name = Word(IfcSignalTypeNames, Signal);
    // This check comes first, so an unassigned PTT reads plain "not used" whatever aPttEnabled is.
    if (!S.AssignedSignal(Signal)) {
      Lines.push_back(u"  " + Name + u": not used");
      continue;
    }
    if (Signal == ist_PTT && !aPttEnabled) {
      Lines.push_back(u"  " + Name + u": not used (PttEnabled=no)");
      continue;
    }
    // Produces, for example, "  COS: <type>:<device>:<wire>:<inversion>: ON", with fields joined
    // by colons.
    Lines.push_back(u"  " + Name + u": " + Word(RadioIfcTypeNames, S.SignalInterfaceType(Signal)) + u":" +
                    S.SignalDeviceNameShow(Signal) + u":" + S.SignalWireName(Signal) + u":" +
                    Word(WireInvertedModeNames, S.SignalInvertedMode(Signal)) + u": " +
                    (S.SignalIsOpened(Signal) ? u"ON" : u"OFF"));
  }
  const size_t Count = S.GetStaticSignalsCount();
  // With no static lines, one "not used" line stands in for the whole group.
  if (Count == 0) Lines.push_back(u"  STATIC: not used");
  for (size_t i = 0; i < Count; ++i)
    Lines.push_back(u"  STATIC[" + IntToUnicodeStr(static_cast<int64_t>(i + 1)) + u"]: " +
                    Word(RadioIfcTypeNames, S.StaticSignalInterfaceType(i)) + u":" + S.StaticSignalDeviceNameShow(i) +
                    u":" + S.StaticSignalWireName(i) + u":" +
                    Word(WireInvertedModeNames, S.StaticSignalInvertedMode(i)) + u": " +
                    (S.StaticSignalIsOpened(i) ? u"ON" : u"OFF"));
  return Lines;
}

}  // namespace qev
