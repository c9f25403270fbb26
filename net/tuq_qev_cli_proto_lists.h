// Parsers of the administrative list lines a server sends: bans and mutes,
// administrators and the access list, each in its tagged and binary form.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;

// Every parser keeps an entry's texts as a member's are kept (shortened to
// QEV_MAX_CLIENT_TEXT units) and a member id only when it is within its bound
// (QEV_MAX_CLIENT_ID), said in aRead when given. An e-mail address of the
// access list is kept as it came.

// Tagged lines: texts through the code page; a line without fields gives an
// empty record.
void ParseTaggedBlockMuteLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVBlockMuteRec& aRec,
                              TQEVClientLineRead* aRead = nullptr);
void ParseTaggedAdminLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVAdminRec& aRec,
                          TQEVClientLineRead* aRead = nullptr);
void ParseTaggedRightLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVRightRec& aRec,
                          TQEVClientLineRead* aRead = nullptr);

// Binary lines: a charset byte ("0" code page, "1" UTF-8), a second byte
// (client type, or the mark of the access list), then hex-length fields.
// Each raises EQEVListFormatError with its list's texts.
void ParseBinaryBlockMuteLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVBlockMuteRec& aRec,
                              TQEVClientLineRead* aRead = nullptr);
void ParseBinaryAdminLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVAdminRec& aRec,
                          TQEVClientLineRead* aRead = nullptr);
void ParseBinaryRightLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVRightRec& aRec,
                          TQEVClientLineRead* aRead = nullptr);

}  // namespace qev
