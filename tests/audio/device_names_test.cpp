/*
 * Tests the device-name helpers and the sound library's holder. The first group feeds fixed names
 * through the splitting of a trailing "{n}", the numbering of repeated names, the building of the
 * capture and playback lists from source devices and the lookups of several kinds. The later tests
 * start the library for real on the devices of TAlsaTestEnv, which must set HOME before the first
 * start. They also check that each start redirects standard error into the same shared file and
 * then restores it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "audio/tuq_device_names.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "tests/audio/alsa_test_env.h"

namespace qev {
namespace {

TEST(DeviceNames, SplitNumberTable) {
  struct Case {
    const char16_t* name;
    const char16_t* base;
    int32_t number;
  } cases[] = {
      {u"Mic {12}", u"Mic", 12},   {u"Mic {0}", u"Mic {0}", -1}, {u"Mic", u"Mic", -1},
      {u"Mic  {3}", u"Mic", 3},    {u"Mic {}", u"Mic {}", -1},    {u"Mic {3} x", u"<untouched>", 3},
      {u"{5}", u"", 5},            {u"Mic {99999999999}", u"Mic {99999999999}", -1},
  };
  for (const Case& c : cases) {
    // The base starts as a marker, so a case expecting "<untouched>" shows that the call left the
    // base unwritten while still setting the number.
    UnicodeString base = u"<untouched>";
    int32_t n = 0;
    SplitDeviceNameNumber(c.name, base, n);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(n, c.number);
  }
  UnicodeString base = u"kept";
  int32_t n = 0;
  SplitDeviceNameNumber(u"Mic {2x", base, n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(base, u"kept");
}

TEST(DeviceNames, MakeUniqueNumbersRepeatsInOrder) {
  struct Case {
    TDeviceNamesList in, out;
  } cases[] = {
      {{u"A", u"B", u"A", u"A {7}", u"A"}, {u"A {1}", u"B", u"A {2}", u"A {7}", u"A {3}"}},
      {{u"A"}, {u"A"}},
      {{}, {}},
      {{u"X", u"Y", u"Y", u"X"}, {u"X {1}", u"Y {1}", u"Y {2}", u"X {2}"}},
      {{u"A {1}", u"A {1}"}, {u"A {1}", u"A {1}"}},
      {{u"a", u"A"}, {u"a", u"A"}},
  };
  for (const Case& c : cases) {
    // The output starts non-empty, so the expected lists show that the call replaces its contents
    // rather than appending.
    TDeviceNamesList r{u"garbage"};
    MakeDeviceNamesUnique(c.in, r);
    EXPECT_EQ(r, c.out);
  }
}

// One device per situation the list tests need: names equal only after trimming, an output-only
// device, a host API that is left out, a name repeated across two devices, and a doubled inner
// space.
std::vector<TQEVAudioRT::TSourceDevice> SampleDevices() {
  return {
      {0, 0, 0, u"ALSA", u"Card", 2, 2},
      {0, 1, 1, u"ALSA", u" Card", 2, 0},       // same after trimming, different exactly
      {0, 2, 2, u"ALSA", u"Out - Only", 0, 2},
      {1, 0, 3, u"OSS", u"/dev/dsp", 2, 2},     // not an allowed host API
      {0, 3, 4, u"ALSA", u"Dup", 0, 2},
      {0, 4, 5, u"ALSA", u"Dup", 2, 2},
      {0, 5, 6, u"ALSA", u"Two  Spaces", 1, 0},
  };
}

TEST(DeviceNames, ListsKeepAllowedHostApisAndNumberPerList) {
  TPaRTNamesArr in, out;
  TQEVAudioRT::BuildLists(SampleDevices(), in, out);
  std::vector<UnicodeString> inNames, outNames;
  for (auto& r : in) inNames.push_back(r.nr_VisualName);
  for (auto& r : out) outNames.push_back(r.nr_VisualName);
  // Numbering is done per list. "Dup" has input channels on only one device, so it stays plain in
  // the capture list. In the playback list it occurs twice and becomes "Dup {1}" and "Dup {2}". "
  // Card" has no output channels, so it is absent from the playback list.
  EXPECT_EQ(inNames, (std::vector<UnicodeString>{u"ALSA:Card", u"ALSA: Card", u"ALSA:Dup", u"ALSA:Two  Spaces"}));
  EXPECT_EQ(outNames,
            (std::vector<UnicodeString>{u"ALSA:Card", u"ALSA:Out - Only", u"ALSA:Dup {1}", u"ALSA:Dup {2}"}));
  EXPECT_EQ(in[1].nr_ApiDevNameTrimmed, u"ALSA:Card");
  EXPECT_EQ(in[1].nr_DevNameTrimmed, u"Card");
  EXPECT_EQ(in[1].nr_HostApiDeviceIndex, 1);
  // out[3] is "ALSA:Dup {2}", the source device whose third field is 5.
  EXPECT_EQ(out[3].nr_DeviceIndex, 5);
}

TEST(DeviceNames, LookupsTable) {
  TPaRTNamesArr in, out;
  TQEVAudioRT::BuildLists(SampleDevices(), in, out);
  struct Case {
    TQEVDeviceLookup kind;
    bool capture;
    const char16_t* name;
    // As the table shows, exact lookups need the numbered name. Trimmed lookups drop edge spaces
    // only around the whole name. Dupl lookups match any run of spaces to one. Dash lookups accept
    // "Out  Only" for "Out - Only" but not "Out Only".
    int32_t index;
  } cases[] = {
      {dl_Exact, true, u"ALSA: Card", 1},
      {dl_Exact, false, u"ALSA:Dup {2}", 5},
      {dl_Exact, false, u"ALSA:Dup", -1},
      {dl_Exact, true, u"OSS:/dev/dsp", -1},
      {dl_Trimmed, true, u"ALSA:Card", 0},
      {dl_Trimmed, true, u" ALSA:Card", -1},
      {dl_Dupl, true, u"ALSA:Two Spaces", 6},
      {dl_Dupl, true, u"ALSA:Two   Spaces", 6},
      {dl_TrimmedDupl, true, u"  ALSA:Two Spaces  ", 6},
      {dl_Dash, false, u"ALSA:Out  Only", 2},
      {dl_Dash, false, u"ALSA:Out - Only", 2},
      {dl_Dash, false, u"ALSA:Out Only", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindDeviceIndex(c.capture ? in : out, c.kind, c.name), c.index) << int(c.kind);
}

TEST(PortAudio, MessagesOfFailedCalls) {
  // A bad sample rate gets the rate appended, with its fraction kept. Out of memory gets nothing
  // appended, and a host error gets "; " and its detail.
  const std::string m = PaOpenStreamErrorMessage(paInvalidSampleRate, 12345);
  EXPECT_EQ(m, PaErrorText(paInvalidSampleRate) + ": 12345");
  EXPECT_EQ(PaOpenStreamErrorMessage(paInvalidSampleRate, 44100.5), PaErrorText(paInvalidSampleRate) + ": 44100.5");
  EXPECT_EQ(PaOpenStreamErrorMessage(paInsufficientMemory, 8000), PaErrorText(paInsufficientMemory));
  EXPECT_EQ(PaOpenStreamErrorMessage(paUnanticipatedHostError, 8000).rfind(PaErrorText(paUnanticipatedHostError) + "; ", 0), 0u);
}

TEST(PortAudio, HolderListsTheTestDevices) {
  auto& env = audiotest::TAlsaTestEnv::Get();
  // The catch file lies in the test directory, so the check below can see that the library's start
  // created it.
  const std::string noise = env.Dir() + "/stderr.txt";
  TQEVAudioRT rt(std::make_shared<const TStderrCatchFile>(UnicodeString(noise.begin(), noise.end())));
  EXPECT_EQ(rt.PaInitResult(), 0);
  TDeviceNamesList in, out;
  rt.DevicesNamesListIn(in);
  rt.DevicesNamesListOut(out);
  for (const TDeviceNamesList* l : {&in, &out}) {
    EXPECT_NE(std::find(l->begin(), l->end(), audiotest::TAlsaTestEnv::kNullName), l->end());
    EXPECT_NE(std::find(l->begin(), l->end(), audiotest::TAlsaTestEnv::kFileName), l->end());
    // Every listed name carries the "ALSA:" prefix: no other host API reaches the lists.
    for (const UnicodeString& n : *l) EXPECT_EQ(n.rfind(u"ALSA:", 0), 0u);
  }
  const int32_t idx = rt.DeviceIndexIn(audiotest::TAlsaTestEnv::kFileName);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(rt.DeviceIndexOut(audiotest::TAlsaTestEnv::kFileName), idx);
  EXPECT_EQ(rt.DeviceIndexInTrimmedDupl(u"  ALSA:qevtestfile "), idx);
  EXPECT_STREQ(PaGetDeviceInfoChecked(idx)->name, "qevtestfile");
  EXPECT_TRUE(qev::test::PathExists(noise));
  try {
    // An index far past the list must throw rather than return a null pointer.
    PaGetDeviceInfoChecked(100000);
    FAIL();
  } catch (const EPortAudioException& e) {
    EXPECT_STREQ(e.what(), "invalid device index");
  }
  // A second holder in the same process keeps working and ending it leaves the first intact.
  { TQEVAudioRT second(nullptr); }
  rt.RefreshDevicesNamesList();
  EXPECT_EQ(rt.DeviceIndexIn(audiotest::TAlsaTestEnv::kFileName), idx);
}

// The -9 file is opened once and shared: each start of the library, a
// holder made here or one started on a thread of its own, catches standard
// error into that same open file and gives it back after, leaving the file
// open for the next start.
TEST(PortAudio, EveryStartCatchesIntoTheSameOpenFile) {
  auto& env = audiotest::TAlsaTestEnv::Get();
  const std::string name = env.Dir() + "/catch-shared.txt";
  const auto file = std::make_shared<const TStderrCatchFile>(UnicodeString(name.begin(), name.end()));
  // Two stats name the same open file when device and inode agree.
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  struct stat judged {}, stderrBefore {};
  ASSERT_EQ(::fstat(file->Fd(), &judged), 0);
  ASSERT_EQ(::fstat(STDERR_FILENO, &stderrBefore), 0);
  // Two holders made on this thread, and between them a start run on a worker thread and waited
  // for without a limit.
  const std::function<void()> starts[] = {
      [&] { const TQEVAudioRT rt(file); },
      [&] {
        TQEVAudioRTStart start(file);
        ASSERT_TRUE(start.Wait(TTuqWorkerThread::kNoLimit));
        EXPECT_TRUE(start.Take());
      },
      [&] { const TQEVAudioRT rt(file); },
  };
  // After each start the catch file must still be the one opened above, and standard error must be
  // back on its original file.
  for (const auto& start : starts) {
    start();
    struct stat now {};
    ASSERT_EQ(::fstat(file->Fd(), &now), 0);
    EXPECT_TRUE(same(now, judged));
    ASSERT_EQ(::fstat(STDERR_FILENO, &now), 0);
    EXPECT_TRUE(same(now, stderrBefore));
  }
}

}  // namespace
}  // namespace qev
