/*
 * Builds the login line from an account. The li_ accessors turn account fields into tag-ready
 * values. BuildLoginLine converts them through the caller's code-page converter into tagged fields
 * after "CT:", and with the UTF-8 extension flag it appends PackUtf8Account's copy of the same
 * texts. TQEVLoginInfo keeps the account private and leaves the per-attempt passwords as public
 * fields for the caller to set.
 */
#include "net/tuq_qev_logininfo.h"

#include "lib/tuq_codepages.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_tags.h"

namespace qev {

namespace {

UnicodeString DynamicOrAccount(const UnicodeString& Obtained, const TQEVAccount& Account) {
  // A dynamic password obtained from a server wins over the account's stored one, and both get the
  // same tag cleaning.
  return MakeTagValuePW(Obtained.empty() ? Account.acc_PasswordDynamic : Obtained);
}

}  // namespace

TQEVLoginInfo::TQEVLoginInfo(const TQEVAccount& aAccount) : f_Account(aAccount) {}

std::unique_ptr<TQEVLoginInfo> TQEVLoginInfo::CreateAsCopy(const TQEVLoginInfo& aLoginInfo) {
  return std::make_unique<TQEVLoginInfo>(aLoginInfo.f_Account);
}

void TQEVLoginInfo::SetValuesForCheckingMainServer() {
  // The whole account is reset to defaults before the probe values are set; the stored dynamic
  // passwords and server fields are left as they are.
  f_Account = TQEVAccount{};
  f_Account.acc_ClientType = clt_PC;
  f_Account.acc_EMailAddress = u"@";
  f_Account.acc_CharsetName = u"ASCII";
  li_PasswordToConnect.clear();
}

UnicodeString TQEVLoginInfo::li_CallsignOpname() const { return AccountTagValueON(f_Account); }
UnicodeString TQEVLoginInfo::li_EMailAddress() const { return AccountTagValueEA(f_Account); }
UnicodeString TQEVLoginInfo::li_CityCityPart() const { return AccountTagValueCT(f_Account); }
UnicodeString TQEVLoginInfo::li_Country() const { return AccountTagValueNN(f_Account); }
UnicodeString TQEVLoginInfo::li_PasswordStatic() const { return AccountTagValuePW(f_Account); }
UnicodeString TQEVLoginInfo::PassDynEMailOnly() const { return DynamicOrAccount(f_PassDynEMailOnly, f_Account); }
UnicodeString TQEVLoginInfo::PassDynEmailServ() const { return DynamicOrAccount(f_PassDynEMailServer, f_Account); }
UnicodeString TQEVLoginInfo::li_BandChannel() const { return AccountTagValueBC(f_Account); }
UnicodeString TQEVLoginInfo::li_Description() const { return AccountTagValueDS(f_Account); }

RawByteString PackUtf8Account(TQEVClientType ClientType, const UnicodeString& EMail,
                              const UnicodeString& CallsignOpname, const UnicodeString& Network,
                              const UnicodeString& Country, const UnicodeString& CityCityPart,
                              const UnicodeString& Description, const UnicodeString& BandChannel,
                              const UnicodeString& Password) {
  // The client type is one character, '0' plus its value, written the same way as the CL tag of
  // the login line.
  RawByteString out(1, static_cast<char>('0' + static_cast<int>(ClientType)));
  // Fields go out in code order 0 to 7, which differs from the parameter order.
  out += EncodeHexLenUtf8Field('0', EMail);
  out += EncodeHexLenUtf8Field('1', Password);
  out += EncodeHexLenUtf8Field('2', TrimAndCut(CallsignOpname, 50));
  out += EncodeHexLenUtf8Field('3', TrimAndCut(BandChannel, 36));
  out += EncodeHexLenUtf8Field('4', TrimAndCut(Description, 70));
  out += EncodeHexLenUtf8Field('5', TrimAndCut(Country, 64));
  out += EncodeHexLenUtf8Field('6', TrimAndCut(CityCityPart, 64));
  out += EncodeHexLenUtf8Field('7', TrimAndCut(Network, 32));
  return out;
}

void BuildLoginLine(int32_t ClientVersion, const TQEVLoginInfo& LoginInfo, const UnicodeString& NetworkName,
                    RawByteString& Line, TAnsiUnicodeConverter& Converter, uint32_t ExtFlags) {
  // The password is set by the caller; it gets the same cleaning as the
  // account's own passwords so that it cannot end its tag or the line.
  const UnicodeString password = MakeTagValuePW(LoginInfo.li_PasswordToConnect);
  const UnicodeString email = LoginInfo.li_EMailAddress();
  const UnicodeString callsign = LoginInfo.li_CallsignOpname();
  const UnicodeString band = LoginInfo.li_BandChannel();
  const UnicodeString description = TrimWhiteSpace(LoginInfo.li_Description());
  const UnicodeString country = LoginInfo.li_Country();
  const UnicodeString city = TrimWhiteSpace(LoginInfo.li_CityCityPart());
  const UnicodeString network = MakeTagValueNT(NetworkName);
  const TQEVClientType clientType = LoginInfo.li_ClientType();
  // The check runs before Line is touched, so an unknown type leaves the caller's line as it was.
  if (clientType < clt_CROSSLINK || clientType > clt_PC) throw Exception("Unknown Account.ClientType");

  // E-mail and password are converted whole; the other texts are cut by UnicodeToAnsiMaxBytes to
  // the limits given below.
  auto whole = [&Converter](const UnicodeString& Text) {
    return Converter.UnicodeToAnsi(TextForConverter(Converter, Text));
  };
  Line = "CT:";
  Line += BuildTagA("VX", std::to_string(ClientVersion));
  Line += BuildTagA("EA", whole(email));
  Line += BuildTagA("PW", whole(password));
  Line += BuildTagA("ON", UnicodeToAnsiMaxBytes(Converter, 37, callsign));
  Line += BuildCharTagA("CL", static_cast<char>('0' + static_cast<int>(clientType)));
  Line += BuildTagA("BC", UnicodeToAnsiMaxBytes(Converter, 22, band));
  Line += BuildTagA("DS", UnicodeToAnsiMaxBytes(Converter, 50, description));
  Line += BuildTagA("NN", UnicodeToAnsiMaxBytes(Converter, 64, country));
  Line += BuildTagA("CT", UnicodeToAnsiMaxBytes(Converter, 43, city));
  Line += BuildTagA("NT", UnicodeToAnsiMaxBytes(Converter, 20, network));
  // Flags go out as a decimal number, and with ExtFlags 0 neither CEF nor U8TF is added.
  if (ExtFlags != 0) Line += BuildTagA("CEF", std::to_string(ExtFlags));
  if (ExtFlags & QEV_EXT_UTF8)
    Line += BuildTagA("U8TF", PackUtf8Account(clientType, email, callsign, network, country, city, description,
                                              band, password));
  Line += "\r\n";
}

}  // namespace qev
