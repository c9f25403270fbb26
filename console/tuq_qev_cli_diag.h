// The diagnostic and password commands: audio device and radio interface
// listings, sample-rate and start-up-time checks, level meters, input-wire
// checks, switching the radio output lines off, new static and dynamic
// passwords, and the character-set listings.
#pragma once

#include "console/tuq_qev_cli_console.h"

namespace qev {

// Each returns the exit code, or -1 to leave it undecided. Ctx.Runner is set
// for every command that runs through a runner (all but the charset ones).
int Cmd_Audio(TQEVConsoleContext& Ctx);           // audio
int Cmd_InputAudio(TQEVConsoleContext& Ctx);      // inaudio
int Cmd_OutputAudio(TQEVConsoleContext& Ctx);     // outaudio
int Cmd_AudioConfig(TQEVConsoleContext& Ctx);     // audioconfig
int Cmd_Radio(TQEVConsoleContext& Ctx);           // radio
int Cmd_CheckRate(TQEVConsoleContext& Ctx);       // checkrate
int Cmd_CheckRateCfg(TQEVConsoleContext& Ctx);    // checkrateconfig
int Cmd_AudioSpeedCfg(TQEVConsoleContext& Ctx);   // audiospeedconfig
int Cmd_AudioLevel(TQEVConsoleContext& Ctx);      // audiolevel
int Cmd_AudioLevelGain(TQEVConsoleContext& Ctx);  // audiolevelgain
int Cmd_ServerLevel(TQEVConsoleContext& Ctx);     // serverlevel
int Cmd_CheckInput(TQEVConsoleContext& Ctx);      // checkinput
int Cmd_Down(TQEVConsoleContext& Ctx);            // down
int Cmd_Register(TQEVConsoleContext& Ctx);        // register
int Cmd_DynPass(TQEVConsoleContext& Ctx);         // dynpass
// charsets, ansi and oem (they run before the configuration is read).
int Cmd_Charsets(TQEVConsoleContext& Ctx);

}  // namespace qev
