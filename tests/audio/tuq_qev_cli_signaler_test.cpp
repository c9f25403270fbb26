/*
 * Checks how radio interface lines are parsed, how their error texts read, and how TQEVSignaler
 * drives serial, VOX, CTRL and flag-file wires. The fixture installs a hand-driven clock and a
 * fake serial system before it makes the signaler. It destroys the signaler before removing them,
 * because closing still sets lines through the fake. Time moves only when a test advances
 * g_TestNow, which is how the 3000 ms reopen delay is stepped across. Flag-file tests use a real
 * private directory.
 */
#include "audio/tuq_qev_cli_signaler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/tuq_qev_ifc_com.h"
#include "audio/tuq_qev_ifc_file.h"
#include "audio/tuq_qev_ifc_vox.h"
#include "lib/tuq_convert.h"
#include "tests/audio/radio_fakes.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::g_TestNow;
using test::TFakeComPorts;

// gtest compares and prints std::string readably, so collected messages and config texts are kept
// as UTF-8.
std::string U8(const UnicodeString& s) { return UnicodeStrToUtf8(s); }
UnicodeString U16(const std::string& s) { return Utf8StrToUnicodeStr(s); }

// A signaler wired to a fake serial driver and a hand-driven clock, with its
// messages and replayed values collected.
class RadioLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed start time; each test's delays are counted from it by adding to g_TestNow.
    g_TestNow = 1000000;
    SetTickSourceForTests(&test::TestNow);
    SetComPortSystemForTests(&f_Ports);
    f_Ports.At("/dev/ttyS2");  // COM3 exists
    // Created only after both test hooks are in place, so every port it opens goes to the fake and
    // every delay uses the fake clock.
    f_Signaler = std::make_unique<TQEVSignaler>();
    // Collecting errors also matters for behaviour: a signaler with no error handler throws
    // instead (see DeviceErrorWithoutHandlerRaises).
    f_Signaler->OnDeviceError = [this](const UnicodeString& t) { f_Errors.push_back(U8(t)); };
    f_Signaler->OnDeviceInfo = [this](const UnicodeString& t) { f_Infos.push_back(U8(t)); };
    f_Signaler->OnSetSavedSignal = [this](TQEVIfcSignalType s, bool v) { f_Saved.push_back({s, v}); };
  }
  void TearDown() override {
    // Destroyed first: its closing drives the fake port to the off levels that some tests check
    // after reset.
    f_Signaler.reset();
    SetComPortSystemForTests(nullptr);
    SetTickSourceForTests(nullptr);
  }

  void Register(TQEVIfcSignalType signal, const char16_t* cfg) {
    UnicodeString err;
    // An ASSERT in a helper ends only the helper, so the test goes on after a failed registration.
    ASSERT_TRUE(f_Signaler->RegisterSignalInterface(&f_Owner, signal, cfg, err)) << U8(err);
  }
  std::string RegisterError(TQEVIfcSignalType signal, const UnicodeString& cfg) {
    UnicodeString err;
    // A refused registration returns false and leaves its reason in err.
    EXPECT_FALSE(f_Signaler->RegisterSignalInterface(&f_Owner, signal, cfg, err));
    return U8(err);
  }
  // COM3 is set up as /dev/ttyS2, the path the signaler opens for it.
  TFakeComPorts::Port& Com3() { return f_Ports.At("/dev/ttyS2"); }
  bool Dtr() { return (Com3().Outputs & kModemLineDTR) != 0; }
  bool Rts() { return (Com3().Outputs & kModemLineRTS) != 0; }

  TFakeComPorts f_Ports;
  TQEVRadioIfcOwner f_Owner;
  std::unique_ptr<TQEVSignaler> f_Signaler;
  std::vector<std::string> f_Errors;
  std::vector<std::string> f_Infos;
  std::vector<std::pair<TQEVIfcSignalType, bool>> f_Saved;
};

// ---- Configuration text ----

TEST(RadioIfcConfig, FieldsAreTrimmedUnescapedAndRead) {
  // Three fields are enough; with no mode field the wire is normal.
  TQEVRadioIfcConfig c = ParseRadioIfcConfig(u"COM:COM3:DTR");
  EXPECT_EQ(c.IfcType, rit_COM);
  EXPECT_EQ(c.DeviceName, u"COM3");
  EXPECT_EQ(c.WireName, u"DTR");
  EXPECT_EQ(c.InvertedMode, wim_NORMAL);

  // Fields are trimmed, and the type is matched in any case while the wire keeps its own case. A
  // fourth and fifth field give the mode and two options, and anything past the sixth field is
  // dropped.
  c = ParseRadioIfcConfig(u" com : COM3 : dtr : inv : o1 : o2 : ignored");
  EXPECT_EQ(c.IfcType, rit_COM);
  EXPECT_EQ(c.WireName, u"dtr");
  EXPECT_EQ(c.InvertedMode, wim_INVERTED);
  EXPECT_EQ(c.WireOption1, u"o1");
  EXPECT_EQ(c.WireOption2, u"o2");

  // A backslash escapes ":" and itself, so the device is "/tmp/a:b\c". Empty trailing fields give
  // an empty wire and the normal mode.
  c = ParseRadioIfcConfig(u"file:/tmp/a\\:b\\\\c::");
  EXPECT_EQ(c.IfcType, rit_FILE);
  EXPECT_EQ(c.DeviceName, u"/tmp/a:b\\c");
  EXPECT_EQ(c.WireName, u"");
  EXPECT_EQ(c.InvertedMode, wim_NORMAL);

  struct Mode {
    const char16_t* Word;
    TQEVWireInvertedMode Mode;
  };
  for (const Mode& m : {Mode{u"1", wim_INVERTED}, Mode{u"0", wim_NORMAL}, Mode{u"-7", wim_INVERTED},
                        Mode{u"I", wim_INVERTED}, Mode{u"inverted", wim_INVERTED}, Mode{u"n", wim_NORMAL},
                        Mode{u"NORMALLY", wim_NORMAL}}) {
    // Worked cases: any nonzero number, even -7, means inverted and 0 means normal. Words are read
    // as shown, "I" and "inverted" giving inverted and "n" and "NORMALLY" giving normal.
    EXPECT_EQ(ParseRadioIfcConfig(UnicodeString(u"CTRL:x:y:") + m.Word).InvertedMode, m.Mode) << U8(m.Word);
  }
}

TEST(RadioIfcConfig, UnreadableTextRaisesQuotingIt) {
  struct Case {
    const char16_t* Cfg;
    const char* Message;
  };
  // A line with too few fields is quoted whole, and an escaped colon does not split, so
  // "COM\:COM3" is one field. A bad type or mode is quoted trimmed, on its own.
  const Case cases[] = {
      {u"COM", "Invalid radio interface configuration: \"COM\""},
      {u"", "Invalid radio interface configuration: \"\""},
      {u"COM\\:COM3", "Invalid radio interface configuration: \"COM\\:COM3\""},
      {u" serial :COM3:DTR", "Invalid radio interface type: \"serial\""},
      {u"UNKNOWN:x", "Invalid radio interface type: \"UNKNOWN\""},
      {u"COM:COM3:DTR: maybe ", "Invalid wire mode: \"maybe\""},
  };
  for (const Case& c : cases) {
    try {
      ParseRadioIfcConfig(c.Cfg);
      ADD_FAILURE() << "no exception for " << U8(c.Cfg);
    } catch (const ERadioIfcError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// A line that reads but names a device that could never work: a VOX
// threshold no captured level reaches or that is no number, a serial port
// or a flag file without a name. The devices themselves still open (or fail
// to) as before; only the check says it.
TEST(RadioIfcConfig, DevicesThatCouldNeverWorkAreNamed) {
  struct Case {
    const char16_t* Cfg;
    const char* Error;  // empty: the device could work
  };
  // The threshold must be a whole number in 0..32767 with blanks allowed around it. A blank serial
  // name counts as unnamed, and CTRL needs no device at all.
  const Case cases[] = {
      {u"VOX:0", ""},
      {u"VOX:32767:anything", ""},
      {u"VOX: 1500 ", ""},
      {u"VOX:abc", "Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:abc\""},
      {u"VOX:-5", "Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:-5\""},
      {u"VOX:32768", "Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:32768\""},
      {u"VOX:1.5", "Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:1.5\""},
      {u"VOX:", "Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:\""},
      {u"COM:/dev/ttyUSB0:RTS", ""},
      {u"COM: :CTS", "Invalid radio interface device (the serial port is not named): \"COM: :CTS\""},
      {u"FILE:/tmp/flag", ""},
      {u"FILE:", "Invalid radio interface device (the file is not named): \"FILE:\""},
      {u"CTRL:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(RadioIfcDeviceArgumentError(c.Cfg)), c.Error) << U8(c.Cfg);
  // An unknown type is not a device problem, so it throws rather than returning a text.
  EXPECT_THROW(RadioIfcDeviceArgumentError(u"FOO:1"), ERadioIfcError);
}

TEST(RadioIfcConfig, RegisterErrorTexts) {
  EXPECT_EQ(WireRegisterErrorText(iwre_OK), u"ok");
  EXPECT_EQ(WireRegisterErrorText(iwre_DeviceNotFound), u"Device not found");
  EXPECT_EQ(WireRegisterErrorText(iwre_NotImplemented), u"Not implemented");
  EXPECT_EQ(WireRegisterErrorText(iwre_WireNotFound), u"Wire not found on the device");
  EXPECT_EQ(WireRegisterErrorText(iwre_WireAlreadyUsed), u"Wire already used on the device");
  EXPECT_EQ(WireRegisterErrorText(iwre_WireAccessInvalid), u"Invalid access to wire on the device");
  // A value outside the listed codes has no text and throws.
  EXPECT_THROW(WireRegisterErrorText(static_cast<TQEVIfcWireRegisterError>(42)), ERadioIfcError);
}

// ---- Serial port lines ----

TEST_F(RadioLines, OutputsStartOffAndFollowTheirInversion) {
  Register(ist_PTT, u"COM:COM3:DTR");
  Register(ist_LIGHT, u"COM:COM3:rts:inv");
  EXPECT_EQ(f_Signaler->SignalWireName(ist_PTT), u"DTR");
  EXPECT_EQ(f_Signaler->SignalInvertedMode(ist_PTT), wim_NORMAL);
  EXPECT_EQ(f_Signaler->SignalInvertedMode(ist_LIGHT), wim_INVERTED);
  // The shown name is the resolved path and the configured name is kept as typed; both lines share
  // one port entry.
  EXPECT_EQ(f_Signaler->SignalDeviceNameShow(ist_PTT), u"/dev/ttyS2");
  EXPECT_EQ(f_Signaler->SignalDeviceNameCfg(ist_PTT), u"COM3");
  EXPECT_EQ(f_Ports.Ports.size(), 1u);

  // One port object serves both lines, so there is a single open.
  f_Signaler->OpenAll(true, g_TestNow);
  EXPECT_EQ(Com3().Opens, 1) << "one port object for both lines";
  // The driver raised both lines on open; both outputs are "off" at once.
  EXPECT_FALSE(Dtr());
  // Off for an inverted output is the high level, so RTS stays raised.
  EXPECT_TRUE(Rts());

  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  f_Signaler->SignalSetValue(ist_LIGHT, true, g_TestNow);
  EXPECT_TRUE(Dtr());
  EXPECT_FALSE(Rts());
  EXPECT_TRUE(f_Signaler->SignalIsOpened(ist_LIGHT));

  // Every output goes back to its off level: DTR low for the normal line, RTS high for the
  // inverted one.
  f_Signaler->DownAll(g_TestNow);
  EXPECT_FALSE(Dtr());
  EXPECT_TRUE(Rts());
  EXPECT_TRUE(f_Errors.empty());
}

TEST_F(RadioLines, InvertedPttIsNeverLeftKeyedByClosing) {
  Register(ist_PTT, u"COM:COM3:DTR:INVERTED");
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  EXPECT_FALSE(Dtr()) << "inverted: keyed is the low level";
  // Closing sets the unkeyed level first, so the port ends with DTR raised.
  f_Signaler->SignalOpen(ist_PTT, false, g_TestNow);
  EXPECT_FALSE(Com3().Open);
  EXPECT_TRUE(Dtr()) << "closed port left at the unkeyed level";

  // Setting a value on a closed line opens its port again.
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  EXPECT_TRUE(Com3().Open);
  EXPECT_FALSE(Dtr());
  // Destruction closes the same way as SignalOpen(false), leaving the line unkeyed.
  f_Signaler.reset();  // the manager going away with PTT keyed
  EXPECT_FALSE(Com3().Open);
  EXPECT_TRUE(Dtr());
}

TEST_F(RadioLines, PortHangsUpOnCloseOnlyWithoutAnInvertedOutput) {
  // The driver drops DTR and RTS when the port closes, also when the program
  // dies: "off" for a normal output, keyed for an inverted one.
  Register(ist_PTT, u"COM:COM3:DTR");
  f_Signaler->OpenAll(true, g_TestNow);
  // The hang-up flag is worked out again on each register and unregister: it is on only while the
  // port carries no inverted output.
  EXPECT_TRUE(Com3().HangUp);
  Register(ist_LIGHT, u"COM:COM3:RTS:INV");
  EXPECT_FALSE(Com3().HangUp);
  f_Signaler->UnRegisterSignalInterface(ist_LIGHT);
  EXPECT_TRUE(Com3().HangUp);
  f_Signaler->UnregisterAll();

  Register(ist_PTT, u"COM:COM3:DTR:INV");
  // A port opened by setting an inverted line's value also stays without hang-up.
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  EXPECT_FALSE(Com3().HangUp);
}

TEST_F(RadioLines, PttDropsWhenThePortFailsWhileKeyed) {
  Register(ist_PTT, u"COM:COM3:DTR");
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  ASSERT_TRUE(Dtr());
  Com3().FailIo = EIO;  // the line can no longer be set
  // The failed set is reported once and the port is closed, which drops DTR.
  f_Signaler->SignalSetValue(ist_PTT, false, g_TestNow);
  EXPECT_EQ(f_Errors.size(), 1u);
  EXPECT_FALSE(Com3().Open);
  EXPECT_FALSE(Dtr()) << "closing the failed port drops the key";
}

TEST_F(RadioLines, OneFailingOutputDoesNotKeepAnotherKeyed) {
  Register(ist_LIGHT, u"COM:COM3:DTR");
  Register(ist_PTT, u"COM:COM3:RTS:INV");
  f_Signaler->SignalSetValue(ist_LIGHT, true, g_TestNow);
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  ASSERT_FALSE(Rts());
  // Only setting DTR fails. Before closing, the port still puts the inverted PTT on RTS to its off
  // level.
  Com3().FailSetBits = kModemLineDTR;
  f_Signaler->SignalSetValue(ist_LIGHT, false, g_TestNow);
  EXPECT_FALSE(Com3().Open);
  EXPECT_TRUE(Rts()) << "the inverted PTT was put off before the port closed";
}

TEST_F(RadioLines, SharedPortStaysOpenForTheRemainingLine) {
  Register(ist_PTT, u"COM:COM3:DTR");
  Register(ist_LIGHT, u"COM:COM3:RTS");
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  f_Signaler->SignalSetValue(ist_LIGHT, true, g_TestNow);
  ASSERT_TRUE(Dtr());

  // Unregistering one line of a shared port sets that line's output off and keeps the port open
  // for the other line.
  f_Signaler->UnRegisterSignalInterface(ist_PTT);
  EXPECT_TRUE(Com3().Open);
  EXPECT_FALSE(Dtr()) << "a line that goes leaves its output off";
  EXPECT_TRUE(Rts());
  EXPECT_FALSE(f_Signaler->AssignedSignal(ist_PTT));
  // Its wire is free again.
  Register(ist_PTT, u"COM:COM3:DTR");

  f_Signaler->UnRegisterSignalInterface(ist_PTT);
  f_Signaler->UnRegisterSignalInterface(ist_LIGHT);
  EXPECT_FALSE(Com3().Open) << "the last line closes the port";
}

TEST_F(RadioLines, InputsReadThroughTheirInversion) {
  Register(ist_COS, u"COM:COM3:RING:inv");
  // An inverted RING reads true while no ring is signalled.
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow)) << "no ring signalled";
  Com3().Inputs = kModemLineRING;
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));

  for (const auto& [wire, bit] : std::vector<std::pair<const char16_t*, int>>{
           {u"CTS", kModemLineCTS}, {u"DSR", kModemLineDSR}, {u"DCD", kModemLineDCD}}) {
    // Registering a signal again replaces its line, so each pass moves COS to another input wire.
    Register(ist_COS, (UnicodeString(u"COM:COM3:") + wire).c_str());
    Com3().Inputs = 0;
    EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow)) << U8(wire);
    Com3().Inputs = bit;
    EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow)) << U8(wire);
    // With all four inputs raised except this wire's own bit, the read must be false.
    Com3().Inputs = kModemLineCTS | kModemLineDSR | kModemLineDCD | kModemLineRING;
    Com3().Inputs &= ~bit;
    EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow)) << U8(wire) << " reads only its own line";
  }
  // A signal with no line reads false.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_PTT, 0, g_TestNow)) << "no line";
}

TEST_F(RadioLines, WiresThatCannotBeRegistered) {
  // The text starts with WRITE for an output signal or READ for an input one. The config follows
  // with its type in capitals, the wire as typed and the mode word, then the reason.
  EXPECT_EQ(RegisterError(ist_PTT, u"COM:COM3:XYZ"), "WRITE: wire \"COM:COM3:XYZ:NORMAL\": Wire not found on the device");
  EXPECT_EQ(RegisterError(ist_COS, u"COM:COM3:DTR:inv"),
            "READ: wire \"COM:COM3:DTR:INVERTED\": Invalid access to wire on the device");
  EXPECT_EQ(RegisterError(ist_PTT, u"COM:COM3:CTS"),
            "WRITE: wire \"COM:COM3:CTS:NORMAL\": Invalid access to wire on the device");
  Register(ist_COS, u"COM:COM3:CTS");
  // A wire already in use is matched in any case, so "cts" clashes with "CTS".
  EXPECT_EQ(RegisterError(ist_COS, u"com:COM3:cts"),
            "READ: wire \"COM:COM3:cts:NORMAL\": Wire already used on the device");
  // The refused registration kept the old line.
  EXPECT_EQ(f_Signaler->SignalWireName(ist_COS), u"CTS");
  // VOX and CTRL lines can only be read, so registering them for an output is refused. CTRL's
  // single field is shown as the device, with an empty wire.
  EXPECT_EQ(RegisterError(ist_PTT, u"VOX:2500:x"), "WRITE: wire \"VOX:2500:x:NORMAL\": Invalid access to wire on the device");
  EXPECT_EQ(RegisterError(ist_LIGHT, u"CTRL:any"), "WRITE: wire \"CTRL:any::NORMAL\": Invalid access to wire on the device");
  // A line that cannot be parsed throws instead of returning false.
  EXPECT_THROW(f_Signaler->RegisterSignalInterface(&f_Owner, ist_PTT, u"COM", *std::make_unique<UnicodeString>()),
               ERadioIfcError);
}

TEST_F(RadioLines, FailedOpenIsRetriedOnlyAfterThreeSecondsAndReplaysSavedValues) {
  Com3().Exists = false;
  Register(ist_PTT, u"COM:COM3:DTR");
  Register(ist_LIGHT, u"COM:COM3:RTS:inv");
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  // The failed open is reported once, naming the resolved path and the errno.
  ASSERT_EQ(f_Errors.size(), 1u);
  // The port is named by the device path it opens.
  EXPECT_EQ(f_Errors[0], "OPEN DEVICE: /dev/ttyS2: Serial port error [2]: No such file or directory");
  f_Signaler->SignalSetValue(ist_LIGHT, true, g_TestNow);  // recorded though the port is missing
  EXPECT_EQ(f_Errors.size(), 1u) << "no retry at once";

  Com3().Exists = true;
  // 2999 ms after the failure no reopen is tried, and 3000 ms is the first time PingAll opens the
  // port.
  g_TestNow += 2999;
  f_Signaler->PingAll(g_TestNow);
  EXPECT_FALSE(Com3().Open);
  EXPECT_EQ(Com3().Opens, 0);

  g_TestNow += 1;
  f_Signaler->PingAll(g_TestNow);
  EXPECT_TRUE(Com3().Open);
  EXPECT_EQ(Com3().Opens, 1);
  ASSERT_EQ(f_Infos.size(), 1u);
  EXPECT_EQ(f_Infos[0], "Device is successfully reopened: /dev/ttyS2");
  EXPECT_TRUE(Dtr()) << "saved PTT value replayed";
  EXPECT_FALSE(Rts()) << "saved inverted LIGHT value replayed";
  // Each saved value is written back to the port on reopen, and OnSetSavedSignal is called for
  // each line, in the order shown.
  std::vector<std::pair<TQEVIfcSignalType, bool>> expected = {{ist_PTT, true}, {ist_LIGHT, true}};
  EXPECT_EQ(f_Saved, expected);
}

// COM3 and /dev/ttyS2 are one port: lines naming it either way share its one
// opening (two would lock each other out), and it is shown by its path.
TEST_F(RadioLines, ALineByCOMNameAndALineByPathShareThePort) {
  Register(ist_PTT, u"COM:COM3:DTR");
  Register(ist_LIGHT, u"COM:/dev/ttyS2:RTS");
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  f_Signaler->SignalSetValue(ist_LIGHT, true, g_TestNow);
  // Both names resolve to /dev/ttyS2, so only one open happens.
  EXPECT_EQ(Com3().Opens, 1);
  EXPECT_TRUE(Dtr());
  EXPECT_TRUE(Rts());
  EXPECT_EQ(U8(f_Signaler->SignalDeviceNameShow(ist_PTT)), "/dev/ttyS2");
  EXPECT_EQ(U8(f_Signaler->SignalDeviceNameShow(ist_LIGHT)), "/dev/ttyS2");
  EXPECT_TRUE(f_Errors.empty()) << f_Errors.front();
}

TEST_F(RadioLines, IoFailureClosesForReopenAndNeverRaises) {
  Register(ist_COS, u"COM:COM3:CTS");
  Register(ist_PTT, u"COM:COM3:DTR");
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  Com3().Inputs = kModemLineCTS;
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));

  Com3().FailIo = EIO;  // the USB adapter is pulled
  // A read error makes GetSignal return false without throwing. The error is reported with the
  // wire's name and the port is closed.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  ASSERT_EQ(f_Errors.size(), 1u);
  EXPECT_EQ(f_Errors[0], "Getting value for wire CTS: Serial port error [5]: Input/output error");
  EXPECT_FALSE(Com3().Open);
  EXPECT_EQ(Com3().Closes, 1);

  Com3().FailIo = 0;
  g_TestNow += 1000;
  // At 1000 ms after the failure GetSignal does not reopen yet. At 3000 ms it reopens the port
  // itself and reads CTS.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow)) << "still waiting";
  g_TestNow += 2000;
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  EXPECT_EQ(Com3().Opens, 2);
  EXPECT_TRUE(Dtr()) << "PTT's saved value came back with the port";
  // Every line of the reopened device is reported, COS with false and PTT with its saved true.
  std::vector<std::pair<TQEVIfcSignalType, bool>> expected = {{ist_COS, false}, {ist_PTT, true}};
  EXPECT_EQ(f_Saved, expected) << "every line of the device reports";

  Com3().FailIo = EIO;
  f_Signaler->PingAll(g_TestNow);
  ASSERT_EQ(f_Errors.size(), 2u);
  // An error found by PingAll has no wire prefix.
  EXPECT_EQ(f_Errors[1], "Serial port error [5]: Input/output error");
  EXPECT_FALSE(Com3().Open);
  Com3().FailIo = 0;
  // A set made 10 ms later, inside the waiting time, does not reopen the port, but its value is
  // saved.
  f_Signaler->SignalSetValue(ist_PTT, false, g_TestNow + 10);
  EXPECT_FALSE(Com3().Open);
  f_Signaler->PingAll(g_TestNow + 3000);
  EXPECT_TRUE(Com3().Open);
  EXPECT_FALSE(Dtr()) << "the value set while closed is the one replayed";
}

TEST_F(RadioLines, SecondProgramHoldingThePortIsAnOpenError) {
  // Marking the fake port open makes the next open fail with EBUSY.
  Com3().Open = true;  // held by someone else
  Register(ist_PTT, u"COM:COM3:DTR");
  f_Signaler->OpenAll(true, g_TestNow);
  ASSERT_EQ(f_Errors.size(), 1u);
  EXPECT_EQ(f_Errors[0], "OPEN DEVICE: /dev/ttyS2: Serial port error [16]: Device or resource busy");
  EXPECT_FALSE(f_Signaler->SignalIsOpened(ist_PTT));
}

TEST_F(RadioLines, StaticListSkipsEmptyItemsAndReportsEach) {
  TQEVIfcErrorList errors;
  // The list splits on ";", items are trimmed and empty items are skipped. Each remaining item
  // gets an entry, with an empty Error on success, and only items that registered are counted.
  f_Signaler->RegisterStaticInterfaces(&f_Owner, u" COM:COM3:DTR ;; COM:COM3:XYZ ; ", errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Cfg, u"COM:COM3:DTR");
  EXPECT_EQ(errors[0].Error, u"");
  EXPECT_EQ(errors[1].Cfg, u"COM:COM3:XYZ");
  EXPECT_EQ(U8(errors[1].Error), "WRITE: wire \"COM:COM3:XYZ:NORMAL\": Wire not found on the device");
  EXPECT_EQ(f_Signaler->GetStaticSignalsCount(), 1u);
  EXPECT_EQ(f_Signaler->StaticSignalWireName(0), u"DTR");
  EXPECT_EQ(f_Signaler->StaticSignalInterfaceType(0), rit_COM);

  // The static line follows StaticSignalSetValue, and DownAll puts it off again.
  f_Signaler->StaticSignalSetValue(true, g_TestNow);
  EXPECT_TRUE(Dtr());
  f_Signaler->DownAll(g_TestNow);
  EXPECT_FALSE(Dtr());
  f_Signaler->UnregisterStaticInterfaces();
  EXPECT_EQ(f_Signaler->GetStaticSignalsCount(), 0u);
  // Unregistering the static lines closes the port they used.
  EXPECT_FALSE(Com3().Open);
}

TEST_F(RadioLines, UnassignedSignals) {
  // An unassigned signal reads false whatever the level.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 100, g_TestNow));
  EXPECT_FALSE(f_Signaler->AssignedSignal(ist_COS));
  try {
    f_Signaler->SignalDeviceNameOpen(ist_COS);
    FAIL() << "no exception";
  } catch (const ERadioIfcError& e) {
    // Asking for the open device name of an unassigned signal throws, naming the signal.
    EXPECT_STREQ(e.what(), "signal \"COS\" not assigned");
  }
  // Operations on absent lines are skipped.
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  f_Signaler->PushSignalValue(ist_PTT);
  f_Signaler->PingAll(g_TestNow);
  f_Signaler->OpenAll(true, g_TestNow);
  f_Signaler->DownAll(g_TestNow);
  TQEVSignalInfo info;
  // No line to describe, so IfcType stays rit_UNKNOWN.
  f_Signaler->SignalInfo(ist_LIGHT, info);
  EXPECT_EQ(info.IfcType, rit_UNKNOWN);
}

// ---- Voice-operated switch and the command channel's flag ----

TEST_F(RadioLines, VoxReadsTheLevelAgainstItsThreshold) {
  Register(ist_COS, u"VOX:2500");
  // The level counts when it reaches the threshold: 2499 is false and 2500 is true.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 2499, g_TestNow));
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 2500, g_TestNow));
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 32767, g_TestNow));
  EXPECT_EQ(f_Signaler->SignalWireName(ist_COS), u"VOX");
  // Any number of readers may share one threshold.
  TQEVIfcErrorList errors;
  Register(ist_CONNECT, u"FILE:/nonexistent-dir/never-written");  // a writer elsewhere, untouched
  f_Signaler->UnRegisterSignalInterface(ist_CONNECT);
  UnicodeString err;
  TQEVSignaler other;
  // A second signaler may register on the same threshold without error.
  EXPECT_TRUE(other.RegisterSignalInterface(&f_Owner, ist_COS, u"VOX:2500:anything", err));
  EXPECT_EQ(f_Signaler->IfcPool().Count(), 2u);
  EXPECT_TRUE(f_Errors.empty());

  for (const char16_t* bad : {u"VOX:abc", u"VOX:-1"}) {
    f_Errors.clear();
    // A bad threshold still registers; the failure shows when the line is read.
    Register(ist_COS, bad);
    EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 30000, g_TestNow));
    ASSERT_EQ(f_Errors.size(), 1u) << U8(bad);
    const std::string name = U8(UnicodeString(bad).substr(4));
    // The error names the text after "VOX:", and the read gives false even at a level of 30000.
    EXPECT_EQ(f_Errors[0], "OPEN DEVICE: " + name + ": No such file or directory");
  }
}

TEST_F(RadioLines, CtrlReadsAndClearsTheChannelCarrier) {
  Register(ist_COS, u"CTRL:whatever");
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  f_Owner.f_ChannelCarrier = true;
  // CTRL reads the owner's f_ChannelCarrier flag, and ResetEmulatedSignal clears that flag.
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  f_Signaler->ResetEmulatedSignal(ist_COS);
  EXPECT_FALSE(f_Owner.f_ChannelCarrier.load());
  EXPECT_EQ(f_Signaler->SignalDeviceNameShow(ist_COS), u"CTRL");
  // There is one flag: a second reader of it, under any name, is refused.
  TQEVIfcErrorList errors;
  // A static line is registered as a write, so the refusal starts with WRITE.
  f_Signaler->RegisterStaticInterfaces(&f_Owner, u"CTRL:other", errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(U8(errors[0].Error), "WRITE: wire \"CTRL:other::NORMAL\": Invalid access to wire on the device");

  UnicodeString err;
  TQEVSignaler noManager;
  // With no owner the line still registers and always reads false.
  ASSERT_TRUE(noManager.RegisterSignalInterface(nullptr, ist_COS, u"CTRL:x", err));
  EXPECT_FALSE(noManager.GetSignal(ist_COS, 0, g_TestNow));
}

TEST_F(RadioLines, DeviceErrorWithoutHandlerRaises) {
  TQEVSignaler bare;
  UnicodeString err;
  ASSERT_TRUE(bare.RegisterSignalInterface(&f_Owner, ist_COS, u"VOX:abc", err));
  // With no OnDeviceError handler set, the device error throws out of GetSignal.
  EXPECT_THROW(bare.GetSignal(ist_COS, 0, g_TestNow), ERadioIfcError);
}

// ---- Flag files, for real in a private directory ----

class FileLines : public RadioLines {
 protected:
  std::string Path(const std::string& name) { return f_Dir.File(name); }
  bool Exists(const std::string& name) { return test::PathExists(Path(name)); }
  UnicodeString Cfg(const std::string& name, const char* rest = "") {
    // Builds "FILE:<path>" and adds rest after the path, for a wire field or mode field.
    return U16("FILE:" + Path(name) + rest);
  }
  test::TTestTempDir f_Dir;
};

TEST_F(FileLines, WrittenFileFollowsTheValue) {
  Register(ist_PTT, Cfg("ptt").c_str());
  EXPECT_FALSE(Exists("ptt"));
  // For a normal wire, on means the file is present and off means it is removed; setting on twice
  // keeps it.
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  EXPECT_TRUE(Exists("ptt"));
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);  // repeated: still there
  EXPECT_TRUE(Exists("ptt"));
  f_Signaler->SignalSetValue(ist_PTT, false, g_TestNow);
  EXPECT_FALSE(Exists("ptt"));
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  f_Signaler.reset();
  // The manager going away sets the output off, so the file is gone.
  EXPECT_FALSE(Exists("ptt")) << "closing leaves the output off";
  EXPECT_TRUE(f_Errors.empty());
}

TEST_F(FileLines, InvertedFileStartsAndEndsOff) {
  Register(ist_PTT, Cfg("ptt", "::INV").c_str());
  f_Signaler->OpenAll(true, g_TestNow);
  // For an inverted wire, off means the file is present, so opening creates it.
  EXPECT_TRUE(Exists("ptt")) << "off = file present";
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  EXPECT_FALSE(Exists("ptt"));
  f_Signaler->SignalOpen(ist_PTT, false, g_TestNow);
  EXPECT_TRUE(Exists("ptt")) << "a closed inverted wire is not keyed";
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  EXPECT_FALSE(Exists("ptt"));
  f_Signaler.reset();
  EXPECT_TRUE(Exists("ptt"));
}

TEST_F(FileLines, StaleFileFromAnEarlierRunIsClearedOnOpen) {
  test::WriteWholeFile(Path("ptt"), "");
  Register(ist_PTT, Cfg("ptt").c_str());
  // Opening sets the normal wire off, which removes a file left from an earlier run.
  f_Signaler->OpenAll(true, g_TestNow);
  EXPECT_FALSE(Exists("ptt"));
}

TEST_F(FileLines, SymbolicLinksAreNeverFollowed) {
  const std::string target = Path("precious");
  test::WriteWholeFile(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), Path("ptt").c_str()), 0);
  Register(ist_PTT, Cfg("ptt").c_str());
  // Writing on replaces the planted link with a regular file, and the link's target keeps its
  // contents.
  f_Signaler->SignalSetValue(ist_PTT, true, g_TestNow);
  struct stat st {};
  ASSERT_EQ(lstat(Path("ptt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced, not written through";
  EXPECT_EQ(test::ReadWholeFile(target), "keep me");
  f_Signaler->SignalSetValue(ist_PTT, false, g_TestNow);
  EXPECT_FALSE(Exists("ptt"));
  EXPECT_EQ(test::ReadWholeFile(target), "keep me");

  // Off removes a planted link itself, never its target.
  ASSERT_EQ(symlink(target.c_str(), Path("ptt").c_str()), 0);
  f_Signaler->SignalSetValue(ist_PTT, false, g_TestNow);
  EXPECT_FALSE(Exists("ptt"));
  EXPECT_EQ(test::ReadWholeFile(target), "keep me");

  // A read wire reads as a read of the file would: a link of ours is
  // followed, so one that leads nowhere is no flag, and one that leads to a
  // file is.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("cos").c_str()), 0);
  Register(ist_COS, Cfg("cos").c_str());
  // A read follows links: one that leads nowhere reads false, and it reads true once its target
  // exists.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  test::WriteWholeFile(Path("nowhere"), "");
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  EXPECT_TRUE(f_Errors.empty());
}

TEST_F(FileLines, StaticItemsKeepEscapedSeparatorsAndBackslashes) {
  // A path holding ";", ":" and "\\" written with the escape in a list.
  const std::string name = "a;b:c\\d";
  std::string escaped;
  // Puts a backslash before each ";", ":" and "\", the only characters the list escapes.
  for (const char c : Path(name)) {
    if (c == ';' || c == ':' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  TQEVIfcErrorList errors;
  f_Signaler->RegisterStaticInterfaces(&f_Owner, U16(" FILE:" + escaped + " ; COM:COM3:DTR"), errors);
  ASSERT_EQ(errors.size(), 2u);
  // The reported Cfg keeps its escapes, while the device name is the unescaped path.
  EXPECT_EQ(U8(errors[0].Cfg), "FILE:" + escaped);
  EXPECT_EQ(errors[0].Error, u"");
  EXPECT_EQ(errors[1].Error, u"");
  EXPECT_EQ(U8(f_Signaler->StaticSignalDeviceNameCfg(0)), Path(name));
  f_Signaler->StaticSignalSetValue(true, g_TestNow);
  EXPECT_TRUE(Exists(name));
  EXPECT_TRUE(Dtr());
  EXPECT_TRUE(f_Errors.empty());
}

TEST_F(FileLines, ReadWireAndItsEmulatedReset) {
  Register(ist_COS, Cfg("cos").c_str());
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  test::WriteWholeFile(Path("cos"), "x");
  // Any file present reads true. The emulated reset deletes it, so the next read is false.
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  f_Signaler->ResetEmulatedSignal(ist_COS);
  EXPECT_FALSE(Exists("cos"));
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));

  // The wire field is "x" and mode "1" means inverted, so no file reads as carrier and the reset
  // creates the file.
  Register(ist_COS, Cfg("cosinv", ":x:1").c_str());
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow)) << "inverted: no file is carrier";
  f_Signaler->ResetEmulatedSignal(ist_COS);
  EXPECT_TRUE(Exists("cosinv"));
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  // A directory counts as present.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  Register(ist_COS, Cfg("dir").c_str());
  // A directory counts as a present file.
  EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, g_TestNow));
  EXPECT_TRUE(f_Errors.empty());
}

TEST_F(FileLines, OneWirePerFileAndWriteFailuresAreReported) {
  Register(ist_PTT, Cfg("ptt").c_str());
  // Only one wire can use a file, so registering a second one is refused.
  EXPECT_EQ(RegisterError(ist_LIGHT, Cfg("ptt")),
            "WRITE: wire \"FILE:" + Path("ptt") + "::NORMAL\": Wire already used on the device");

  const std::string missing = Path("no-such-dir") + "/light";
  Register(ist_LIGHT, U16("FILE:" + missing).c_str());
  // A failed create is reported with the wire and the errno, and the wire is left closed.
  f_Signaler->SignalSetValue(ist_LIGHT, true, g_TestNow);  // must not raise
  ASSERT_EQ(f_Errors.size(), 1u);
  EXPECT_EQ(f_Errors[0], "Setting value for wire " + missing + ": Error [2] of creating file \"" + missing +
                             "\": No such file or directory");
  EXPECT_FALSE(f_Signaler->SignalIsOpened(ist_LIGHT));

  // Once the directory is there the next try after 3000 ms brings it back.
  ASSERT_EQ(mkdir(Path("no-such-dir").c_str(), 0700), 0);
  // With the directory made, PingAll 3000 ms later reopens the wire and writes its saved on value
  // back, creating the file.
  f_Signaler->PingAll(g_TestNow + 3000);
  EXPECT_TRUE(test::PathExists(missing));
  EXPECT_EQ(f_Infos.back(), "Device is successfully reopened: " + missing);
}

}  // namespace
}  // namespace qev
