/*
 * Holds the link attributes behind one mutex, so the manager's thread can change them while other
 * threads read. Getters return copies. The shared pointers they return keep the old object alive
 * after a setter replaces it. Snapshot copies every field under a single lock, so it cannot mix
 * values from before and after a concurrent setter.
 */
#include "net/tuq_qev_link_attr.h"

namespace qev {

TQEVServerRef TQEVLinkAttr::Server() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return e_Server;
}

void TQEVLinkAttr::SetServer(TQEVServerRef aServer) {
  std::lock_guard<std::mutex> lock(f_Lock);
  e_Server = std::move(aServer);
}

std::shared_ptr<const TQEVLoginInfo> TQEVLinkAttr::LoginInfo() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return e_LoginInfo;
}

void TQEVLinkAttr::SetLoginInfo(std::shared_ptr<const TQEVLoginInfo> aLoginInfo) {
  std::lock_guard<std::mutex> lock(f_Lock);
  e_LoginInfo = std::move(aLoginInfo);
}

void TQEVLinkAttr::SetLoginInfo(const TQEVLoginInfo& aLoginInfo) {
  // Copies the caller's object into an immutable shared one, so later changes by the caller are
  // not seen by readers.
  SetLoginInfo(std::make_shared<const TQEVLoginInfo>(aLoginInfo));
}

std::shared_ptr<const TCharsetList> TQEVLinkAttr::CharsetsCodeList() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return e_CharsetsCodeList;
}

void TQEVLinkAttr::SetCharsetsCodeList(std::shared_ptr<const TCharsetList> aList) {
  std::lock_guard<std::mutex> lock(f_Lock);
  e_CharsetsCodeList = std::move(aList);
}

uint32_t TQEVLinkAttr::ExtProtoFlagsCfg() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_ExtProtoFlagsCfg;
}

int32_t TQEVLinkAttr::ClientVersion() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_ClientVersion;
}

void TQEVLinkAttr::SetClientVersion(int32_t aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_ClientVersion = aValue;
}

// Returned by value, so the caller's text cannot change under it.
UnicodeString TQEVLinkAttr::attr_NetworkName() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_NetworkName;
}

void TQEVLinkAttr::Set_attr_NetworkName(const UnicodeString& aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_NetworkName = aValue;
}

void TQEVLinkAttr::SetBits(uint32_t aMask, bool aOn) {
  std::lock_guard<std::mutex> lock(f_Lock);
  // The read-modify-write happens under the lock, so two setters changing different bits cannot
  // lose each other's change.
  f_ExtProtoFlagsCfg = aOn ? (f_ExtProtoFlagsCfg | aMask) : (f_ExtProtoFlagsCfg & ~aMask);
}

void TQEVLinkAttr::SetProtoListFormat(TQEVProtoListFormat aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  // Only the list-format bits are replaced; bits of aValue outside the mask are dropped.
  f_ExtProtoFlagsCfg = (f_ExtProtoFlagsCfg & ~QEV_EXT_LIST_FORMAT_MASK) |
                       (static_cast<uint32_t>(aValue) & QEV_EXT_LIST_FORMAT_MASK);
}

void TQEVLinkAttr::SetProtoSoundAck(bool aValue) { SetBits(QEV_EXT_SOUND_ACK, aValue); }
void TQEVLinkAttr::SetProtoUnicode(bool aValue) { SetBits(QEV_EXT_UTF8, aValue); }
void TQEVLinkAttr::Set_attr_ProtoShortFrames(bool aValue) { SetBits(QEV_EXT_SHORT_FRAMES, aValue); }
void TQEVLinkAttr::Set_attr_ProtoMessagesFromServer(bool aValue) {
  // True clears the no-messages bit and false sets it.
  SetBits(QEV_EXT_NO_MESSAGES_FROM_SERVER, !aValue);
}
void TQEVLinkAttr::Set_attr_ProtoSpeakerInfo(bool aValue) {
  // Both bits are set or cleared together, so turning speaker information off also clears the
  // cached-list bit.
  SetBits(QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST, aValue);
}
void TQEVLinkAttr::Set_attr_ProtoTempMuteBlock(bool aValue) { SetBits(QEV_EXT_TEMP_MUTE_BLOCK, aValue); }
void TQEVLinkAttr::Set_attr_ProtoNetChangeInfo(bool aValue) { SetBits(QEV_EXT_NET_CHANGE_INFO, aValue); }
void TQEVLinkAttr::Set_attr_ProtoMoveClient(bool aValue) { SetBits(QEV_EXT_MOVE_CLIENT, aValue); }

TQEVLinkAttrSnapshot TQEVLinkAttr::Snapshot() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  TQEVLinkAttrSnapshot s;
  s.Server = e_Server;
  s.LoginInfo = e_LoginInfo;
  s.CharsetsCodeList = e_CharsetsCodeList;
  s.ExtProtoFlagsCfg = f_ExtProtoFlagsCfg;
  s.ClientVersion = f_ClientVersion;
  s.NetworkName = f_NetworkName;
  return s;
}

}  // namespace qev
