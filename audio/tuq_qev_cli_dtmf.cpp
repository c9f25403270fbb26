/*
 * Builds the text form of a DTMF command, its digits then ":WORD" and arguments, and reads command
 * words against a table of full names and abbreviations.
 */
#include "audio/tuq_qev_cli_dtmf.h"

#include <string>

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

struct TWordCode {
  const char16_t* word;
  TQEVCLIDtmfCommandCode code;
};

// Each code has its full name and shorter forms. The match is exact after upper-casing, so a form
// not listed, such as "NETW", is refused.
constexpr TWordCode kWords[] = {
    {u"RESET", fcdc_Reset},     {u"R", fcdc_Reset},         {u"RES", fcdc_Reset},
    {u"NET", fcdc_Network},     {u"N", fcdc_Network},       {u"NETWORK", fcdc_Network},
    {u"STATUS", fcdc_Status},   {u"STA", fcdc_Status},      {u"S", fcdc_Status},
    {u"CONNECT", fcdc_Connect}, {u"C", fcdc_Connect},       {u"CONN", fcdc_Connect},
    {u"EXEC", fcdc_Exec},       {u"EXECUTE", fcdc_Exec},    {u"E", fcdc_Exec},
};

UnicodeString PortText(int32_t port) {
  char16_t buf[DecBufSize];
  int32_t size = DecBufSize;
  // The helper gives back where the digits start, and through size how many there are.
  const char16_t* p = Int32ToDecBufW(port, buf, size);
  return UnicodeString(p, static_cast<size_t>(size));
}

}  // namespace

void RaiseInvalidDtmfCommandCode() { throw EInvalidDTMFCommandCode("Invalid DTMF command code"); }

UnicodeString DtmfCommandToText(const TQEVCLIDtmfCommand& command) {
  UnicodeString r = WidenAnsiToUnicode(command.dc_DtmfText);
  switch (command.dc_CmdCode) {
    case fcdc_Reset:
      r += u":RESET";
      break;
    case fcdc_Network:
      r += u":NETWORK:" + command.dc_NetworkName;
      break;
    case fcdc_Exec:
      r += u":EXECUTE:" + command.dc_Script;
      break;
    case fcdc_Status:
      r += u":STATUS";
      break;
    case fcdc_Connect:
      // E.g. digits "123", server "host", port 5000 and network "Net" give
      // "123:CONNECT:host:5000:Net".
      r += u":CONNECT:" + command.dc_Server + u":" + PortText(command.dc_Port) + u":" +
           command.dc_NetworkName;
      break;
    // A code outside the enum raises rather than returning partial text.
    default:
      RaiseInvalidDtmfCommandCode();
  }
  return r;
}

bool ParseDtmfCommandWord(const UnicodeString& word, TQEVCLIDtmfCommandCode& aCode) {
  // Upper-casing first lets "conn" or "Conn" match "CONN".
  const UnicodeString upper = AsciiUpperCaseUnicode(word);
  for (const TWordCode& w : kWords) {
    if (upper == w.word) {
      aCode = w.code;
      return true;
    }
  }
  return false;
}

}  // namespace qev
