#include "console/tuq_qev_cli_probe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_sockapi.h"

namespace qev {

namespace {
// A writable, zero-terminated copy of a name template for mkostemp/mkdtemp.
std::vector<char> TemplateOf(const std::string& aTemplate) {
  std::vector<char> Name(aTemplate.begin(), aTemplate.end());
  Name.push_back('\0');
  return Name;
}
}  // namespace

bool ProbeFileWrite(const UnicodeString& aPath, std::string& aErrorText) {
  const std::string Sys = FileNameToSys(aPath);
  if (Sys.empty()) {
    aErrorText = SystemErrorText(ENOENT);
    return false;
  }
  // mkostemp creates with O_CREAT|O_EXCL (a planted link makes it fail, never
  // followed) under a random name, mode 0600.
  std::vector<char> Name = TemplateOf(Sys + ".$tmp$XXXXXX");
  const int Fd = mkostemp(Name.data(), O_CLOEXEC);
  if (Fd < 0) {
    aErrorText = SystemErrorText(errno);
    return false;
  }
  int Error = 0;
  const char Byte = 0;
  ssize_t W;
  do {
    W = ::write(Fd, &Byte, 1);
  } while (W < 0 && errno == EINTR);
  if (W != 1) Error = W < 0 ? errno : EIO;
  if (::close(Fd) != 0 && Error == 0) Error = errno;
  if (::unlink(Name.data()) != 0 && Error == 0) Error = errno;
  if (Error != 0) {
    aErrorText = SystemErrorText(Error);
    return false;
  }
  return true;
}

bool ProbeDirectoryWrite(const UnicodeString& aDir, std::string& aErrorText) {
  const std::string Sys = FileNameToSys(DirAddBackslash(aDir));
  if (Sys.empty()) {
    aErrorText = SystemErrorText(ENOENT);
    return false;
  }
  std::vector<char> Name = TemplateOf(Sys + "CCDXXXXXX");
  if (mkdtemp(Name.data()) == nullptr) {
    aErrorText = SystemErrorText(errno);
    return false;
  }
  ::rmdir(Name.data());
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
