/*
 * Records sound into WAV files on a worker thread fed by a command queue. The caller-side Writer
 * methods turn prepare, approve, data, discard and close into queued commands and wake the worker;
 * while recording is disabled, prepare and approve are remembered and replayed by
 * SetEnabled(true). The worker's Handle runs a state machine from Idle to Prepared to Approved:
 * data arriving while Prepared waits in f_Dempher, and Approve opens a new file and writes the
 * held data and all later data through a small buffered-file layer. FinishFile corrects the WAV
 * header through the open descriptor, reports the recording and may run the recorder script; a
 * file is also cut and restarted at the maximum record time. f_StateLock guards the fields shared
 * with callers.
 */
#include "audio/tuq_qev_sound_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "lib/tuq_filewriterule.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

constexpr int32_t kFileBufferBytes = 32768;
// Held data is moved to the file in batches of this many commands.
constexpr int32_t kDempherBatch = 250;
// Up to this many names are tried for recordings made in the same moment.
constexpr int kMaxNameAttempts = 1000;

UnicodeString Ascii(const std::string& s) { return UnicodeString(s.begin(), s.end()); }

// Pads with leading zeros to aWidth but never cuts: Digits(7, 2) is "07" and Digits(123, 2) stays
// "123".
UnicodeString Digits(int aValue, int aWidth) {
  std::string s = std::to_string(aValue);
  if (static_cast<int>(s.size()) < aWidth) s.insert(0, size_t(aWidth) - s.size(), '0');
  return Ascii(s);
}

// Retries after EINTR and returns the errno of a failed write, else 0; a write of zero bytes stops
// early and returns 0, leaving the short count in aWritten for the caller to notice.
int SystemWrite(int aHandle, const void* aBuffer, int32_t aCount, int32_t& aWritten) {
  aWritten = 0;
  const auto* p = static_cast<const uint8_t*>(aBuffer);
  while (aWritten < aCount) {
    const ssize_t n = ::write(aHandle, p + aWritten, size_t(aCount - aWritten));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    aWritten += static_cast<int32_t>(n);
  }
  return 0;
}

void SystemClose(int aHandle) { ::close(aHandle); }

}  // namespace

// ---- commands

void DisposeCmd(TQEVSoundWriterCommandCommon* aCmd) {
  if (aCmd == nullptr) return;
  switch (aCmd->swcc_Code) {
    case fswcc_Prepare: delete static_cast<TQEVSoundWriterCommandPrepare*>(aCmd); return;
    case fswcc_Data: delete static_cast<TQEVSoundWriterCommandData*>(aCmd); return;
    case fswcc_Approve:
    case fswcc_Discard:
    case fswcc_Close: delete aCmd; return;
    default: throw Exception("SoundWriter: Dispose: Unknown command");
  }
}

void TQEVSoundWriterCmdDeleter::operator()(TQEVSoundWriterCommandCommon* aCmd) const noexcept {
  try {
    DisposeCmd(aCmd);
  } catch (...) {
    // Only a corrupted command has an unknown code; nothing sane can free it.
  }
}

// ---- buffered file

void FileBufferedInit(TTuqFileBufferedRecord& aRec, uint8_t* aBuffer, int32_t aSize) {
  aRec.sfbr_Handle = -1;
  aRec.sfbr_BufferPtr = aBuffer;
  aRec.sfbr_BufferSize = aSize;
  aRec.sfbr_Used = 0;
  aRec.sfbr_InternalFlush = &SystemWrite;
  aRec.sfbr_InternalClose = &SystemClose;
}

void FileBufferedSetHandle(TTuqFileBufferedRecord& aRec, int aHandle) {
  aRec.sfbr_Handle = aHandle;
  aRec.sfbr_Used = 0;
}

static int FlushWhole(TTuqFileBufferedRecord& aRec) {
  int32_t written = 0;
  const int r = aRec.sfbr_InternalFlush(aRec.sfbr_Handle, aRec.sfbr_BufferPtr, aRec.sfbr_Used, written);
  if (r != 0) return r;
  // A short write counts as failure -1, and the buffer keeps its bytes.
  if (written < aRec.sfbr_Used) return -1;
  aRec.sfbr_Used = 0;
  return 0;
}

// Data is copied in pieces that fill the buffer, which is flushed each time it is full: with 32768
// bytes and 32000 used, 1000 new bytes go as 768, a flush, then 232.
int FileBufferedWrite(TTuqFileBufferedRecord& aRec, const void* aData, int32_t aCount) {
  if (aCount < 1) return 0;
  const auto* p = static_cast<const uint8_t*>(aData);
  while (aCount > 0) {
    const int32_t n = std::min(aCount, aRec.sfbr_BufferSize - aRec.sfbr_Used);
    std::copy(p, p + n, aRec.sfbr_BufferPtr + aRec.sfbr_Used);
    aRec.sfbr_Used += n;
    p += n;
    aCount -= n;
    if (aRec.sfbr_Used >= aRec.sfbr_BufferSize) {
      const int r = FlushWhole(aRec);
      // On a failed flush the rest of the data is not copied and the error returns at once.
      if (r != 0) return r;
    }
  }
  return 0;
}

int FileBufferedFlush(TTuqFileBufferedRecord& aRec) {
  if (aRec.sfbr_Used < 1 || aRec.sfbr_Handle < 0) return 0;
  return FlushWhole(aRec);
}

// The handle is closed even when the last flush fails, and bytes still buffered are dropped; the
// flush result is what returns.
int FileBufferedClose(TTuqFileBufferedRecord& aRec) {
  int r = 0;
  if (aRec.sfbr_Handle >= 0) {
    r = FileBufferedFlush(aRec);
    aRec.sfbr_InternalClose(aRec.sfbr_Handle);
    aRec.sfbr_Handle = -1;
  }
  aRec.sfbr_Used = 0;
  return r;
}

// ---- texts

bool ParseRecorderDirection(const UnicodeString& aText, TQEVRecorderDirection& aDirection) {
  // The text is uppercased first, so letter case never matters; unknown text returns false and
  // leaves aDirection as it was.
  const UnicodeString t = AsciiUpperCaseUnicode(aText);
  if (MatchKeywordPrefix(u"SERVER", t, 1)) {
    aDirection = frd_SERVER;
  } else if (MatchKeywordPrefix(u"BOTH", t, 1)) {
    aDirection = frd_BOTH;
  } else if (MatchKeywordPrefix(u"RADIO", t, 1)) {
    aDirection = frd_RADIO;
  } else {
    return false;
  }
  return true;
}

void RecorderDirectionFromText(const UnicodeString& aText, TQEVRecorderDirection& aDirection) {
  // Text that matches no direction falls back to recording both.
  if (!ParseRecorderDirection(aText, aDirection)) aDirection = frd_BOTH;
}

UnicodeString QuoteArgIfSpaced(const UnicodeString& aText) {
  // An empty text becomes "" so it still holds its place among the arguments.
  if (aText.empty()) return u"\"\"";
  if (aText.find(u' ') != UnicodeString::npos) return u"\"" + aText + u"\"";
  return aText;
}

int ExecExternalScript(const UnicodeString&, const std::vector<UnicodeString>&, UnicodeString& aError) {
  aError.clear();
  return 0;
}

// ---- the writer

TQEVSoundWriter::TQEVSoundWriter(const TQEVSoundWriterParams& aParams, const UnicodeString& aConfigFileName)
    : f_RConfigFileName(aConfigFileName),
      f_RecorderScript(aParams.wrc_RecorderScript),
      f_ExeDir(aParams.ExeDir),
      f_WriteDir(aParams.wrc_Directory),
      f_TempDir(GetTempBaseDir()),
      f_LogRecorder(aParams.sys_LogRecorder),
      f_LogExec(aParams.sys_LogExec),
      f_SubDirMode(aParams.wrc_SubdirMode),
      f_FileNameFormat(aParams.wrc_FileNameFormat),
      f_AllowServer(aParams.wrc_Direction == frd_BOTH || aParams.wrc_Direction == frd_SERVER),
      f_AllowRadio(aParams.wrc_Direction == frd_BOTH || aParams.wrc_Direction == frd_RADIO),
      f_Enabled(aParams.wrc_Enabled),
      f_Wake(1),
      f_Buf(kFileBufferBytes),
      f_WaveHdr(MakeRecordingWaveHeader()),
      f_Worker([this] { Execute(); },
               [this] {
                 // The stop hook disables recording and wakes the worker so Execute leaves its
                 // wait and sees the stop.
                 f_Enabled.store(false);
                 Wake();
               }) {
  // A relative script path is resolved against the executable's folder.
  if (!f_RecorderScript.empty()) f_WorkRecorderScript = ExpandPathFromBase(f_RecorderScript, f_ExeDir);
  SetMaxRecordTime(aParams.wrc_MaxRecordTime);
  FileBufferedInit(f_Buff, f_Buf.data(), kFileBufferBytes);
}

TQEVSoundWriter::~TQEVSoundWriter() {
  // The worker is stopped and joined first, so nothing uses the queue, buffer or descriptors while
  // they are freed.
  f_Worker.StopAndJoin();
  f_Dempher.Clear();
  f_Queue.Clear();
  FileBufferedClose(f_Buff);
  if (f_RecFd >= 0) ::close(f_RecFd);
}

void TQEVSoundWriter::SetMaxRecordTime(int32_t aSeconds) { f_MaxRecordTime.store(ClampMaxRecordTime(aSeconds)); }

void TQEVSoundWriter::SetWriterClientIdU_WO(const UnicodeString& aId) {
  std::lock_guard lock(f_StateLock);
  f_ClientIdU = aId;
}

void TQEVSoundWriter::SetClockForTests(TClock aClock) {
  std::lock_guard lock(f_StateLock);
  f_Clock = std::move(aClock);
}

void TQEVSoundWriter::QueuePrepare(TQEVSoundDirection aDirection, const UnicodeString& aBandChannel,
                                   const UnicodeString& aDescription, const UnicodeString& aCallsignOpname,
                                   const UnicodeString& aCityCityPart, const UnicodeString& aCountry) {
  auto* p = new TQEVSoundWriterCommandPrepare;
  // The command is owned from here on, so a throw while copying strings frees it.
  TQEVSoundWriterCmdPtr cmd(p);
  p->swcc_Code = fswcc_Prepare;
  p->swcp_SoundDirection = aDirection;
  p->swcp_BandChannel = aBandChannel;
  p->swcp_Description = aDescription;
  p->swcp_CallsignOpname = aCallsignOpname;
  p->swcp_CityCityPart = aCityCityPart;
  p->swcp_Country = aCountry;
  Queue(std::move(cmd));
}

void TQEVSoundWriter::QueueCode(TQEVSoundWriterCommandCode aCode) {
  TQEVSoundWriterCmdPtr cmd(new TQEVSoundWriterCommandCommon);
  cmd->swcc_Code = aCode;
  Queue(std::move(cmd));
}

void TQEVSoundWriter::WriterPrepare(TQEVSoundDirection aDirection, const UnicodeString& aBandChannel,
                                    const UnicodeString& aDescription, const UnicodeString& aCallsignOpname,
                                    const UnicodeString& aCityCityPart, const UnicodeString& aCountry) {
  std::lock_guard lock(f_StateLock);
  if (f_Enabled.load()) {
    const bool allowed = (aDirection == fsd_fromServer && f_AllowServer) || (aDirection == fsd_fromRadio && f_AllowRadio);
    if (!allowed) throw Exception("Recording direction not allowed");
    // Cleared so a later enable does not replay an older remembered prepare.
    f_LastPrepared = false;
    // No wake: the next waking command carries it along.
    QueuePrepare(aDirection, aBandChannel, aDescription, aCallsignOpname, aCityCityPart, aCountry);
  } else {
    // While disabled, only the last prepare is remembered, for SetEnabled(true) to queue later.
    f_LastPreparedSoundDirection = aDirection;
    f_LastPreparedBandChannel = aBandChannel;
    f_LastPreparedDescription = aDescription;
    f_LastPreparedCallsignOpName = aCallsignOpname;
    f_LastPreparedCityCityPart = aCityCityPart;
    f_LastPreparedCountry = aCountry;
    f_LastPrepared = true;
  }
}

void TQEVSoundWriter::WriterApprove() {
  {
    std::lock_guard lock(f_StateLock);
    if (!f_Enabled.load()) {
      // Remembered so that enabling again queues an approve after the remembered prepare.
      f_LastApproved = true;
      return;
    }
    f_LastApproved = false;
    QueueCode(fswcc_Approve);
  }
  Wake();
}

void TQEVSoundWriter::WriterData(const void* aData, int32_t aLen) {
  // Data sent while disabled is dropped, not remembered.
  if (!f_Enabled.load() || aLen < 1 || aData == nullptr) return;
  // A command holds at most its own room: longer data goes in several.
  const auto* p = static_cast<const uint8_t*>(aData);
  // A length of two and a half chunks becomes three commands, the last one partly filled; one Wake
  // follows them all.
  while (aLen > 0) {
    const int32_t n = std::min(aLen, QEV_SOUND_WRITER_DATA_BYTES);
    auto* d = new TQEVSoundWriterCommandData;
    TQEVSoundWriterCmdPtr cmd(d);
    d->swcc_Code = fswcc_Data;
    d->swcd_Count = n;
    std::copy(p, p + n, d->swcd_Data);
    Queue(std::move(cmd));
    p += n;
    aLen -= n;
  }
  Wake();
}

void TQEVSoundWriter::WriterDiscard() {
  if (!f_Enabled.load()) return;
  QueueCode(fswcc_Discard);
  Wake();
}

void TQEVSoundWriter::WriterClose() {
  {
    std::lock_guard lock(f_StateLock);
    // Remembered prepare and approve are forgotten even when disabled, since this transmission has
    // ended.
    f_LastPrepared = false;
    f_LastApproved = false;
    if (!f_Enabled.load()) return;
    QueueCode(fswcc_Close);
  }
  Wake();
}

void TQEVSoundWriter::SetEnabled(bool aEnabled) {
  bool wake = false;
  {
    std::lock_guard lock(f_StateLock);
    if (f_Enabled.load() == aEnabled) return;
    f_Enabled.store(aEnabled);
    if (aEnabled) {
      if (f_LastPrepared)
        QueuePrepare(f_LastPreparedSoundDirection, f_LastPreparedBandChannel, f_LastPreparedDescription,
                     f_LastPreparedCallsignOpName, f_LastPreparedCityCityPart, f_LastPreparedCountry);
      // The prepare is queued before the approve, matching the order Handle needs.
      if (f_LastApproved) QueueCode(fswcc_Approve);
      wake = f_LastPrepared || f_LastApproved;
      f_LastPrepared = false;
      f_LastApproved = false;
    } else {
      // Disabling queues a close so an open recording is finished.
      QueueCode(fswcc_Close);
      wake = true;
    }
  }
  if (wake) Wake();
}

void TQEVSoundWriter::ReportError(const UnicodeString& aText) {
  if (OnError) OnError(aText);
}

void TQEVSoundWriter::Execute() {
  // Nothing runs until the first wake.
  f_Wake.WaitFor(WAITER_INFINITE);
  while (!f_Worker.StopRequested()) {
    TQEVSoundWriterCmdPtr cmd;
    while (f_Queue.PullData(cmd)) {
      // After a stop, this command and any left in the queue are freed without being handled.
      if (f_Worker.StopRequested()) break;  // freed unhandled
      try {
        // Errors of one command are reported and the loop goes on with the next.
        Handle(cmd);
      } catch (const std::exception& e) {
        ReportError(Utf8StrToUnicodeStr(e.what()));
      }
      cmd.reset();
    }
    cmd.reset();
    if (f_Worker.StopRequested()) break;
    f_Wake.WaitFor(WAITER_INFINITE);
  }
  try {
    // A recording still open at stop is finished here.
    FinishFile();
  } catch (const std::exception& e) {
    ReportError(Utf8StrToUnicodeStr(e.what()));
  }
}

void TQEVSoundWriter::Handle(TQEVSoundWriterCmdPtr& aCmd) {
  switch (aCmd->swcc_Code) {
    case fswcc_Prepare: {
      // A prepare while already Prepared is ignored, so the first one's details are kept.
      if (f_Status == fsws_Approved) throw Exception("Prepare: state is APPROVED");
      if (f_Status == fsws_Idle) {
        // Sound held when a failed cut ended the last transmission is not this one's.
        f_Dempher.Clear();
        const auto* p = static_cast<const TQEVSoundWriterCommandPrepare*>(aCmd.get());
        f_SoundDirection = p->swcp_SoundDirection;
        f_BandChannel = p->swcp_BandChannel;
        f_Description = p->swcp_Description;
        f_CallsignOpname = p->swcp_CallsignOpname;
        f_CityCityPart = p->swcp_CityCityPart;
        f_Country = p->swcp_Country;
        f_Status = fsws_Prepared;
      }
      break;
    }
    case fswcc_Approve:
      if (f_Status != fsws_Prepared) throw Exception("Approve: state is not PREPARED");
      // OpenNewFile sets the state to Approved, and the data held since prepare is written first.
      OpenNewFile(SuffixForDirection());
      WriteDempherOut();
      break;
    case fswcc_Data: {
      // Data while Idle is dropped; the caller frees the command.
      if (f_Status == fsws_Idle) break;
      // Ownership moves to f_Dempher, leaving aCmd empty, so Execute's reset frees nothing twice.
      f_Dempher.PushData(std::unique_ptr<TQEVSoundWriterCommandData>(
          static_cast<TQEVSoundWriterCommandData*>(aCmd.release())));
      if (f_Status == fsws_Approved) WriteDempherOut();
      break;
    }
    case fswcc_Discard:
      if (f_Status != fsws_Prepared) throw Exception("Discard: state is not PREPARED");
      f_Dempher.Clear();
      break;
    case fswcc_Close:
      if (f_Status == fsws_Prepared) f_Dempher.Clear();
      try {
        if (f_Status == fsws_Approved) FinishFile();
      } catch (...) {
        // The state goes back to Idle even when finishing fails.
        f_Status = fsws_Idle;
        throw;
      }
      f_Status = fsws_Idle;
      break;
    default:
      throw Exception("Unknown command");
  }
}

void TQEVSoundWriter::OpenNewFile(const UnicodeString& aSuffix) {
  // Any earlier buffered handle and duplicate descriptor are closed before a new file is opened.
  FileBufferedClose(f_Buff);
  if (f_RecFd >= 0) ::close(f_RecFd);
  f_RecFd = -1;

  // With no folder configured, "recorder" is used, resolved against the executable's folder.
  UnicodeString base = f_WriteDir.empty() ? UnicodeString(u"recorder") : f_WriteDir;
  base = DirAddBackslash(ExpandPathFromBase(DirRemoveBackslashes(base), f_ExeDir));

  TClock clock;
  {
    std::lock_guard lock(f_StateLock);
    // The clock is copied under the lock so a test can replace it while the worker reads it.
    clock = f_Clock;
  }
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const UnicodeString yyyy = Digits(tm.tm_year + 1900, 4), mm = Digits(tm.tm_mon + 1, 2), dd = Digits(tm.tm_mday, 2);
  UnicodeString sub;
  switch (f_SubDirMode) {
    case fwsm_NONE: break;
    // The subfolder pattern follows the mode: fwsm_YYYYMM_DD, for instance, gives "YYYYMM/DD/".
    case fwsm_YYYY_MM_DD: sub = yyyy + u"/" + mm + u"/" + dd + u"/"; break;
    case fwsm_YYYYMM_DD: sub = yyyy + mm + u"/" + dd + u"/"; break;
    case fwsm_YYYYMMDD: sub = yyyy + mm + dd + u"/"; break;
    case fwsm_YYYY_MMDD: sub = yyyy + u"/" + mm + dd + u"/"; break;
    default: throw Exception("Unknown subdir mode");
  }
  const UnicodeString dir = base + sub;
  // The folder resolved once (made where missing), every link on the way
  // judged by the write rule; each day folder in it is made by this user,
  // or, where others change the folder, one made beforehand is used only
  // when it is as ours are. The recording is made in the directory found,
  // never through a name looked up again.
  struct TDirGuard {
    int Fd = -1;
    ~TDirGuard() {
      if (Fd >= 0) ::close(Fd);
    }
  } dirGuard;
  try {
    TWriteDirectory rule;
    dirGuard.Fd = ResolveDirectory(FileNameToSys(base), rsv_MakeDirs, fu_Write, base, &rule);
    UnicodeString shown = base;
    // Each subfolder part is opened relative to the previous folder's descriptor, which is then
    // closed; on a throw dirGuard closes the one still held.
    for (size_t from = 0; from < sub.size();) {
      const size_t slash = sub.find(u'/', from);
      const UnicodeString day = sub.substr(from, slash - from);
      from = slash + 1;
      shown += day + u"/";
      const int next = OpenOwnSubdirectory(dirGuard.Fd, FileNameToSys(day), PathRemoveBackslashes(shown), rule);
      ::close(dirGuard.Fd);
      dirGuard.Fd = next;
    }
  } catch (const EFileWriteRefused&) {
    // A refusal by the write rule is passed on as is; other file errors are reported as a failure
    // to make the folder, with EIO when they carry no code.
    throw;
  } catch (const EFileException& e) {
    CheckDirectoryCreateError(e.Code() != 0 ? e.Code() : EIO, dir);
  }
  const int dirFd = dirGuard.Fd;

  // The name stamp is YYYYMMDDhhmmss, with three digits of milliseconds added in the long format.
  UnicodeString stamp = yyyy + mm + dd + Digits(tm.tm_hour, 2) + Digits(tm.tm_min, 2) + Digits(tm.tm_sec, 2);
  if (f_FileNameFormat == fwff_LONG) stamp += Digits(ms, 3);

  // A recording of the same moment is never overwritten: the new one takes
  // the next free name.
  UnicodeString path;
  int fd = -1;
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    path = dir + stamp + aSuffix;
    // The second try is "<stamp><suffix>_2.wav", then _3 and onward, up to _1000.
    if (attempt > 1) path.append(u"_").append(Digits(attempt, 1));
    path.append(u".wav");
    fd = CreateNewFileAt(dirFd, FileNameToSys(ExtractFileName(path)), O_WRONLY, 0644);
    // A negative result is a negative errno; only an existing name moves on to the next number.
    if (fd != -EEXIST) break;
  }
  // When all numbers are taken, the last -EEXIST is reported here.
  if (fd < 0) CheckFileCreateError(-fd, path);
  // A close-on-exec duplicate is kept for correcting the header later, while the original goes to
  // the buffered writer.
  f_RecFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (f_RecFd < 0) {
    const int e = errno;
    ::close(fd);
    CheckFileCreateError(e, path);
  }

  f_SuffixU = aSuffix;
  f_TempFileName = path;
  f_RealFileNameU = path;
  f_FileBytesCount = 0;
  f_SamplesCount = 0;
  FileBufferedSetHandle(f_Buff, fd);
  // A fresh header is written first as a placeholder; its sizes are set in FinishFile.
  f_WaveHdr = MakeRecordingWaveHeader();
  const auto header = WaveHeaderBytes(f_WaveHdr);
  const int r = FileBufferedWrite(f_Buff, header.data(), static_cast<int32_t>(header.size()));
  if (r != 0) {
    FileBufferedClose(f_Buff);
    CheckFileWriteError(r, f_TempFileName);
  }
  // The state becomes Approved only once the file and its header are in place.
  f_Status = fsws_Approved;
}

void TQEVSoundWriter::WriteDempherOut() {
  for (;;) {
    std::unique_ptr<TQEVSoundWriterCommandData> batch[kDempherBatch];
    int32_t n = 0;
    while (n < kDempherBatch && f_Dempher.PullData(batch[n])) ++n;
    if (n == 0) return;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t count = batch[i]->swcd_Count;
      if (count <= 0) continue;
      const int r = FileBufferedWrite(f_Buff, batch[i]->swcd_Data, count);
      if (r != 0) CheckFileWriteError(r, f_TempFileName);
      f_FileBytesCount += static_cast<uint32_t>(count);
      // Two bytes make a sample; at 8000 samples a second, a 60-second limit cuts at 480000
      // samples.
      f_SamplesCount += count / 2;
      // The check runs after each whole command, so a file can run over the limit by up to one
      // command's data.
      if (f_SamplesCount >= int64_t(f_MaxRecordTime.load()) * 8000) {
        FinishFile();
        OpenNewFile(SuffixForDirection());
      }
    }
  }
}

void TQEVSoundWriter::FinishFile() {
  if (f_Status != fsws_Approved) return;
  const int flushResult = FileBufferedClose(f_Buff);
  // Set before anything can fail, so a throw never leaves the writer Approved with a closed file.
  f_Status = fsws_Idle;

  // The header tells what really reached the file, and is written through
  // the recording's own descriptor: whatever its name leads to by now (a
  // user who may change the folder can rename it) is never touched.
  const int recFd = f_RecFd;
  f_RecFd = -1;
  struct TRecGuard {
    int Fd;
    ~TRecGuard() {
      if (Fd >= 0) ::close(Fd);
    }
  } recGuard{recFd};
  if (recFd < 0) CheckFileWriteError(EBADF, f_TempFileName);
  uint32_t dataBytes = f_FileBytesCount;
  struct stat st {};
  if (::fstat(recFd, &st) == 0) {
    // The 44 header bytes are not counted; the size written into the header is the smaller of the
    // bytes counted and the bytes that reached the disk.
    const int64_t onDisk = std::max<int64_t>(0, int64_t(st.st_size) - 44);
    if (onDisk < dataBytes) dataBytes = static_cast<uint32_t>(onDisk);
  }
  SetRecordingWaveSizes(f_WaveHdr, dataBytes);
  {
    const auto header = WaveHeaderBytes(f_WaveHdr);
    size_t done = 0;
    while (done < header.size()) {
      // pwrite at offset 0 rewrites the header without using or moving the file position.
      const ssize_t n = ::pwrite(recFd, header.data() + done, header.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) CheckFileWriteError(n < 0 ? errno : EIO, f_TempFileName);
      done += static_cast<size_t>(n);
    }
    // The guard is disarmed before the explicit close so that close's error can be reported and
    // the descriptor is never closed twice.
    recGuard.Fd = -1;
    if (::close(recFd) != 0 && errno != EINTR) CheckFileWriteError(errno, f_TempFileName);
  }

  // The recording is reported before any pending flush error is raised below.
  if (f_LogRecorder && OnRecorded) OnRecorded(f_RealFileNameU);

  if (!f_WorkRecorderScript.empty()) {
    UnicodeString clientId;
    {
      std::lock_guard lock(f_StateLock);
      clientId = f_ClientIdU;
    }
    std::vector<UnicodeString> args = {QuoteArgIfSpaced(f_RealFileNameU),
                                       QuoteArgIfSpaced(f_SuffixU),
                                       QuoteArgIfSpaced(f_BandChannel),
                                       QuoteArgIfSpaced(f_Description),
                                       QuoteArgIfSpaced(f_CallsignOpname),
                                       QuoteArgIfSpaced(f_CityCityPart),
                                       QuoteArgIfSpaced(f_Country),
                                       QuoteArgIfSpaced(clientId),
                                       Ascii(std::to_string(f_SamplesCount / 8)),
                                       QuoteArgIfSpaced(f_RConfigFileName),
                                       Ascii(std::to_string(static_cast<long>(::getpid())))};
    UnicodeString line = QuoteArgIfSpaced(f_WorkRecorderScript);
    for (const auto& a : args) line += u" " + a;
    if (ExecExternalScript(f_WorkRecorderScript, args, f_WorkScriptError) == 0) {
      if (f_LogExec && OnExec) OnExec(line);
    } else if (OnError) {
      OnError(u"EXEC: Error of execiting \"" + f_WorkRecorderScript + u"\": " + f_WorkScriptError);
    }
  }

  // The last flush failed: the recording lacks its tail, and says so.
  if (flushResult != 0) CheckFileWriteError(flushResult == -1 ? EIO : flushResult, f_TempFileName);
}

}  // namespace qev
