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

 private:
  std::vector<TStream> f_Streams;
};

}  // namespace qev::test
