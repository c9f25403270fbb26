// The request lines a client writes to a server after its login line, byte
// for byte. Values that come from this side are cleaned here: control bytes
// (TAB kept) and the closer of their tag are removed, so no value can end a
// field or a line early and smuggle another request.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

// A fixed recipient that no client has: the server drops the message.
inline constexpr const char* QEV_EMPTY_MESSAGE_RECEIVER = "Hr5mTw8KdLq3VnXc7PsZb2Gy";

// Control bytes other than TAB removed, and every "</TAG>" (any case) when
// a tag is given, until none is left.
RawByteString CleanRequestValue(const RawByteString& aValue, const char* aTag = nullptr);

RawByteString ReqKeepAlive();                                // "P" CR LF
RawByteString ReqTransmit();                                 // "TX0" CR LF
RawByteString ReqVisibleStatus(TQEVVisibleStatus aStatus);   // "ST:" v CR LF
// "RX0" CR LF, preceded by the status line when that is not available.
RawByteString ReqReceive(TQEVVisibleStatus aStatus);
RawByteString ReqUnknownCommand();                           // "U" and 49 "N", no line end
RawByteString ReqEmptyMessage();
RawByteString ReqTextMessage(const RawByteString& aReceiverId, const RawByteString& aText);
RawByteString ReqTextMessageUtf8(const RawByteString& aReceiverIdUtf8, const RawByteString& aTextCodePage,
                                 const RawByteString& aTextUtf8);
RawByteString ReqAdminAddDel(bool aAdd, const RawByteString& aClientId);
// A time above 0 (seconds) makes the mute or block temporary.
RawByteString ReqMuteUnmute(bool aMute, const RawByteString& aClientId, int32_t aTime);
RawByteString ReqBlockUnblock(bool aBlock, const RawByteString& aClientId, int32_t aTime);
RawByteString ReqNotice(const RawByteString& aTextCodePage);
RawByteString ReqNoticeUtf8(const RawByteString& aTextCodePage, const RawByteString& aTextUtf8);
RawByteString ReqTalkMarkedOnly(bool aEnable);
RawByteString ReqConnectMarkedOnly(bool aEnable);
// The UTF-8 tag goes only with aWithUtf8.
RawByteString ReqAccessEMailAddDel(bool aAdd, const RawByteString& aEMailCodePage, const RawByteString& aEMailUtf8,
                                   bool aWithUtf8);
RawByteString ReqAccessEMailMarkUnmark(bool aMark, const RawByteString& aEMailCodePage,
                                       const RawByteString& aEMailUtf8, bool aWithUtf8);
// A negative time counts as 0.
RawByteString ReqMoveClient(const RawByteString& aClientId, const RawByteString& aNetwork, int32_t aTime);

}  // namespace qev
