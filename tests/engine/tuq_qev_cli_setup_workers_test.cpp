// The values the configuration hands to the workers below the engine.
#include <gtest/gtest.h>

#include "audio/tuq_qev_sound_writer.h"
#include "engine/tuq_qev_cli_setup.h"
#include "net/tuq_qev_cli_proto.h"

namespace qev {
namespace {

// A default TQEVConfigLinker carries no sections, so the first block checks the protocol's own
// defaults before any setup value is linked in.
TEST(WorkerParams, ProtocolTakesItsValuesFromTheSections) {
  TQEVSetupData setup;
  InitSetupData(setup);
  TQEVStartupParameters startup;
  // Without sections the protocol keeps its own defaults.
  const TQEVProtocolParams none = ProtocolParamsFromCfg(TQEVConfigLinker());
  EXPECT_FALSE(none.AutoReplyLoopLockerEnabled);
  EXPECT_EQ(none.LoopDetectionTime, 6);
  EXPECT_EQ(none.LoopProtectionTime, 60);
  EXPECT_FALSE(none.Zadrot);
  EXPECT_FALSE(none.RxAlignEnabled);
  EXPECT_EQ(none.VisibleStatus, vs_Available);
  EXPECT_FALSE(none.GsmPassMode);
  EXPECT_TRUE(none.ConfigDir.empty());

  // The loop locker needs both a non-empty automatic reply text and loop protection switched on;
  // the checks at 51 and 54 take each away in turn.
  setup.Msg.msg_AutoReply = u"QRT";
  setup.Msg.msg_LoopProtection = true;
  setup.Msg.msg_LoopDetectionTime = 9;
  setup.Msg.msg_LoopProtectionTime = 90;
  setup.Server.Conn.ser_Zadrot = true;
  setup.Server.Work.RxAlignEnabled = true;
  setup.Server.Work.RxAlignTime = 700;
  setup.Audio.aud_GsmPassMode = true;
  setup.System.ConfigDir = u"/etc/qev";
  startup.fsp_VisibleStatus = vs_Absent;
  // The visible status comes from the startup parameters rather than the setup data, which is why
  // a startup object is passed here and vs_Absent is expected back.
  const TQEVConfigLinker cfg = MakeConfigLinker(setup, &startup);
  const TQEVProtocolParams p = ProtocolParamsFromCfg(cfg);
  EXPECT_TRUE(p.AutoReplyLoopLockerEnabled);
  EXPECT_EQ(p.LoopDetectionTime, 9);
  EXPECT_EQ(p.LoopProtectionTime, 90);
  EXPECT_TRUE(p.Zadrot);
  EXPECT_TRUE(p.RxAlignEnabled);
  EXPECT_EQ(p.RxAlignTime, 700);
  EXPECT_EQ(p.VisibleStatus, vs_Absent);
  EXPECT_TRUE(p.GsmPassMode);
  EXPECT_EQ(p.ConfigDir, u"/etc/qev");

  // The loop locker guards automatic replies only: no reply, or no protection, no locker.
  setup.Msg.msg_LoopProtection = false;
  // The linker was built before these edits, yet the result must change: the test expects the
  // linker to see later changes to setup rather than a snapshot taken at 37.
  EXPECT_FALSE(ProtocolParamsFromCfg(cfg).AutoReplyLoopLockerEnabled);
  setup.Msg.msg_LoopProtection = true;
  setup.Msg.msg_AutoReply.clear();
  EXPECT_FALSE(ProtocolParamsFromCfg(cfg).AutoReplyLoopLockerEnabled);
}

TEST(WorkerParams, RecorderReaderAndCheckerTakeTheirValues) {
  TQEVSetupData setup;
  InitSetupData(setup);
  setup.stp_Recorder.wrc_Enabled = true;
  setup.stp_Recorder.wrc_Directory = u"rec";
  setup.stp_Recorder.wrc_Direction = frd_RADIO;
  setup.stp_Recorder.wrc_FileNameFormat = fwff_SHORT;
  setup.stp_Recorder.wrc_SubdirMode = fwsm_YYYYMMDD;
  setup.stp_Recorder.wrc_RecorderScript = u"done.sh";
  setup.stp_Recorder.wrc_MaxRecordTime = 60;
  setup.System.ExeDir = u"/opt/qev/";
  setup.System.sys_LogRecorder = false;
  setup.System.sys_LogExec = false;
  setup.System.AudioFilesConvert = false;
  // The writer parameters are put together from two sections: the recorder fields come from
  // stp_Recorder, while ExeDir and both log flags come from System.
  const TQEVSoundWriterParams w = SoundWriterParamsFromCfg(setup.stp_Recorder, setup.System);
  EXPECT_TRUE(w.wrc_Enabled);
  EXPECT_EQ(w.wrc_Directory, u"rec");
  EXPECT_EQ(w.wrc_Direction, frd_RADIO);
  EXPECT_EQ(w.wrc_FileNameFormat, fwff_SHORT);
  EXPECT_EQ(w.wrc_SubdirMode, fwsm_YYYYMMDD);
  EXPECT_EQ(w.wrc_RecorderScript, u"done.sh");
  EXPECT_EQ(w.wrc_MaxRecordTime, 60);
  EXPECT_EQ(w.ExeDir, u"/opt/qev/");
  EXPECT_FALSE(w.sys_LogRecorder);
  EXPECT_FALSE(w.sys_LogExec);

  // The sound reader needs only the System section; AudioFilesConvert is set to false at 70 so
  // that a default value left in place would not pass the check.
  const TQEVSoundReaderSystem r = SoundReaderSystemFromCfg(setup.System);
  EXPECT_EQ(r.ExeDir, u"/opt/qev/");
  EXPECT_FALSE(r.AudioFilesConvert);

  TQEVStartupParameters startup;
  setup.Server.Conn.ser_CheckServerInterval = 45;
  EXPECT_EQ(CheckServerIntervalFromCfg(MakeConfigLinker(setup, &startup)), 45);
  // With no server section linked in, the interval falls back to 0.
  EXPECT_EQ(CheckServerIntervalFromCfg(TQEVConfigLinker()), 0);
}

}  // namespace
}  // namespace qev
