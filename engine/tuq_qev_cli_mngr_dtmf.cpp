// DTMF command execution: the command list from its text form, the digits
// collected from the audio engine, commands run at once or deferred.
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_server.h"

namespace qev {

namespace {

// Only the end of the collected text can match; older keys are let go.
constexpr size_t kMaxCollected = 256;

// Returns field aIndex of a colon-separated item, counted from 1, with surrounding white space
// trimmed; a missing field comes back empty, which each caller treats as absent.
UnicodeString Field(const UnicodeString& aItem, int32_t aIndex) {
  UnicodeString f;
  ExtractFieldW(aItem, u':', aIndex, f);
  return TrimWhiteSpace(f);
}

bool Contains(const AnsiString& aText, const AnsiString& aPart) {
  return aText.find(aPart) != AnsiString::npos;
}

}  // namespace

// The command list of a text "digits:WORD:params;..."; items that cannot be used are skipped.
TQEVCLIDtmfCommands TQEVManager::ParseDtmfCommandsText(const UnicodeString& aText, const UnicodeString& aExeDir,
                                                       std::vector<UnicodeString>* aSkipped) {
  TQEVCLIDtmfCommands list;
  // Items are numbered from 1 and split on ';'; blank items, such as the one after a trailing ';',
  // are dropped below without a warning.
  const int32_t count = CountFieldsW(aText, u';');
  for (int32_t n = 1; n <= count; ++n) {
    UnicodeString item;
    ExtractFieldW(aText, u';', n, item);
    item = TrimWhiteSpace(item);
    if (item.empty()) continue;
    // A warning is recorded only when the caller passed a vector; with a null aSkipped, unusable
    // items vanish silently.
    auto skip = [&](const UnicodeString& aWhy) {
      if (aSkipped) aSkipped->push_back(u"WARNING: DTMF command is skipped: \"" + item + u"\": " + aWhy);
    };

    // Upper-casing makes "a" and "A" the same key, so later comparisons are case-blind.
    const UnicodeString digitsU = AsciiUpperCaseUnicode(Field(item, 1));
    if (digitsU.empty()) {
      skip(u"no digits");
      continue;
    }
    bool ascii = true;
    // Each character must be below 0x80 so that narrowing to AnsiString maps it one-to-one and
    // matches the single low byte that CollectDtmfChar stores.
    for (char16_t c : digitsU) ascii = ascii && c < 0x80;
    if (!ascii) {
      skip(u"invalid digits");
      continue;
    }
    const AnsiString digits = NarrowUnicodeToAnsi(digitsU);
    // CollectDtmfChar takes the first command whose digits end the collected text, so a command
    // whose digits contain, or are contained in, another's would shadow it or be shadowed; "12"
    // and "123" cannot both stay. The last overlapping earlier entry is the one named in the
    // warning.
    const TQEVCLIDtmfCommand* hiding = nullptr;
    for (const TQEVCLIDtmfCommand& c : list)
      if (Contains(c.dc_DtmfText, digits) || Contains(digits, c.dc_DtmfText)) hiding = &c;
    if (hiding) {
      skip(u"its digits overlap those of \"" + WidenAnsiToUnicode(hiding->dc_DtmfText) + u"\"");
      continue;
    }

    TQEVCLIDtmfCommandCode code = fcdc_Reset;
    const UnicodeString word = Field(item, 2);
    if (word.empty() || !ParseDtmfCommandWord(word, code)) {
      skip(u"unknown command");
      continue;
    }
    TQEVCLIDtmfCommand cmd;
    cmd.dc_CmdCode = code;
    cmd.dc_DtmfText = digits;
    // Field 3 onward depends on the code: network takes "digits:WORD:network", exec takes a
    // script, connect takes "digits:WORD:server:port:network".
    switch (code) {
      case fcdc_Reset:
        break;
      case fcdc_Network:
        cmd.dc_NetworkName = Field(item, 3);
        if (cmd.dc_NetworkName.empty()) {
          skip(u"no network");
          continue;
        }
        break;
      case fcdc_Exec: {
        const UnicodeString script = Field(item, 3);
        if (script.empty()) {
          skip(u"no script");
          continue;
        }
        // A relative script path is resolved against aExeDir.
        cmd.dc_Script = ExpandPathFromBase(script, aExeDir);
        break;
      }
      case fcdc_Connect: {
        cmd.dc_Server = Field(item, 3);
        cmd.dc_NetworkName = Field(item, 5);
        if (cmd.dc_Server.empty() || cmd.dc_NetworkName.empty()) {
          skip(u"no server or network");
          continue;
        }
        if (!PortFromText(Field(item, 4), cmd.dc_Port)) {
          skip(u"invalid port");
          continue;
        }
        break;
      }
      case fcdc_Status:
      default:
        // The client has no status to key back to the radio.
        skip(u"nothing to report");
        continue;
    }
    // Only items that passed every check above reach the list, in text order, which is also the
    // order of matching.
    list.push_back(std::move(cmd));
  }
  return list;
}

// One detected character: collected, matched against the commands' digits.
void TQEVManager::CollectDtmfChar(char16_t aChar) {
  if (f_CL.System->LogDtmfTones) Log(u"DTMF tone: " + UnicodeString(1, aChar));
  // A new sequence records the tick of its first key and starts from an empty buffer.
  if (!f_Dtmf_Flag) {
    f_Dtmf_Flag = true;
    f_Dtmf_Start_Tick = f_IterTick;
    f_Dtmf_Cmd.clear();
  }
  // Only the low byte is kept, which equals the character for the ASCII digits that the parser
  // accepts.
  f_Dtmf_Cmd += static_cast<char>(aChar & 0xFF);
  // Trimmed from the front to the newest 256 keys: with 257 collected, one is erased, so any
  // suffix of up to 256 keys can still match.
  if (f_Dtmf_Cmd.size() > kMaxCollected) f_Dtmf_Cmd.erase(0, f_Dtmf_Cmd.size() - kMaxCollected);

  TQEVCLIDtmfCommand found;
  bool match = false;
  {
    // The list can be replaced from the owner's thread by SetDtmfCommandsText, so it is read under
    // the same lock.
    std::lock_guard<std::mutex> g(f_DtmfLock);
    for (const TQEVCLIDtmfCommand& c : f_DtmfCommands) {
      const AnsiString& d = c.dc_DtmfText;
      // Suffix match: collected "9*12#" and digits "12#" compare 3 characters from index 2 and
      // match.
      if (!d.empty() && f_Dtmf_Cmd.size() >= d.size() &&
          f_Dtmf_Cmd.compare(f_Dtmf_Cmd.size() - d.size(), d.size(), d) == 0) {
        // A copy is taken so that execution runs after the lock is released.
        found = c;
        match = true;
        break;
      }
    }
  }
  if (!match) return;
  if (f_CL.System->LogDtmfCommands) Log(u"Detected DTMF command: " + DtmfCommandToText(found));
  // The buffer is emptied after a match, so the keys of one command cannot help to match the next.
  f_Dtmf_Flag = false;
  f_Dtmf_Cmd.clear();
  ExecuteDtmfCommand(found);
}

// A matched command run or deferred.
void TQEVManager::ExecuteDtmfCommand(const TQEVCLIDtmfCommand& aCommand) {
  UnicodeString server;
  int32_t port = 0;
  switch (aCommand.dc_CmdCode) {
    // Reset and exec leave nothing deferred and do not touch the protocol.
    case fcdc_Reset:
    case fcdc_Exec:
      // Scripts are never started.
      return;
    case fcdc_Network:
      // Without a current server, address and port stay empty and 0.
      if (const TQEVServerRef s = f_Attr->Server()) {
        server = s->MainServerAddress();
        port = s->MainServerPort();
      }
      break;
    case fcdc_Connect:
      server = aCommand.dc_Server;
      port = aCommand.dc_Port;
      break;
    default:
      RaiseInvalidDtmfCommandCode();
  }
  // Receiving is stopped at the protocol's queue before the change is stored; the change itself
  // waits for RunDeferredDtmfCommand.
  f_Proto->ProtoQueue_RxDisable();
  const UnicodeString text = DtmfCommandToText(aCommand);
  if (f_CL.System->LogDtmfCommands) Log(u"Deffered DTMF command: " + text);
  // A second match before the deferred run overwrites every stored field, so only the latest
  // command is carried out.
  f_DtmfDeffered = true;
  f_DtmfDefferedText = text;
  f_DtmfDefferedCmd = aCommand.dc_CmdCode;
  f_DtmfDefferedServer = server;
  f_DtmfDefferedPort = port;
  f_DtmfDefferedNetwork = aCommand.dc_NetworkName;
}

// The deferred command carried out as a change of server.
void TQEVManager::RunDeferredDtmfCommand() {
  if (!f_DtmfDeffered) return;
  if (f_CL.System->LogDtmfCommands) Log(u"Execute deffered DTMF command: " + f_DtmfDefferedText);
  // Cleared first, so one deferral runs exactly once even if ChangeServer leads back here.
  f_DtmfDeffered = false;
  const UnicodeString server = f_DtmfDefferedServer;
  const int32_t port = f_DtmfDefferedPort;
  const UnicodeString network = f_DtmfDefferedNetwork;
  ChangeServer(server, port, network);
}

}  // namespace qev
