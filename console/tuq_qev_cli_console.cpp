#include "console/tuq_qev_cli_console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "lib/tuq_codepages.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_stderr_catch.h"

namespace qev {

TQEVConsoleStream::TQEVConsoleStream(int aFd) : f_InitialFd(aFd), f_Fd(aFd) {}

TQEVConsoleStream::~TQEVConsoleStream() {
  Close();
}

namespace {
// A descriptor appending to FileName (created with mode 0600), or -errno,
// with aRefusal saying why where the write rule refused it. aHeldFd: the
// file in use, which a reopen may find at the name again.
int OpenForAppending(const UnicodeString& aFileName, std::string& aRefusal, int aHeldFd = -1) {
  aRefusal.clear();
  try {
    return OpenAppendingFile(aFileName, aHeldFd);
  } catch (const EFileWriteRefused& e) {
    aRefusal = e.what();
    return -e.Code();
  } catch (const EFileNotRegular& e) {
    aRefusal = e.what();
    return -e.Code();
  } catch (const EFileException& e) {
    return -(e.Code() != 0 ? e.Code() : EIO);
  }
}
}  // namespace

int TQEVConsoleStream::OpenAppend(const UnicodeString& aFileName) {
  const int Fd = OpenForAppending(aFileName, f_RefusalText);
  if (Fd < 0) return -Fd;
  Close();
  f_Fd = Fd;
  f_Owned = true;
  f_WriteFailed = false;
  f_FileName = aFileName;
  return 0;
}

void TQEVConsoleStream::Close() {
  Flush();
  if (f_Owned) ::close(f_Fd);
  f_Owned = false;
  f_Fd = f_InitialFd;
}

int TQEVConsoleStream::Reopen() {
  Flush();
  if (!f_Owned) {
    f_Fd = STDOUT_FILENO;
    return 0;
  }
  // The file is opened anew before the old one is let go: a reopen that
  // fails (the directory briefly gone) keeps writing where it wrote, and the
  // next reopen tries again.
  const int Fd = OpenForAppending(f_FileName, f_RefusalText, f_Fd);
  if (Fd < 0) return -Fd;
  ::close(f_Fd);
  f_Fd = Fd;
  f_WriteFailed = false;
  return 0;
}

void TQEVConsoleStream::SetBufferSize(size_t aSize) {
  Flush();
  f_BufSize = aSize;
  f_Buf.reserve(aSize);
}

void TQEVConsoleStream::WriteAll(const char* p, size_t n) {
  while (n > 0) {
    // The program's standard error, past a catch of the sound library's noise.
    int Caught = 0;
    const ssize_t w = !f_Owned && f_Fd == STDERR_FILENO
                          ? (WriteProgramStderr(std::string_view(p, n), Caught) ? static_cast<ssize_t>(n) : -1)
                          : ::write(f_Fd, p, n);
    if (w < 0) {
      const int Error = Caught != 0 ? Caught : errno;
      if (Error == EINTR) continue;
      // A pipe whose reader has gone, or a terminal that hung up: nobody
      // reads the program any more, which ends a run as a stop signal does.
      if (!f_Owned && (Error == EPIPE || Error == EIO)) ReportGone();
      // A closed console or a full disk: the output is lost, the program
      // goes on. A log file that cannot be written is said once on the
      // terminal, until a write succeeds again.
      if (f_Owned && !f_WriteFailed) {
        WriteStdErrLine("Error: writing the log file \"" + UnicodeToUtf8(f_FileName) +
                        "\": " + SystemErrorText(Error) + "; log lines are lost until it can be written again");
      }
      f_WriteFailed = true;
      return;
    }
    f_WriteFailed = false;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void TQEVConsoleStream::ReportGone() {
  if (f_GoneReported) return;
  f_GoneReported = true;
  if (OnOutputGone) OnOutputGone();
}

bool TQEVConsoleStream::CheckGone() {
  if (f_Owned) return false;
  // Asked for nothing, poll still reports an error or a hang-up: a pipe
  // whose reader has closed, a terminal gone. A file reports neither.
  pollfd P{f_Fd, 0, 0};
  if (::poll(&P, 1, 0) <= 0 || (P.revents & (POLLERR | POLLHUP)) == 0) return false;
  ReportGone();
  return true;
}

void TQEVConsoleStream::Write(std::string_view aBytes) {
  if (f_BufSize == 0) {
    WriteAll(aBytes.data(), aBytes.size());
    return;
  }
  if (f_Buf.size() + aBytes.size() > f_BufSize) Flush();
  if (aBytes.size() >= f_BufSize) {
    WriteAll(aBytes.data(), aBytes.size());
    return;
  }
  f_Buf.append(aBytes);
}

void TQEVConsoleStream::WriteLine(std::string_view aBytes) {
  if (f_BufSize == 0) {
    std::string Line(aBytes);
    Line.append(QEVConsoleLineEnd);
    WriteAll(Line.data(), Line.size());
    return;
  }
  Write(aBytes);
  Write(QEVConsoleLineEnd);
}

void TQEVConsoleStream::Flush() {
  if (f_Buf.empty()) return;
  WriteAll(f_Buf.data(), f_Buf.size());
  f_Buf.clear();
}

namespace {
void WriteLineToFd(int Fd, std::string_view aBytes) {
  std::string Line(aBytes);
  Line.append(QEVConsoleLineEnd);
  const char* p = Line.data();
  size_t n = Line.size();
  while (n > 0) {
    const ssize_t w = ::write(Fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void WriteStdErrLine(std::string_view aBytes) {
  std::string Line(aBytes);
  Line.append(QEVConsoleLineEnd);
  int Error = 0;
  WriteProgramStderr(Line, Error);
}

void WriteStdOutLine(std::string_view aBytes) {
  WriteLineToFd(STDOUT_FILENO, aBytes);
}

bool TryChooseCharset(TAnsiUnicodeConverter& Conv, const UnicodeString& Name) {
  try {
    Conv.SetCharsetName(Name);
    return true;
  } catch (const EAnsiUnicodeConverterError&) {
    return false;
  }
}

std::string TQEVConsoleContext::ToOutput(const UnicodeString& Text) const {
  if (OutConv != nullptr) return OutConv->UnicodeToAnsiShown(Text);
  return UnicodeToUtf8(Text);
}

void TQEVConsoleContext::WriteRefusal(std::string_view aLine) {
  for (TQEVConsoleStream* S : {Out, Terminal}) {
    if (S == nullptr || (S == Terminal && Terminal == Out)) continue;
    S->WriteLine(aLine);
    S->Flush();
  }
}

}  // namespace qev
