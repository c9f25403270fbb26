#include "net/tuq_qev_conn.h"

#include <algorithm>
#include <cstring>

#include "lib/tuq_codepages.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_qev_exception.h"

namespace qev {

TQEVConnection::TQEVConnection(bool aFastEOF)
    : f_ProxyCharsetConverter(std::make_unique<TAnsiUnicodeConverter>()), f_FastEOF(aFastEOF) {
  f_ConnectionParams.ReadTimeoutTicks = 8000;
  f_ConnectionParams.WriteTimeoutTicks = 8000;
}

TQEVConnection::~TQEVConnection() = default;

void TQEVConnection::SetConnectionParams(const TQEVConnectionParams& aConnParams) {
  f_ConnectionParams = aConnParams;
  SetProxyCharsetsCodeList(aConnParams.CharsetsCodeList);
  SetProxyCharsetName(aConnParams.ProxyCharsetname);
}

UnicodeString TQEVConnection::ProxyCharsetName() const { return f_ProxyCharsetConverter->CharsetName(); }

void TQEVConnection::SetProxyCharsetName(const UnicodeString& aValue) {
  // Only used to show a proxy's refusal: an unknown name falls back to the
  // system code page instead of failing the connect.
  try {
    if (!aValue.empty() && f_ProxyCharsetConverter->CharsetsCodeList()) f_ProxyCharsetConverter->SetCharsetName(aValue);
  } catch (const EAnsiUnicodeConverterError&) {
  }
}

void TQEVConnection::SetProxyCharsetsCodeList(const TCharsetList* aList) {
  try {
    if (aList && aList->Count() > 0) f_ProxyCharsetConverter->SetCharsetsCodeList(aList);
  } catch (const EAnsiUnicodeConverterError&) {
  }
}

bool TQEVConnection::Connect() {
  ResetState();
  return !StopRequested();
}

void TQEVConnection::ResetState() {
  f_Terminated = false;
  TransportResetInterrupt();
  f_FBTotal = 0;
  f_FBUsed = 0;
  f_LastReadResult = cor_OK;
}

bool TQEVConnection::StopRequested() { return f_Terminated.load() || (f_AbortCheck && f_AbortCheck()); }

void TQEVConnection::Terminate() {
  f_Terminated = true;
  TransportSetInterrupt();
}

void TQEVConnection::StopOperations() {
  f_Terminated = true;
  TransportStop();
}

void TQEVConnection::Disconnect() {
  f_Terminated = true;
  TransportClose();
}

void TQEVConnection::CheckReadTimeout() const {
  if (f_ReadTimedout) RaiseReadTimedout();
}

void TQEVConnection::CheckWriteTimeout() const {
  if (f_WriteTimedout) RaiseWriteTimedout();
}

void TQEVConnection::RaiseStopped(bool aWriting) {
  // The owner closes what another thread stopped; the connection stays
  // stopped until the next connect.
  TransportClose();
  f_Terminated = true;
  const std::string text = SocketErrorToText(WSAECONNABORTED);
  if (aWriting) RaiseWriteError(text);
  RaiseReadError(text);
}

void TQEVConnection::FillBuffer() {
  if (f_FBUsed > 0) {
    const int32_t unread = Unread();
    if (unread > 0) std::memmove(f_FlatBuf, f_FlatBuf + f_FBUsed, static_cast<size_t>(unread));
    f_FBTotal = unread;
    f_FBUsed = 0;
  }
  const int32_t room = QEV_CONN_BUFFER_SIZE - f_FBTotal;
  if (room <= 0) return;
  int32_t got = 0;
  f_LastReadResult = TransportRead(f_FlatBuf + f_FBTotal, room, got);
  switch (f_LastReadResult) {
    case cor_OK:
      if (got > 0) {
        f_FBTotal += got;
        f_BytesReceived.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      }
      break;
    case cor_EOF:
      // Bytes the peer sent before it closed are delivered first; the close
      // is raised once nothing is left unread.
      if (f_FastEOF && Unread() <= 0) {
        const std::string text = GetReadErrorText();
        TransportClose();
        RaisePeerDisconnectedText(text);
      }
      break;
    case cor_ERROR: {
      const std::string text = GetReadErrorText();
      TransportClose();
      RaiseReadError(text);
    }
  }
}

int32_t TQEVConnection::CanReadBytes() {
  FillBuffer();
  const int32_t n = Unread();
  return n > 0 ? n : 0;
}

bool TQEVConnection::WaitForReadData(TPeerWatch& rWatch) {
  for (;;) {
    if (f_Terminated) RaiseStopped(false);
    // Nothing will ever come on a closed connection.
    if (!ConnectedPhisical()) RaiseNotConnected();
    if (TransportPending() > 0) {
      FillBuffer();
      return true;
    }
    // An earlier wait on the waiter (a connect step, the owner's own) may
    // have taken the report of data or of the peer's close, which is given
    // once: look before waiting, or the wait would run out its time.
    FillBuffer();
    if (Unread() > 0 || f_LastReadResult == cor_EOF) return true;
    TTuqTick32 most = kWatchSliceMs;
    if (f_ReadWaitHook) {
      most = f_ReadWaitHook();
      // The owner may have been asked to stop meanwhile.
      if (StopRequested()) RaiseStopped(false);
    }
    // The limit counts the time this thread watched the peer: after a
    // pause of the whole process the peer has its time still.
    const TTuqTick32 left = rWatch.LeftAt(f_ConnectionParams.ReadTimeoutTicks, GetTickCount32());
    const TTuqTick32 wait = std::min(TPeerWatch::Slice(left), most);
    switch (wait == 0 ? wr_Timeout : TransportWaitRead(wait)) {
      case wr_Timeout:
        // A slice ran out (or the owner wants another look): look again
        // before the peer is judged.
        if (left > 0) continue;
        f_ReadTimedout = true;
        if (!f_OnReadTimedout) RaiseReadTimedout();
        f_OnReadTimedout();
        return false;
      case wr_Interrupt:
        // Only a stop ends the read (the owner's abort check included); a
        // bare interrupt was meant for a wait, or for the owner's hook,
        // which the next look runs.
        if (StopRequested()) RaiseStopped(false);
        TransportResetInterrupt();
        continue;
      case wr_Error: {
        const std::string text = GetWaitErrorText();
        TransportClose();
        RaiseReadError(text);
      }
      case wr_Descriptor:
        FillBuffer();
        return true;
    }
  }
}

bool TQEVConnection::ReadLine(FastStringA& aResult, int32_t aMaxLen) {
  f_ReadTimedout = false;
  TPeerWatch watch(GetTickCount32());
  FastStrClear(aResult);
  f_LastLineCut = false;
  if (aMaxLen < 0) aMaxLen = 0;
  bool collected = false;
  auto keep = [&](const char* aData, int32_t aLen) {
    const int32_t room = aMaxLen - aResult.size();
    if (aLen > room) {
      // A CR that ends the line is no part of it.
      if (aLen > room + 1 || aData[room] != '\r') f_LastLineCut = true;
      aLen = room;
    }
    if (aLen > 0) FastStrAddBuf(aResult, aData, aLen);
  };
  for (;;) {
    if (f_Terminated) RaiseStopped(false);
    const int32_t unread = Unread();
    if (unread > 0) {
      const char* p = f_FlatBuf + f_FBUsed;
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(unread));
      if (lf) {
        const int32_t len = static_cast<int32_t>(static_cast<const char*>(lf) - p);
        keep(p, len);
        f_FBUsed += len + 1;
        if (f_FBUsed >= f_FBTotal) f_FBUsed = f_FBTotal = 0;
        break;
      }
      keep(p, unread);
      collected = true;
      f_FBUsed = f_FBTotal = 0;
    }
    if (f_LastReadResult == cor_EOF) {
      // The peer closed: a last line without LF is still a line (not with
      // fast EOF, which raises on a close mid-line); nothing at all is the
      // end of the connection, seen at once.
      if (collected && !f_FastEOF) break;
      TransportClose();
      RaisePeerDisconnected();
    }
    // Bytes of the line are the peer's activity as much as whole lines
    // are, so a long line arriving slowly is read whole; only while the line
    // is within its length, so one that never ends is still cut.
    const bool within = aResult.size() < aMaxLen;
    const uint64_t before = BytesReceived();
    if (!WaitForReadData(watch)) {
      FastStrClear(aResult);
      return false;
    }
    if (within && BytesReceived() != before) watch.Heard(GetTickCount32());
  }
  if (aResult.size() > 0 && aResult.c_str()[aResult.size() - 1] == '\r') FastStrSetLength(aResult, aResult.size() - 1);
  return true;
}

bool TQEVConnection::ReadLnFast(FastStringA& aFast, int32_t aMaxLen) { return ReadLine(aFast, aMaxLen); }

AnsiString TQEVConnection::ReadLnAnsi(int32_t aMaxLen) {
  FastStringA line;
  if (!ReadLine(line, aMaxLen)) return {};
  return line.str();
}

bool TQEVConnection::Read(void* aBuffer, int32_t aCount) {
  f_ReadTimedout = false;
  TPeerWatch watch(GetTickCount32());
  char* out = static_cast<char*>(aBuffer);
  int32_t copied = 0;
  while (copied < aCount) {
    if (f_Terminated) RaiseStopped(false);
    const int32_t unread = Unread();
    if (unread > 0) {
      const int32_t take = unread < aCount - copied ? unread : aCount - copied;
      std::memcpy(out + copied, f_FlatBuf + f_FBUsed, static_cast<size_t>(take));
      f_FBUsed += take;
      copied += take;
    }
    if (f_FBUsed >= f_FBTotal) f_FBUsed = f_FBTotal = 0;
    if (copied >= aCount) break;
    if (f_LastReadResult == cor_EOF) {
      TransportClose();
      RaisePeerDisconnected();
    }
    // Every byte of the block counts as the peer's activity.
    const uint64_t before = BytesReceived();
    if (!WaitForReadData(watch)) return false;
    if (BytesReceived() != before) watch.Heard(GetTickCount32());
  }
  return true;
}

bool TQEVConnection::Write(const void* aBuffer, int32_t aCount) {
  f_WriteTimedout = false;
  TPeerWatch watch(GetTickCount32());
  const char* p = static_cast<const char*>(aBuffer);
  int32_t left = aCount;
  while (left > 0) {
    if (f_Terminated) RaiseStopped(true);
    int32_t written = 0;
    switch (TransportWrite(p, left, written)) {
      case cor_OK: {
        if (written > 0) {
          p += written;
          left -= written;
        }
        if (left <= 0) return true;
        const TTuqTick32 timeLeft = watch.LeftAt(f_ConnectionParams.WriteTimeoutTicks, GetTickCount32());
        switch (timeLeft == 0 ? wr_Timeout : TransportWaitWrite(TPeerWatch::Slice(timeLeft))) {
          case wr_Timeout:
            // A slice ran out: try the write again before the peer is judged.
            if (timeLeft > 0) break;
            f_WriteTimedout = true;
            if (!f_OnWriteTimedout) RaiseWriteTimedout();
            f_OnWriteTimedout();
            return false;
          case wr_Interrupt:
            TransportResetInterrupt();
            break;
          case wr_Error: {
            const std::string text = GetWaitErrorText();
            TransportClose();
            RaiseWriteError(text);
          }
          case wr_Descriptor:
            break;
        }
        break;
      }
      case cor_EOF:
        TransportClose();
        RaisePeerDisconnected();
      case cor_ERROR: {
        const std::string text = GetWriteErrorText();
        TransportClose();
        RaiseWriteError(text);
      }
    }
  }
  return true;
}

}  // namespace qev
