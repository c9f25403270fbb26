// Reading and replacing the engine's small state files (backup servers,
// dynamic passwords) as wholes.
#pragma once

#include <functional>

#include "lib/tuq_filewriterule.h"
#include "lib/tuq_types.h"

namespace qev {

// The whole file; false when it does not exist. Other failures raise the
// file exceptions: the read rule's refusal (EFileReadRefused: another
// user's file, or one others may write, where others change the
// directory), EFileNotRegular, the read error EISDIR for a directory, and
// what cannot be opened or read. Every caller leaves such a file unused and
// says why, where its run can go on.
bool ReadStateFileBytes(const UnicodeString& FileName, RawByteString& Content);

// Replaces the file through the rewrite protector: the new content is
// written with mode 0600 into a hidden directory next to the target, flushed
// to disk and exchanged with the old file by renames. Any failure leaves the
// old file as it was, removes the temporary directory and raises. The write
// rule of lib/tuq_filewriterule.h applies; a file holding secrets (aContent)
// ends owner-only where others change its directory.
void ReplaceStateFile(const UnicodeString& FileName, const RawByteString& Content,
                      TWrittenContent aContent = wcn_Plain);

// Test seam: called before each step of ReplaceStateFile with its number
// (1 create, 2 write, 3 flush, 4 close, 5 exchange); a throw fails that step.
void SetStateFileFaultHookForTests(std::function<void(int Step)> Hook);

// True when Text holds '|' or a character below 32.
bool HasFieldBreakingChars(const UnicodeString& Text);

}  // namespace qev
