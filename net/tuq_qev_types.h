// The client's vocabulary: records and enumerations exchanged by the protocol,
// the engine and the programs, and the words that name the enumerations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types_base.h"

namespace qev {

// Each value indexes ClientTypeNames and ClientTypeShortNames, so the enumerators and those arrays
// must stay in the same order. AppendClientRecFields checks that the value is in range before it
// indexes them.
enum TQEVClientType : int32_t { clt_CROSSLINK, clt_GATEWAY, clt_PC };
static_assert(clt_CROSSLINK == 0 && clt_GATEWAY == 1 && clt_PC == 2, "sent as a digit in the login line");

// Each value indexes VisibleStatusNames and VisibleStatusShortNames in declaration order.
enum TQEVVisibleStatus { vs_Available, vs_NotAvailable, vs_Absent };

// Each value indexes both ClientPrivilegeNames and PrivilegeRights, so all three must keep the
// same order and count.
enum TQEVClientPrivilege { clpr_USER, clpr_ADMIN, clpr_NETOWNER, clpr_SERVOWNER };

// Each value indexes ProxyTypeNames. Settings store the number, so a new proxy type belongs after
// SOCKS5, and the static_assert below must move with it.
enum TQEVProxyType {
  QEV_PROXY_TYPE_NONE,
  QEV_PROXY_TYPE_SYSTEM,
  QEV_PROXY_TYPE_HTTP,
  QEV_PROXY_TYPE_SOCKS4,
  QEV_PROXY_TYPE_SOCKS5
};
static_assert(QEV_PROXY_TYPE_SOCKS5 == 4, "written as a number in settings");

// The four values fill exactly the two bits of QEV_EXT_LIST_FORMAT_MASK and index
// ProtoListFormatNames.
enum TQEVProtoListFormat { fplf_QEV, fplf_NOLIST, fplf_COUNT, fplf_DIFF };
static_assert(fplf_QEV == 0 && fplf_NOLIST == 1 && fplf_COUNT == 2 && fplf_DIFF == 3,
              "the low two bits of the protocol-extension flags");

enum TQEVUseProxyFlag { fupf_DEFAULT, fupf_NOPROXY, fupf_PROXY };

enum TQEVReopenLogSignal { rls_SIGUSR1, rls_SIGUSR2 };

// Each array is sized by hand to match its enumeration's count. An enumerator added without
// raising the size here leaves its name out of reach.
inline constexpr std::array<std::u16string_view, 3> ClientTypeNames = {u"CROSSLINK", u"GATEWAY", u"PC"};
inline constexpr std::array<std::u16string_view, 3> ClientTypeShortNames = {u"CL", u"GW", u"PC"};
inline constexpr std::array<std::u16string_view, 3> VisibleStatusNames = {u"AVAILABLE", u"NOTAVAILABLE", u"ABSENT"};
inline constexpr std::array<std::u16string_view, 3> VisibleStatusShortNames = {u"AV", u"NA", u"AB"};
inline constexpr std::array<std::u16string_view, 4> ClientPrivilegeNames = {u"USER", u"ADMIN", u"NETOWNER",
                                                                            u"SERVOWNER"};
inline constexpr std::array<std::u16string_view, 5> ProxyTypeNames = {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4",
                                                                      u"SOCKS5"};
inline constexpr std::array<std::u16string_view, 4> ProtoListFormatNames = {u"QEV", u"NOLIST", u"COUNT", u"DIFF"};
inline constexpr std::array<std::u16string_view, 2> ReopenLogSignalNames = {u"SIGUSR1", u"SIGUSR2"};

// Indexed by the manager mode a server reports (0..3).
inline constexpr std::array<std::u16string_view, 4> ManagerModeNames = {u"STANDALONE", u"NOTIFY", u"LIGHT", u"QEV"};
// Indexed by the listener IP versions ipver_46, ipver_4, ipver_6.
inline constexpr std::array<std::u16string_view, 3> IpVersionNames = {u"46", u"4", u"6"};

// Rights granted by each privilege.
inline constexpr uint32_t QEV_RIGHT_MUTE_BLOCK = 1;     // mute, unmute, block, unblock clients
inline constexpr uint32_t QEV_RIGHT_ADMINS = 2;         // add and delete administrators
inline constexpr uint32_t QEV_RIGHT_NOTICES_ACCESS = 4; // notices and the access list
// Indexed by TQEVClientPrivilege. USER gets no rights. ADMIN gets 1, which is QEV_RIGHT_MUTE_BLOCK
// only. NETOWNER and SERVOWNER get 7 = 1|2|4, which is all three rights.
inline constexpr std::array<uint32_t, 4> PrivilegeRights = {0, 1, 7, 7};

// Protocol-extension flags negotiated with the server.
inline constexpr uint32_t QEV_EXT_LIST_FORMAT_MASK = 0x03;
// The single-bit flags start above the two list-format bits, so one word carries both. For
// example, 0x0B has format 0x0B & 0x03 = 3 (fplf_DIFF) plus QEV_EXT_UTF8 (0x08). None of the flags
// here uses 0x20.
inline constexpr uint32_t QEV_EXT_SOUND_ACK = 0x04;
inline constexpr uint32_t QEV_EXT_UTF8 = 0x08;
inline constexpr uint32_t QEV_EXT_SHORT_FRAMES = 0x10;
inline constexpr uint32_t QEV_EXT_NO_MESSAGES_FROM_SERVER = 0x40;
inline constexpr uint32_t QEV_EXT_SPEAKER_INFO = 0x80;
inline constexpr uint32_t QEV_EXT_TEMP_MUTE_BLOCK = 0x100;
inline constexpr uint32_t QEV_EXT_NET_CHANGE_INFO = 0x200;
inline constexpr uint32_t QEV_EXT_MOVE_CLIENT = 0x400;
inline constexpr uint32_t QEV_EXT_CACHE_LIST = 0x800;
inline constexpr uint32_t QEV_EXT_EXTENDER1 = 0x1000;

// One login identity, with every field held as text except the client type. The defaulted
// operator== compares every member, so a new field joins equality checks without further code.
struct TQEVAccount {
  UnicodeString acc_Callsign;
  UnicodeString acc_OperatorName;
  UnicodeString acc_EMailAddress;
  UnicodeString acc_City;
  UnicodeString acc_CityPart;
  UnicodeString acc_Country;
  UnicodeString acc_PasswordStatic;
  UnicodeString acc_PasswordDynamic;
  UnicodeString acc_Description;
  UnicodeString acc_BandChannel;
  UnicodeString acc_CharsetName;  // 8-bit code page of this account's texts on the wire
  TQEVClientType acc_ClientType = clt_PC;
  UnicodeString acc_InvalidStaticPasswordScript;

  bool operator==(const TQEVAccount&) const = default;
};
using PQEVAccount = TQEVAccount*;
using TQEVAccounts = std::vector<TQEVAccount>;

// One entry of a server's client list. The six texts are the fields that AppendClientRecFields and
// ClientRecTextsThrough work on. The flags and status are shown only through the T, V, L and M
// format letters.
struct TQEVClientRec {
  UnicodeString cr_ClientIdU;
  UnicodeString cr_CallsignOpname;
  UnicodeString cr_Country;
  UnicodeString cr_CityCityPart;
  UnicodeString cr_BandChannel;
  UnicodeString cr_Description;
  uint32_t cr_CacheCounter = 0;
  TQEVVisibleStatus cr_Status = vs_Available;
  bool cr_Muted = false;
  bool cr_ListenOnly = false;
  TQEVClientType cr_ClientType = clt_PC;
  bool cr_Unicode = false;  // the entry's texts arrived as UTF-8
};
using PQEVClientRec = TQEVClientRec*;
using TQEVClientsArray = std::vector<TQEVClientRec>;
// A client list handed between threads: immutable and shared, never copied.
using TQEVClientsSnapshot = std::shared_ptr<const TQEVClientsArray>;

// One entry of a block or mute list. Unlike the other texts, the client id is kept as raw bytes.
// The two epochs default to zero.
struct TQEVBlockMuteRec {
  int64_t bmr_RegisterEpoch = 0;
  int64_t bmr_ReleaseEpoch = 0;
  UnicodeString bmr_ByAdmin;
  UnicodeString bmr_Country;
  UnicodeString bmr_CityCityPart;
  UnicodeString bmr_BandChannel;
  UnicodeString bmr_CallsignOpname;
  RawByteString bmr_ClientID;
  TQEVClientType bmr_ClientType = clt_PC;
};
using TQEVBlockMuteArray = std::vector<TQEVBlockMuteRec>;

struct TQEVAdminRec {
  int64_t ar_RegisterEpoch = 0;
  UnicodeString ar_Country;
  UnicodeString ar_CityCityPart;
  UnicodeString ar_BandChannel;
  UnicodeString ar_CallsignOpname;
  UnicodeString ar_ClientIdU;
  TQEVClientType ar_ClientType = clt_PC;
};
using TQEVAdminsArray = std::vector<TQEVAdminRec>;

// One entry of the rights list. The e-mail is raw bytes, and rr_Mark defaults to false.
struct TQEVRightRec {
  int64_t rr_RegisterEpoch = 0;
  UnicodeString rr_Country;
  UnicodeString rr_CityCityPart;
  UnicodeString rr_BandChannel;
  UnicodeString rr_CallsignOpname;
  RawByteString rr_EMailA;
  TQEVClientType rr_ClientType = clt_PC;
  bool rr_Mark = false;
};
using TQEVRightsArray = std::vector<TQEVRightRec>;

// Only the name is kept. FindNetworkIndex compares it without regard to ASCII case.
struct TQEVNetworkRec {
  UnicodeString nr_NetworkName;
};
using TQEVNetworksArray = std::vector<TQEVNetworkRec>;

// Sound blocks exactly as they travel on the wire.
inline constexpr int QEV_GSM_BLOCK_BYTES = 65;
// One frame holds 5 GSM blocks: 5 × 65 = 325 bytes. A PCM block is 320 int16 samples, which is 640
// bytes.
inline constexpr int QEV_GSM_FRAME_BYTES = 325;
inline constexpr int QEV_PCM_BLOCK_SAMPLES = 320;
using TQEVGSMBlock = std::array<uint8_t, QEV_GSM_BLOCK_BYTES>;
using TQEVGSMFrame = std::array<uint8_t, QEV_GSM_FRAME_BYTES>;
using TQEVPCMBlock = std::array<int16_t, QEV_PCM_BLOCK_SAMPLES>;
using PQEVPCMBlock = TQEVPCMBlock*;

#pragma pack(push, 1)
// Packed to 1 so the 2-byte lead word and the 325-byte frame give exactly 327 bytes with no
// padding. This lets the record be read or written directly as wire bytes.
struct TQEVProtoSoundData {
  uint16_t CRLF_OR_SI;
  TQEVGSMFrame Frame;
};
struct TQEVProtoRxSoundData {
  TQEVProtoSoundData RxData;
};
// The 3 command bytes plus the 327-byte sound record make 330 bytes. This holds only because
// packing keeps the unaligned uint16_t inside it without padding.
struct TQEVProtoClientTxSoundData {
  uint8_t Cmd[3];
  TQEVProtoSoundData TxData;
};
#pragma pack(pop)
// These asserts guard the wire sizes against any change of block constants or packing.
static_assert(sizeof(TQEVGSMBlock) == 65 && sizeof(TQEVGSMFrame) == 325 && sizeof(TQEVPCMBlock) == 640);
static_assert(sizeof(TQEVProtoSoundData) == 327 && sizeof(TQEVProtoRxSoundData) == 327);
static_assert(sizeof(TQEVProtoClientTxSoundData) == 330);

// Names of the connection and protocol settings, shared by the
// configuration reader and writer; "ListFormat".."Extender1" also name the
// protocol-extension flags in logs.
inline constexpr const char16_t* QEV_KEY_ProxyType = u"ProxyType";
inline constexpr const char16_t* QEV_KEY_ProxyAddress = u"ProxyAddress";
inline constexpr const char16_t* QEV_KEY_ProxyPort = u"ProxyPort";
inline constexpr const char16_t* QEV_KEY_ConnectTimeout = u"ConnectTimeout";
inline constexpr const char16_t* QEV_KEY_ActivityTimeout = u"ActivityTimeout";
inline constexpr const char16_t* QEV_KEY_ProxyConnectTimeout = u"ProxyConnectTimeout";
inline constexpr const char16_t* QEV_KEY_ListenOnly = u"ListenOnly";
// The keys from ListFormat to Extender1 follow the order of the QEV_EXT_ bits, with ListFormat
// standing for the two-bit mask.
inline constexpr const char16_t* QEV_KEY_ListFormat = u"ListFormat";
inline constexpr const char16_t* QEV_KEY_SoundAck = u"SoundAck";
inline constexpr const char16_t* QEV_KEY_UTF8 = u"UTF8";
inline constexpr const char16_t* QEV_KEY_ShortFrames = u"ShortFrames";
inline constexpr const char16_t* QEV_KEY_NoMessagesFromServer = u"NoMessagesFromServer";
inline constexpr const char16_t* QEV_KEY_SpeakerInfo = u"SpeakerInfo";
inline constexpr const char16_t* QEV_KEY_TempMuteBlock = u"TempMuteBlock";
inline constexpr const char16_t* QEV_KEY_NetChangeInfo = u"NetChangeInfo";
inline constexpr const char16_t* QEV_KEY_MoveClient = u"MoveClient";
inline constexpr const char16_t* QEV_KEY_CacheList = u"CacheList";
inline constexpr const char16_t* QEV_KEY_Extender1 = u"Extender1";
inline constexpr const char16_t* QEV_KEY_ManagerAddress = u"ManagerAddress";
inline constexpr const char16_t* QEV_KEY_ManagerPort = u"ManagerPort";
inline constexpr const char16_t* QEV_KEY_LogChannelCommands = u"LogChannelCommands";
inline constexpr const char16_t* QEV_KEY_ReopenLogSignal = u"ReopenLogSignal";

// Prefixes of the manager's lines about external scripts.
inline constexpr const char16_t* QEV_LOG_PREFIX_EXEC = u"EXEC: ";
inline constexpr const char16_t* QEV_LOG_PREFIX_ERROR_EXEC = u"ERROR: EXEC: ";
// The second form is the same text followed by CR LF, for places that need it as a whole line.
inline constexpr const char* QEV_TEXT_IP_LOCALHOST = "<IP>127.0.0.1</IP>";
inline constexpr const char* QEV_TEXT_IP_LOCALHOST_CRLF = "<IP>127.0.0.1</IP>\r\n";

}  // namespace qev
