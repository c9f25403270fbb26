// Parsers of the administrative list lines a server sends: bans and mutes,
// administrators and the access list, each in its tagged and binary form.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;

// Tagged lines: texts through the code page; a line without fields gives an
// empty record.
void ParseTaggedBlockMuteLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVBlockMuteRec& aRec);
void ParseTaggedAdminLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVAdminRec& aRec);
void ParseTaggedRightLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVRightRec& aRec);

// Binary lines: a charset byte ("0" code page, "1" UTF-8), a second byte
// (client type, or the mark of the access list), then hex-length fields.
// Each raises EQEVListFormatError with its list's texts.
void ParseBinaryBlockMuteLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVBlockMuteRec& aRec);
void ParseBinaryAdminLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVAdminRec& aRec);
void ParseBinaryRightLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVRightRec& aRec);

}  // namespace qev
