// The account a client presents to a server, the password chosen for this
// attempt, and the login line sent first on every new server connection.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;

// A plain value: copy it to hand it to another thread.
class TQEVLoginInfo {
 public:
  explicit TQEVLoginInfo(const TQEVAccount& aAccount);
  // A new object with the other's account only; passwords and server empty.
  static std::unique_ptr<TQEVLoginInfo> CreateAsCopy(const TQEVLoginInfo& aLoginInfo);

  // A neutral probe that carries no real account.
  void SetValuesForCheckingMainServer();

  // Account fields prepared for their tags.
  const TQEVAccount& li_Account() const { return f_Account; }
  UnicodeString li_CallsignOpname() const;
  UnicodeString li_EMailAddress() const;
  UnicodeString li_CityCityPart() const;
  UnicodeString li_Country() const;
  UnicodeString li_PasswordStatic() const;
  UnicodeString PassDynEMailOnly() const;
  UnicodeString PassDynEmailServ() const;
  UnicodeString li_BandChannel() const;
  UnicodeString li_Description() const;
  const UnicodeString& CharsetName() const { return f_Account.acc_CharsetName; }
  TQEVClientType li_ClientType() const { return f_Account.acc_ClientType; }

  // The dynamic passwords last obtained for the account (empty when none).
  UnicodeString f_PassDynEMailServer;
  UnicodeString f_PassDynEMailOnly;
  // The password to send in this attempt.
  UnicodeString li_PasswordToConnect;
  // The server the dynamic password was requested for.
  UnicodeString li_ServerAddressDynamicPasswordFor;
  int32_t li_ServerPortDymamicPasswordFor = 0;

 private:
  TQEVAccount f_Account;
};

// "CT:" and the tagged account fields in the converter's code page, the
// extension flags when not 0 and, with the UTF-8 flag, a UTF-8 copy of the
// texts; ends with CR LF.
void BuildLoginLine(int32_t ClientVersion, const TQEVLoginInfo& LoginInfo, const UnicodeString& NetworkName,
                    RawByteString& Line, TAnsiUnicodeConverter& Converter, uint32_t ExtFlags);

// The client-type digit followed by hex-length fields of the UTF-8 texts
// (codes "0".."7": e-mail, password, callsign and name, band and channel,
// description, country, city, network); empty texts are left out.
RawByteString PackUtf8Account(TQEVClientType ClientType, const UnicodeString& EMail,
                              const UnicodeString& CallsignOpname, const UnicodeString& Network,
                              const UnicodeString& Country, const UnicodeString& CityCityPart,
                              const UnicodeString& Description, const UnicodeString& BandChannel,
                              const UnicodeString& Password);

}  // namespace qev
