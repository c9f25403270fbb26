// The sound reader thread: turns service sounds (a configured WAV file or a
// built-in sound) and registered external sound files into 640-byte PCM
// blocks at 8000 Hz, read ahead into a small ring of pool blocks for the
// manager.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <set>
#include <streambuf>

#include "audio/tuq_wave_file_gsm.h"
#include "audio/tuq_wave_file_pcm.h"
#include "lib/tuq_buffer_ptr.h"
#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_pool_buffers.h"
#include "lib/tuq_types.h"
#include "lib/tuq_waiter2_win.h"
#include "lib/tuq_worker_thread.h"
#include "net/tuq_qev_cli_types.h"

namespace qev {

// A file as a seekable input stream. Open, Read, Seek and Write raise the
// library's file errors.
class TQEVFileStream : public std::iostream {
 public:
  static constexpr uint32_t kModeReadDenyWrite = 32;
  static constexpr uint32_t kModeCreateExclusive = 0xFF00 | 0xFF;

  TQEVFileStream();
  ~TQEVFileStream() override;

  // A mode whose high byte is 0xFF creates the file (a new file only, made
  // in the directory the resolver found); any other opens it for reading
  // under the read rule (lib/tuq_filewriterule.h: a file another user could
  // have planted is refused; a named pipe is opened without waiting).
  void Open(const UnicodeString& aFileName, uint32_t aMode);
  // Reads the file open as aFd, which the stream takes over.
  void OpenDescriptor(int aFd, const UnicodeString& aFileName);
  void Close() noexcept;
  bool IsOpen() const { return f_Handle >= 0; }
  int64_t Seek(int64_t aOffset, int aWhence);
  int32_t Read(void* aBuffer, int32_t aCount);
  int32_t Write(const void* aBuffer, int32_t aCount);
  const UnicodeString& FileName() const { return f_FileName; }

 private:
  class TBuf : public std::streambuf {
   public:
    explicit TBuf(TQEVFileStream& aOwner) : f_Owner(aOwner) {}
    void Reset() { setg(f_Data, f_Data, f_Data); }

   protected:
    int_type underflow() override;
    pos_type seekoff(off_type aOff, std::ios_base::seekdir aDir, std::ios_base::openmode) override;
    pos_type seekpos(pos_type aPos, std::ios_base::openmode aMode) override;

   private:
    TQEVFileStream& f_Owner;
    char f_Data[16384];
  };

  UnicodeString f_FileName;
  uint32_t f_Mode = 0;
  uint32_t f_Rights = 0;
  int f_Handle = -1;
  TBuf f_Buf;
};

// Memory that is read in place as a seekable input stream.
class TMappedMemoryStream : public std::istream {
 public:
  TMappedMemoryStream(const void* aPtr, size_t aSize);

 private:
  class TBuf : public std::streambuf {
   public:
    TBuf(const void* aPtr, size_t aSize);

   protected:
    pos_type seekoff(off_type aOff, std::ios_base::seekdir aDir, std::ios_base::openmode) override;
    pos_type seekpos(pos_type aPos, std::ios_base::openmode aMode) override;
  };
  TBuf f_Buf;
};

// The Sounds section of the configuration (read and written by the
// configuration unit in the engine): the reader reads its sound files and
// switches, and the manager changes them through the reader.
struct TQEVSoundParameters {
  UnicodeString SoundsDir;
  std::array<UnicodeString, QEVServiceSoundCount> ServiceSoundFileNames{};
  std::array<bool, QEVServiceSoundCount> ServiceSoundEnables{true, false, true, true, true, false,
                                                            true, false, false, false, false};
  bool snd_ConnectSoundCfgEnabled = false;
  UnicodeString ConnectSoundCfgFileName = u"connsounds.cfg";
  bool ConnectSoundExtEnabled = false;
  UnicodeString snd_ConnectSoundExtScript;
  UnicodeString ConnectSoundExtDir;
  bool ConnectSoundSupremacy = true;
  bool snd_RogerSoundCfgEnabled = false;
  UnicodeString snd_RogerSoundCfgFileName = u"rogersounds.cfg";

  bool operator==(const TQEVSoundParameters&) const = default;
};

// The values of the System section the reader uses; the configuration unit
// fills them.
struct TQEVSoundReaderSystem {
  UnicodeString ExeDir;
  bool AudioFilesConvert = true;  // files at rates other than 8000 Hz are converted
};

enum TQEVSoundReaderStatus { srs_Sleep = 0, srs_Sound = 1, srs_File = 2 };

struct TQEVSoundReaderCommand {
  uint8_t Code = 0;  // 0 stop, 1 continue, 2 read files, 3 service sound
  uint8_t Sound = 0;
  uint8_t DontInfo = 0;
};
using TQEVSoundReaderQueue = TFifoThreadSafeOf<TQEVSoundReaderCommand>;

using TQEVSoundReaderEvent = std::function<void()>;
using TQEVSoundReaderTextEvent = std::function<void(const UnicodeString& aText)>;
using TQEVSoundReaderServiceSoundEvent = std::function<void(TQEVServiceSound aSound)>;

// A worker (lib/tuq_worker_thread.h): the manager's thread calls the public
// operations, the reading and all events run on the reader's thread.
class TQEVSoundReader {
 public:
  static constexpr int32_t kRingCapacity = 75;
  static constexpr int32_t kPoolReserve = 375;
  static constexpr int32_t kBlocksPerPass = 5;

  // No thread yet; Start() runs it, asleep until the first command. The
  // reader co-owns the pool; pSounds must outlive it.
  TQEVSoundReader(std::shared_ptr<TTuqPoolBuffers> aPool, const TQEVSoundReaderSystem& aSystem,
                  TQEVSoundParameters* pSounds);
  ~TQEVSoundReader();
  TQEVSoundReader(const TQEVSoundReader&) = delete;
  TQEVSoundReader& operator=(const TQEVSoundReader&) = delete;

  // The worker contract; SoundReader_ForceAbortThread is the stop's name in
  // the shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void SoundReader_ForceAbortThread() { RequestStop(); }

  void ReaderStartServiceSound(TQEVServiceSound aServiceSound, bool aDontInfo);
  void RegisterFileToRead(const UnicodeString& aFileName);
  int32_t ExtFilesCount() { return f_ExtFileList.Count(); }
  void StartReadFiles();
  void ReaderPause() { f_Paused = true; }
  void ReaderContinue();
  // Waits up to 1000 ms for the thread's acknowledgement.
  void ReaderStop();

  int32_t CanGetBlocks() const { return f_Ptrs.CanGetCount(); }
  // The caller returns the blocks to the pool when done.
  int32_t GetDataArray(void** aPtrsArray, int32_t aCount);
  bool GetOpenedFileName(UnicodeString& aFileName) { return f_OpenedFileList.PullData(aFileName); }

  bool SoundEnabled(TQEVServiceSound aSound) const { return p_Sounds->ServiceSoundEnables[aSound]; }
  bool SoundDisabled(TQEVServiceSound aSound) const { return !SoundEnabled(aSound); }
  void SetSoundEnabled(TQEVServiceSound aSound, bool aEnabled) { p_Sounds->ServiceSoundEnables[aSound] = aEnabled; }
  void SetSoundFileName(TQEVServiceSound aSound, const UnicodeString& aFileName) {
    p_Sounds->ServiceSoundFileNames[aSound] = aFileName;
  }
  UnicodeString GetSoundFileName(TQEVServiceSound aSound) const;
  UnicodeString CalcControlSoundFullFileName(const UnicodeString& aFileName) const;

  bool ReaderThreadIsRunning() const { return f_Worker.Running(); }
  bool ReaderThreadIsStopped() const { return f_Worker.Stopped(); }
  TQEVSoundReaderStatus Status() const { return f_Status; }

  // Checks a sound stream: a negative code for an unusable file, else its
  // audio format (1 PCM, 49 GSM, 65534 extensible, 0 unknown). The stream's
  // position is kept. aParseError: why the header parser refused the stream
  // (code 0), else empty.
  int32_t CheckSoundStream(std::istream& aStream, int32_t& aSampleRate, UnicodeString& aParseError) const;
  static UnicodeString CheckCodeMessage(int32_t aCode, const UnicodeString& aFileName, int32_t aSampleRate);

  // Events: assigned before Start(), run on the reader's thread. OnData,
  // OnEOF and OnError must be assigned.
  TQEVSoundReaderEvent OnFile;
  TQEVSoundReaderEvent OnData;
  TQEVSoundReaderEvent OnEOF;
  TQEVSoundReaderTextEvent OnError;
  TQEVSoundReaderTextEvent OnDebug;
  TQEVSoundReaderServiceSoundEvent OnServiceSound;

  // Set by the manager: a file that replaces the configured connect or roger
  // sound for the next reading.
  UnicodeString ConnectSoundExtraFileName;
  UnicodeString RogerSoundExtraFileName;

 private:
  void Execute();
  void Pass();
  void HandleCommand(const TQEVSoundReaderCommand& aCmd);
  void ReadSound(TQEVServiceSound aSound, bool aDontInfo);
  bool OpenNextExtFile();
  void EndOfSound();
  void CloseReaders();
  void ReturnRingToPool();
  void StartReader(int32_t aCode);
  void Error(const UnicodeString& aText);
  // A file the read rule refused (another user may have put it there): said
  // the first time only, since the same sound is looked for again and again.
  void RefusalError(const UnicodeString& aText);

  const TQEVSoundReaderSystem f_System;
  TQEVSoundParameters* p_Sounds;
  std::shared_ptr<TTuqPoolBuffers> e_Pool;
  TWaiter2Win f_Wake{1};
  TWaiter2Win f_Ret{1};
  std::istream* f_Strm = nullptr;
  TQEVFileStream f_StmFile;
  TSoundReader* f_Rdr = nullptr;
  TWaveFilePcm f_RdrPCM{8000};
  TWaveFileGsm f_RdrGSM;
  TMappedMemoryStream f_StmWake;
  TMappedMemoryStream f_StmCourtesy;
  TMappedMemoryStream f_StmOver;
  TMappedMemoryStream f_StmError;
  TFifoStringThreadSafeU f_ExtFileList{32};
  TFifoStringThreadSafeU f_OpenedFileList{32};
  TTuqBufferPtr f_Ptrs{kRingCapacity, 4};
  int32_t f_SamplesPerBlock = 320;
  int32_t f_FileBlocksPerQEVBlock = 1;
  TQEVSoundReaderQueue f_Queue{32};
  std::atomic<bool> f_Paused{false};
  std::atomic<TQEVSoundReaderStatus> f_Status{srs_Sleep};
  std::array<std::atomic<bool>, QEVServiceSoundCount> f_FileOK{};
  std::atomic<bool> f_PtrsBusy{false};
  std::set<UnicodeString> f_SaidRefusals;  // reader thread only
  TTuqWorkerThread f_Worker;  // last: joined before the rest goes
};

}  // namespace qev
