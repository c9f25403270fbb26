// The server identifier of an e-mail address: base64 of the address's MD5
// digest with its last two characters replaced by two check characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "console/tuq_qev_cli_console.h"
#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EQEVHashException, Exception);

// MD5 of a byte string (RFC 1321).
std::array<uint8_t, 16> Md5Digest(const void* aData, size_t aLen);

// Seed of the check characters. Zero makes the checksum the well-known
// CRC-16/ARC, so anyone can verify an identifier with a stock CRC tool;
// identifiers are made and checked with this one value only.
constexpr uint16_t QEVSourceIdChecksumSeed = 0x0000;

// CRC-16 with the reflected polynomial 0xA001, least significant bit first,
// no final inversion; an empty input gives the seed.
uint16_t SourceIdChecksum(uint16_t aSeed, const void* aBytes, int32_t aLength);

// The first 22 characters followed by the two check characters; raises
// "Invalid source id length" for a shorter text.
AnsiString AddSourceIdCheck(const AnsiString& aText);

// The 24-character identifier of an e-mail given as 8-bit bytes.
AnsiString MakeServerId(const AnsiString& aEMail);

// serverid e-mail: the identifier of the address exactly as typed, in the
// system ANSI code page, as one line on standard output.
int Cmd_ServerId(TQEVConsoleContext& Ctx);

}  // namespace qev
