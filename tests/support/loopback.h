// Loopback helpers for socket tests: listeners on free ports, connected
// pairs and a listener whose backlog is full so that connects hang.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/tuq_sockapi.h"

namespace qev::test {

// A listening socket on 127.0.0.1 (or ::1) and a free port chosen by the system.
class TLoopbackListener {
 public:
  explicit TLoopbackListener(bool aIPv6 = false, int aBacklog = 16);
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;
  int Port() const { return f_Port; }
  std::string PortText() const { return std::to_string(f_Port); }
  int Fd() const { return f_Fd; }
  // Accepts one connection, waiting at most aTimeoutMs; -1 when none came.
  int Accept(int aTimeoutMs = 5000);

 private:
  int f_Fd = -1;
  int f_Port = 0;
};

// A connected pair over loopback: the listener's end is Served (with its
// local and remote address), the client's is Client; aMapped connects an
// IPv6 socket to 127.0.0.1. Both ends are closed with the pair.
struct TLoopbackPair {
  TLoopbackPair(bool aIPv6, bool aMapped);
  ~TLoopbackPair();
  TLoopbackPair(const TLoopbackPair&) = delete;
  TLoopbackPair& operator=(const TLoopbackPair&) = delete;
  TLoopbackListener listener;
  int Client = -1, Served = -1;
  TVarSin Local, Remote;
};

// A client socket whose connect stays in progress (SYN_SENT): its
// listener's queue (backlog 0) is full with one connection nobody accepts.
// Local and Remote are the listener's end and the client's as the
// listener's side sees them; aMapped connects an IPv6 socket to 127.0.0.1.
struct TPendingConnect {
  TPendingConnect(bool aIPv6, bool aMapped);
  ~TPendingConnect();
  TPendingConnect(const TPendingConnect&) = delete;
  TPendingConnect& operator=(const TPendingConnect&) = delete;
  TLoopbackListener listener;
  int Filler = -1, Client = -1;
  TVarSin Local, Remote;
};

// A listener that never accepts and whose queue is full: a connect to it
// neither succeeds nor fails.
class TFullBacklogListener {
 public:
  TFullBacklogListener();
  ~TFullBacklogListener();
  int Port() const { return f_Listener.Port(); }
  std::string PortText() const { return f_Listener.PortText(); }

 private:
  TLoopbackListener f_Listener;
  std::vector<int> f_Fillers;
};

// A listener of another user (nobody), in a process of its own, on one
// port of both 127.0.0.1 and ::1: it takes each connection, counts the bytes
// sent to it and answers aAnswer (a forged answer a client must never
// believe); with aAccept false the connections only wait in its queue.
class TNobodyListener {
 public:
  explicit TNobodyListener(bool aAccept = true, const std::string& aAnswer = "+1\r\n4242\r\n");
  ~TNobodyListener();
  TNobodyListener(const TNobodyListener&) = delete;
  TNobodyListener& operator=(const TNobodyListener&) = delete;
  // Both addresses bound and listening (an empty text), or why not.
  std::string Failure() const;
  int Port() const;
  std::string PortText() const { return std::to_string(Port()); }
  long Connections() const;  // taken (or queued) so far
  long BytesReceived() const;

 private:
  struct TShared;
  TShared* f_Shared = nullptr;
  pid_t f_Pid = -1;
};

// A blocking client socket connected to 127.0.0.1:aPort (or ::1); -1 on
// failure. With aLimitMs, a connect that a full queue holds up, and each
// send after it, gives up after that long.
int ConnectLoopback(int aPort, bool aIPv6 = false, int aLimitMs = 0);
// The TCP state of a socket (TCP_ESTABLISHED, ...); -1 when it cannot be read.
int TcpState(int aFd);
// A free port on which nothing listens, outside the system's range of
// automatic ports.
int UnusedLoopbackPort();
// Reads until aCount bytes or end/time-out; returns what came.
std::string ReadSome(int aFd, size_t aCount, int aTimeoutMs = 5000);
bool WriteAll(int aFd, const std::string& aData);
// True once the socket has something to report (data, the peer's close or
// reset); false when the shared deadline passed first.
bool WaitReadable(int aFd);
void CloseFd(int& aFd);
// A fresh private directory under the temporary directory.
std::string MakeTempDir(const std::string& aPrefix);
void RemoveTree(const std::string& aPath);

}  // namespace qev::test
