/*
 * Collects lines and fixed-size blocks from a byte source, read through ReadData into a buffer of
 * its own, one unit at a time. A Start call checks that the collector is idle, arms the time limit
 * from Timeout and sets the mode. A Next call begins the following unit and keeps the running wait
 * start. CheckCollectorWithTick alternates TryComplete, which tries to finish the unit from
 * buffered bytes, with ReadMore, until the unit is ready, the source ends or fails, or nothing
 * comes and the limit decides. String modes copy bytes out. Buf modes hand out
 * f_BufDataPtr/f_BufDataLen inside the buffer, where a later Compact or read can move them.
 */
#include "lib/tuq_collector_base.h"

#include <algorithm>
#include <cstring>

namespace qev {

namespace {

// Number of reads one check takes while a cut line's rest is being dropped.
constexpr int kMaxDroppedReadsPerCheck = 64;

}  // namespace

TCollectorBase::TCollectorBase(uint32_t aInputBufSize) {
  // At least 128 bytes, rounded up to a multiple of 128: 200 gives 256 and 50 gives 128.
  uint32_t size = std::max<uint32_t>(aInputBufSize, 128);
  size = (size + 127) / 128 * 128;
  f_BufSize = size;
  // 32 zeroed bytes lie beyond f_BufSize; ReadMore never offers more than f_BufSize - f_BufTotal,
  // so reads stay below f_BufSize.
  f_Buf.assign(static_cast<size_t>(size) + 32, 0);
}

TCollectorBase::~TCollectorBase() = default;

// Drops any unit in progress and forgets buffered bytes by resetting the indices, without touching
// the buffer's contents; the time limit becomes unlimited until the next Start.
void TCollectorBase::Clear() {
  f_BufTotal = f_BufUsed = f_BufDirty = 0;
  f_BufScanned = 0;
  f_Mode = colm_None;
  f_Eof = f_FastEof = f_StringLengthExceeded = false;
  f_Discarding = false;
  f_OperationalTimeout = COLLECTOR_NO_LIMIT;
  f_ErrorCode = -1;
}

void TCollectorBase::CheckIdle() {
  // Every Start and Next call passes here first, so a unit can begin only while f_Mode is
  // colm_None.
  if (f_Mode != colm_None) throw ECollectorBusy("Collector busy");
}

void TCollectorBase::StartTimeout(TTuqTick32 aTick) {
  // Timeout 0 counts as already run out (IsTimeout and OnNothing treat it so) and
  // COLLECTOR_NO_LIMIT never runs out; only other values need a start tick.
  f_OperationalTimeout = Timeout;
  if (Timeout != 0 && Timeout != COLLECTOR_NO_LIMIT) f_WaitStartTick = aTick;
}

void TCollectorBase::BeginUnit(TCollectorMode aMode) {
  f_Mode = aMode;
  f_StringLengthExceeded = false;
  f_Discarding = false;
}

void TCollectorBase::StartWaitFromNow() { StartWaitFromTick(GetTickCount32()); }

void TCollectorBase::StartWaitFromTick(TTuqTick32 aTick) {
  CheckIdle();
  StartTimeout(aTick);
}

void TCollectorBase::StartStringFromNow(uint32_t aMaxLen) { StartStringFromTick(GetTickCount32(), aMaxLen); }

void TCollectorBase::StartStringFromTick(TTuqTick32 aTick, uint32_t aMaxLen) {
  CheckIdle();
  StartTimeout(aTick);
  NextString(aMaxLen);
}

void TCollectorBase::StartBinaryFromNow(void* aPtr, uint32_t aLen) { StartBinaryFromTick(aPtr, aLen, GetTickCount32()); }

void TCollectorBase::StartBinaryFromTick(void* aPtr, uint32_t aLen, TTuqTick32 aTick) {
  CheckIdle();
  StartTimeout(aTick);
  NextBinary(aPtr, aLen);
}

void TCollectorBase::StartFastStringFromNow(FastStringA& aFast, uint32_t aMaxLen) {
  StartFastStringFromTick(aFast, aMaxLen, GetTickCount32());
}

void TCollectorBase::StartFastStringFromTick(FastStringA& aFast, uint32_t aMaxLen, TTuqTick32 aTick) {
  CheckIdle();
  StartTimeout(aTick);
  NextFastString(aFast, aMaxLen);
}

void TCollectorBase::StartBufStringFromNow(uint32_t aMaxLen) { StartBufStringFromTick(aMaxLen, GetTickCount32()); }

void TCollectorBase::StartBufStringFromTick(uint32_t aMaxLen, TTuqTick32 aTick) {
  CheckIdle();
  // A line of aMaxLen bytes plus its CR and LF must still fit, since Buf modes return the line
  // from inside the buffer.
  if (aMaxLen > f_BufSize - 2) throw ECollectorSizeTooBig("Size too big");
  StartTimeout(aTick);
  NextBufString(aMaxLen);
}

void TCollectorBase::StartBufBinaryFromNow(uint32_t aLen) { StartBufBinaryFromTick(aLen, GetTickCount32()); }

void TCollectorBase::StartBufBinaryFromTick(uint32_t aLen, TTuqTick32 aTick) {
  CheckIdle();
  // The whole block must fit in the buffer at once.
  if (aLen > f_BufSize) throw ECollectorSizeTooBig("Size too big");
  StartTimeout(aTick);
  NextBufBinary(aLen);
}

void TCollectorBase::NextWait() { CheckIdle(); }

// Leaves the time limit and its start tick alone, so successive units share one running wait.
void TCollectorBase::NextString(uint32_t aMaxLen) {
  CheckIdle();
  f_StrMax = aMaxLen;
  f_String.clear();
  BeginUnit(colm_String);
}

void TCollectorBase::NextBinary(void* aPtr, uint32_t aLen) {
  CheckIdle();
  f_BinPtr = static_cast<uint8_t*>(aPtr);
  f_BinToCollect = aLen;
  f_BinReady = 0;
  f_BinSize = 0;
  BeginUnit(colm_Binary);
}

void TCollectorBase::NextFastString(FastStringA& aFast, uint32_t aMaxLen) {
  CheckIdle();
  f_StrMax = aMaxLen;
  p_Fast = &aFast;
  // The fast string is emptied and given a terminating zero, so it reads as empty even if no byte
  // arrives.
  FastStrClear(aFast);
  FastStrReserve(aFast, 0);
  aFast.fs_Str[0] = 0;
  BeginUnit(colm_FastStr);
}

void TCollectorBase::NextBufString(uint32_t aMaxLen) {
  CheckIdle();
  if (aMaxLen > f_BufSize - 2) throw ECollectorSizeTooBig("Size too big");
  f_StrMax = aMaxLen;
  // The LF scan resumes at the first unread byte; bytes before it belong to units already handed
  // out.
  f_BufScanned = f_BufUsed;
  // The limit is set again from Timeout, undoing an earlier run-out, but f_WaitStartTick keeps its
  // value, so this line is timed from the old start.
  f_OperationalTimeout = Timeout;
  BeginUnit(colm_BufString);
}

void TCollectorBase::NextBufBinary(uint32_t aLen) {
  CheckIdle();
  if (aLen > f_BufSize) throw ECollectorSizeTooBig("Size too big");
  f_BinToCollect = aLen;
  f_BufScanned = f_BufUsed;
  f_OperationalTimeout = Timeout;
  BeginUnit(colm_BufBinary);
}

TCollectorCheckResult TCollectorBase::StartBufStringAndCheck(uint32_t aMaxLen, TTuqTick32 aTick) {
  StartBufStringFromTick(aMaxLen, aTick);
  return CheckCollectorWithTick(aTick);
}

int64_t TCollectorBase::RemainWaitFromTheTick(TTuqTick32 theTick) {
  // -1 means no limit. Otherwise the result is the ticks left: limit 5000, start 1000 and theTick
  // 3500 give 2500. Once the limit has passed, it latches at 0 and later calls return 0 without
  // measuring.
  if (f_OperationalTimeout == COLLECTOR_NO_LIMIT) return -1;
  if (f_OperationalTimeout == 0) return 0;
  const TTuqTick32 passed = TickDiff(f_WaitStartTick, theTick);
  if (passed >= f_OperationalTimeout) {
    f_OperationalTimeout = 0;
    return 0;
  }
  return static_cast<int64_t>(f_OperationalTimeout - passed);
}

int64_t TCollectorBase::RemainWaitFromNow() { return RemainWaitFromTheTick(GetTickCount32()); }

bool TCollectorBase::IsTimeout(TTuqTick32 theTick) const {
  if (f_OperationalTimeout == COLLECTOR_NO_LIMIT) return false;
  if (f_OperationalTimeout == 0) return true;
  return TickDiff(f_WaitStartTick, theTick) >= f_OperationalTimeout;
}

void TCollectorBase::SetWaitStartTickToNow() { f_WaitStartTick = GetTickCount32(); }

void TCollectorBase::SetWaitStartTickToTick(TTuqTick32 theTick) { f_WaitStartTick = theTick; }

void TCollectorBase::DiscountOwnStall(TTuqTick32 aOwnGap, TTuqTick32 theTick) {
  // A limit that has been judged run out stays so.
  if (f_OperationalTimeout == COLLECTOR_NO_LIMIT || f_OperationalTimeout == 0) return;
  // Moves the start so that the time counted equals what SilenceOfPeer returns for the elapsed
  // time and aOwnGap.
  f_WaitStartTick = theTick - SilenceOfPeer(TickDiff(f_WaitStartTick, theTick), aOwnGap);
}

void TCollectorBase::SetError(int aCode, const std::string& aDesrc) {
  f_ErrorCode = aCode;
  f_ErrorDesc = aDesrc;
}

void TCollectorBase::Compact() {
  // Moves unread bytes to the front. Example: used 100, total 150 and scanned 120 leave 50 bytes
  // at 0..49 with scanned 20. A scan mark at or behind f_BufUsed becomes 0.
  if (f_BufUsed == 0) return;
  const uint32_t unread = f_BufTotal - f_BufUsed;
  if (unread) std::memmove(f_Buf.data(), f_Buf.data() + f_BufUsed, unread);
  f_BufScanned = f_BufScanned > f_BufUsed ? f_BufScanned - f_BufUsed : 0;
  f_BufTotal = unread;
  f_BufUsed = 0;
}

TCollectorBase::TReadOutcome TCollectorBase::ReadMore(bool aBlockMode) {
  // Compacts only when the buffer's end is reached, so consumed bytes and Buf-mode results stay in
  // place while there is room.
  if (f_BufTotal == f_BufSize) Compact();
  const uint32_t room = f_BufSize - f_BufTotal;
  // If the buffer is still full after compacting, no byte was consumed; this is reported as
  // nothing read, so the time limit decides.
  if (room == 0) return ro_Nothing;
  uint32_t got = 0;
  const int rc = ReadData(f_Buf.data() + f_BufTotal, room, got);
  switch (rc) {
    case COLLECTOR_READ_OK:
      break;
    case COLLECTOR_READ_EOF:
      return ro_Eof;
    case COLLECTOR_READ_ERROR:
      return ro_Error;
    default:
      // The two texts tell block modes from line modes.
      throw Exception(aBlockMode ? "Unknown collector read result {2}" : "Unknown collector read result {1}");
  }
  if (got == 0) return ro_Nothing;
  // A source that reports more than it was offered is clipped to the room.
  got = std::min(got, room);
  f_BufTotal += got;
  f_BufDirty += got;
  CollectorReadCounter += got;
  // Set when the read filled all the room it was offered.
  f_CouldBeRawBytesOnSource = got == room;
  return ro_Got;
}

uint32_t TCollectorBase::LineLength() const {
  return f_Mode == colm_FastStr ? static_cast<uint32_t>(p_Fast->fs_Len) : static_cast<uint32_t>(f_String.size());
}

bool TCollectorBase::AppendLine(const uint8_t* aData, uint32_t aLen) {
  // While discarding, bytes up to the line's LF are dropped but reported as accepted.
  if (f_Discarding || aLen == 0) return true;
  const uint32_t have = LineLength();
  uint32_t take = aLen;
  // Example with ceslm_Flag: have 8, aLen 5 and f_StrMax 10 take 2 bytes, set the flag and discard
  // the rest of the line. ceslm_Result appends nothing and leaves the bytes unread.
  if (have + aLen > f_StrMax) {
    switch (StringExceededLengthMode) {
      case ceslm_Result:
        return false;
      case ceslm_Exception:
        throw ECollectorExceededStringLength("Collector got too long string");
      case ceslm_Flag:
        take = f_StrMax > have ? f_StrMax - have : 0;
        f_StringLengthExceeded = true;
        f_Discarding = true;
        break;
    }
  }
  if (f_Mode == colm_FastStr)
    FastStrAddBuf(*p_Fast, aData, static_cast<int32_t>(take));
  else
    f_String.append(reinterpret_cast<const char*>(aData), take);
  return true;
}

// A CR LF line end loses its CR. The check picks the string by f_Mode, so f_Mode must hold the
// string mode when this is called.
void TCollectorBase::DropTrailingCR() {
  if (f_Mode == colm_FastStr) {
    if (p_Fast->fs_Len > 0 && p_Fast->fs_Str[p_Fast->fs_Len - 1] == '\r') {
      --p_Fast->fs_Len;
      p_Fast->fs_Str[p_Fast->fs_Len] = 0;
    }
  } else if (!f_String.empty() && f_String.back() == '\r') {
    f_String.pop_back();
  }
}

void TCollectorBase::FinishBufLine(uint32_t aEnd) {
  // The line lies at f_BufUsed .. aEnd (its LF, if any, at aEnd).
  uint32_t len = aEnd - f_BufUsed;
  // Clipped to f_StrMax, then a final CR is dropped: f_BufUsed 10 and aEnd 16 over "abcde\r" give
  // 5.
  if (len > f_StrMax) len = f_StrMax;
  f_BufDataPtr = f_Buf.data() + f_BufUsed;
  if (len > 0 && f_BufDataPtr[len - 1] == '\r') --len;
  f_BufDataLen = len;
}

TCollectorCheckResult TCollectorBase::TryComplete(bool& aNeedMore) {
  aNeedMore = false;
  const uint8_t* buf = f_Buf.data();
  switch (f_Mode) {
    case colm_None:
      aNeedMore = true;
      return colr_NotReady;
    case colm_String:
    case colm_FastStr: {
      const uint32_t unread = f_BufTotal - f_BufUsed;
      const auto* lf = static_cast<const uint8_t*>(std::memchr(buf + f_BufUsed, '\n', unread));
      // No LF yet: every unread byte moves into the line and the buffer is emptied, since string
      // modes keep nothing in it.
      if (!lf) {
        if (!AppendLine(buf + f_BufUsed, unread)) return colr_ExceededStringLength;
        f_BufTotal = f_BufUsed = 0;
        aNeedMore = true;
        return colr_NotReady;
      }
      const auto end = static_cast<uint32_t>(lf - buf);
      if (!AppendLine(buf + f_BufUsed, end - f_BufUsed)) return colr_ExceededStringLength;
      // The LF is consumed. When nothing follows, the buffer is left empty so that reads restart
      // at offset 0.
      f_BufUsed = end + 1;
      if (f_BufUsed == f_BufTotal) f_BufTotal = f_BufUsed = 0;
      f_Discarding = false;
      DropTrailingCR();
      f_Mode = colm_None;
      return colr_Ready;
    }
    case colm_Binary: {
      // Copies as much of the missing part of the block as is buffered.
      const uint32_t take = std::min(f_BufTotal - f_BufUsed, f_BinToCollect - f_BinReady);
      if (take) std::memcpy(f_BinPtr + f_BinReady, buf + f_BufUsed, take);
      f_BinReady += take;
      f_BufUsed += take;
      if (f_BufUsed == f_BufTotal) f_BufTotal = f_BufUsed = 0;
      if (f_BinReady < f_BinToCollect) {
        aNeedMore = true;
        return colr_NotReady;
      }
      f_BinSize = f_BinReady;
      f_BinReady = f_BinToCollect = 0;
      f_Mode = colm_None;
      return colr_Ready;
    }
    case colm_BufString: {
      if (f_Discarding) {
        // Everything after the kept part of a cut line goes, up to its LF.
        const uint32_t keptEnd = f_BufUsed + f_StrMax;
        const auto* lf = static_cast<const uint8_t*>(std::memchr(buf + keptEnd, '\n', f_BufTotal - keptEnd));
        if (!lf) {
          // No LF yet: bytes read after the kept part are thrown away by pulling f_BufTotal back.
          f_BufTotal = keptEnd;
          f_BufScanned = keptEnd;
          aNeedMore = true;
          return colr_NotReady;
        }
        const auto lfPos = static_cast<uint32_t>(lf - buf);
        // The LF and what follows move down to just after the kept part, so the scan below finds
        // the LF at keptEnd and the line keeps exactly f_StrMax bytes.
        std::memmove(f_Buf.data() + keptEnd, f_Buf.data() + lfPos, f_BufTotal - lfPos);
        f_BufTotal -= lfPos - keptEnd;
        f_Discarding = false;
      }
      // Bytes up to f_BufScanned were already searched for an LF by an earlier check.
      const uint32_t from = std::max(f_BufScanned, f_BufUsed);
      const auto* lf = static_cast<const uint8_t*>(std::memchr(buf + from, '\n', f_BufTotal - from));
      if (!lf) {
        f_BufScanned = f_BufTotal;
        // Compacting puts the line's start at offset 0, so reading can fill the rest of the
        // buffer.
        Compact();
        const uint32_t len = f_BufTotal - f_BufUsed;
        // f_StrMax is at most f_BufSize - 2, so a full buffer without an LF always exceeds the
        // limit here.
        if (len > f_StrMax) {
          switch (StringExceededLengthMode) {
            case ceslm_Result:
              return colr_ExceededStringLength;
            case ceslm_Exception:
              throw ECollectorExceededStringLength("Collector got too long string");
            case ceslm_Flag:
              f_StringLengthExceeded = true;
              f_Discarding = true;
              // The kept f_StrMax bytes stay buffered, and later bytes are dropped until an LF
              // arrives.
              f_BufTotal = f_BufUsed + f_StrMax;
              f_BufScanned = f_BufTotal;
              break;
          }
        }
        aNeedMore = true;
        return colr_NotReady;
      }
      const auto end = static_cast<uint32_t>(lf - buf);
      // The length checked here counts a CR before the LF.
      if (end - f_BufUsed > f_StrMax) {
        if (StringExceededLengthMode == ceslm_Result) return colr_ExceededStringLength;
        if (StringExceededLengthMode == ceslm_Exception)
          throw ECollectorExceededStringLength("Collector got too long string");
        f_StringLengthExceeded = true;
      }
      FinishBufLine(end);
      f_BufUsed = end + 1;
      f_BufScanned = f_BufUsed;
      f_Mode = colm_None;
      return colr_Ready;
    }
    case colm_BufBinary: {
      // Ready only once the whole block is buffered; the data is handed out in place.
      if (f_BufTotal - f_BufUsed >= f_BinToCollect) {
        f_BufDataPtr = buf + f_BufUsed;
        f_BufDataLen = f_BinToCollect;
        f_BufUsed += f_BinToCollect;
        f_BufScanned = f_BufUsed;
        f_Mode = colm_None;
        return colr_Ready;
      }
      // Compacting gives the block room, since its length is at most f_BufSize.
      Compact();
      aNeedMore = true;
      return colr_NotReady;
    }
  }
  throw ECollectorInvalidMode("Collector mode is invalide");
}

TCollectorCheckResult TCollectorBase::OnEof() {
  const TCollectorMode mode = f_Mode;
  f_Mode = colm_None;
  // The limit is latched as run out.
  f_OperationalTimeout = 0;
  f_Eof = true;
  f_Discarding = false;
  switch (mode) {
    case colm_String:
    case colm_FastStr: {
      // An unterminated last line is handed out as it is.
      f_Mode = mode;
      // The mode is restored for a moment because DropTrailingCR and LineLength pick the string by
      // f_Mode.
      DropTrailingCR();
      const bool partial = LineLength() > 0;
      f_Mode = colm_None;
      return partial ? colr_Ready : colr_EOF;
    }
    case colm_Binary:
      // A partly filled block is handed out with f_BinSize smaller than requested.
      if (f_BinReady > 0) {
        f_BinSize = f_BinReady;
        f_BinReady = f_BinToCollect = 0;
        return colr_Ready;
      }
      return colr_EOF;
    case colm_BufString:
      // Unterminated buffered bytes become the last line.
      if (f_BufTotal > f_BufUsed) {
        FinishBufLine(f_BufTotal);
        f_BufUsed = f_BufTotal;
        return colr_Ready;
      }
      return colr_EOF;
    // In colm_BufBinary an incomplete block is not handed out.
    default:
      return colr_EOF;
  }
}

TCollectorCheckResult TCollectorBase::OnNothing(TTuqTick32 aTick) {
  if (f_OperationalTimeout == COLLECTOR_NO_LIMIT) return colr_NotReady;
  // While time is left the result is colr_NotReady; otherwise the limit latches at 0 and the unit
  // ends.
  if (f_OperationalTimeout > 0 && TickDiff(f_WaitStartTick, aTick) < f_OperationalTimeout) return colr_NotReady;
  f_OperationalTimeout = 0;
  f_Mode = colm_None;
  f_Discarding = false;
  return colr_Timeout;
}

TCollectorCheckResult TCollectorBase::CheckCollectorWithTick(TTuqTick32 aTick) {
  f_LastCheckResult = colr_NotReady;
  if (f_Mode < colm_None || f_Mode > colm_BufBinary) throw ECollectorInvalidMode("Collector mode is invalide");
  // Only chooses the text of an unknown-result error.
  const bool blockMode = f_Mode == colm_Binary || f_Mode == colm_BufBinary;
  TCollectorCheckResult result = colr_NotReady;
  if (f_Mode == colm_None) {
    uint32_t got = 0;
    // While idle, a read with no room only polls the source for EOF or error.
    const int rc = ReadData(f_Buf.data() + f_BufTotal, 0, got);
    if (rc == COLLECTOR_READ_EOF) {
      f_Eof = true;
      f_OperationalTimeout = 0;
      result = colr_EOF;
    } else if (rc == COLLECTOR_READ_ERROR) {
      f_OperationalTimeout = 0;
      result = colr_Error;
    } else if (rc == COLLECTOR_READ_OK) {
      result = OnNothing(aTick);
    } else {
      throw Exception("Unknown collector read result {1}");
    }
    f_LastCheckResult = result;
    return result;
  }
  int droppedReads = 0;
  while (true) {
    bool needMore = false;
    result = TryComplete(needMore);
    if (!needMore) break;
    const TReadOutcome r = ReadMore(blockMode);
    if (r == ro_Got) {
      // A peer flooding a line that is being dropped must not hold the
      // check: after a bounded number of reads it ends as if nothing more
      // came, so the time limit still applies.
      if (!f_Discarding || ++droppedReads < kMaxDroppedReadsPerCheck) continue;
      result = OnNothing(aTick);
      break;
    }
    if (r == ro_Eof) {
      result = OnEof();
    } else if (r == ro_Error) {
      f_Mode = colm_None;
      f_OperationalTimeout = 0;
      f_Discarding = false;
      result = colr_Error;
    } else {
      result = OnNothing(aTick);
    }
    break;
  }
  // After each check f_BufDirty holds the number of unread bytes.
  f_BufDirty = f_BufTotal - f_BufUsed;
  f_LastCheckResult = result;
  return result;
}

TCollectorCheckResult TCollectorBase::CheckCollectorWithNow() { return CheckCollectorWithTick(GetTickCount32()); }

}  // namespace qev
