// The recorder: a thread that writes each transmission, heard from the server
// or sent from the radio side, into its own 16-bit mono 8000 Hz WAV file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/tuq_wave_file.h"
#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_fifo_unsafe.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_types.h"
#include "lib/tuq_waiter2_win.h"
#include "lib/tuq_worker_thread.h"
#include "net/tuq_qev_sound_writer_t.h"

namespace qev {

enum TQEVSoundWriterStatus { fsws_Idle = 0, fsws_Prepared = 1, fsws_Approved = 2 };
enum TQEVSoundWriterCommandCode : uint8_t {
  fswcc_Prepare = 0,
  fswcc_Approve = 1,
  fswcc_Data = 2,
  fswcc_Discard = 3,
  fswcc_Close = 4,
};

constexpr int32_t QEV_SOUND_WRITER_DATA_BYTES = 3200;

// Every queued command starts with its code; Approve, Discard and Close are
// the code alone.
struct TQEVSoundWriterCommandCommon {
  uint8_t swcc_Code = fswcc_Close;
};
struct TQEVSoundWriterCommandData : TQEVSoundWriterCommandCommon {
  int32_t swcd_Count = 0;
  uint8_t swcd_Data[QEV_SOUND_WRITER_DATA_BYTES];
};
struct TQEVSoundWriterCommandPrepare : TQEVSoundWriterCommandCommon {
  TQEVSoundDirection swcp_SoundDirection = fsd_fromServer;
  UnicodeString swcp_BandChannel, swcp_Description, swcp_CallsignOpname, swcp_CityCityPart, swcp_Country;
};

// Frees a command by its code; an unknown code raises.
void DisposeCmd(TQEVSoundWriterCommandCommon* aCmd);
struct TQEVSoundWriterCmdDeleter {
  void operator()(TQEVSoundWriterCommandCommon* aCmd) const noexcept;
};
using TQEVSoundWriterCmdPtr = std::unique_ptr<TQEVSoundWriterCommandCommon, TQEVSoundWriterCmdDeleter>;

class TQEVSoundWriterQueue : public TFifoThreadSafeOf<TQEVSoundWriterCommandCommon, TQEVSoundWriterCmdDeleter> {
 public:
  TQEVSoundWriterQueue() : TFifoThreadSafeOf(128) {}
};

// Holds Data commands inside the recorder thread until they can be written.
class TQEVSoundWriterDempher : public TFifoThreadUnSafeOf<TQEVSoundWriterCommandData> {
 public:
  TQEVSoundWriterDempher() : TFifoThreadUnSafeOf(250) {}
};

// A small write buffer in front of a file handle.
using TTuqFileBufferedInternalFlushFunction = int (*)(int aHandle, const void* aBuffer, int32_t aCount,
                                                      int32_t& aWritten);
using TTuqFileBufferedInternalCloseFunction = void (*)(int aHandle);
struct TTuqFileBufferedRecord {
  int sfbr_Handle = -1;  // -1: no file
  uint8_t* sfbr_BufferPtr = nullptr;
  int32_t sfbr_BufferSize = 0;
  int32_t sfbr_Used = 0;
  TTuqFileBufferedInternalFlushFunction sfbr_InternalFlush = nullptr;
  TTuqFileBufferedInternalCloseFunction sfbr_InternalClose = nullptr;
};
void FileBufferedInit(TTuqFileBufferedRecord& aRec, uint8_t* aBuffer, int32_t aSize);
void FileBufferedSetHandle(TTuqFileBufferedRecord& aRec, int aHandle);
// 0, the flush routine's error code, or -1 after a short write.
int FileBufferedWrite(TTuqFileBufferedRecord& aRec, const void* aData, int32_t aCount);
int FileBufferedFlush(TTuqFileBufferedRecord& aRec);
int FileBufferedClose(TTuqFileBufferedRecord& aRec);

bool ParseRecorderDirection(const UnicodeString& aText, TQEVRecorderDirection& aDirection);
void RecorderDirectionFromText(const UnicodeString& aText, TQEVRecorderDirection& aDirection);
// "" for an empty text; a text with a space in double quotes; else unchanged.
UnicodeString QuoteArgIfSpaced(const UnicodeString& aText);
// Builds nothing and starts nothing: this system never runs external programs.
int ExecExternalScript(const UnicodeString& aScript, const std::vector<UnicodeString>& aArgs,
                       UnicodeString& aError);

using TQEVSoundWriterEvent = std::function<void(const UnicodeString& aText)>;

// What the recorder takes from the configuration: its Recorder section and
// three values of the System section. The configuration unit fills it.
struct TQEVSoundWriterParams {
  bool wrc_Enabled = false;
  UnicodeString wrc_Directory = u"recorder";
  TQEVRecorderDirection wrc_Direction = frd_BOTH;
  TQEVWriterFileNameFormat wrc_FileNameFormat = fwff_LONG;
  TQEVWriterSubdirMode wrc_SubdirMode = fwsm_YYYY_MM_DD;
  UnicodeString wrc_RecorderScript;
  int32_t wrc_MaxRecordTime = 3600;
  UnicodeString ExeDir;
  bool sys_LogRecorder = true;
  bool sys_LogExec = true;
};

// A worker (lib/tuq_worker_thread.h): the manager's and the protocol's
// threads queue the commands, the files and all events belong to the
// recorder's thread.
class TQEVSoundWriter : public TQEVSoundWriterIntf {
 public:
  // No thread yet; Start() runs it.
  TQEVSoundWriter(const TQEVSoundWriterParams& aParams, const UnicodeString& aConfigFileName);
  ~TQEVSoundWriter() override;
  TQEVSoundWriter(const TQEVSoundWriter&) = delete;
  TQEVSoundWriter& operator=(const TQEVSoundWriter&) = delete;

  // Callers' side (manager and protocol threads).
  void WriterPrepare(TQEVSoundDirection aDirection, const UnicodeString& aBandChannel,
                     const UnicodeString& aDescription, const UnicodeString& aCallsignOpname,
                     const UnicodeString& aCityCityPart, const UnicodeString& aCountry) override;
  void WriterApprove() override;
  void WriterData(const void* aData, int32_t aLen) override;
  void WriterDiscard();
  void WriterClose() override;

  // The worker contract. A stop also disables recording; ForceAbortThread is
  // its name in the shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void ForceAbortThread() { RequestStop(); }

  bool Enabled() const { return f_Enabled.load(); }
  void SetEnabled(bool aEnabled);
  bool AllowServer() const override { return f_AllowServer; }
  bool AllowRadio() const override { return f_AllowRadio; }
  void SetWriterClientIdU_WO(const UnicodeString& aId) override;
  bool WriterThreadIsRunning() const { return f_Worker.Running(); }
  bool WriterThreadIsStopped() const { return f_Worker.Stopped(); }
  const UnicodeString& Recorder_Script() const { return f_RecorderScript; }
  const UnicodeString& WriteDir() const { return f_WriteDir; }
  const UnicodeString& TempDir() const { return f_TempDir; }
  int32_t MaxRecordTime() const { return f_MaxRecordTime.load(); }
  void SetMaxRecordTime(int32_t aSeconds);

  // Events: assigned before Start(), run on the recorder's thread.
  TQEVSoundWriterEvent OnError;
  TQEVSoundWriterEvent OnRecorded;
  TQEVSoundWriterEvent OnExec;

  // Tests drive the date and time that name the files.
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  void SetClockForTests(TClock aClock);

 private:
  void Execute();
  void Wake() { f_Wake.SetInterrupt(); }
  void Queue(TQEVSoundWriterCmdPtr aCmd) { f_Queue.PushData(std::move(aCmd)); }
  void QueuePrepare(TQEVSoundDirection aDirection, const UnicodeString& aBandChannel,
                    const UnicodeString& aDescription, const UnicodeString& aCallsignOpname,
                    const UnicodeString& aCityCityPart, const UnicodeString& aCountry);
  void QueueCode(TQEVSoundWriterCommandCode aCode);
  void ReportError(const UnicodeString& aText);

  // Recorder thread only.
  void Handle(TQEVSoundWriterCmdPtr& aCmd);
  void OpenNewFile(const UnicodeString& aSuffix);
  void WriteDempherOut();
  void FinishFile();
  UnicodeString SuffixForDirection() const { return f_SoundDirection == fsd_fromRadio ? u"R" : u"S"; }

  UnicodeString f_RConfigFileName;
  UnicodeString f_RecorderScript;
  UnicodeString f_WorkRecorderScript;
  UnicodeString f_WorkScriptError;
  UnicodeString f_ExeDir;
  UnicodeString f_WriteDir;
  UnicodeString f_TempDir;
  bool f_LogRecorder;
  bool f_LogExec;

  UnicodeString f_RealFileNameU;
  UnicodeString f_BandChannel, f_Description, f_CallsignOpname, f_CityCityPart, f_Country;

  // Remembered while disabled; touched by the callers under f_StateLock.
  std::mutex f_StateLock;
  bool f_LastPrepared = false;
  TQEVSoundDirection f_LastPreparedSoundDirection = fsd_fromServer;
  UnicodeString f_LastPreparedBandChannel, f_LastPreparedDescription, f_LastPreparedCallsignOpName,
      f_LastPreparedCityCityPart, f_LastPreparedCountry;
  bool f_LastApproved = false;
  UnicodeString f_ClientIdU;
  TClock f_Clock;

  UnicodeString f_SuffixU;
  UnicodeString f_TempFileName;
  // A second descriptor of the recording being written: its header is
  // rewritten through it at the end, never through its name.
  int f_RecFd = -1;
  TQEVWriterSubdirMode f_SubDirMode;
  TQEVWriterFileNameFormat f_FileNameFormat;
  bool f_AllowServer;
  bool f_AllowRadio;
  std::atomic<bool> f_Enabled;
  TQEVSoundDirection f_SoundDirection = fsd_fromServer;
  TQEVSoundWriterStatus f_Status = fsws_Idle;

  TWaiter2Win f_Wake;
  std::vector<uint8_t> f_Buf;
  TQEVSoundWriterQueue f_Queue;
  TQEVSoundWriterDempher f_Dempher;
  TTuqFileBufferedRecord f_Buff;
  TWaveFileFlatHeader f_WaveHdr;
  uint32_t f_FileBytesCount = 0;
  int64_t f_SamplesCount = 0;
  std::atomic<int32_t> f_MaxRecordTime{3600};

  TTuqWorkerThread f_Worker;  // last: joined before the rest goes
};

}  // namespace qev
