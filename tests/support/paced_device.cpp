/*
 * Builds ALSA configuration text for the paced PCM device type, then parses the binary record file
 * that device writes. A PREP record starts a stream; STRT, FULL, XRUN and WRIT records, the last
 * carrying samples, fill it in. The analyses run on the parsed streams. Timed gives each sample
 * its write and play times; SplitPlayed cuts that sequence into sound and silent gaps; GapsNotDry
 * checks each gap against the times at which messages arrived.
 */
#include "tests/support/paced_device.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qev::test {

namespace {

// The device's record (paced_pcm.c): WRIT records carry their samples.
struct TRec {
  // With 4+4+8+8+4+4 bytes and no padding, the static_assert pins the record at 32 bytes, so a
  // memcpy from the file fills it directly.
  char Tag[4];
  uint32_t Frames;
  int64_t Ns;
  int64_t Pos;
  uint32_t Rate;
  uint32_t Channels;
};
static_assert(sizeof(TRec) == 32);

}  // namespace

std::string PacedDeviceTypeConf() {
  return std::string("pcm_type.qevpaced {\n  lib \"") + QEV_PACED_PCM_MODULE + "\"\n}\n";
}

// Each optional key is left out when its text is empty.
std::string PacedDeviceConf(const std::string& aName, const std::string& aRecord, const std::string& aInFile,
                            const std::string& aLeapFile) {
  std::string s = "pcm." + aName + " {\n  type qevpaced\n";
  if (!aRecord.empty()) s += "  record \"" + aRecord + "\"\n";
  if (!aInFile.empty()) s += "  infile \"" + aInFile + "\"\n";
  if (!aLeapFile.empty()) s += "  leap \"" + aLeapFile + "\"\n";
  return s + "}\n";
}

std::string PacedFrozenDeviceConf(const std::string& aName, const std::string& aRecord) {
  return "pcm." + aName + " {\n  type qevpaced\n  record \"" + aRecord + "\"\n  frozen 1\n}\n";
}

std::string PacedFaultDeviceConf(const std::string& aName, const std::string& aRecord, const std::string& aInFile,
                                 const std::string& aFaultFile, const std::string& aCallsFile) {
  return "pcm." + aName + " {\n  type qevpaced\n  record \"" + aRecord + "\"\n  infile \"" + aInFile +
         "\"\n  fault \"" + aFaultFile + "\"\n  calls \"" + aCallsFile + "\"\n}\n";
}

std::string PacedLeapText(int64_t aFrames, int64_t aMs) {
  return std::to_string(aFrames) + " " + std::to_string(aMs) + "\n";
}

int64_t PacedClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 5 ns gives 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// For example, with Rate 8000, StartNs 1e9 and StartPos 0, position 4000 plays at 1.5e9. The
// result is -1 for a stream that never started or has no rate.
int64_t TPacedRecording::TStream::PlayNs(int64_t aPos) const {
  if (StartNs < 0 || Rate <= 0) return -1;
  return StartNs + (aPos - StartPos) * 1000000000 / Rate;
}

int64_t TPacedRecording::TStream::WriteNs(int64_t aPos) const {
  for (const TWrite& w : Writes)
    if (aPos >= w.Pos && aPos < w.Pos + static_cast<int64_t>(w.Frames)) return w.Ns;
  return -1;
}

// The whole file is read at once. Parsing stops at a truncated record or payload. Records before
// the first PREP are ignored, because cur is still null.
TPacedRecording::TPacedRecording(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = 0;
  TStream* cur = nullptr;
  while (i + sizeof(TRec) <= data.size()) {
    TRec r;
    std::memcpy(&r, data.data() + i, sizeof r);
    i += sizeof r;
    const std::string tag(r.Tag, 4);
    const size_t channels = r.Channels ? r.Channels : 1;
    // A WRIT payload holds 2 bytes per channel per frame; a channel count of 0 is taken as 1.
    // Other tags carry no payload.
    const size_t bytes = tag == "WRIT" ? r.Frames * channels * 2 : 0;
    if (i + bytes > data.size()) break;
    if (tag == "PREP") {
      f_Streams.emplace_back();
      cur = &f_Streams.back();
      cur->Rate = static_cast<int32_t>(r.Rate);
    } else if (cur && tag == "STRT") {
      cur->StartNs = r.Ns;
      cur->StartPos = r.Pos;
    } else if (cur && tag == "FULL") {
      if (cur->FullNs < 0) cur->FullNs = r.Ns;
    } else if (cur && tag == "XRUN") {
      cur->Underrun = true;
    } else if (cur && tag == "WRIT") {
      cur->Writes.push_back({r.Ns, r.Pos, r.Frames});
      // Growing the vector zero-fills positions no write has covered. Only the first channel of
      // each frame is copied into it.
      if (cur->Samples.size() < static_cast<size_t>(r.Pos) + r.Frames) cur->Samples.resize(r.Pos + r.Frames);
      for (uint32_t f = 0; f < r.Frames; ++f) {
        int16_t v;
        std::memcpy(&v, data.data() + i + f * channels * 2, 2);
        cur->Samples[r.Pos + f] = v;
      }
    }
    i += bytes;
  }
  // Preparations that never got a sample (the library probing the device) are no streams.
  std::erase_if(f_Streams, [](const TStream& s) { return s.Writes.empty(); });
}

// The search goes by stream index and then write order, not by global time. A sample counts when
// its magnitude is at least aLevel. PlayNs is -1 if the stream never started.
TPacedRecording::TFound TPacedRecording::FirstLoud(int aLevel, int64_t aAfterNs) const {
  TFound f;
  for (size_t s = 0; s < f_Streams.size(); ++s) {
    const TStream& st = f_Streams[s];
    for (const TWrite& w : st.Writes) {
      if (w.Ns < aAfterNs) continue;
      for (uint32_t k = 0; k < w.Frames; ++k) {
        const int v = st.Samples[w.Pos + k];
        if (std::abs(v) < aLevel) continue;
        f.Found = true;
        f.Stream = s;
        f.Pos = w.Pos + k;
        f.WriteNs = w.Ns;
        f.PlayNs = st.PlayNs(f.Pos);
        return f;
      }
    }
  }
  return f;
}

std::vector<int16_t> TPacedRecording::AllSamples() const {
  std::vector<int16_t> all;
  for (const TStream& s : f_Streams) all.insert(all.end(), s.Samples.begin(), s.Samples.end());
  return all;
}

std::vector<TPacedRecording::TTimedSample> TPacedRecording::Timed() const {
  std::vector<TTimedSample> out;
  for (const TStream& st : f_Streams)
    for (const TWrite& w : st.Writes)
      for (uint32_t k = 0; k < w.Frames; ++k) {
        const int64_t play = st.PlayNs(w.Pos + k);
        // For example, a write at 1.00 s, a start at 1.02 s and play at 1.10 s give a held time of
        // 80 ms.
        const int64_t held = play < 0 ? -1 : play - std::max(w.Ns, st.StartNs);
        out.push_back({st.Samples[w.Pos + k], w.Ns, play, held});
      }
  return out;
}

// Example with aMinGap 3, where 0 is quiet: [0,5,0,0,0,7,0,6,0] gives Leading 1 and the trailing 0
// trimmed. The run of three quiet samples becomes a gap with SoundBefore 1. The single 0 stays in
// Sound, which ends as [5,7,0,6].
TRxPlayed SplitPlayed(const std::vector<TPacedRecording::TTimedSample>& aAll, int aQuiet, size_t aMinGap) {
  TRxPlayed r;
  auto quiet = [&](size_t i) { return std::abs(aAll[i].V) <= aQuiet; };
  size_t first = 0;
  while (first < aAll.size() && quiet(first)) ++first;
  size_t end = aAll.size();
  while (end > first && quiet(end - 1)) --end;
  r.Leading = first;
  for (size_t i = first; i < end;) {
    size_t j = i;
    while (j < end && quiet(j)) ++j;
    if (j - i >= aMinGap) {
      TRxPlayed::TGap g{r.Sound.size(), j - i, aAll[i].WriteNs, aAll[i].PlayNs, aAll[i].HeldNs, {}, {}};
      for (size_t k = i; k < j; ++k) {
        // Consecutive samples with the same write time are counted under one entry.
        if (g.WritesNs.empty() || g.WritesNs.back() != aAll[k].WriteNs) {
          g.WritesNs.push_back(aAll[k].WriteNs);
          g.WriteSamples.push_back(0);
        }
        ++g.WriteSamples.back();
      }
      r.Gaps.push_back(std::move(g));
    } else {
      for (size_t k = i; k < j; ++k) r.Sound.push_back(aAll[k].V);
    }
    i = j;
    while (i < end && !quiet(i)) r.Sound.push_back(aAll[i++].V);
  }
  return r;
}

std::vector<std::string> GapsNotDry(const TRxPlayed& aPlayed, const std::vector<int64_t>& aArrivedNs,
                                    int32_t aBlocksPerMessage, double aRatio, int64_t aLeadMs) {
  std::vector<std::string> out;
  // Converts a duration to samples at 8 per millisecond, scaled by aRatio.
  const auto samples = [&](double aMs) { return static_cast<size_t>(aMs * 8 * aRatio); };
  for (const TRxPlayed::TGap& g : aPlayed.Gaps) {
    if (aArrivedNs.empty()) {
      if (g.HeldNs > 60000000)
        out.push_back(std::to_string(g.Samples) + " silent samples after " + std::to_string(g.SoundBefore) +
                      " of sound: written while the device still held sound");
      continue;
    }
    // A few device samples of the converter's delay still belong before it.
    const size_t block = static_cast<size_t>((static_cast<double>(g.SoundBefore) + aRatio * 4) / aRatio) / 320;
    // A gap that lies past the last arrival is compared with the last message.
    const size_t message = std::min(block / static_cast<size_t>(aBlocksPerMessage), aArrivedNs.size() - 1);
    const int64_t next = aArrivedNs[message];
    const std::string what = std::to_string(g.Samples) + " silent samples after " + std::to_string(g.SoundBefore) +
                             " of sound, before message " + std::to_string(message) + ": ";
    if (g.HeldNs > 60000000) out.push_back(what + "written while the device still held sound");
    if (g.WriteNs >= next) out.push_back(what + "written once the next message was queued");
    // Counted in samples: the device may take one write in two pieces.
    size_t before = 0, after = 0;
    for (size_t w = 0; w < g.WritesNs.size(); ++w) (g.WritesNs[w] > next ? after : before) += g.WriteSamples[w];
    const size_t oneBlock = samples(40), lead = samples(static_cast<double>(aLeadMs));
    // A pause of the lead or longer is followed by the lead built again.
    if (after > oneBlock + (before >= lead ? lead : 0))
      out.push_back(what + std::to_string(after) + " of them went on after the next message was queued");
  }
  return out;
}

}  // namespace qev::test
