/*
 * Runs a worker thread that turns service sounds and queued external WAV files into 320-sample
 * blocks in pool buffers, placed in a pointer ring for the consumer. The manager's calls push
 * numbered commands onto f_Queue and interrupt f_Wake. Execute then loops over Pass, which handles
 * the commands, fills pool blocks from the current reader and hands them to the ring. A service
 * sound comes from its configured file when CheckSoundStream and StartReader accept it, else from
 * a built-in memory stream; external files are tried in turn from f_ExtFileList. The ring's
 * overflow and underflow warnings switch f_PtrsBusy, so the worker sleeps while the ring is full
 * and wakes when the consumer drains it.
 */
#include "audio/tuq_qev_sound_reader.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/tuq_qev_builtin_sounds.h"
#include "lib/tuq_bytenames.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"

namespace qev {

// ---- TQEVFileStream ----

TQEVFileStream::TQEVFileStream() : std::iostream(nullptr), f_Buf(*this) { rdbuf(&f_Buf); }

TQEVFileStream::~TQEVFileStream() { Close(); }

// Any earlier descriptor is closed first, so one stream object can be reopened; the emptied get
// area and cleared state flags make reading start fresh at the new file's position.
void TQEVFileStream::Open(const UnicodeString& aFileName, uint32_t aMode) {
  Close();
  f_FileName = aFileName;
  f_Mode = aMode;
  int fd;
  // Only the bits above the low byte choose the path: kModeCreateExclusive (0xFFFF) shifted right
  // by 8 gives 0xFF and creates, while kModeReadDenyWrite (32) gives 0 and reads.
  if ((aMode >> 8) == 0xFF) {
    f_Rights = aMode & 0xFF;
    // A new file only: nothing that stands at the name is followed or emptied.
    fd = CreateNewFile(aFileName, O_RDWR, 0600);
  } else {
    // Non-blocking: a named pipe nobody writes to must not hold the reader;
    // it reads as empty. Regular files are not affected.
    fd = OpenReadingFile(aFileName, /*aFifoToo=*/true);
  }
  // Both helpers report failure as a negated error number, so it is made positive for the
  // library's error report.
  if (fd < 0) CheckFileCreateError(-fd, aFileName);
  f_Handle = fd;
  f_Buf.Reset();
  clear();
}

// The stream takes ownership of aFd: a later Close or Open closes it.
void TQEVFileStream::OpenDescriptor(int aFd, const UnicodeString& aFileName) {
  Close();
  f_FileName = aFileName;
  f_Mode = kModeReadDenyWrite;
  f_Handle = aFd;
  f_Buf.Reset();
  clear();
}

// Setting the handle to -1 makes a second Close do nothing, and emptying the get area keeps bytes
// of the old file from being read after a reopen.
void TQEVFileStream::Close() noexcept {
  if (f_Handle >= 0) ::close(f_Handle);
  f_Handle = -1;
  f_Buf.Reset();
}

// Moves the descriptor directly, without touching TBuf's get area; with no open file the error is
// reported as EBADF.
int64_t TQEVFileStream::Seek(int64_t aOffset, int aWhence) {
  const off_t r = f_Handle >= 0 ? ::lseek(f_Handle, aOffset, aWhence) : -1;
  if (r < 0) CheckFileSeekError(f_Handle >= 0 ? errno : EBADF, f_FileName);
  return r;
}

// Interrupted reads are retried; 0 means end of file, as read itself returns.
int32_t TQEVFileStream::Read(void* aBuffer, int32_t aCount) {
  ssize_t r;
  do r = f_Handle >= 0 ? ::read(f_Handle, aBuffer, static_cast<size_t>(aCount)) : -1;
  while (r < 0 && errno == EINTR);
  if (r < 0) RaiseFileReadError(f_Handle >= 0 ? errno : EBADF, f_FileName);
  return static_cast<int32_t>(r);
}

int32_t TQEVFileStream::Write(const void* aBuffer, int32_t aCount) {
  ssize_t r;
  do r = f_Handle >= 0 ? ::write(f_Handle, aBuffer, static_cast<size_t>(aCount)) : -1;
  while (r < 0 && errno == EINTR);
  if (r < 0) CheckFileWriteError(f_Handle >= 0 ? errno : EBADF, f_FileName);
  return static_cast<int32_t>(r);
}

// The file is read again only when the get area is used up, up to 16384 bytes at a time; a short
// read gives a short get area, and a read of 0 bytes gives end of file.
TQEVFileStream::TBuf::int_type TQEVFileStream::TBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  int32_t n = 0;
  try {
    n = f_Owner.Read(f_Data, sizeof f_Data);
  } catch (...) {
    return traits_type::eof();  // the stream's fail state reports it
  }
  setg(f_Data, f_Data, f_Data + n);
  return n > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

TQEVFileStream::TBuf::pos_type TQEVFileStream::TBuf::seekoff(off_type aOff, std::ios_base::seekdir aDir,
                                                             std::ios_base::openmode) {
  // With no open file every seek fails, which the istream sees as a failed seekg.
  if (f_Owner.f_Handle < 0) return pos_type(off_type(-1));
  // The file position is past what is buffered.
  const off_type buffered = egptr() - gptr();
  off_t r;
  // A relative seek counts from what the reader has consumed, not from the descriptor. Example:
  // after a full 16384-byte refill with 100 bytes consumed, buffered is 16284, so seekoff(0, cur)
  // moves the descriptor by -16284 to 100.
  if (aDir == std::ios_base::cur)
    r = ::lseek(f_Owner.f_Handle, aOff - buffered, SEEK_CUR);
  else
    r = ::lseek(f_Owner.f_Handle, aOff, aDir == std::ios_base::beg ? SEEK_SET : SEEK_END);
  if (r < 0) return pos_type(off_type(-1));
  // The old get area belongs to the previous position, so it is dropped and the next read refills
  // from the new one.
  Reset();
  return pos_type(r);
}

TQEVFileStream::TBuf::pos_type TQEVFileStream::TBuf::seekpos(pos_type aPos, std::ios_base::openmode aMode) {
  return seekoff(off_type(aPos), std::ios_base::beg, aMode);
}

// ---- TMappedMemoryStream ----

TMappedMemoryStream::TBuf::TBuf(const void* aPtr, size_t aSize) {
  // Only read: the get area never writes through the pointer.
  char* p = const_cast<char*>(static_cast<const char*>(aPtr));
  // The whole memory is the get area from the start, so reading needs no underflow.
  setg(p, p, p + aSize);
}

TMappedMemoryStream::TBuf::pos_type TMappedMemoryStream::TBuf::seekoff(off_type aOff, std::ios_base::seekdir aDir,
                                                                       std::ios_base::openmode) {
  // Example: 1000 bytes with the read position at 300; seekoff(-50, end) gives base 1000 and
  // position 950, and seekoff(0, cur) gives 300.
  off_type base = aDir == std::ios_base::beg ? 0 : aDir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
  const off_type pos = base + aOff;
  // A target before the start or past the end fails and leaves the position as it was; exactly the
  // end is allowed.
  if (pos < 0 || pos > egptr() - eback()) return pos_type(off_type(-1));
  setg(eback(), eback() + pos, egptr());
  return pos_type(pos);
}

TMappedMemoryStream::TBuf::pos_type TMappedMemoryStream::TBuf::seekpos(pos_type aPos, std::ios_base::openmode aMode) {
  return seekoff(off_type(aPos), std::ios_base::beg, aMode);
}

// The istream base is built before f_Buf exists, so it starts with no buffer and f_Buf is
// installed afterwards.
TMappedMemoryStream::TMappedMemoryStream(const void* aPtr, size_t aSize) : std::istream(nullptr), f_Buf(aPtr, aSize) {
  rdbuf(&f_Buf);
}

// ---- TQEVSoundReader ----

namespace {

enum TBuiltin { bi_Wake, bi_Courtesy, bi_Over, bi_Error };

// Picks the built-in stream that stands in for each service sound; a value outside the listed
// cases falls out of the switch and raises.
TBuiltin BuiltinFor(TQEVServiceSound aSound) {
  switch (aSound) {
    case csnd_Courtesy:
    case csnd_CourtesyEmptyNet:
    case csnd_RadioEOT:
    case csnd_ServerEOT:
      return bi_Over;
    case csnd_NoConnection:
    case csnd_Reject:
    case csnd_Error:
    case csnd_Disconnect:
      return bi_Error;
    case csnd_Connect:
    case csnd_RadioBOT:
    case csnd_ServerBOT:
      return bi_Wake;
  }
  throw Exception("unknown internal sound format");
}

// The name as messages show names: another user may have chosen it.
UnicodeString Quoted(const UnicodeString& aName) {
  return u"external file \"" + Utf8StrToUnicodeStr(FileNameShown(aName)) + u"\"";
}
// ": " and the reason, or nothing without one.
UnicodeString WithReason(const UnicodeString& aReason) {
  return aReason.empty() ? aReason : u": " + aReason;
}

// Each character of the decimal text is widened one by one, which works because digits and the
// minus sign are ASCII.
UnicodeString NumberText(int64_t aValue) {
  const std::string s = std::to_string(aValue);
  return UnicodeString(s.begin(), s.end());
}

// The state is cleared first because seekg does nothing on a stream whose fail bit is set, as it
// is after reading past the end.
void Rewind(std::istream& aStream) {
  aStream.clear();
  aStream.seekg(0, std::ios::beg);
}

}  // namespace

// The worker's stop hook interrupts f_Wake, so a stop request also wakes a Pass that sleeps with
// no time limit.
TQEVSoundReader::TQEVSoundReader(std::shared_ptr<TTuqPoolBuffers> aPool, const TQEVSoundReaderSystem& aSystem,
                                 TQEVSoundParameters* pSounds)
    : f_System(aSystem),
      p_Sounds(pSounds),
      e_Pool(std::move(aPool)),
      f_StmWake(QEVBuiltinSoundWake.Data, QEVBuiltinSoundWake.Size),
      f_StmCourtesy(QEVBuiltinSoundCourtesy.Data, QEVBuiltinSoundCourtesy.Size),
      f_StmOver(QEVBuiltinSoundOver.Data, QEVBuiltinSoundOver.Size),
      f_StmError(QEVBuiltinSoundError.Data, QEVBuiltinSoundError.Size),
      f_Worker([this] { Execute(); }, [this] { f_Wake.SetInterrupt(); }) {
  // No sound counts as read from its file until ReadSound has tried it, so GetSoundFileName gives
  // an empty name before that.
  for (auto& ok : f_FileOK) ok = false;
  f_Ptrs.SetOnOverflowWarning([this] {
    // While a stop is pending the flag is left alone, so Pass does not go back to sleep on a full
    // ring.
    if (!f_Worker.StopRequested()) f_PtrsBusy = true;
  });
  f_Ptrs.SetOnUnderflowWarning([this] {
    if (f_Worker.StopRequested()) return;
    f_PtrsBusy = false;
    // The consumer has drained the ring, so the sleeping worker is woken to read ahead again.
    f_Wake.SetInterrupt();
  });
}

TQEVSoundReader::~TQEVSoundReader() { f_Worker.StopAndJoin(); }

void TQEVSoundReader::ReaderStartServiceSound(TQEVServiceSound aServiceSound, bool aDontInfo) {
  auto cmd = std::make_unique<TQEVSoundReaderCommand>();
  cmd->Code = 3;
  cmd->Sound = static_cast<uint8_t>(aServiceSound);
  cmd->DontInfo = aDontInfo ? 1 : 0;
  f_Queue.PushData(std::move(cmd));
  f_Wake.SetInterrupt();
}

// Only queues the name; nothing is read until StartReadFiles sends command 2.
void TQEVSoundReader::RegisterFileToRead(const UnicodeString& aFileName) { f_ExtFileList.PushData(aFileName); }

void TQEVSoundReader::StartReadFiles() {
  auto cmd = std::make_unique<TQEVSoundReaderCommand>();
  cmd->Code = 2;
  f_Queue.PushData(std::move(cmd));
  f_Wake.SetInterrupt();
}

void TQEVSoundReader::ReaderContinue() {
  auto cmd = std::make_unique<TQEVSoundReaderCommand>();
  cmd->Code = 1;
  f_Queue.PushData(std::move(cmd));
  f_Wake.SetInterrupt();
}

// f_Ret is reset before the command goes out, so an earlier acknowledgement cannot end this wait;
// the call returns after 1000 ms whether or not the worker answered.
void TQEVSoundReader::ReaderStop() {
  f_Ret.Reset();
  auto cmd = std::make_unique<TQEVSoundReaderCommand>();
  cmd->Code = 0;
  f_Queue.PushData(std::move(cmd));
  f_Wake.SetInterrupt();
  f_Ret.WaitFor(1000);
}

int32_t TQEVSoundReader::GetDataArray(void** aPtrsArray, int32_t aCount) {
  return f_Ptrs.GetPointerArrayFromBuffer(aPtrsArray, aCount);
}

// The sound directory ("sounds" when empty) is expanded from ExeDir, then the file name from that
// directory.
UnicodeString TQEVSoundReader::CalcControlSoundFullFileName(const UnicodeString& aFileName) const {
  const UnicodeString dir = p_Sounds->SoundsDir.empty() ? UnicodeString(u"sounds") : p_Sounds->SoundsDir;
  return ExpandPathFromBase(aFileName, ExpandPathFromBase(dir, f_System.ExeDir));
}

UnicodeString TQEVSoundReader::GetSoundFileName(TQEVServiceSound aSound) const {
  // f_FileOK is false after a failed or not yet tried reading, so only a file actually used gives
  // a name.
  if (!f_FileOK[aSound]) return UnicodeString();
  UnicodeString name;
  if (aSound == csnd_RadioEOT && !RogerSoundExtraFileName.empty())
    name = RogerSoundExtraFileName;
  else if (aSound == csnd_Connect && !ConnectSoundExtraFileName.empty())
    name = ConnectSoundExtraFileName;
  else
    name = TrimWhiteSpace(p_Sounds->ServiceSoundFileNames[aSound]);
  return name.empty() ? name : CalcControlSoundFullFileName(name);
}

// The first failing test decides the code. Example with AudioFilesConvert on: a 44100 Hz file
// passes the range tests, then src_is_valid_ratio is asked about 5.5125, then channels and format
// are checked; with it off, any rate but 8000 gives -1. The stream position is restored, so a
// caller can check without losing its place.
int32_t TQEVSoundReader::CheckSoundStream(std::istream& aStream, int32_t& aSampleRate,
                                          UnicodeString& aParseError) const {
  aStream.clear();
  const std::streampos pos = aStream.tellg();
  int32_t code;
  aSampleRate = 0;
  aParseError.clear();
  TWaveFile header;
  try {
    header.Open(aStream);
    aSampleRate = header.SampleRate();
    const int32_t rate = aSampleRate;
    if (header.DataLength() == 0) {
      code = -7;
    } else if (f_System.AudioFilesConvert && rate < 8000) {
      code = -4;
    } else if (f_System.AudioFilesConvert && rate > 48000) {
      code = -5;
    } else if (f_System.AudioFilesConvert && !src_is_valid_ratio(static_cast<double>(rate) / 8000.0)) {
      code = -6;
    } else if (!f_System.AudioFilesConvert && rate != 8000) {
      code = -1;
    } else if (header.Channels() == 0) {
      code = -2;
    } else {
      code = header.AudioFormat();
      // Any format other than these three is reported as 0, unknown.
      if (code != WAVE_FORMAT_PCM && code != WAVE_FORMAT_GSM610 && code != WAVE_FORMAT_EXTENSIBLE) code = 0;
    }
  } catch (const std::exception& e) {
    // Not a sound file this system can parse; the reason goes with the report.
    code = 0;
    aParseError = Utf8StrToUnicodeStr(e.what());
  }
  header.Close();
  aStream.clear();
  aStream.seekg(pos);
  return code;
}

// Positive codes and 0 fall to the default message.
UnicodeString TQEVSoundReader::CheckCodeMessage(int32_t aCode, const UnicodeString& aFileName, int32_t aSampleRate) {
  const UnicodeString head = Quoted(aFileName);
  switch (aCode) {
    case -7: return head + u" has zero sound length";
    case -6: return head + u" has incorrect sample rate: " + NumberText(aSampleRate);
    case -5: return head + u" has sample rate more 48000 hz";
    case -4: return head + u" has sample rate less 8000 hz";
    case -3: return head + u" not found";
    case -2: return head + u" is not mono";
    case -1: return head + u" has sample rate not 8000 hz";
    default: return head + u" has unknown audio format";
  }
}

void TQEVSoundReader::Error(const UnicodeString& aText) {
  // Messages are dropped when no handler is assigned.
  if (OnError) OnError(aText);
}

void TQEVSoundReader::RefusalError(const UnicodeString& aText) {
  // Bounded: a run meets only the few files of its configuration.
  constexpr size_t kMaxSaid = 256;
  // Repeats of a text already said are dropped; once 256 distinct texts are held, the set is
  // emptied, which bounds its memory and lets old texts be said once more.
  if (f_SaidRefusals.count(aText) != 0) return;
  if (f_SaidRefusals.size() >= kMaxSaid) f_SaidRefusals.clear();
  f_SaidRefusals.insert(aText);
  Error(aText);
}

void TQEVSoundReader::CloseReaders() {
  f_RdrPCM.Close();
  f_RdrGSM.Close();
  // The memory streams need no closing; dropping f_Rdr and f_Strm is enough.
  f_Rdr = nullptr;
  f_StmFile.Close();
  f_Strm = nullptr;
}

void TQEVSoundReader::ReturnRingToPool() { e_Pool->ReturnBuffers(f_Ptrs); }

void TQEVSoundReader::StartReader(int32_t aCode) {
  // GSM 6.10 gets the GSM reader; PCM and extensible both go to the PCM reader.
  f_Rdr = aCode == WAVE_FORMAT_GSM610 ? static_cast<TSoundReader*>(&f_RdrGSM) : &f_RdrPCM;
  Rewind(*f_Strm);
  f_Rdr->Open(*f_Strm);
  f_SamplesPerBlock = f_Rdr->SamplesPerBlock();
  if (f_SamplesPerBlock < 1 || f_SamplesPerBlock > 320) {
    f_Rdr->Close();
    f_Rdr = nullptr;
    throw Exception("unknown sound file format");
  }
  // Example: 160 samples per file block gives 2 file blocks per 320-sample block; 320 gives 1, and
  // 1 gives 320.
  f_FileBlocksPerQEVBlock = 320 / f_SamplesPerBlock;
}

void TQEVSoundReader::ReadSound(TQEVServiceSound aSound, bool aDontInfo) {
  // Set up front and cleared on every path where the file is not used.
  f_FileOK[aSound] = true;
  CloseReaders();
  UnicodeString name;
  if (aSound == csnd_RadioEOT && !RogerSoundExtraFileName.empty())
    name = RogerSoundExtraFileName;
  else if (aSound == csnd_Connect && !ConnectSoundExtraFileName.empty())
    name = ConnectSoundExtraFileName;
  else
    name = p_Sounds->ServiceSoundFileNames[aSound];
  // Stays -3 when the file does not exist, so that case reports "not found".
  int32_t code = -3;
  bool useFile = false;
  if (!name.empty()) {
    const UnicodeString full = CalcControlSoundFullFileName(name);
    int32_t rate = 0;
    UnicodeString openError, parseError;
    bool refused = false;
    if (FileExists(full)) {
      try {
        f_StmFile.Open(full, TQEVFileStream::kModeReadDenyWrite);
        f_Strm = &f_StmFile;
        code = CheckSoundStream(f_StmFile, rate, parseError);
      } catch (const EFileReadRefused& e) {
        openError = Utf8StrToUnicodeStr(e.what());
        refused = true;
      } catch (const std::exception& e) {
        // A file that is there but cannot be opened is as unusable as a
        // missing one: the built-in sound stands in and the sound still ends.
        openError = Utf8StrToUnicodeStr(e.what());
      }
    }
    if (!openError.empty()) {
      f_FileOK[aSound] = false;
      if (!aDontInfo) {
        const UnicodeString text = Quoted(full) + u": " + openError + u": use [INTERNAL]";
        // A refusal by the read rule is said once per text; other open errors are said each time.
        refused ? RefusalError(text) : Error(text);
      }
    } else if (code >= 1) {
      try {
        StartReader(code);
        useFile = true;
      } catch (const std::exception& e) {
        // A header the check accepted but the reader refuses: the built-in sound stands in.
        f_FileOK[aSound] = false;
        if (!aDontInfo) Error(Quoted(full) + u": " + Utf8StrToUnicodeStr(e.what()) + u": use [INTERNAL]");
      }
    } else {
      f_FileOK[aSound] = false;
      if (!aDontInfo) Error(CheckCodeMessage(code, full, rate) + WithReason(parseError) + u": use [INTERNAL]");
    }
  }
  // This path is also taken when the name is empty, with no message; a built-in sound that fails
  // the check raises, and Execute reports it.
  if (!useFile) {
    CloseReaders();
    TMappedMemoryStream* builtin = nullptr;
    switch (BuiltinFor(aSound)) {
      case bi_Wake: builtin = &f_StmWake; break;
      case bi_Courtesy: builtin = &f_StmCourtesy; break;
      case bi_Over: builtin = &f_StmOver; break;
      case bi_Error: builtin = &f_StmError; break;
    }
    f_Strm = builtin;
    Rewind(*builtin);
    int32_t rate = 0;
    UnicodeString parseError;
    code = CheckSoundStream(*builtin, rate, parseError);
    if (code < 1) {
      CloseReaders();
      throw Exception("unknown sound file format");
    }
    StartReader(code);
  }
  // Announced only after a reader is ready.
  if (!aDontInfo && OnServiceSound) OnServiceSound(aSound);
}

// Tries queued names until one starts reading or the list is empty; each failing file is reported
// and skipped, and false means no file is left.
bool TQEVSoundReader::OpenNextExtFile() {
  CloseReaders();
  UnicodeString name;
  while (f_ExtFileList.PullData(name)) {
    // Opened once, under the read rule; the stream reads that descriptor.
    int fd = -1;
    try {
      fd = OpenReadingFile(name, /*aFifoToo=*/true);
    } catch (const EFileReadRefused& e) {
      RefusalError(Quoted(name) + u": " + Utf8StrToUnicodeStr(e.what()));
      continue;
    } catch (const std::exception& e) {
      Error(Quoted(name) + u": " + Utf8StrToUnicodeStr(e.what()));
      continue;
    }
    if (fd < 0) {
      Error(Quoted(name) + u": " + Utf8StrToUnicodeStr(SystemErrorText(-fd)));
      continue;
    }
    f_StmFile.OpenDescriptor(fd, name);
    f_Strm = &f_StmFile;
    int32_t rate = 0;
    UnicodeString parseError;
    const int32_t code = CheckSoundStream(f_StmFile, rate, parseError);
    // Only the three known formats start a reader; 0 and negative codes fall through to the error
    // report.
    if (code == WAVE_FORMAT_PCM || code == WAVE_FORMAT_EXTENSIBLE || code == WAVE_FORMAT_GSM610) {
      try {
        StartReader(code);
      } catch (const std::exception& e) {
        CloseReaders();
        Error(Quoted(name) + u": " + Utf8StrToUnicodeStr(e.what()));
        continue;
      }
      f_Status = srs_File;
      if (OnFile) {
        // The name is kept for GetOpenedFileName only when OnFile is there to announce it.
        f_OpenedFileList.PushData(name);
        OnFile();
      }
      return true;
    }
    CloseReaders();
    // These codes have their own messages; -7 (zero length) and 0 are reported as an unknown
    // format.
    if (code == -1 || code == -6 || code == -5 || code == -4 || code == -2)
      Error(CheckCodeMessage(code, name, rate));
    else
      Error(Quoted(name) + u": unknown format" + WithReason(parseError));
  }
  return false;
}

void TQEVSoundReader::EndOfSound() {
  // Blocks still in the ring are announced before OnEOF, so the consumer can take them before it
  // hears of the end.
  if (f_Ptrs.CanGetCount() > 0 && OnData) OnData();
  if (OnEOF) OnEOF();
  f_Status = srs_Sleep;
  CloseReaders();
}

void TQEVSoundReader::HandleCommand(const TQEVSoundReaderCommand& aCmd) {
  switch (aCmd.Code) {
    case 0: {
      // Stops both readers, drops every queued name, returns the ring's blocks to the pool, and
      // only then acknowledges through f_Ret.
      f_RdrPCM.TerminateRead();
      f_RdrGSM.TerminateRead();
      f_Status = srs_Sleep;
      f_ExtFileList.Clear();
      f_OpenedFileList.Clear();
      f_Paused = false;
      f_PtrsBusy = false;
      CloseReaders();
      ReturnRingToPool();
      f_Ret.SetInterrupt();
      break;
    }
    case 1:
      f_Paused = false;
      break;
    case 2:
      // When a file is already being read this does nothing; when no file opens, the end is
      // announced at once, so OnEOF still comes.
      if (f_Status != srs_File && !OpenNextExtFile()) EndOfSound();
      break;
    case 3: {
      // A service sound replaces whatever was playing: the read-ahead blocks go back to the pool
      // and the queued file names are dropped.
      ReturnRingToPool();
      f_Status = srs_Sleep;
      f_PtrsBusy = false;
      f_ExtFileList.Clear();
      f_OpenedFileList.Clear();
      CloseReaders();
      // An unknown sound raises before any reading, leaving the status at srs_Sleep.
      if (aCmd.Sound >= QEVServiceSoundCount) throw Exception("unknown internal sound format");
      ReadSound(static_cast<TQEVServiceSound>(aCmd.Sound), aCmd.DontInfo != 0);
      f_Status = srs_Sound;
      break;
    }
    default:
      break;
  }
}

void TQEVSoundReader::Pass() {
  // Up to 32 commands are handled per pass, in the order they were queued.
  std::unique_ptr<TQEVSoundReaderCommand> cmds[32];
  const int32_t n = f_Queue.PullDataArray(cmds, 32);
  for (int32_t i = 0; i < n; ++i) HandleCommand(*cmds[i]);
  if (f_Worker.StopRequested()) return;

  // Sleeps with no time limit; a new command, the underflow warning or a stop request wakes it.
  if (f_Paused || f_PtrsBusy || f_Status == srs_Sleep) {
    f_Wake.WaitFor(WAITER_INFINITE);
    return;
  }
  // Waits 200 ms when the ring is full or the pool holds fewer than kPoolReserve (375) free
  // blocks.
  if (f_Ptrs.CanPutCount() == 0 || e_Pool->CanGetBuffersFromPool() < static_cast<uint32_t>(kPoolReserve)) {
    f_Wake.WaitFor(200);
    return;
  }
  // Blocks are owned by handles, so an exception or a full ring loses none.
  TTuqPoolBlock blocks[kBlocksPerPass];
  void* raw[kBlocksPerPass];
  const int32_t got = e_Pool->GetBufferArrayFromPool(raw, kBlocksPerPass);
  for (int32_t i = 0; i < got; ++i) blocks[i] = e_Pool->AdoptBlock(raw[i]);
  if (got == 0) {
    f_Wake.WaitFor(200);
    return;
  }
  int32_t filled = 0;
  // Each pool block gets f_FileBlocksPerQEVBlock file blocks. Example: 160 samples per file block
  // with 2 asked and 1 read gives 160 samples, so bytes 320 to 639 are zeroed, the block still
  // counts, and the loop stops because the source has ended.
  for (int32_t i = 0; i < got && f_Rdr; ++i) {
    uint8_t* b = blocks[i].Bytes();
    const int32_t read = f_Rdr->ReadBlocks(b, f_FileBlocksPerQEVBlock);
    b[1280] = 0;
    if (read <= 0) break;
    const int32_t samples = read * f_SamplesPerBlock;
    if (samples < 320) std::memset(b + samples * 2, 0, static_cast<size_t>(320 - samples) * 2);
    ++filled;
    if (samples < 320) break;
  }
  if (filled > 0) {
    void* ready[kBlocksPerPass];
    for (int32_t i = 0; i < filled; ++i) ready[i] = blocks[i].Get();
    // The ring may take fewer than offered; only the stored blocks are released from their
    // handles.
    const int32_t stored = f_Ptrs.PutPointerArrayToBuffer(ready, filled);
    for (int32_t i = 0; i < stored; ++i) (void)blocks[i].Release();
    if (OnData) OnData();
    return;  // the unused handles give their blocks back
  }
  // Nothing was read, so the current source is finished: a service sound ends, while in file mode
  // the next queued file is tried.
  for (auto& b : blocks) b.Reset();
  if (f_Status == srs_Sound) {
    EndOfSound();
  } else if (f_Status == srs_File) {
    if (!OpenNextExtFile()) EndOfSound();
  } else {
    throw Exception("invalid algorithm");
  }
}

// Waits for the first command before reading anything; an exception in a pass is reported and the
// loop goes on. After a stop, the readers are closed and the ring's blocks go back to the pool.
void TQEVSoundReader::Execute() {
  f_Wake.WaitFor(WAITER_INFINITE);
  while (!f_Worker.StopRequested()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      Error(u"Execute: " + Utf8StrToUnicodeStr(e.what()));
    }
  }
  CloseReaders();
  ReturnRingToPool();
}

}  // namespace qev
