// The client manager as a whole: what an idle, connected client costs, and
// how long received sound takes from the flat receive queue to the audio
// engine. A loopback server in this process plays the QEV server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_codepages.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"

namespace {

using namespace qev;

// Accepts one client, logs it in, sends a network and a client list, then a
// keep-alive marker every second (as a server does) and reads what comes.
class TIdleServer {
 public:
  TIdleServer() {
    f_Listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(f_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(f_Listen, 1);
    socklen_t len = sizeof a;
    getsockname(f_Listen, reinterpret_cast<sockaddr*>(&a), &len);
    f_Port = ntohs(a.sin_port);
    f_Thread = std::thread([this] { Run(); });
  }
  ~TIdleServer() {
    f_Stop = true;
    f_Thread.join();
    if (f_Conn >= 0) close(f_Conn);
    close(f_Listen);
  }
  int Port() const { return f_Port; }
  // What the server's own thread has used, to be left out of the client's figure.
  double CpuSeconds() const { return f_Cpu.load(); }

 private:
  static double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  void Send(const std::string& s) { (void)!send(f_Conn, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads what the client sent; true once a line came.
  bool Drain(int aTimeoutMs) {
    pollfd p{f_Conn, POLLIN, 0};
    if (poll(&p, 1, aTimeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(f_Conn, buf, sizeof buf, 0);
    return n > 0 && std::string(buf, static_cast<size_t>(n)).find('\n') != std::string::npos;
  }
  void Run() {
    pollfd p{f_Listen, POLLIN, 0};
    while (!f_Stop && poll(&p, 1, 100) <= 0) {
    }
    if (f_Stop) return;
    f_Conn = accept(f_Listen, nullptr, nullptr);
    while (!f_Stop && !Drain(100)) {
    }
    Send("2014004\r\n<SV>2014004</SV><AL>OK</AL><ID>17</ID><NT>Main</NT>\r\n");
    while (!f_Stop && !Drain(100)) {
    }
    Send(std::string("\x05") + "1\r\nMain\r\n");
    Send(std::string("\x03\x00\x00", 3) + "2\r\n<S>0</S><ON>R1ABC Ivan</ON><ID>17</ID>\r\n" +
         "<S>0</S><ON>UA9XYZ Petr</ON><ID>23</ID>\r\n");
    auto next = std::chrono::steady_clock::now();
    while (!f_Stop) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        Send(std::string(1, '\0'));
        next += std::chrono::seconds(1);
      }
      Drain(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1);
      f_Cpu = ThreadCpuSeconds();
    }
  }

  int f_Listen = -1;
  int f_Conn = -1;
  int f_Port = 0;
  std::atomic<bool> f_Stop{false};
  std::atomic<double> f_Cpu{0};
  std::thread f_Thread;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory of the process, MB.
double RssMb() {
  std::ifstream f("/proc/self/status");
  std::string key;
  long kb = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> kb;
      break;
    }
    f.ignore(1 << 20, '\n');
  }
  return kb / 1024.0;
}

// 30 s of a connected client with nothing to say. The sound devices of a
// test machine are not paced: the first form leaves the audio engine out,
// the second gives it a capture device that does not exist, so that it
// reports an empty block each block time as a real device would.
void IdleConnected(benchmark::State& state, bool aWithAudio) {
  for (auto _ : state) {
    TIdleServer srv;
    TQEVSetupData setup;
    InitSetupData(setup);
    setup.Manager.DynPassMode = dpm_NO;
    setup.Audio.CaptDeviceName = setup.Audio.PlayDeviceName = u"ALSA:qevbench-no-such-device";
    TQEVStartupParameters startup;
    const TQEVConfigLinker cl = MakeConfigLinker(setup, &startup);
    std::shared_ptr<const TCharsetList> charsets(CreateCharsetsCodeList());
    TQEVConsoleOwnerDispatcher owner;
    TQEVManager m(aWithAudio ? 0 : MNGR_FLAG_NO_AUDIO, &cl, u"", nullptr, u"", nullptr, charsets, owner);
    m.OnInfo = [&] {
      UnicodeString s;
      while (m.GetInfo(s)) {
      }
    };
    auto server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
    server->SetMainServerPort(srv.Port());
    TQEVAccount acc;
    acc.acc_Callsign = u"R1ABC";
    acc.acc_EMailAddress = u"r1abc@example.org";
    acc.acc_PasswordStatic = u"x";
    acc.acc_CharsetName = u"WINDOWS-1251";
    m.SetServer(server);
    m.SetLoginInfo(TQEVLoginInfo(acc));
    m.StartQEV();
    m.SetWorkMode(true);
    owner.WaitServing([&] { return m.IsConnected(); }, 20000);
    const double cpu0 = CpuSeconds() - srv.CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    owner.WaitServing([] { return false; }, 30000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - srv.CpuSeconds() - cpu0;
    state.counters["connected"] = m.IsConnected() ? 1 : 0;
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_mb"] = RssMb();
    m.SignalToAbort();
    m.WaitForThreadEnd(20000);
  }
}
void BM_ManagerIdleConnected30s(benchmark::State& state) { IdleConnected(state, false); }
void BM_ManagerIdleConnectedAudioEvents30s(benchmark::State& state) { IdleConnected(state, true); }
BENCHMARK(BM_ManagerIdleConnected30s)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ManagerIdleConnectedAudioEvents30s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
