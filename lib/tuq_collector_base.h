// A collector gathers one unit of input (a line, a block of given length, or
// nothing but a wait) from a source that never blocks, across as many checks
// as it takes, within a time limit. The owner sleeps in its waiter between
// checks for at most RemainWaitFromNow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/tuq_collector_base_t.h"
#include "lib/tuq_faststr.h"
#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(ECollectorError, Exception);
QEV_DECLARE_EXCEPTION(ECollectorBusy, ECollectorError);
QEV_DECLARE_EXCEPTION(ECollectorInvalidMode, ECollectorError);
QEV_DECLARE_EXCEPTION(ECollectorExceededStringLength, ECollectorError);
QEV_DECLARE_EXCEPTION(ECollectorSizeTooBig, ECollectorError);

constexpr TTuqTick32 COLLECTOR_NO_LIMIT = 0xFFFFFFFFu;

// Results of the read operation.
constexpr int COLLECTOR_READ_OK = 0;
constexpr int COLLECTOR_READ_EOF = 1;
constexpr int COLLECTOR_READ_ERROR = 2;

class TCollectorBase;
using TCollectorEventInfo = std::function<void(TCollectorBase* Sender, const std::string& Text)>;

class TCollectorBase {
 public:
  explicit TCollectorBase(uint32_t aInputBufSize);
  virtual ~TCollectorBase();
  TCollectorBase(const TCollectorBase&) = delete;
  TCollectorBase& operator=(const TCollectorBase&) = delete;

  void Clear();

  void StartWaitFromNow();
  void StartWaitFromTick(TTuqTick32 aTick);
  void StartStringFromNow(uint32_t aMaxLen);
  void StartStringFromTick(TTuqTick32 aTick, uint32_t aMaxLen);
  void StartBinaryFromNow(void* aPtr, uint32_t aLen);
  void StartBinaryFromTick(void* aPtr, uint32_t aLen, TTuqTick32 aTick);
  void StartFastStringFromNow(FastStringA& aFast, uint32_t aMaxLen);
  void StartFastStringFromTick(FastStringA& aFast, uint32_t aMaxLen, TTuqTick32 aTick);
  void StartBufStringFromNow(uint32_t aMaxLen);
  void StartBufStringFromTick(uint32_t aMaxLen, TTuqTick32 aTick);
  void StartBufBinaryFromNow(uint32_t aLen);
  void StartBufBinaryFromTick(uint32_t aLen, TTuqTick32 aTick);

  void NextWait();
  void NextString(uint32_t aMaxLen);
  void NextBinary(void* aPtr, uint32_t aLen);
  void NextFastString(FastStringA& aFast, uint32_t aMaxLen);
  void NextBufString(uint32_t aMaxLen);
  void NextBufBinary(uint32_t aLen);

  TCollectorCheckResult StartBufStringAndCheck(uint32_t aMaxLen, TTuqTick32 aTick);
  TCollectorCheckResult CheckCollectorWithTick(TTuqTick32 aTick);
  TCollectorCheckResult CheckCollectorWithNow();

  // Milliseconds left: -1 without limit, 0 when none is left.
  int64_t RemainWaitFromTheTick(TTuqTick32 theTick);
  int64_t RemainWaitFromNow();
  bool IsTimeout(TTuqTick32 theTick) const;
  void SetWaitStartTickToNow();
  void SetWaitStartTickToTick(TTuqTick32 theTick);
  // Moves the wait's start on by a stall of its watcher (SilenceOfPeer):
  // aOwnGap is the watcher's time since its last reading of the clock.
  void DiscountOwnStall(TTuqTick32 aOwnGap, TTuqTick32 theTick);
  void SetError(int aCode, const std::string& aDesrc);
  uint32_t RemainNonCollectedBytesInLinearBuffer() const { return f_BufTotal - f_BufUsed; }

  // Results.
  const uint8_t* BufDataPtr() const { return f_BufDataPtr; }
  uint32_t BufDataLen() const { return f_BufDataLen; }
  std::string BufData() const { return std::string(reinterpret_cast<const char*>(f_BufDataPtr), f_BufDataLen); }
  uint32_t BinSize() const { return f_BinSize; }
  TCollectorMode Mode() const { return f_Mode; }
  bool Eof() const { return f_Eof; }
  bool StringLengthExceeded() const { return f_StringLengthExceeded; }
  bool CouldBeRawBytesOnSource() const { return f_CouldBeRawBytesOnSource; }
  TCollectorCheckResult LastCheckResult() const { return f_LastCheckResult; }
  int ErrorCode() const { return f_ErrorCode; }
  const std::string& ErrorDesc() const { return f_ErrorDesc; }
  uint32_t BufSize() const { return f_BufSize; }
  TTuqTick32 OperationalTimeout() const { return f_OperationalTimeout; }

  TCollectorExceedStringLengthMode StringExceededLengthMode = ceslm_Flag;
  TTuqTick32 Timeout = 0;
  TCollectorEventInfo OnInfo;  // kept for owners; the collector never calls it
  uint32_t CollectorReadCounter = 0;

  std::string f_String;

 protected:
  // Reads at most aLen bytes into aBuf: COLLECTOR_READ_OK with aRead (0 when
  // nothing is there now), COLLECTOR_READ_EOF or COLLECTOR_READ_ERROR. A
  // length of 0 only probes the source.
  virtual int ReadData(uint8_t* aBuf, uint32_t aLen, uint32_t& aRead) = 0;

  int f_ErrorCode = -1;
  std::string f_ErrorDesc;

 private:
  enum TReadOutcome { ro_Got, ro_Nothing, ro_Eof, ro_Error };

  void CheckIdle();
  void StartTimeout(TTuqTick32 aTick);
  void BeginUnit(TCollectorMode aMode);
  TReadOutcome ReadMore(bool aBlockMode);
  void Compact();
  // Appends to the line target under the length rule; false when the rule
  // answers colr_ExceededStringLength.
  bool AppendLine(const uint8_t* aData, uint32_t aLen);
  uint32_t LineLength() const;
  void DropTrailingCR();
  TCollectorCheckResult TryComplete(bool& aNeedMore);
  TCollectorCheckResult OnEof();
  TCollectorCheckResult OnNothing(TTuqTick32 aTick);
  void FinishBufLine(uint32_t aEnd);

  std::vector<uint8_t> f_Buf;
  uint8_t* f_BinPtr = nullptr;
  const uint8_t* f_BufDataPtr = nullptr;
  FastStringA* p_Fast = nullptr;
  uint32_t f_BufSize = 0;
  uint32_t f_BufTotal = 0;
  uint32_t f_BufScanned = 0;
  uint32_t f_BufDataLen = 0;
  uint32_t f_BufDirty = 0;
  uint32_t f_BufUsed = 0;
  uint32_t f_BinReady = 0;
  uint32_t f_BinSize = 0;
  uint32_t f_BinToCollect = 0;
  uint32_t f_StrMax = 0;
  TTuqTick32 f_OperationalTimeout = 0;
  TTuqTick32 f_WaitStartTick = 0;
  TCollectorMode f_Mode = colm_None;
  bool f_Eof = false;
  bool f_FastEof = false;
  bool f_StringLengthExceeded = false;
  bool f_CouldBeRawBytesOnSource = false;
  // The rest of a cut line is being dropped up to its LF.
  bool f_Discarding = false;
  TCollectorCheckResult f_LastCheckResult = colr_NotReady;
};

}  // namespace qev
