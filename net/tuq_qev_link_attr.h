// What a connection attempt needs to know about the link: the server entry,
// the login information, the code pages, the version to announce, the
// network to ask for and the configured protocol extensions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/tuq_types.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TCharsetList;

// A consistent copy of the attributes, taken in one step, for the thread
// that runs a connection or a check.
struct TQEVLinkAttrSnapshot {
  TQEVServerRef Server;
  std::shared_ptr<const TQEVLoginInfo> LoginInfo;
  std::shared_ptr<const TCharsetList> CharsetsCodeList;
  uint32_t ExtProtoFlagsCfg = 0;
  int32_t ClientVersion = 0;
  UnicodeString NetworkName;
};

// Written by the manager's thread, read by the protocol and checker threads;
// every access is under the object's lock and readers take copies.
class TQEVLinkAttr {
 public:
  TQEVLinkAttr() = default;
  TQEVLinkAttr(const TQEVLinkAttr&) = delete;
  TQEVLinkAttr& operator=(const TQEVLinkAttr&) = delete;

  TQEVServerRef Server() const;
  void SetServer(TQEVServerRef aServer);
  std::shared_ptr<const TQEVLoginInfo> LoginInfo() const;
  // The login information is handed over as an immutable copy.
  void SetLoginInfo(std::shared_ptr<const TQEVLoginInfo> aLoginInfo);
  void SetLoginInfo(const TQEVLoginInfo& aLoginInfo);
  std::shared_ptr<const TCharsetList> CharsetsCodeList() const;
  void SetCharsetsCodeList(std::shared_ptr<const TCharsetList> aList);

  uint32_t ExtProtoFlagsCfg() const;
  int32_t ClientVersion() const;
  void SetClientVersion(int32_t aValue);
  UnicodeString attr_NetworkName() const;
  void Set_attr_NetworkName(const UnicodeString& aValue);

  // Each setter changes only its own bits of the configured flags.
  void SetProtoListFormat(TQEVProtoListFormat aValue);
  void SetProtoSoundAck(bool aValue);
  void SetProtoUnicode(bool aValue);
  void Set_attr_ProtoShortFrames(bool aValue);
  // Inverted: false asks the server for no messages.
  void Set_attr_ProtoMessagesFromServer(bool aValue);
  // Speaker information comes with the cached list.
  void Set_attr_ProtoSpeakerInfo(bool aValue);
  void Set_attr_ProtoTempMuteBlock(bool aValue);
  void Set_attr_ProtoNetChangeInfo(bool aValue);
  void Set_attr_ProtoMoveClient(bool aValue);

  TQEVLinkAttrSnapshot Snapshot() const;

 private:
  void SetBits(uint32_t aMask, bool aOn);

  mutable std::mutex f_Lock;
  TQEVServerRef e_Server;
  std::shared_ptr<const TQEVLoginInfo> e_LoginInfo;
  std::shared_ptr<const TCharsetList> e_CharsetsCodeList;
  uint32_t f_ExtProtoFlagsCfg = 0;
  int32_t f_ClientVersion = 0;
  UnicodeString f_NetworkName;
};

}  // namespace qev
