// The protocol's list parsers on large lists, and the cost of one second of
// received sound through the protocol thread against libgsm alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/tuq_codepages.h"
#include "lib/tuq_pool_buffers.h"
#include "net/tuq_gsmprocessor.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_server.h"

namespace {

using namespace qev;

constexpr int kClients = 5000;

// Lines are built once, outside the timed loop; the number i in the city, call and identifier
// makes each client different.
std::vector<std::string> TaggedLines() {
  std::vector<std::string> v;
  for (int i = 0; i < kClients; ++i)
    v.push_back("<S>0</S><NN>Country</NN><CT>City " + std::to_string(i) + "</CT><BC>145.500 FM</BC><ON>CALL" +
                std::to_string(i) + " Name</ON><ID>id" + std::to_string(i) + "</ID><DS>a description</DS>");
  return v;
}

// Carries the same six values as the tagged line, so the tagged and binary parsers can be compared
// on equal data.
std::string BinaryLine(int i) {
  return "80" + EncodeHexLenField('2', "CALL" + std::to_string(i) + " Name") + EncodeHexLenField('3', "145.500 FM") +
         EncodeHexLenField('4', "a description") + EncodeHexLenField('5', "Country") +
         EncodeHexLenField('6', "City " + std::to_string(i)) + EncodeHexLenField('8', "id" + std::to_string(i));
}

void BM_ClientListTagged5000(benchmark::State& state) {
  const auto lines = TaggedLines();
  for (auto _ : state) {
    // A fresh array each iteration puts its allocation into the timed figure, as the protocol
    // would pay it.
    TQEVClientsArray list(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      ParseTaggedClientLine(lines[i].data(), static_cast<int32_t>(lines[i].size()), nullptr, list[i]);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ClientListTagged5000)->Unit(benchmark::kMillisecond);

void BM_ClientListBinary5000(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kClients; ++i) lines.push_back(BinaryLine(i));
  for (auto _ : state) {
    TQEVClientsArray list(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      ParseBinaryClientLine(lines[i].data(), static_cast<int32_t>(lines[i].size()), nullptr, list[i]);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ClientListBinary5000)->Unit(benchmark::kMillisecond);

void BM_ClientListCount5000(benchmark::State& state) {
  for (auto _ : state) {
    // Only the allocation of an unfilled 5000-entry array, the floor beneath the two parse
    // figures.
    auto list = std::make_shared<TQEVClientsArray>(static_cast<size_t>(kClients));
    benchmark::DoNotOptimize(list->data());
  }
}
BENCHMARK(BM_ClientListCount5000)->Unit(benchmark::kMicrosecond);

std::shared_ptr<const TQEVClientsArray> BinaryList5000() {
  // Parsed once and shared as const, so every editor below starts from the same 5000 clients.
  auto base = std::make_shared<TQEVClientsArray>(kClients);
  for (int i = 0; i < kClients; ++i) {
    const std::string line = BinaryLine(i);
    ParseBinaryClientLine(line.data(), static_cast<int32_t>(line.size()), nullptr, (*base)[static_cast<size_t>(i)]);
  }
  return base;
}

// 1000 change lines: a mix of status changes, replacements, inserts and deletes.
std::vector<std::string> ChangeLines1000() {
  std::vector<std::string> lines;
  char idx[8];
  for (int i = 0; i < 1000; ++i) {
    // Four uppercase hex digits of (i * 37) % 4000; i = 1 gives "0025", i = 108 gives "0F9C", i =
    // 109 wraps to "0021". The eight-byte buffer holds the four digits and the terminator.
    std::snprintf(idx, sizeof idx, "%04X", (i * 37) % 4000);
    // i % 4 cycles the four kinds, so each kind gets 250 lines.
    switch (i % 4) {
      case 0: lines.push_back(std::string(idx) + "*88"); break;
      case 1: lines.push_back(std::string(idx) + "=" + BinaryLine(i)); break;
      case 2: lines.push_back(std::string(idx) + "+" + BinaryLine(i)); break;
      default: lines.push_back(std::string(idx) + "-1"); break;
    }
  }
  return lines;
}

// The 1000 lines in one change marker on a 5000-client list that other
// threads hold, as the protocol applies them (goal: under 5 us a line).
void BM_ClientListChanges1000(benchmark::State& state) {
  const auto base = BinaryList5000();
  const auto lines = ChangeLines1000();
  for (auto _ : state) {
    TQEVClientListEditor list(base);
    for (const auto& l : lines) list.Apply(l.data(), static_cast<int32_t>(l.size()), nullptr);
    benchmark::DoNotOptimize(list.TakeResult().get());
  }
  // A rate of 1000 per iteration, inverted, reports time per line: 3 ms an iteration shows as 3 us
  // a line.
  state.counters["per_line"] =
      benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClientListChanges1000)->Unit(benchmark::kMillisecond);

// The same lines, each in a change marker of its own: every marker ends in
// a new list for the other threads, one copy of the list per marker.
void BM_ClientListChangeMarkers1000(benchmark::State& state) {
  const auto lines = ChangeLines1000();
  for (auto _ : state) {
    // Rebuilt untimed each iteration because the loop below replaces list with each marker's
    // result, leaving nothing of the original base.
    state.PauseTiming();
    std::shared_ptr<const TQEVClientsArray> list = BinaryList5000();
    state.ResumeTiming();
    for (const auto& l : lines) {
      TQEVClientListEditor marker(list);
      marker.Apply(l.data(), static_cast<int32_t>(l.size()), nullptr);
      // The next marker starts from this result, so every line pays for a copy of the whole list.
      list = marker.TakeResult();
    }
    benchmark::DoNotOptimize(list.get());
  }
  state.counters["per_line"] =
      benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClientListChangeMarkers1000)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> GsmSecond() {
  TGSM49Processor enc;
  // 25 blocks of 320 samples make 8000 samples, one second at the 8000 Hz used below.
  std::vector<uint8_t> out(25 * QEV_GSM_BLOCK_BYTES);
  int16_t pcm[320];
  for (int b = 0; b < 25; ++b) {
    // The phase runs on through b * 320 + i, so the 440 Hz tone has no jump at block edges.
    for (int i = 0; i < 320; ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (b * 320 + i) / 8000.0));
    enc.EncodeBlock49(pcm, out.data() + b * QEV_GSM_BLOCK_BYTES);
  }
  return out;
}

// libgsm alone: 25 blocks of two frames each.
void BM_RxSecond_LibgsmAlone(benchmark::State& state) {
  const auto gsm = GsmSecond();
  ::gsm h = gsm_create();
  int one = 1;
  // Decodes in the same WAV49 form that EncodeBlock49 writes.
  gsm_option(h, GSM_OPT_WAV49, &one);
  int16_t pcm[320];
  for (auto _ : state) {
    for (int b = 0; b < 25; ++b) {
      // gsm_decode takes a non-const pointer, hence the cast; the second frame of each block
      // starts 33 bytes in and fills the second 160 samples.
      gsm_byte* p = const_cast<gsm_byte*>(gsm.data() + b * QEV_GSM_BLOCK_BYTES);
      gsm_decode(h, p, pcm);
      gsm_decode(h, p + 33, pcm + 160);
    }
    benchmark::DoNotOptimize(pcm);
  }
  gsm_destroy(h);
}
BENCHMARK(BM_RxSecond_LibgsmAlone)->Unit(benchmark::kMicrosecond);

// The same second sent by a loopback server as five-block sound packets and
// taken out of the flat queue as PCM blocks: socket, marker loop, decoding,
// pool and queue together.
class TLoopbackServer {
 public:
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back for Port().
  TLoopbackServer() {
    f_Listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(f_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(f_Listen, 1);
    socklen_t len = sizeof a;
    getsockname(f_Listen, reinterpret_cast<sockaddr*>(&a), &len);
    f_Port = ntohs(a.sin_port);
  }
  ~TLoopbackServer() {
    if (f_Conn >= 0) close(f_Conn);
    close(f_Listen);
  }
  // accept blocks, so this must be called only after the protocol has been asked to connect. The
  // first ReadLine takes the client's login line before the answer is sent; the second waits for
  // RX0 before the network and client lists follow.
  void AcceptAndLogin() {
    f_Conn = accept(f_Listen, nullptr, nullptr);
    ReadLine();
    Send("2014004\r\n<SV>2014004</SV><AL>OK</AL><SEF>3</SEF><NT>Main</NT><ID>me</ID>\r\n");
    ReadLine();  // RX0
    Send(std::string("\x05") + "1\r\nMain\r\n");
    Send(std::string("\x83\x00\x00", 3) + "1\r\n" + BinaryLine(1) + "\r\n");
  }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; a zero or
      // failed send drops the rest of the string.
      const ssize_t n = send(f_Conn, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void ReadLine() {
    char c = 0;
    // The line's content is discarded; the loop also ends when recv fails or the peer closes.
    while (recv(f_Conn, &c, 1, 0) == 1 && c != '\n') {
    }
  }
  int Port() const { return f_Port; }

 private:
  int f_Listen = -1;
  int f_Conn = -1;
  int f_Port = 0;
};

void BM_RxSecond_ThroughProtocol(benchmark::State& state) {
  auto charsets = CreateCharsetsCodeList();
  TQEVInternetParameters inet;
  TQEVConnectionMaker maker(inet, charsets.get());
  TLoopbackServer server;
  auto entry = std::make_shared<TQEVServer>();
  entry->SetMainServerAddress(u"127.0.0.1");
  entry->SetMainServerPort(server.Port());
  TQEVAccount acc;
  acc.acc_Callsign = u"BENCH";
  acc.acc_EMailAddress = u"b@example.org";
  acc.acc_CharsetName = u"WINDOWS-1252";
  TQEVLinkAttr attr;
  attr.SetLoginInfo(TQEVLoginInfo(acc));
  attr.SetServer(entry);
  auto pool = std::make_shared<TTuqPoolBuffers>(640, 400);
  auto tx = std::make_shared<TTuqPoolFifo>(*pool, 250);
  auto flat = std::make_shared<TQEVQueueFlat>(1500, *pool);
  std::atomic<int> stops{0};
  TQEVProtocol proto(nullptr, tx, pool, flat, TQEVProtocolParams(), &maker, UnicodeString(), &attr, nullptr);
  std::atomic<bool> ready{false};
  // These callbacks run outside the benchmark thread, hence the atomics.
  proto.OnProtocolInitiated = [&] { ready = true; };
  proto.OnRxStop = [&] { ++stops; };
  proto.Start();
  proto.Connect();
  server.AcceptAndLogin();
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  proto.ProtoQueue_RxEnable();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto gsm = GsmSecond();
  std::string second;
  // Five packets of five blocks, each behind the same three-byte header, carry all 25 blocks of
  // the second.
  for (int p = 0; p < 5; ++p) {
    second += std::string("\x02\x00\x01", 3);
    second.append(reinterpret_cast<const char*>(gsm.data() + p * 5 * QEV_GSM_BLOCK_BYTES), 5 * QEV_GSM_BLOCK_BYTES);
  }
  second += std::string(1, '\0');  // end of the reception
  TQEVQueueFlatCmd cmd;
  // Empties whatever the login left in the flat queue, so the count below sees only the sound of
  // each iteration.
  while (flat->GetCommand(cmd)) {
  }
  for (auto _ : state) {
    const int before = stops.load();
    server.Send(second);
    int data = 0;
    // An iteration ends only once 25 play-data commands have arrived and OnRxStop has fired since
    // this send, covering both the decoded sound and the end marker.
    while (stops.load() == before || data < 25) {
      if (flat->GetCommand(cmd)) {
        data += cmd.CommandCode == QCMD_PLAY_DATA;
        // Resetting cmd leaves nothing of one command in the next.
        cmd = TQEVQueueFlatCmd();
      } else {
        std::this_thread::yield();
      }
    }
  }
}
// Real time is used because the work runs on the protocol's threads, which the CPU time of the
// benchmark thread would not include.
BENCHMARK(BM_RxSecond_ThroughProtocol)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
