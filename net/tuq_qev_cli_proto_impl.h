// What the source files of the protocol unit share (tuq_qev_cli_proto.cpp
// and its tuq_qev_cli_proto_*.cpp parts): limits, small helpers and the
// arrays handed to other threads. Only those files include it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_types.h"

namespace qev {

namespace cli_proto {

inline constexpr int32_t kMaxLineBytes = 2300;
// A client-list line names a member with every text the member chose: such
// a line is read whole up to this (a name hundreds of times longer than any
// the login line allows fits), and one longer still is cut, its member kept
// with what the line holds. The one line buffer grows to this at most.
inline constexpr int32_t kMaxClientLineBytes = 65536;
inline constexpr int32_t kDispatchBatch = 32;
inline constexpr int32_t kTxTakeBatch = 64;
inline constexpr TTuqTick32 kIdleWait = 10000;
inline constexpr TTuqTick32 kLockerInterval = 10000;
inline constexpr TTuqTick32 kKeepAliveGap = 450;
inline constexpr TTuqTick32 kBlockTicks = 40;
// Receptions dropped are said with their count at most this often.
inline constexpr TTuqTick32 kRxDroppedSayMs = 1000;

inline UnicodeString U(const std::string& aUtf8) { return Utf8StrToUnicodeStr(aUtf8); }
inline UnicodeString Widen(const RawByteString& aBytes) { return WidenRawToUnicode(aBytes); }

inline const char* ClassNameOf(const std::exception& e) {
  if (const auto* q = dynamic_cast<const Exception*>(&e)) return q->className();
  return "Exception";
}

// A client index as the sound and own-index markers carry it: 16 bits, big
// endian, counted from 1.
inline int32_t ReadIndex16(const uint8_t* aTwo) { return ((static_cast<int32_t>(aTwo[0]) << 8) | aTwo[1]) - 1; }

}  // namespace cli_proto

// The lists and records other threads read: each replaced whole under the
// lock, so a reader keeps the snapshot it took.
class TQEVProtocol::TArrays {
 public:
  template <class T>
  struct Slot {
    std::shared_ptr<const T> Value = std::make_shared<const T>();
  };
  mutable std::mutex Lock;
  Slot<TQEVClientsArray> Clients;
  Slot<TQEVNetworksArray> Networks;
  Slot<TQEVBlockMuteArray> Blocks, Mutes;
  Slot<TQEVAdminsArray> Admins;
  Slot<TQEVRightsArray> Rights;
  Slot<std::vector<int32_t>> Modes;
  Slot<std::vector<UnicodeString>> Notices;
  TQEVClientRec SpeakerInfo, MessengerInfo;

  template <class T>
  std::shared_ptr<const T> Get(const Slot<T>& s) const {
    std::lock_guard<std::mutex> l(Lock);
    return s.Value;
  }
  template <class T>
  void Set(Slot<T>& s, std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> l(Lock);
    s.Value = std::move(v);
  }
};

}  // namespace qev
