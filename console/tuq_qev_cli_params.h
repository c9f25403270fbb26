// The parameter commands: read, set, clear or delete one key of the
// configuration file, and the static-password and system-manager shortcuts.
// A change is made on a copy of the file in a private directory beside it and
// then exchanged for the file in one step, so the file always holds either its
// old or its new content and keeps its owner, ACL and permission bits. The
// file is locked from the read to the exchange, and the exchange replaces
// exactly the file that was read.
#pragma once

#include <cstdint>

#include "console/tuq_qev_cli_console.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_types.h"

namespace qev {

// Result codes of the operations; a failure's text is the exception's message.
constexpr int32_t QEVParamResultOK = 0;
constexpr int32_t QEVParamResultFailed = 2;

// The value, trimmed; a missing file or key gives 0 and an empty text
// (rFileFound, when given, tells the two apart).
int32_t ParamGet(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                 UnicodeString& aText, TFileEventer* aEventer = nullptr, bool* rFileFound = nullptr);
// Writes the value (empty for a clear). A file that cannot be opened raises
// EFileException "error [code]: file "name": text" (code 2 when it is
// missing), and EFileNotRegular for a FIFO, socket or device at the name;
// failures after that give 2 and leave the file untouched, as does a value
// that is no port for a key that holds one (setmanager refuses it the same).
int32_t ParamSet(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                 UnicodeString& aText, const UnicodeString& aValue, TFileEventer* aEventer = nullptr);
// Deletes the key; the section stays, even when empty. Missing file as ParamSet.
int32_t ParamDelete(const UnicodeString& aFileName, const UnicodeString& aSection, const UnicodeString& aKey,
                    UnicodeString& aText, TFileEventer* aEventer = nullptr);

// Whether the key (as typed: blanks around and letter case aside) holds a
// password in any of the files the parameter commands change: any key whose
// name ends in "Password", in any section.
bool IsSecretKey(const UnicodeString& aSection, const UnicodeString& aKey);

// Each prints its own output and error lines and returns the exit code. They
// work on Ctx.CfgFileName; the configuration is not read for them.
int Cmd_ParamGet(TQEVConsoleContext& Ctx);     // getparameter section key
int Cmd_ParamSet(TQEVConsoleContext& Ctx);     // setparameter section key value
int Cmd_ParamClear(TQEVConsoleContext& Ctx);   // clearparameter section key
int Cmd_ParamDelete(TQEVConsoleContext& Ctx);  // deleteparameter section key
int Cmd_SetAuthPass(TQEVConsoleContext& Ctx);  // setauthpass password
int Cmd_SetManager(TQEVConsoleContext& Ctx);   // setmanager address port

}  // namespace qev
