// The paced test sound device (paced_pcm.c, an ALSA plugin): its ALSA
// configuration and the reader of what it recorded. The device plays and
// captures at real time; every playback write is recorded with its time and
// its position in the stream, so a test can tell how much silence came before
// a sound and when that sound entered the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qev::test {

// ALSA configuration text: the plugin's type (once per file) and one device.
std::string PacedDeviceTypeConf();
// A device NAME that appends playback to aRecord and captures aInFile
// (16-bit samples; silence after its end). Any path may be empty. Each
// capture opening reads aLeapFile: "FRAMES MS" makes the device's clock jump
// MS milliseconds ahead once the reader has taken FRAMES frames, as a late
// reader would find it (PacedLeapText writes it).
std::string PacedDeviceConf(const std::string& aName, const std::string& aRecord, const std::string& aInFile,
                            const std::string& aLeapFile = "");
std::string PacedLeapText(int64_t aFrames, int64_t aMs);
// A device NAME whose clock never moves once started: playback fills its
// buffer and then takes nothing more (a card whose clock stopped).
std::string PacedFrozenDeviceConf(const std::string& aName, const std::string& aRecord);
// A device NAME that can be made to fail at any moment: aFaultFile is read
// at each of its calls and holds a fault ("hang", "die", "failopen") or
// nothing; aCallsFile counts what it refused (paced_pcm.c says how).
std::string PacedFaultDeviceConf(const std::string& aName, const std::string& aRecord, const std::string& aInFile,
                                 const std::string& aFaultFile, const std::string& aCallsFile);

// The clock the device runs on (CLOCK_MONOTONIC), in nanoseconds.
int64_t PacedClockNs();

// What a paced device recorded: one stream per preparation of the device
// (a stream restarts after an underrun), in order.
class TPacedRecording {
 public:
  struct TWrite {
    int64_t Ns = 0;   // when it was written
    int64_t Pos = 0;  // stream position of its first frame
    uint32_t Frames = 0;
  };
  struct TStream {
    int32_t Rate = 0;
    int64_t StartNs = -1;  // when the device's clock started, -1 when it never did
    int64_t StartPos = 0;  // position played at StartNs
    bool Underrun = false; // the stream ended in an underrun
    int64_t FullNs = -1;   // when a write first filled the device's buffer, -1 never
    std::vector<TWrite> Writes;
    std::vector<int16_t> Samples;  // first channel, from position 0
    // When the frame at aPos is played (the device's clock); -1 before a start.
    int64_t PlayNs(int64_t aPos) const;
    // When the write holding the frame at aPos happened.
    int64_t WriteNs(int64_t aPos) const;
  };
  // A sample found by FirstLoud.
  struct TFound {
    bool Found = false;
    size_t Stream = 0;
    int64_t Pos = 0;  // samples of the stream before it
    int64_t WriteNs = 0, PlayNs = -1;
  };

  // Reads the whole recording; a missing file is an empty recording.
  explicit TPacedRecording(const std::string& aPath);
  const std::vector<TStream>& Streams() const { return f_Streams; }
  // The first sample of magnitude aLevel or more written at or after aAfterNs.
  TFound FirstLoud(int aLevel, int64_t aAfterNs = 0) const;
  // Every sample of every stream, in order.
  std::vector<int16_t> AllSamples() const;
  // The same with the time each was written and played.
  struct TTimedSample {
    int16_t V;
    int64_t WriteNs, PlayNs;
    // What the device held ahead of it when it was written: until it played,
    // counted from the write or, in a stream the device had not started yet
    // (one restarted after an underrun), from the start.
    int64_t HeldNs;
  };
  std::vector<TTimedSample> Timed() const;

 private:
  std::vector<TStream> f_Streams;
};

// What a played reception holds: the quiet samples in front of it, its sound
// with the silence inside it taken out, and each such silence (a gap).
struct TRxPlayed {
  size_t Leading = 0;
  std::vector<int16_t> Sound;
  struct TGap {
    size_t SoundBefore;  // sound samples played before it
    size_t Samples;
    int64_t WriteNs, PlayNs, HeldNs;
    std::vector<int64_t> WritesNs;  // the writes it came in
    std::vector<size_t> WriteSamples;  // and how many of its samples each
  };
  std::vector<TGap> Gaps;
};
// aQuiet: the largest magnitude that counts as silence; aMinGap: the fewest
// quiet samples in a row that make a gap (sound crosses zero now and then).
TRxPlayed SplitPlayed(const std::vector<TPacedRecording::TTimedSample>& aAll, int aQuiet, size_t aMinGap);
// The gaps of aPlayed that were not written because the device ran dry, one
// line each saying why; empty when every gap was. A dry gap was written when
// the device had next to nothing left to play and before the message that
// follows it had been queued (aArrivedNs[m]: by when message m of
// aBlocksPerMessage 8000 Hz blocks was queued), and that message came right
// after it: after it was queued at most the one block of silence under way
// when it arrived, and, once the silence before had lasted the lead
// (aLeadMs, the most the player used), the lead built again in front of it.
// Facts of order, of amounts and of the device's position: a loaded machine
// makes the player later, never earlier, so they hold under load too.
// aRatio: device rate / 8000. Without arrivals only the device's side is
// judged.
std::vector<std::string> GapsNotDry(const TRxPlayed& aPlayed, const std::vector<int64_t>& aArrivedNs,
                                    int32_t aBlocksPerMessage, double aRatio, int64_t aLeadMs = 0);

}  // namespace qev::test
