// Scripted QEV server, system-manager service and command-channel peer
// (Python scripts beside this file), each on a free loopback port, stopped
// when the object goes.
#pragma once

#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/test_tools.h"

namespace qev::test {

// How a scripted server records a line it received: "L " and its bytes in hex.
inline std::string LineRecord(const std::string& aText) { return "L " + BytesToHexA(aText); }

class TScriptedLinePeer {
 public:
  virtual ~TScriptedLinePeer() = default;
  int Port() const { return f_Port; }
  // The request lines the peer received, without their line ends.
  std::vector<std::string> RecordedLines() const;

 protected:
  bool StartScript(const std::string& aScript, const std::vector<std::string>& aArgs);

 private:
  TTestTempDir f_Dir;
  TChildProcess f_Child;
  int f_Port = 0;
};

// Steps per connection, separated by commas (the last repeats): ok, silent,
// close, notnum, notags, noal, nosv (see qev_server_stub.py).
class TQEVServerStub : public TScriptedLinePeer {
 public:
  bool Start(const std::string& aScript) { return StartScript("qev_server_stub.py", {"--script", aScript}); }
};

// Many connections, each running its own steps of qev_proto_server.py; the
// main-server checker's probes get steps of their own (qev_multi_server.py).
class TQEVMultiServer : public TScriptedLinePeer {
 public:
  bool Start(const std::string& aScriptJson) { return StartScript("qev_multi_server.py", {"--json", aScriptJson}); }
};

// Answer words per connection (the last repeats); "@silent" and "@close"
// answer nothing.
class TSysMgrStub : public TScriptedLinePeer {
 public:
  bool Start(const std::string& aAnswers) { return StartScript("sysmgr_stub.py", {"--answers", aAnswers}); }
};

// A command-channel peer: one scripted answer per connection (the last
// repeats), written with Python escapes; "@silent" and "@close" answer nothing.
class TChannelPeer : public TScriptedLinePeer {
 public:
  bool Start(const std::vector<std::string>& aAnswers) {
    std::vector<std::string> args;
    // One argument each, so that an answer starting with '-' is not an option.
    for (const std::string& a : aAnswers) args.push_back("--answer=" + a);
    return StartScript("channel_peer.py", args);
  }
};

}  // namespace qev::test
