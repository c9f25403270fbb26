#include "audio/tuq_qev_cli_dtmf.h"

#include <string>

namespace qev {

namespace {

UnicodeString Widen(const std::string& s) {
  UnicodeString r;
  r.reserve(s.size());
  for (const unsigned char c : s) r.push_back(static_cast<char16_t>(c));
  return r;
}

UnicodeString UpperAscii(UnicodeString s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

struct TWordCode {
  const char16_t* word;
  TQEVCLIDtmfCommandCode code;
};

constexpr TWordCode kWords[] = {
    {u"RESET", fcdc_Reset},     {u"R", fcdc_Reset},         {u"RES", fcdc_Reset},
    {u"NET", fcdc_Network},     {u"N", fcdc_Network},       {u"NETWORK", fcdc_Network},
    {u"STATUS", fcdc_Status},   {u"STA", fcdc_Status},      {u"S", fcdc_Status},
    {u"CONNECT", fcdc_Connect}, {u"C", fcdc_Connect},       {u"CONN", fcdc_Connect},
    {u"EXEC", fcdc_Exec},       {u"EXECUTE", fcdc_Exec},    {u"E", fcdc_Exec},
};

}  // namespace

void RaiseInvalidDtmfCommandCode() { throw EInvalidDTMFCommandCode("Invalid DTMF command code"); }

UnicodeString DtmfCommandToText(const TQEVCLIDtmfCommand& command) {
  UnicodeString r = Widen(command.dc_DtmfText);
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
      r += u":CONNECT:" + command.dc_Server + u":" + Widen(std::to_string(command.dc_Port)) + u":" +
           command.dc_NetworkName;
      break;
    default:
      RaiseInvalidDtmfCommandCode();
  }
  return r;
}

bool ParseDtmfCommandWord(const UnicodeString& word, TQEVCLIDtmfCommandCode& aCode) {
  const UnicodeString upper = UpperAscii(word);
  for (const TWordCode& w : kWords) {
    if (upper == w.word) {
      aCode = w.code;
      return true;
    }
  }
  return false;
}

}  // namespace qev
