// The configuration unit, its part for the workers below the engine: the
// small records of values they take, filled from the sections.
#include "engine/tuq_qev_cli_setup.h"

#include "audio/tuq_qev_sound_writer.h"
#include "net/tuq_qev_cli_proto.h"

namespace qev {

// Each field keeps what a default-built TQEVProtocolParams holds unless its source section is
// linked; a null cln_Message, for example, leaves all three loop fields untouched. The auto-reply
// loop locker is on only when an auto-reply text exists and loop protection is set.
TQEVProtocolParams ProtocolParamsFromCfg(const TQEVConfigLinker& Cfg) {
  TQEVProtocolParams p;
  if (const TSection_Message* m = Cfg.cln_Message) {
    p.AutoReplyLoopLockerEnabled = !m->msg_AutoReply.empty() && m->msg_LoopProtection;
    p.LoopDetectionTime = m->msg_LoopDetectionTime;
    p.LoopProtectionTime = m->msg_LoopProtectionTime;
  }
  if (const TQEVServerParameters* s = Cfg.Server) {
    p.Zadrot = s->Conn.ser_Zadrot;
    p.RxAlignEnabled = s->Work.RxAlignEnabled;
    p.RxAlignTime = s->Work.RxAlignTime;
  }
  if (Cfg.Startup) p.VisibleStatus = Cfg.Startup->fsp_VisibleStatus;
  if (Cfg.Audio) p.GsmPassMode = Cfg.Audio->aud_GsmPassMode;
  if (Cfg.System) p.ConfigDir = Cfg.System->ConfigDir;
  return p;
}

// A plain field copy: the recorder section plus the executable directory and the two System log
// switches the writer needs. Nothing is normalised here.
TQEVSoundWriterParams SoundWriterParamsFromCfg(const TQEVWriterCfgParams& Recorder, const TQEVSystemParameters& System) {
  TQEVSoundWriterParams p;
  p.wrc_Enabled = Recorder.wrc_Enabled;
  p.wrc_Directory = Recorder.wrc_Directory;
  p.wrc_Direction = Recorder.wrc_Direction;
  p.wrc_FileNameFormat = Recorder.wrc_FileNameFormat;
  p.wrc_SubdirMode = Recorder.wrc_SubdirMode;
  p.wrc_RecorderScript = Recorder.wrc_RecorderScript;
  p.wrc_MaxRecordTime = Recorder.wrc_MaxRecordTime;
  p.ExeDir = System.ExeDir;
  p.sys_LogRecorder = System.sys_LogRecorder;
  p.sys_LogExec = System.sys_LogExec;
  return p;
}

TQEVSoundReaderSystem SoundReaderSystemFromCfg(const TQEVSystemParameters& System) {
  TQEVSoundReaderSystem p;
  p.ExeDir = System.ExeDir;
  p.AudioFilesConvert = System.AudioFilesConvert;
  return p;
}

// Without a Server section this yields 0. Otherwise the configured value passes unchanged,
// including its default of -1.
int32_t CheckServerIntervalFromCfg(const TQEVConfigLinker& Cfg) {
  return Cfg.Server ? Cfg.Server->Conn.ser_CheckServerInterval : 0;
}

}  // namespace qev
