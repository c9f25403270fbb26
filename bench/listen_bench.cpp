// The cost of deciding one connection to the command channel: finding who
// holds the peer's end, by asking the kernel for the exact address pair or
// by reading the TCP tables, with many other connections open (as in a
// connect flood, whose closed connections stay in the tables for a while).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "lib/tuq_listen_thread.h"
#include "lib/tuq_sockapi.h"

namespace {

// A loopback listener with aOthers further connections open, and the
// accepted end of one more, whose peer is looked up.
class TPeerFixture {
 public:
  explicit TPeerFixture(int aOthers) {
    f_Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(f_Listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(f_Listener, 4096);
    socklen_t len = sizeof(a);
    getsockname(f_Listener, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i <= aOthers; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(c);
        break;
      }
      f_Fds.push_back(c);
      const int s = accept(f_Listener, nullptr, nullptr);
      if (s >= 0) f_Fds.push_back(s);
      f_Served = s;
    }
    qev::SocketGetLocalAddr(f_Served, Local);
    qev::SocketGetPeerAddr(f_Served, Remote);
  }
  ~TPeerFixture() {
    for (const int fd : f_Fds) close(fd);
    close(f_Listener);
  }
  int Served() const { return f_Served; }
  qev::TVarSin Local, Remote;

 private:
  int f_Listener = -1;
  int f_Served = -1;
  std::vector<int> f_Fds;
};

void BM_PeerOwnerByKernel(benchmark::State& state) {
  TPeerFixture peer(static_cast<int>(state.range(0)));
  qev::TLoopbackPeerOwnerFinder finder;
  uint32_t uid = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(finder.Find(peer.Served(), peer.Local, peer.Remote, uid));
    finder.EndBatch();
  }
  state.counters["table_reads"] = static_cast<double>(finder.TableReads());
}
BENCHMARK(BM_PeerOwnerByKernel)->Arg(0)->Arg(2000);

// A read of the tables for each connection: what a refusal cost before the
// kernel was asked.
void BM_PeerOwnerFromTables(benchmark::State& state) {
  TPeerFixture peer(static_cast<int>(state.range(0)));
  qev::TLoopbackPeerOwnerFinder finder;
  finder.UseTablesOnlyForTests("/proc/net");
  uint32_t uid = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(finder.Find(peer.Served(), peer.Local, peer.Remote, uid));
    finder.EndBatch();
  }
}
BENCHMARK(BM_PeerOwnerFromTables)->Arg(0)->Arg(2000);

}  // namespace
