// The library's layer over the file system: files, text files, directory
// trees, paths, the program's own location and the temporary directory.
//
// Every operation comes as a raw form returning an error code (0 = success;
// codes are the system's errno values) and, where callers need it, a checked
// form raising EFileException. Every operation takes an optional
// TFileEventer that is told about the operation before it happens; a handler
// that throws makes the operation fail at that point (used to inject faults).
//
// File names are UnicodeString with '/' separators and are passed to the
// system as UTF-8. Every name a file is written, created, removed or read
// through (and every directory made) is resolved once by the resolver of
// lib/tuq_filewriterule.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

// A failed file operation. Code() is the errno value of the failure (0 for
// the library's own refusals) and File() the file it concerns as the user
// knows it; callers that explain a failure in their own words use these
// rather than the message text.
class EFileException : public Exception {
 public:
  explicit EFileException(const std::string& aMessage, int aCode = 0, UnicodeString aFile = UnicodeString())
      : Exception(aMessage), f_Code(aCode), f_File(std::move(aFile)) {}
  const char* className() const noexcept override { return "EFileException"; }
  int Code() const noexcept { return f_Code; }
  const UnicodeString& File() const noexcept { return f_File; }
  // A step of a larger operation names the file that operation is about.
  void SetFile(const UnicodeString& aFile) { f_File = aFile; }

 private:
  int f_Code;
  UnicodeString f_File;
};
QEV_DECLARE_EXCEPTION(EFileExceptionOpenError, EFileException);
// Something at the name that is not a regular file (a FIFO, a socket, a
// device): refused at once, never opened for reading or writing. Code() is
// EINVAL.
QEV_DECLARE_EXCEPTION(EFileNotRegular, EFileExceptionOpenError);

// ---- Observer of file operations ----

enum TFileEventerEventType {
  feet_FileOpen,
  feet_FileClose,
  feet_Rename,
  feet_DirectoryCreate,
  feet_DirectoryDelete,
  feet_Read,
  feet_Write,
  feet_AttrGet,
  feet_AttrSet,
  feet_DateGet,
  feet_DateSet,
  feet_FileDelete,
  feet_FileTruncate,
  feet_Flush,
};

struct TFileEventerEventData {
  TFileEventerEventType EventType = feet_FileOpen;
  UnicodeString Str1;
  UnicodeString Str2;
  int32_t Int = 0;
  int64_t Int64 = 0;
  double DateTime = 0.0;
};

class TFileEventer;
using TFileEventer_FileEvent = std::function<void(TFileEventer& aSender, TFileEventerEventData& aEventData)>;

class TFileEventer {
 public:
  virtual ~TFileEventer() = default;

  TFileEventer_FileEvent f_OnFileEvent;
  TFileEventerEventData f_Data;  // reused for every call

  virtual void EventFileOpen(const UnicodeString& aFileName);
  virtual void EventFileClose(const UnicodeString& aFileName);
  virtual void EventRename(const UnicodeString& aOldName, const UnicodeString& aNewName);
  virtual void EventDirectoryCreate(const UnicodeString& aDirName);
  virtual void EventDirectoryDelete(const UnicodeString& aDirName);
  virtual void EventRead(const UnicodeString& aFileName, int32_t aCount);
  virtual void EventWrite(const UnicodeString& aFileName, int32_t aCount);
  virtual void EventAttrSet(const UnicodeString& aName, int32_t aAttr);
  virtual void EventAttrGet(const UnicodeString& aName);
  virtual void EventDateSet(const UnicodeString& aName, double aDateTime);
  virtual void EventDateGet(const UnicodeString& aName);
  virtual void EventFileDelete(const UnicodeString& aFileName);
  virtual void EventFileTruncate(const UnicodeString& aFileName);
  virtual void EventFlush(const UnicodeString& aFileName);

 private:
  void Fire(TFileEventerEventType aType);
};

// ---- File names ----

// The system form of a file name (its bytes) and back. A name is carried
// as text without loss: UTF-8 as its characters, every other byte as the
// unit U+DC80..U+DCFF (lib/tuq_bytenames.h), so the bytes given are the
// bytes the system call gets. A name holding U+0000, or a lone surrogate
// that is no such byte, gives the empty name, which every operation refuses.
std::string FileNameToSys(const UnicodeString& aName);
UnicodeString FileNameFromSys(std::string_view aName);

// ---- Error texts and checks ----

std::string SystemErrorText(int Code);

void CheckFileWriteError(int Code, const UnicodeString& FileName);
[[noreturn]] void RaiseFileReadError(int Code, const UnicodeString& FileName);
void CheckFileOpenError(int Code, const UnicodeString& FileName);
// Opens the existing file FileName (open(2) access in Flags) without ever
// blocking, resolved once under the rule of lib/tuq_filewriterule.h: the
// descriptor (close-on-exec, non-blocking) or -errno (-EISDIR for a
// directory, -EACCES for a write the rule refuses). For reading, what is not
// a regular file raises EFileNotRegular, and a file another user could have
// planted EFileReadRefused; for writing they give -EINVAL and -EACCES.
int OpenRegularFile(const UnicodeString& FileName, int Flags);
// Raises EFileNotRegular for FileName, of the file type in Mode (st_mode).
[[noreturn]] void RaiseNotRegularFile(const UnicodeString& FileName, unsigned Mode);
void CheckFileCreateError(int Code, const UnicodeString& FileName);
void CheckFileSeekError(int Code, const UnicodeString& FileName);
void CheckDirectoryCreateError(int Code, const UnicodeString& DirName);
void CheckFileDeleteError(int Code, const UnicodeString& FileName);
void CheckFileSetAttrError(int Code, const UnicodeString& FileName);
void CheckFileGetAttrError(int Code, const UnicodeString& FileName);
void CheckFileRenameError(int Code, const UnicodeString& OldName, const UnicodeString& NewName);
void CheckFileMoveError(int Code, const UnicodeString& Src, const UnicodeString& Dst);
std::string FormatFileOpenError(int Code, const UnicodeString& FileName);
std::string FormatFileCreateError(int Code, const UnicodeString& FileName);
std::string FormatFileDeleteError(int Code, const UnicodeString& FileName);

// ---- Attributes ----

constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;  // names beginning with '.'; cannot be set
constexpr uint32_t faSysFile = 0x04;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;
constexpr uint32_t faNormal = 0x80;
constexpr uint32_t faAnyFile = 0x3F;

int GetFileAttrCode(const UnicodeString& Name, uint32_t& Attr, TFileEventer* Eventer = nullptr);
uint32_t GetFileAttrChecked(const UnicodeString& Name, TFileEventer* Eventer = nullptr);
// Read-only clears every write permission bit; clearing it restores the
// owner's write bit. Other attributes have no effect on this system.
int SetFileAttrCode(const UnicodeString& Name, uint32_t Attr, TFileEventer* Eventer = nullptr);
void SetFileAttrChecked(const UnicodeString& Name, uint32_t Attr, TFileEventer* Eventer = nullptr);
inline bool IsDirectoryAttr(uint32_t Attr) { return (Attr & faDirectory) != 0; }
inline bool IsNotDirectoryAttr(uint32_t Attr) { return (Attr & faDirectory) == 0; }

// ---- Paths ----

UnicodeString PathAddBackslash(const UnicodeString& Path);
UnicodeString DirAddBackslash(const UnicodeString& Path);
UnicodeString PathRemoveBackslashes(const UnicodeString& Path);
UnicodeString DirRemoveBackslashes(const UnicodeString& Path);
bool IsPathWithoutDotSegments(const UnicodeString& Path);
bool IsDotEntry(const UnicodeString& Name);
bool IsDotEntry(std::string_view Name);
// 2 for an absolute path, 0 for a relative one (there are no drives here).
int GetDrivePathKind(const UnicodeString& Path);

// Absolute, "." and empty components dropped; ".." kept, for the system to
// follow as it follows any name (after a link: from where the link leads).
UnicodeString ExpandFileName(const UnicodeString& Name);
UnicodeString ExtractFilePath(const UnicodeString& Name);  // directory with trailing '/', or empty
UnicodeString ExtractFileDir(const UnicodeString& Name);   // directory without trailing '/'
UnicodeString ExtractFileName(const UnicodeString& Name);
UnicodeString ExtractFileExt(const UnicodeString& Name);   // with the dot, or empty
UnicodeString ChangeFileExt(const UnicodeString& Name, const UnicodeString& Ext);
bool FileExists(const UnicodeString& Name);       // exists and is not a directory
bool DirectoryExists(const UnicodeString& Name);

UnicodeString GetExeFileName();
UnicodeString GetExeDirWithBackslash();
UnicodeString GetExeDirNoBackslash();
UnicodeString GetExeFileNameOnly();
UnicodeString GetExeBaseName();

// Adds Dir + '/' + name of every non-directory entry matching Mask (shell
// wildcards); hidden entries only when Attr holds faHidden.
void ListFilesToStrings(const UnicodeString& Dir, const UnicodeString& Mask, uint32_t Attr,
                        std::vector<UnicodeString>& Strings);

// ---- Directories ----

int CreateDirectoryCode(const UnicodeString& Dir, TFileEventer* Eventer = nullptr);
void CreateDirectoryChecked(const UnicodeString& Dir, TFileEventer* Eventer = nullptr);
int ForceDirectoriesCode(const UnicodeString& Dir, TFileEventer* Eventer = nullptr);
void ForceDirectoriesChecked(const UnicodeString& Dir, TFileEventer* Eventer = nullptr);
// Recursive deletes never follow symbolic links (a link is removed as an
// entry) and refuse an empty path and the root.
int DeleteDirContents(const UnicodeString& Dir, TFileEventer* Eventer = nullptr);
// The same inside the directory open as aDirFd (read access); ShownDir names
// it for the observer.
int DeleteDirContentsAt(int aDirFd, const UnicodeString& ShownDir, TFileEventer* Eventer = nullptr);
int DeleteDirTree(const UnicodeString& Dir, TFileEventer* Eventer = nullptr);
// Copies links as links; other special files are skipped.
int CopyDirTree(const UnicodeString& Src, const UnicodeString& Dst, TFileEventer* Eventer = nullptr);

// ---- Files ----

// Open modes for OpenFileForRead.
constexpr int fmOpenRead = 0;
constexpr int fmOpenWrite = 1;
constexpr int fmOpenReadWrite = 2;

// Default mode of files this library creates: they may hold secrets.
constexpr mode_t kNewFileMode = 0600;
// Mode every directory the programs make is asked for: the umask may take
// more away, but nobody but the owner can ever change its entries (with a
// default ACL of the parent, the mask this gives bounds every entry too).
constexpr mode_t kNewDirMode = 0755;

// An untyped binary file (record size 1). Closed by its destructor.
class TBinFile {
 public:
  TBinFile() = default;
  TBinFile(const TBinFile&) = delete;
  TBinFile& operator=(const TBinFile&) = delete;
  ~TBinFile();

  bool IsOpen() const { return f_Fd >= 0; }
  int Handle() const { return f_Fd; }
  const UnicodeString& Name() const { return f_Name; }

  // Raw forms: 0 or the error code.
  int Read(void* aBuf, size_t aCount, size_t& aDone, TFileEventer* Eventer = nullptr);
  int Write(const void* aBuf, size_t aCount, TFileEventer* Eventer = nullptr);
  int Seek(int64_t aPos);
  int Size(int64_t& aSize) const;
  int Truncate(TFileEventer* Eventer = nullptr);  // at the current position
  int Sync(TFileEventer* Eventer = nullptr);

  // Checked forms.
  size_t ReadChecked(void* aBuf, size_t aCount, TFileEventer* Eventer = nullptr);
  void WriteChecked(const void* aBuf, size_t aCount, TFileEventer* Eventer = nullptr);
  void SeekChecked(int64_t aPos);

 private:
  friend int CreateFileCode(TBinFile&, const UnicodeString&, TFileEventer*);
  friend int OpenFileForRead(TBinFile&, int, const UnicodeString&, TFileEventer*);
  friend int CloseFileEvented(TBinFile&, TFileEventer*);
  int Create(const UnicodeString& aName, int aFlags, TFileEventer* Eventer);
  int f_Fd = -1;
  UnicodeString f_Name;
};

int CreateFileCode(TBinFile& F, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
void CreateFileChecked(TBinFile& F, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
int OpenFileForRead(TBinFile& F, int Mode, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
void OpenFileForReadChecked(TBinFile& F, int Mode, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
int CloseFileEvented(TBinFile& F, TFileEventer* Eventer = nullptr);

// A buffered byte text file, open either for input or for output. Closed
// (without raising) by its destructor; call CloseTextFileEvented to learn
// whether the last buffered bytes reached the file.
class TTextFile {
 public:
  enum TMode { tm_Closed, tm_Input, tm_Output };

  TTextFile() = default;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();

  bool IsOpen() const { return f_Mode != tm_Closed; }
  TMode Mode() const { return f_Mode; }
  const UnicodeString& Name() const { return f_Name; }
  int Handle() const { return f_Fd; }

  // Input: the buffered bytes not yet consumed, refilled by Fill.
  const char* Pending() const { return f_Buf.data() + f_Pos; }
  size_t PendingCount() const { return f_End - f_Pos; }
  void Consume(size_t aCount) { f_Pos += aCount; }
  // Reads the next piece into the buffer; 0 with PendingCount() == 0 at end.
  int Fill(TFileEventer* Eventer = nullptr);
  // True when no byte is left (may read to find out); false after a failed
  // read, so that the next read reports the error.
  bool Eof();

  // Output: buffered writes; Flush hands the buffer to the system and Sync
  // also makes it durable.
  int Write(const void* aBuf, size_t aCount);
  int Flush();
  int Sync(TFileEventer* Eventer = nullptr);

 private:
  friend int OpenTextFileRawCP(TTextFile&, const UnicodeString&, size_t, TFileEventer*);
  friend int CreateTextFileRawCP(TTextFile&, const UnicodeString&, TFileEventer*);
  friend int CreateTextFileBufCode(TTextFile&, const UnicodeString&, size_t, TFileEventer*);
  friend int OpenTextFileOnFd(TTextFile&, int, const UnicodeString&, size_t);
  friend int CloseTextFileEvented(TTextFile&, TFileEventer*);
  int CreateForOutput(const UnicodeString& aName, size_t aBufSize, int aFlags, TFileEventer* Eventer);
  int f_Fd = -1;
  TMode f_Mode = tm_Closed;
  UnicodeString f_Name;
  std::vector<char> f_Buf;
  size_t f_Pos = 0;
  size_t f_End = 0;
  bool f_AtEof = false;
  int f_Error = 0;  // first write error, reported again at close
  TFileEventer* f_Eventer = nullptr;
};

constexpr size_t kDefaultTextBufSize = 4096;

void OpenTextFileChecked(TTextFile& T, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
int OpenTextFileRawCP(TTextFile& T, const UnicodeString& Name, size_t BufSize = 0, TFileEventer* Eventer = nullptr);
void OpenTextFileRawCPChecked(TTextFile& T, const UnicodeString& Name, size_t BufSize = 0,
                              TFileEventer* Eventer = nullptr);
// Reads the file open as aFd (which T takes over) from its current
// position; Name names it in messages.
int OpenTextFileOnFd(TTextFile& T, int aFd, const UnicodeString& Name, size_t BufSize = 0);
int CreateTextFileRawCP(TTextFile& T, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
int CreateTextFileBufCode(TTextFile& T, const UnicodeString& Name, size_t BufSize, TFileEventer* Eventer = nullptr);
void CreateTextFileChecked(TTextFile& T, const UnicodeString& Name, TFileEventer* Eventer = nullptr);
void CreateTextFileBufChecked(TTextFile& T, const UnicodeString& Name, size_t BufSize,
                              TFileEventer* Eventer = nullptr);
int CloseTextFileEvented(TTextFile& T, TFileEventer* Eventer = nullptr);
int EraseFileEvented(const UnicodeString& Name, TFileEventer* Eventer = nullptr);
// Raises the write exception when the file is not open for output or the
// buffer cannot be written out.
void TextFileWriteBuf(TTextFile& T, const void* Buf, size_t Count);
void TextFileWriteStr(TTextFile& T, std::string_view S);
// The rest of the current line as bytes (CR before LF dropped); raises the
// read exception.
void TextFileReadLnA(TTextFile& T, AnsiString& S);

// Renames; fails with EEXIST when New exists.
int RenameFileCode(const UnicodeString& OldName, const UnicodeString& NewName, TFileEventer* Eventer = nullptr);
void RenameFileChecked(const UnicodeString& OldName, const UnicodeString& NewName, TFileEventer* Eventer = nullptr);
// Renames (never over an existing Dst); across file systems copies into a
// new Dst, makes it durable, then erases Src.
int MoveFileWithCopy(const UnicodeString& Src, const UnicodeString& Dst, TFileEventer* Eventer = nullptr);
void MoveFileChecked(const UnicodeString& Src, const UnicodeString& Dst, TFileEventer* Eventer = nullptr);
// Copies contents in pieces of at most BufSize through Buf into a new or
// truncated Dst; raises "invalid buffer size"/"invalid buffer address".
int CopyFileCode(const UnicodeString& Src, const UnicodeString& Dst, void* Buf, TFileEventer* Eventer,
                 int32_t BufSize);

void CheckFileOwnerError(int Code, const UnicodeString& FileName);
void CheckFileAclError(int Code, const UnicodeString& FileName);
void CheckFileLockError(int Code, const UnicodeString& FileName);

// ---- Descriptors ----

// Writes all aCount bytes to aFd, retrying short writes and interrupts; 0 or
// the error code.
int WriteDescriptorAll(int aFd, const void* aBuf, size_t aCount);
// Copies the rest of aIn into aOut; 0 or the error code. aSrc and aDst name
// them for the observer.
int CopyDescriptorContents(int aIn, int aOut, const UnicodeString& aSrc, const UnicodeString& aDst,
                           TFileEventer* Eventer = nullptr);

// Makes the directory entry of a rename or create durable; errors ignored.
void SyncDirectoryOf(const UnicodeString& FileName);

// ---- Temporary directory ----

UnicodeString GetTempBaseDir();
// Makes BaseDir + TempSubdirHead(Prefix) + an owned unique part (mode 0700,
// "." + Prefix + "$" + 10 base-36 characters + "." + pid); Name receives the
// directory's name (not the path).
void MakeUniqueTempSubdir(const UnicodeString& BaseDir, const UnicodeString& Prefix, int32_t& Counter,
                          UnicodeString& Name, TFileEventer* Eventer = nullptr);
// The same inside the directory open as aBaseFd (ShownBase names it).
void MakeUniqueTempSubdirAt(int aBaseFd, const UnicodeString& ShownBase, const UnicodeString& Prefix,
                            int32_t& Counter, UnicodeString& Name, TFileEventer* Eventer = nullptr);
// "." + Prefix + "$" (".TMP$" for an empty prefix), with no ".." at its start.
UnicodeString TempSubdirHead(const UnicodeString& Prefix);

// ---- Names of files made for a replacement ----
//
// Every file and directory made for a replacement carries an owned unique
// part, "<10 base-36 characters>.<pid>": nobody can predict the name, and it
// tells the process that made it, so that what a killed process left can be
// swept by the next replacement.

UnicodeString MakeOwnedUniquePart();
// The length of the owned unique part at aPos of aText (0 when there is
// none) and the pid it names.
size_t ParseOwnedUniquePart(const UnicodeString& aText, size_t aPos, pid_t& aPid);
// True when no process aPid runs any more; a process of another user runs.
bool IsProcessGone(pid_t aPid);
UnicodeString MakeSiblingNameWithPrefix(const UnicodeString& Path, const UnicodeString& Prefix);

}  // namespace qev
