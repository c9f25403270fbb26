// The CPU floor of an idle client on a sound device without a clock, on this
// machine as it is now: a program that reads ALSA's null device at real time
// (one read of 80 ms at 44100 Hz every 80 ms, the device giving it at once)
// and converts each read to 8000 Hz with the resampler and quality the
// client uses by default (libresample, high quality), and nothing else. Runs
// SECONDS and prints its own run time per second and its wakes a second, so
// the idle client's figure on the same device can be set beside it.
//
// Usage: null_stream DEVICE SECONDS   (DEVICE: an ALSA name, e.g. qevbenchnull)
#include <libresample.h>
#include <portaudio.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "floor_clock.h"

using floorbench::ProcessCpuMs;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: null_stream DEVICE SECONDS\n");
    return 2;
  }
  const std::string device = argv[1];
  const long seconds = std::atol(argv[2]);
  constexpr int kRate = 44100, kFrames = kRate / 25 * 2, kOut = 8000 / 25 * 2;
  constexpr long kPeriodNs = 80 * 1000000L;
  if (Pa_Initialize() != paNoError) return 1;
  PaDeviceIndex index = paNoDevice;
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info && info->maxInputChannels > 0 && device == info->name) index = i;
  }
  if (index == paNoDevice) {
    std::fprintf(stderr, "null_stream: no capture device %s\n", device.c_str());
    Pa_Terminate();
    return 1;
  }
  PaStreamParameters in{index, 1, paInt16, Pa_GetDeviceInfo(index)->defaultLowInputLatency, nullptr};
  PaStream* stream = nullptr;
  if (Pa_OpenStream(&stream, &in, nullptr, kRate, kFrames, paClipOff | paDitherOff, nullptr, nullptr) != paNoError ||
      Pa_StartStream(stream) != paNoError) {
    Pa_Terminate();
    return 1;
  }
  void* conv = resample_open(1, 8000.0 / kRate, 8000.0 / kRate);
  std::vector<int16_t> raw(kFrames);
  std::vector<float> f(kFrames), out(kOut);
  const double cpu0 = ProcessCpuMs();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long rounds = seconds * 1000000000L / kPeriodNs;
  long wakes = 0;
  for (long r = 0; r < rounds; ++r) {
    floorbench::SleepToNextPeriod(next, kPeriodNs);
    ++wakes;
    Pa_ReadStream(stream, raw.data(), kFrames);
    for (int i = 0; i < kFrames; ++i) f[i] = raw[i];
    int used = 0;
    resample_process(conv, 8000.0 / kRate, f.data(), kFrames, 0, &used, out.data(), kOut);
  }
  const double cpu = ProcessCpuMs() - cpu0;
  resample_close(conv);
  Pa_AbortStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();
  std::printf("%.3f %.1f\n", 100.0 * cpu / 1000.0 / static_cast<double>(seconds),
              static_cast<double>(wakes) / static_cast<double>(seconds));
  return 0;
}
