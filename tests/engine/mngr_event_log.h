// The owner's events of a manager written down as short text lines, for the
// tests of connection control, timed sounds and DTMF commands. The handlers
// run in the owner's thread, the test's, so the lines need no lock.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_logininfo.h"

namespace qev::mngrtest {

// Bind routes each handler into one line, headed by the event's name. OnInfo is the exception: its
// pulled log text goes to Info. Tests then check the lines by exact match, by prefix, or from an
// index on.
class TEventLog {
 public:
  // Binds the events (before StartQEV); aOnReadDynPass, when set, runs inside OnReadDynPass.
  void Bind(TQEVManager& m) {
    // Kept so OnInfo and OnConnectStatusChanged can query the manager when they fire.
    f_M = &m;
    // Builds a handler that records only the name. aName is a string literal, so the captured
    // pointer stays valid.
    auto ev = [this](const char* aName) { return [this, aName] { Add(aName); }; };
    // Builds a handler that records the name, a space and the text.
    auto text = [this](const char* aName) {
      return [this, aName](const UnicodeString& t) { Add(std::string(aName) + " " + UnicodeStrToUtf8(t)); };
    };
    // Records the name, the code and the first text, and ignores the second text.
    auto appError = [this](const char* aName) {
      return [this, aName](int32_t aCode, const UnicodeString& aText, const UnicodeString&) {
        Add(std::string(aName) + " " + std::to_string(aCode) + " " + UnicodeStrToUtf8(aText));
      };
    };
    // Drains every line GetInfo has pending each time it fires. A line that starts with the
    // reconnect-pause prefix also raises Pauses.
    m.OnInfo = [this] {
      UnicodeString s;
      while (f_M->GetInfo(s)) {
        Info.push_back(UnicodeStrToUtf8(s));
        if (s.rfind(u"Reconnect pause (ms): ", 0) == 0) ++Pauses;
      }
    };
    m.OnConnecting = [this](const UnicodeString& a, int32_t p) {
      Add("Connecting " + UnicodeStrToUtf8(a) + ":" + std::to_string(p));
    };
    m.OnConnectError = text("ConnectError");
    m.OnProtocolInitiated = ev("Initiated");
    m.OnDisconnecting = ev("Disconnecting");
    m.OnDisconnected = ev("Disconnected");
    m.OnPeerDisconnected = ev("PeerDisconnected");
    m.OnServerTimeout = ev("ServerTimeout");
    m.OnServerTimeoutHard = ev("ServerTimeoutHard");
    m.OnSessionExpired = ev("SessionExpired");
    m.OnServerProtocolError = appError("ServerProtocolError");
    // The password cycle is written as its number.
    m.OnServerAnswerWrong = [this](TQEVPasswordCycle c, const UnicodeString& pw, const UnicodeString&) {
      Add("AnswerWrong " + std::to_string(c) + " " + UnicodeStrToUtf8(pw));
    };
    m.OnServerAnswerBlock = text("AnswerBlock");
    m.OnServerAnswerError = text("AnswerError");
    m.OnServerAnswerDupl = text("AnswerDupl");
    m.OnProxyConnectError = [this](TQEVProxyType, const UnicodeString& t) {
      Add("ProxyConnectError " + UnicodeStrToUtf8(t));
    };
    m.OnBackupModeChanged = [this](bool b) { Add(std::string("BackupMode ") + (b ? "1" : "0")); };
    m.OnWorkModeChanged = [this](bool b) { Add(std::string("WorkMode ") + (b ? "1" : "0")); };
    // The line status is read from the manager when the event fires, not passed in.
    m.OnConnectStatusChanged = [this] { Add(std::string("ConnectLine ") + (f_M->ConnectLineStatus() ? "1" : "0")); };
    m.OnManagerStart = ev("ManagerStart");
    m.OnManagerError = appError("ManagerError");
    m.OnManagerWrongStaticPassword = text("WrongStaticPassword");
    m.OnGotDynamicPassword = [this](const UnicodeString& pw, bool abort) {
      Add("GotDynamicPassword " + UnicodeStrToUtf8(pw) + (abort ? " abort" : ""));
    };
    m.OnGotNewDynamicPassword = [this](const UnicodeString& e, const UnicodeString& s, const UnicodeString& pw,
                                       bool abort) {
      Add("GotNewDynamicPassword " + UnicodeStrToUtf8(e) + " " + UnicodeStrToUtf8(s) + " " + UnicodeStrToUtf8(pw) +
          (abort ? " abort" : ""));
    };
    // Logs the two names, then fills the login info with whatever the test put in StoredEMailOnly
    // and StoredEMailServer beforehand.
    m.OnReadDynPass = [this](const UnicodeString& e, const UnicodeString& s, TQEVLoginInfo& li) {
      Add("ReadDynPass " + UnicodeStrToUtf8(e) + " " + UnicodeStrToUtf8(s));
      li.f_PassDynEMailOnly = StoredEMailOnly;
      li.f_PassDynEMailServer = StoredEMailServer;
    };
    m.OnChangeServer = [this](const UnicodeString& a, int32_t p, const UnicodeString& n) {
      Add("ChangeServer " + UnicodeStrToUtf8(a) + ":" + std::to_string(p) + " " + UnicodeStrToUtf8(n));
    };
    m.OnExternalSoundStart = ev("ExternalSoundStart");
    m.OnServiceSoundStarted = [this](TQEVServiceSound s) { Add("ServiceSoundStarted " + std::to_string(s)); };
    m.OnServiceSoundStopped = [this](TQEVServiceSound s) { Add("ServiceSoundStopped " + std::to_string(s)); };
  }

  void Add(const std::string& aLine) { Lines.push_back(aLine); }
  // Counts whole lines that equal aLine.
  int Count(const std::string& aLine) const { return static_cast<int>(std::count(Lines.begin(), Lines.end(), aLine)); }
  // rfind at position 0 matches only at the start, so this counts the lines beginning with
  // aPrefix.
  int CountPrefix(const std::string& aPrefix) const {
    return static_cast<int>(
        std::count_if(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.rfind(aPrefix, 0) == 0; }));
  }
  bool HasInfo(const std::string& aLine) const { return std::find(Info.begin(), Info.end(), aLine) != Info.end(); }
  // The events, then a -- log: separator, then the Info lines, each ending in a newline.
  std::string All() const {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    s += "-- log:\n";
    for (const auto& l : Info) s += l + "\n";
    return s;
  }
  // The events from index aFrom on, one per line, without the log.
  std::string From(size_t aFrom) const {
    std::string s;
    for (size_t i = aFrom; i < Lines.size(); ++i) s += Lines[i] + "\n";
    return s;
  }

  std::vector<std::string> Lines;
  std::vector<std::string> Info;
  // Reconnect-pause lines seen by OnInfo.
  int Pauses = 0;
  // What the owner's store of dynamic passwords answers.
  UnicodeString StoredEMailOnly;
  UnicodeString StoredEMailServer;

 private:
  // Null until Bind, which sets it before any handler can fire.
  TQEVManager* f_M = nullptr;
};

}  // namespace qev::mngrtest
