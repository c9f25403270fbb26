// Stateless value helpers of the client: configuration words to
// enumeration values, ports, escaped characters, accounts and client
// records, protocol-extension flags, numeric clamps and paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/tuq_sock_types.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_sound_writer_t.h"
#include "net/tuq_qev_types.h"

namespace qev {

// True when both agree over the shorter length and that length is at least
// MinLen (1 when MinLen is below 1): the text may abbreviate or extend.
bool MatchKeywordPrefix(const UnicodeString& Keyword, const UnicodeString& Text, int32_t MinLen);

// Each parser leaves Value unchanged and returns false when nothing matches.
bool ClientTypeFromText(const UnicodeString& Text, TQEVClientType& Value);
bool ProxyTypeFromText(const UnicodeString& Text, TQEVProxyType& Value);
// Exactly "46" or "64", "4", "6" (trimmed).
bool IpVersionFromText(const UnicodeString& Text, TListenerIPVersions& Value);
bool ReopenLogSignalFromText(const UnicodeString& Text, TQEVReopenLogSignal& Value);
TQEVReopenLogSignal ReopenLogSignalFromTextDef(const UnicodeString& Text);
bool ConvertQualityFromText(const UnicodeString& Text, TQEVAudioConvertQuality& Value);
TQEVAudioConvertQuality ConvertQualityFromTextDef(const UnicodeString& Text, TQEVAudioConvertQuality Default);
bool BackupServerModeFromText(const UnicodeString& Text, TQEVBackupServerMode& Value);
TQEVBackupServerMode BackupServerModeFromTextDef(const UnicodeString& Text, TQEVBackupServerMode Default);
bool ProtoListFormatFromText(const UnicodeString& Text, TQEVProtoListFormat& Value);
bool WriterFileNameFormatFromText(const UnicodeString& Text, TQEVWriterFileNameFormat& Value);
TQEVWriterFileNameFormat WriterFileNameFormatFromTextDef(const UnicodeString& Text);
bool WireInvertedModeFromText(const UnicodeString& Text, TQEVWireInvertedMode& Value);
bool DynamicPasswordModeFromText(const UnicodeString& Text, TQEVDynamicPasswordMode& Value);
bool InformerModeFromText(const UnicodeString& Text, TQEVCLIInformerMode& Value);
bool ClientListShowModeFromText(const UnicodeString& Text, TQEVClientListShowMode& Value);
bool RadioIfcTypeFromText(const UnicodeString& Text, TQEVRadioIfcType& Value);
bool WriterSubdirModeFromText(const UnicodeString& Text, TQEVWriterSubdirMode& Value);
TQEVWriterSubdirMode WriterSubdirModeFromTextDef(const UnicodeString& Text);

// The type a server's band/channel text stands for.
TQEVClientType ClientTypeFromBandBytes(const void* Buf, int32_t Len);
TQEVClientType ClientTypeFromBandText(const UnicodeString& Text);

bool IsValidPortNumber(int64_t Value);
bool PortFromText(const UnicodeString& Text, int32_t& Port);
bool PortFromBytes(const void* Buf, int32_t Len, int32_t& Port);
class TIniFileUTF8;
// The key's port, or Default when the key is missing or not a port.
int32_t IniReadPort(const TIniFileUTF8& Ini, const UnicodeString& Section, const UnicodeString& Key,
                    int32_t Default);

char16_t ParseEscapedChar(const UnicodeString& Text, char16_t Default);
UnicodeString UnescapeDeviceName(const UnicodeString& Text);
UnicodeString QuoteIfHasSpaces(const UnicodeString& Text);

void ClearAccount(TQEVAccount& Account);
void CopyAccount(const TQEVAccount& Source, TQEVAccount& Dest);
// Same person and station; passwords and the script are not compared.
bool SameAccount(const TQEVAccount& A, const TQEVAccount& B);
UnicodeString AccountToText(const TQEVAccount& Account);
void FillClientTypeWords(std::vector<UnicodeString>& Strings);
void ClearClientRec(TQEVClientRec& Rec);

UnicodeString ProtoExtFlagsToText(uint32_t Flags);
uint32_t NormalizeProtoExtFlags(uint32_t Flags);

bool ClampInt64ToMaxInt(int64_t& Value);
uint32_t RoundToCardinalClamped(double X);
int32_t RoundToIntegerClamped(double X);

// A relative path is resolved against Base; an absolute one is kept.
UnicodeString ExpandPathFromBase(const UnicodeString& Path, const UnicodeString& Base);

}  // namespace qev
