/*
 * Checks the two DTMF command conversions. DtmfCommandToText writes the DTMF text, then
 * colon-separated fields picked by the command code. ParseDtmfCommandWord maps a typed word to a
 * code and returns whether the word was accepted.
 */
#include "audio/tuq_qev_cli_dtmf.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

TEST(DtmfCommandText, EachCodeHasItsForm) {
  TQEVCLIDtmfCommand c;
  c.dc_DtmfText = "*12";
  c.dc_Server = u"srv";
  c.dc_Port = 10024;
  c.dc_NetworkName = u"Net A";
  c.dc_Script = u"run.sh";

  // Only the fields a code uses are written: CONNECT takes server, port and network name, NETWORK
  // the name, EXECUTE the script, and RESET and STATUS take none.
  c.dc_CmdCode = fcdc_Connect;
  EXPECT_EQ(DtmfCommandToText(c), u"*12:CONNECT:srv:10024:Net A");
  c.dc_CmdCode = fcdc_Reset;
  EXPECT_EQ(DtmfCommandToText(c), u"*12:RESET");
  c.dc_CmdCode = fcdc_Network;
  EXPECT_EQ(DtmfCommandToText(c), u"*12:NETWORK:Net A");
  c.dc_CmdCode = fcdc_Exec;
  EXPECT_EQ(DtmfCommandToText(c), u"*12:EXECUTE:run.sh");
  c.dc_CmdCode = fcdc_Status;
  EXPECT_EQ(DtmfCommandToText(c), u"*12:STATUS");

  c.dc_DtmfText = "#A\xE9";  // bytes become characters one to one
  c.dc_CmdCode = fcdc_Reset;
  EXPECT_EQ(DtmfCommandToText(c), u"#A\u00E9:RESET");
}

TEST(DtmfCommandText, UnknownCodeRaises) {
  TQEVCLIDtmfCommand c;
  // A value that none of the formatted codes takes, so the formatter throws rather than writing
  // some default form.
  c.dc_CmdCode = static_cast<TQEVCLIDtmfCommandCode>(5);
  try {
    DtmfCommandToText(c);
    FAIL() << "no exception";
  } catch (const EInvalidDTMFCommandCode& e) {
    EXPECT_STREQ(e.what(), "Invalid DTMF command code");
  }
}

TEST(DtmfCommandWord, WordsInAnyCase) {
  struct Case {
    const char16_t* Word;
    bool Ok;
    TQEVCLIDtmfCommandCode Code;
  };
  // Single letters, some short forms and full words are accepted in any case. "RESE" is refused,
  // so not every prefix passes, and so are blanks, extra letters, the empty word and a dotless i.
  const Case cases[] = {
      {u"reset", true, fcdc_Reset},    {u"Res", true, fcdc_Reset},        {u"r", true, fcdc_Reset},
      {u"RESE", false, fcdc_Status},   {u"net", true, fcdc_Network},      {u"Network", true, fcdc_Network},
      {u"n", true, fcdc_Network},      {u"s", true, fcdc_Status},         {u"sta", true, fcdc_Status},
      {u"STATUS", true, fcdc_Status},  {u"c", true, fcdc_Connect},        {u"conn", true, fcdc_Connect},
      {u"Connect", true, fcdc_Connect}, {u"e", true, fcdc_Exec},          {u"exec", true, fcdc_Exec},
      {u"EXECUTE", true, fcdc_Exec},   {u"", false, fcdc_Status},         {u" reset", false, fcdc_Status},
      {u"RESETX", false, fcdc_Status}, {u"\u0131", false, fcdc_Status},
  };
  for (const Case& c : cases) {
    // Preset before each call, so a refused word's expected fcdc_Status also matches an out value
    // left untouched.
    TQEVCLIDtmfCommandCode code = fcdc_Status;
    EXPECT_EQ(ParseDtmfCommandWord(c.Word, code), c.Ok) << std::string(c.Word, c.Word + std::char_traits<char16_t>::length(c.Word));
    EXPECT_EQ(code, c.Code);
  }
}

}  // namespace
}  // namespace qev
