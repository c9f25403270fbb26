#include "console/tuq_qev_cli_probe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_sockapi.h"

namespace qev {

namespace {

// What a probe's name starts with: the probed name and this mark, or this
// head in the probed directory; an owned unique part follows, which lets a
// later probe sweep what one killed before its removal left.
const char* const kFileProbeMark = ".$tmp$";
const char* const kDirProbeHead = "CCD";

}  // namespace

bool ProbeFileWrite(const UnicodeString& aPath, std::string& aErrorText) {
  const std::string Sys = FileNameToSys(aPath);
  if (Sys.empty()) {
    aErrorText = SystemErrorText(ENOENT);
    return false;
  }
  int Error = 0;
  try {
    // The directory resolved once under the write rule; the probe is made
    // there O_CREAT|O_EXCL under a name nobody can predict (mode 0600), and
    // removed from that very directory.
    TResolvedName Where;
    ResolveName(Sys, 0, fu_Write, aPath, Where);
    // What an earlier probe killed before its removal left is swept first.
    SweepProbeLeftovers(Where.DirFd(), Where.Last() + kFileProbeMark);
    std::string Name;
    int Fd = -EEXIST;
    for (int Attempt = 0; Attempt < 16 && Fd == -EEXIST; ++Attempt) {
      Name = Where.Last() + kFileProbeMark + FileNameToSys(MakeOwnedUniquePart());
      Fd = CreateNewFileAt(Where.DirFd(), Name, O_WRONLY, 0600);
    }
    if (Fd < 0) {
      aErrorText = SystemErrorText(-Fd);
      return false;
    }
    const char Byte = 0;
    ssize_t W;
    do {
      W = ::write(Fd, &Byte, 1);
    } while (W < 0 && errno == EINTR);
    if (W != 1) Error = W < 0 ? errno : EIO;
    if (::close(Fd) != 0 && Error == 0) Error = errno;
    if (::unlinkat(Where.DirFd(), Name.c_str(), 0) != 0 && Error == 0) Error = errno;
  } catch (const EFileWriteRefused& e) {
    aErrorText = e.what();
    return false;
  } catch (const EFileException& e) {
    Error = e.Code() != 0 ? e.Code() : EIO;
  }
  if (Error != 0) {
    aErrorText = SystemErrorText(Error);
    return false;
  }
  return true;
}

bool ProbeDirectoryWrite(const UnicodeString& aDir, std::string& aErrorText) {
  const std::string Sys = FileNameToSys(aDir);
  if (Sys.empty()) {
    aErrorText = SystemErrorText(ENOENT);
    return false;
  }
  try {
    const int DirFd = ResolveDirectory(Sys, 0, fu_Write, aDir);
    SweepProbeLeftovers(DirFd, kDirProbeHead);
    int Error = EEXIST;
    std::string Name;
    for (int Attempt = 0; Attempt < 16 && Error == EEXIST; ++Attempt) {
      Name = kDirProbeHead + FileNameToSys(MakeOwnedUniquePart());
      Error = ::mkdirat(DirFd, Name.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (Error == 0) ::unlinkat(DirFd, Name.c_str(), AT_REMOVEDIR);
    ::close(DirFd);
    if (Error != 0) {
      aErrorText = SystemErrorText(Error);
      return false;
    }
  } catch (const EFileWriteRefused& e) {
    aErrorText = e.what();
    return false;
  } catch (const EFileException& e) {
    aErrorText = SystemErrorText(e.Code() != 0 ? e.Code() : EIO);
    return false;
  }
  return true;
}

std::string ProbeLoopbackPortInUse(int aPort, TListenerIPVersions aVersions, std::string& aErrorText) {
  struct TAddress {
    const char* Text;
    bool IP6;
  };
  const std::string port = std::to_string(aPort);
  for (const TAddress& a : {TAddress{"::1", true}, TAddress{"127.0.0.1", false}}) {
    if ((a.IP6 && aVersions == ipver_4) || (!a.IP6 && aVersions == ipver_6)) continue;
    TTCPBlockSocket sock;
    sock.FRaiseExcept = false;
    sock.SetFamily(a.IP6 ? SF_IP6 : SF_IP4);
    sock.CreateSocket();
    if (sock.LastError() != 0) continue;
    const int on = 1;
    if (a.IP6) setsockopt(sock.Socket(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    setsockopt(sock.Socket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sock.Bind(a.Text, port);
    if (sock.LastError() == WSAEADDRINUSE) {
      aErrorText = SocketErrorToText(WSAEADDRINUSE);
      return JoinHostPort(a.Text, port);
    }
  }
  aErrorText.clear();
  return std::string();
}

}  // namespace qev
