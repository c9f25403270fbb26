// Every writer of either program under the one write rule: each planted
// entry (another user's link, dangling link, hard link, file, FIFO, device,
// and this user's own entries) in each kind of directory (world-writable,
// sticky, another user's, group-writable, and private).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/tuq_qev_ifc_file.h"
#include "audio/tuq_qev_sound_reader.h"
#include "console/tuq_qev_cli_console.h"
#include "console/tuq_qev_cli_params.h"
#include "console/tuq_qev_cli_probe.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "engine/tuq_qev_state_file.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

UnicodeString U(const std::string& s) { return FileNameFromSys(s); }

// Sees whether a file is opened (an O_PATH lookup is not an open).
class TOpenWatch {
 public:
  explicit TOpenWatch(const std::string& aPath) : f_Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (f_Fd >= 0) f_Ok = ::inotify_add_watch(f_Fd, aPath.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0;
  }
  ~TOpenWatch() {
    if (f_Fd >= 0) ::close(f_Fd);
  }
  bool Ok() const { return f_Ok; }
  bool Opened() const {
    char buf[4096];
    return ::read(f_Fd, buf, sizeof buf) > 0;
  }

 private:
  int f_Fd;
  bool f_Ok = false;
};

enum TKind {
  wk_Replace,    // a new file renamed over the name (a link: over what it leads to)
  wk_Append,     // opened and appended to
  wk_Truncate,   // opened and emptied
  wk_Flag,       // a new empty file renamed over the entry itself
  wk_CreateNew,  // a new file only
  wk_Remove,     // the entry itself removed (a link: never what it leads to)
  wk_Probe,      // a file made beside the name and removed again
};

struct TWriter {
  const char* Name;
  TKind Kind;
  bool Secret;
  bool NeedsFile;     // fails on a missing file by design
  bool Explains;      // its refusal names the directory and what to do (the others give a code)
  const char* Marker; // what the written file holds
  std::function<void(const std::string& aPath, const std::string& aScratch)> Write;
  bool ReadsFirst = false;  // reads the file it writes (a change, a load and save)
};

void Check(int aCode, const char* aWhat) {
  if (aCode != 0) throw EFileException(std::string(aWhat) + " failed", aCode);
}

// A written radio FILE line at aPath switched on (its file made) or off
// (removed); a failure raises with the interface's text.
void SetRadioFileLine(const std::string& aPath, bool aOn) {
  TQEVRadioIfcFILE ifc(nullptr, U(aPath), U(aPath));
  int32_t wire = -1;
  ASSERT_EQ(ifc.RegisterWire(wam_WRITE, u"FILE", wim_NORMAL, u"", u"", wire), iwre_OK);
  if (const int32_t code = ifc.SetWireValue(wire, aOn))
    throw EFileException(UnicodeStrToUtf8(ifc.GetErrorText(code)), code);
}

const std::vector<TWriter>& Writers() {
  static const std::vector<TWriter> writers = {
      {"file replacement", wk_Replace, false, false, true, "root's",
       [](const std::string& p, const std::string&) { TFileReplaceTarget(U(p), frm_Rewrite).Replace("root's"); }},
      {"protected rewrite (proxy and server lists)", wk_Replace, false, false, true, "root's",
       [](const std::string& p, const std::string&) { RewriteFileProtected(U(p), "root's"); }},
      {"state file", wk_Replace, false, false, true, "root's",
       [](const std::string& p, const std::string&) { ReplaceStateFile(U(p), "root's"); }},
      {"dynamic passwords", wk_Replace, true, false, true, "root's",
       [](const std::string& p, const std::string&) {
         WriteDynPassFile(U(p), {{u"a@example.org", u"server", u"root's", "20260101000000"}});
       }},
      {"ini file (settings, accounts)", wk_Replace, true, false, true, "root's",
       [](const std::string& p, const std::string&) {
         TIniFileUTF8 ini(U(p));
         ini.WriteString(u"S", u"k", u"root's");
         ini.Save();
       },
       true},
      {"configuration change (setparameter)", wk_Replace, true, true, false, "root's",
       [](const std::string& p, const std::string&) {
         UnicodeString text;
         if (ParamSet(U(p), u"Auth", u"City", text, u"root's") != 0)
           throw EFileException("setparameter: " + UnicodeStrToUtf8(text), EIO);
       },
       true},
      {"settings through the file mover", wk_Replace, true, false, true, "root's",
       [](const std::string& p, const std::string& aScratch) {
         TFileMoverHandle mover = FileMoverCreate(u"QEVTMP", nullptr, U(aScratch));
         mover->Content = wcn_Secret;
         const std::string dir = p.substr(0, p.rfind('/') + 1), name = p.substr(p.rfind('/') + 1);
         const PFileMoverSync sync = FileMoverAddSyncro(mover.get(), U(dir));
         UnicodeString tmp;
         FileMoverAddMasterFile(sync, U(name), tmp);
         test::WriteWholeFile(UnicodeStrToUtf8(tmp), "root's");
         FileMoverCopyMoveCommit(mover.get());
       }},
      {"log file", wk_Append, false, false, true, "root's",
       [](const std::string& p, const std::string&) {
         TQEVConsoleStream log(STDOUT_FILENO);
         if (const int code = log.OpenAppend(U(p)))
           throw EFileException(log.RefusalText().empty() ? SystemErrorText(code) : log.RefusalText(), code);
         log.Write("root's\n");
         log.Close();
       }},
      {"radio FILE line", wk_Flag, false, false, true, "",
       [](const std::string& p, const std::string&) { SetRadioFileLine(p, true); }},
      {"recording", wk_CreateNew, false, false, false, "root's",
       [](const std::string& p, const std::string&) {
         const int fd = CreateNewFile(U(p), O_WRONLY, 0644);
         if (fd < 0) throw EFileException("recording", -fd);
         Check(WriteDescriptorAll(fd, "root's", 6), "write");
         ::close(fd);
       }},
      {"sound file stream", wk_CreateNew, false, false, false, "root's",
       [](const std::string& p, const std::string&) {
         TQEVFileStream s;
         s.Open(U(p), TQEVFileStream::kModeCreateExclusive);
         s.Write("root's", 6);
         s.Close();
       }},
      {"binary file", wk_Truncate, false, false, false, "root's",
       [](const std::string& p, const std::string&) {
         TBinFile f;
         CreateFileChecked(f, U(p));
         f.WriteChecked("root's", 6);
       }},
      {"text file", wk_Truncate, false, false, false, "root's",
       [](const std::string& p, const std::string&) {
         TTextFile t;
         CreateTextFileChecked(t, U(p));
         TextFileWriteStr(t, "root's");
         Check(CloseTextFileEvented(t), "close");
       }},
      {"radio FILE line switched off", wk_Remove, false, false, true, "",
       [](const std::string& p, const std::string&) { SetRadioFileLine(p, false); }},
      {"removal of the old backup-server file", wk_Remove, false, false, false, "",
       [](const std::string& p, const std::string&) {
         const int code = EraseFileEvented(U(p));
         if (code != 0 && code != ENOENT) throw EFileException("erase", code);
       }},
      {"write probe of the log and WriteDir", wk_Probe, false, false, true, "",
       [](const std::string& p, const std::string&) {
         std::string error;
         if (!ProbeFileWrite(U(p), error)) throw EFileException(error, EACCES);
         const std::string dir = p.substr(0, p.rfind('/'));
         if (!ProbeDirectoryWrite(U(dir), error)) throw EFileException(error, EACCES);
       }},
      {"file copy", wk_Truncate, false, false, false, "root's",
       [](const std::string& p, const std::string& aScratch) {
         const std::string src = aScratch + "/copied";
         test::WriteWholeFile(src, "root's");
         char buf[64];
         Check(CopyFileCode(U(src), U(p), buf, nullptr, sizeof buf), "copy");
       }},
  };
  return writers;
}

enum TEntry {
  pe_Nothing,
  pe_OwnFile,          // this user's file, 0644, one name
  pe_OwnLinkToVictim,  // this user's link to a root-only file
  pe_OwnLinkToFifo,    // this user's link to a FIFO
  pe_OwnWritable,      // this user's file that others may write (0666)
  pe_OwnAclWritable,   // this user's file another user may write through an ACL entry
  pe_TheirLink,        // another user's link to a root-only file
  pe_TheirDangling,    // another user's link to a name in a root-only directory
  pe_HardLink,         // a second name of a root-only file
  pe_TheirFile,
  pe_TheirFifo,
  pe_TheirDevice,  // a null device node
  pe_TheirDirectory,
  pe_RenamedIn,  // a file of root's that another user renamed onto the name
};

struct TDirKind {
  const char* Name;
  mode_t Mode;
  uid_t Owner;
  gid_t Group;
  bool Shared;
  const char* Acl = nullptr;  // an access ACL set after the mode
  bool ThroughTheirLink = false;  // named through another user's link in a directory of theirs
};

const TDirKind kDirs[] = {
    {"world-writable 0777", 0777, 0, 0, true},
    {"sticky 1777", 01777, 0, 0, true},
    {"another user's 0755", 0755, test::kNobodyUid, test::kNobodyGid, true},
    {"another user's 0777", 0777, test::kNobodyUid, test::kNobodyGid, true},
    {"group-writable 0770", 0770, 0, test::kNobodyGid, true},
    {"writable through an ACL entry", 0750, 0, 0, true, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---"},
    {"private 0700", 0700, 0, 0, false},
    {"private 0700 reached through another user's link", 0700, 0, 0, true, nullptr, true},
};

// Makes aDir the kind of directory aKind says; the name it is reached by
// (through another user's link where the kind says so, in aBase) in aShown,
// and the directory a refusal names in aRefusedDir.
void MakeDirKind(const TDirKind& aKind, const std::string& aDir, const std::string& aBase, std::string& aShown,
                 std::string& aRefusedDir) {
  ASSERT_EQ(::chown(aDir.c_str(), aKind.Owner, aKind.Group), 0);
  ASSERT_EQ(::chmod(aDir.c_str(), aKind.Mode), 0);
  if (aKind.Acl) {
    ASSERT_TRUE(test::SetAcl(aDir, aKind.Acl));
  }
  aShown = aDir;
  aRefusedDir = aDir;
  if (aKind.ThroughTheirLink) {
    const std::string theirs = aBase + ".theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(aDir.c_str(), (theirs + "/link").c_str()), 0);
    ASSERT_EQ(::lchown((theirs + "/link").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    ASSERT_EQ(::chown(theirs.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    aShown = theirs + "/link";
    aRefusedDir = theirs;
  }
}

struct TRow {
  TEntry Entry;
  const char* Name;
  bool InShared;
  bool InPrivate;
};

const TRow kRows[] = {
    {pe_Nothing, "nothing", true, true},
    {pe_OwnFile, "own file", true, true},
    {pe_RenamedIn, "root's file renamed in by another user", true, false},
    {pe_OwnLinkToVictim, "own link to a root-only file", false, true},
    {pe_OwnLinkToFifo, "own link to a FIFO", true, true},
    {pe_TheirLink, "another user's link to a root-only file", true, false},
    {pe_TheirDangling, "another user's dangling link", true, false},
    {pe_HardLink, "hard link to a root-only file", true, false},
    {pe_TheirFile, "another user's file", true, false},
    {pe_TheirFifo, "another user's FIFO", true, false},
    {pe_TheirDevice, "another user's device", true, false},
};

bool Hostile(TEntry e) {
  return e >= pe_TheirLink && e != pe_RenamedIn;
}

// A regular file of this user (root) with one name at the name: whoever put
// it there.
bool FoundOwnFile(TEntry e) {
  return e == pe_OwnFile || e == pe_RenamedIn;
}

// Whether the writer aW writes at a name where another user may add entries,
// with aEntry there: only a new file, or one put in place by a rename (never
// one found there appended to, emptied, read or changed); the entry itself
// replaced or removed when it is this user's.
bool WrittenWhereOthersAdd(const TWriter& aW, TEntry aEntry) {
  if (aW.Kind == wk_Probe) return true;  // beside the name, whatever stands there
  if (Hostile(aEntry)) return false;
  if (aEntry == pe_Nothing) return !aW.NeedsFile;
  switch (aW.Kind) {
    case wk_Flag:
    case wk_Remove:
      return true;  // the entry itself, never what a link leads to
    case wk_Replace:
      return FoundOwnFile(aEntry) && !aW.ReadsFirst;  // a link is never followed there
    default:
      return false;
  }
}

// A root-owned file, in a directory another user may rename entries from
// (as root's log in a folder others may write), renamed by them onto aName.
void RenameInAsNobody(const std::string& aDrop, const std::string& aName) {
  test::WriteWholeFile(aDrop + "/file", "[Auth]\nCity=renamed in\n");
  ASSERT_EQ(::chmod((aDrop + "/file").c_str(), 0644), 0);
  ASSERT_EQ(test::RunAsNobody([&] { return ::rename((aDrop + "/file").c_str(), aName.c_str()) == 0 ? 0 : 1; }), 0);
}

struct TStat {
  bool There = false;
  struct stat St {};
};
TStat LstatOf(const std::string& p) {
  TStat s;
  s.There = ::lstat(p.c_str(), &s.St) == 0;
  return s;
}

// Puts aEntry at aName (aVictim: a root-only file, aMade: a name in a
// root-only directory, aFifo: a FIFO there); aDevice gets the name of a
// device planted.
void PlantEntry(TEntry aEntry, const std::string& aName, const std::string& aVictim, const std::string& aMade,
                const std::string& aFifo, std::string& aDevice) {
  switch (aEntry) {
    case pe_Nothing: break;
    case pe_OwnFile:
      test::WriteWholeFile(aName, "[Auth]\nCity=old\n");
      ASSERT_EQ(::chmod(aName.c_str(), 0644), 0);
      break;
    case pe_OwnWritable:
      test::WriteWholeFile(aName, "[Auth]\nCity=old\n");
      ASSERT_EQ(::chmod(aName.c_str(), 0666), 0);
      break;
    case pe_OwnAclWritable:
      test::WriteWholeFile(aName, "[Auth]\nCity=old\n");
      ASSERT_EQ(::chmod(aName.c_str(), 0600), 0);
      ASSERT_TRUE(test::SetAcl(aName, "u::rw-,u:65534:rw-,g::---,m::rw-,o::---"));
      break;
    case pe_OwnLinkToVictim: ASSERT_EQ(::symlink(aVictim.c_str(), aName.c_str()), 0); break;
    case pe_OwnLinkToFifo: ASSERT_EQ(::symlink(aFifo.c_str(), aName.c_str()), 0); break;
    case pe_TheirLink:
    case pe_TheirDangling:
      ASSERT_EQ(::symlink((aEntry == pe_TheirLink ? aVictim : aMade).c_str(), aName.c_str()), 0);
      ASSERT_EQ(::lchown(aName.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      break;
    case pe_HardLink: ASSERT_EQ(::link(aVictim.c_str(), aName.c_str()), 0); break;
    case pe_TheirFile:
      test::WriteWholeFile(aName, "[Auth]\nCity=theirs\n");
      ASSERT_EQ(::chown(aName.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      break;
    case pe_TheirFifo:
      ASSERT_EQ(::mkfifo(aName.c_str(), 0666), 0);
      ASSERT_EQ(::chown(aName.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      break;
    case pe_TheirDevice:
      ASSERT_EQ(::mknod(aName.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "mknod: " << std::strerror(errno);
      ASSERT_EQ(::chown(aName.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      aDevice = aName;
      break;
    case pe_TheirDirectory:
      ASSERT_EQ(::mkdir(aName.c_str(), 0777), 0);
      ASSERT_EQ(::chown(aName.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      break;
    case pe_RenamedIn:
      break;  // by the other user, once the directory lets them (RenameInAsNobody)
  }
}

// The rows every reader meets: those of the writers, and a file of this
// user that others may write (which only a directory nobody else changes
// makes trustworthy), and another user's directory.
std::vector<TRow> ReaderRows() {
  std::vector<TRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({pe_OwnWritable, "own file writable by others", true, true});
  rows.push_back({pe_OwnAclWritable, "own file another user may write through its ACL", true, true});
  rows.push_back({pe_TheirDirectory, "another user's directory", true, false});
  return rows;
}

TEST(FileWriteRule, EveryWriterInEveryDirectoryWithEveryPlantedEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault"), scratch = t.File("scratch");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  const std::string victim = vault + "/victim", made = vault + "/made", fifo = vault + "/fifo";
  const std::string drop = t.File("drop");  // root's folder that others may write
  ASSERT_EQ(::mkdir(drop.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open both ways, so that a writer that opens it never blocks and
  // what it writes shows.
  const int fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoFd, 0);
  int n = 0;
  for (const TDirKind& d : kDirs) {
    for (const TRow& row : kRows) {
      if (!(d.Shared ? row.InShared : row.InPrivate)) continue;
      if (row.Entry == pe_RenamedIn && d.ThroughTheirLink) continue;  // they cannot write that directory
      for (const TWriter& w : Writers()) {
        if (w.NeedsFile && row.Entry == pe_Nothing) continue;
        SCOPED_TRACE(std::string(w.Name) + " / " + row.Name + " / " + d.Name);
        const std::string dir = t.File("d" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string name = dir + "/target.cfg";
        ::unlink(victim.c_str());  // without the names earlier rows gave it
        test::WriteWholeFile(victim, "[Auth]\nPassword=root's secret\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        ::unlink(made.c_str());
        std::string device;
        PlantEntry(row.Entry, name, victim, made, fifo, device);
        std::string shown, refusedDir;
        MakeDirKind(d, dir, dir, shown, refusedDir);
        if (row.Entry == pe_RenamedIn) {
          ASSERT_NO_FATAL_FAILURE(RenameInAsNobody(drop, name));
        }
        const TStat before = LstatOf(name);
        const std::string given = shown + "/target.cfg";
        const TOpenWatch fifoWatch(fifo);
        const TOpenWatch deviceWatch(device.empty() ? fifo : device);
        ASSERT_TRUE(fifoWatch.Ok() && deviceWatch.Ok());

        // What the writer must do: where another user may add entries, only
        // a file made new or put in place by a rename.
        bool written;
        if (d.ThroughTheirLink) written = false;
        else if (d.Shared)
          written = WrittenWhereOthersAdd(w, row.Entry);
        else if (w.Kind == wk_Remove) written = true;  // the entry, whatever it is (nothing: nothing to do)
        else if (w.Kind == wk_Probe) written = true;   // beside the name, whatever stands there
        else if (row.Entry == pe_Nothing) written = true;
        else if (w.Kind == wk_CreateNew) written = false;
        else if (row.Entry == pe_OwnLinkToFifo) written = w.Kind == wk_Flag;  // the link itself is replaced
        else
          written = true;

        std::string error;
        try {
          w.Write(given, scratch);
        } catch (const std::exception& e) {
          error = e.what();
        }
        EXPECT_EQ(error.empty(), written) << error;
        if (!written && d.Shared && (Hostile(row.Entry) || d.ThroughTheirLink) &&
            ((row.Entry != pe_TheirFifo && row.Entry != pe_TheirDevice) || d.ThroughTheirLink) && w.Explains) {
          // A refusal says where, why and what to do.
          // (A writer that reads the file first refuses it as a reader does.)
          EXPECT_NE(error.find("directory " + refusedDir + " "), std::string::npos) << error;
          EXPECT_TRUE(error.find("; move the file, or make the directory yours") != std::string::npos ||
                      error.find("; make the file yours, or move it to a directory only you can change") !=
                          std::string::npos ||
                      error.find("; give it only this name (a copy, not a link), or move it to a directory only "
                                 "you can change") != std::string::npos)
              << error;
        }
        if (!written && d.Shared && !d.ThroughTheirLink && (FoundOwnFile(row.Entry) || row.Entry == pe_OwnLinkToFifo) &&
            w.Explains) {
          // What stands there may be another user's choice: said so.
          EXPECT_NE(error.find("another user may have put "), std::string::npos) << error;
          EXPECT_NE(error.find("directory " + refusedDir + " "), std::string::npos) << error;
        }
        // Never acted on: the root-only file, the name a dangling link leads
        // to, a FIFO or a device.
        if (row.Entry != pe_OwnLinkToVictim || w.Kind == wk_Flag || w.Kind == wk_Remove || w.Kind == wk_Probe) {
          EXPECT_EQ(test::ReadWholeFile(victim), "[Auth]\nPassword=root's secret\n");
        }
        EXPECT_FALSE(test::PathExists(made));
        EXPECT_FALSE(fifoWatch.Opened()) << "the FIFO was opened";
        if (!device.empty()) {
          EXPECT_FALSE(deviceWatch.Opened()) << "the device was opened";
        }
        char drained[64];
        EXPECT_LE(::read(fifoFd, drained, sizeof drained), 0) << "something was written into the FIFO";
        const TStat after = LstatOf(name);
        // A probe leaves nothing behind, and the name as it was.
        if (w.Kind == wk_Probe) {
          EXPECT_EQ(test::EntriesOf(dir).size(), before.There ? 1u : 0u);
          EXPECT_EQ(after.There, before.There);
          if (before.There) {
            EXPECT_EQ(after.St.st_ino, before.St.st_ino);
          }
          ::chmod(dir.c_str(), 0700);
          continue;
        }
        if (w.Kind == wk_Remove && written) {
          EXPECT_FALSE(after.There);
          ::chmod(dir.c_str(), 0700);
          continue;
        }
        if (!written) {
          // The entry is as it was.
          EXPECT_EQ(after.There, before.There);
          if (before.There) {
            EXPECT_EQ(after.St.st_ino, before.St.st_ino);
            EXPECT_EQ(after.St.st_uid, before.St.st_uid);
          }
          if (row.Entry == pe_TheirFile) {
            EXPECT_EQ(test::ReadWholeFile(name), "[Auth]\nCity=theirs\n");
          }
          if (row.Entry == pe_RenamedIn) {
            EXPECT_EQ(test::ReadWholeFile(name), "[Auth]\nCity=renamed in\n");
          }
        } else {
          const std::string content = test::ReadWholeFile(row.Entry == pe_OwnLinkToVictim && w.Kind != wk_Flag ? victim : name);
          if (w.Kind == wk_Flag) {
            EXPECT_EQ(content, "");
          } else {
            EXPECT_NE(content.find(w.Marker), std::string::npos) << content;
          }
          struct stat st {};
          ASSERT_EQ(::stat(name.c_str(), &st), 0);
          EXPECT_EQ(st.st_uid, 0u);
          if (w.Kind == wk_Flag) {
            EXPECT_TRUE(S_ISREG(after.St.st_mode));
          } else if (row.Entry == pe_OwnLinkToVictim) {
            EXPECT_TRUE(S_ISLNK(after.St.st_mode));
          }
          // A secret is the caller's only; a file replaced where others may
          // add entries gets the program's own mode, not that of the file
          // found there; elsewhere a mode the user chose stands.
          if (w.Secret) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
          } else if (FoundOwnFile(row.Entry) && w.Kind != wk_Flag) {
            EXPECT_EQ(st.st_mode & 07777, d.Shared ? 0600u : 0644u);
          }
          if (d.Shared) {
            EXPECT_EQ(st.st_mode & 022, 0u);
          }
          if (d.Shared && FoundOwnFile(row.Entry) && w.Kind != wk_Remove) {
            EXPECT_NE(after.St.st_ino, before.St.st_ino) << "a file found there was written in place";
          }
        }
        ::chmod(dir.c_str(), 0700);
      }
    }
  }
  ::close(fifoFd);
}


// Every reader of a file another user could plant: what it read, or why it
// refused.
struct TReader {
  const char* Name;
  bool OpensFifo;  // a named pipe of a trusted owner is read (as empty), never waited on
  std::function<std::string(const std::string& aPath)> Read;  // the content used; raises when refused
};

const std::vector<TReader>& Readers() {
  static const std::vector<TReader> readers = {
      {"state file (backup servers, dynamic passwords, accounts, last proxy)", false,
       [](const std::string& p) {
         RawByteString content;
         if (!ReadStateFileBytes(U(p), content)) return std::string("(none)");
         return content;
       }},
      {"configuration and settings (ini load)", false,
       [](const std::string& p) {
         TIniFileUTF8 ini(U(p));
         return UnicodeStrToUtf8(ini.ReadString(u"Auth", u"City", u"(none)") +
                                 ini.ReadString(u"Auth", u"Password", u""));
       }},
      {"parameter command (getparameter)", false,
       [](const std::string& p) {
         UnicodeString text;
         if (ParamGet(U(p), u"Auth", u"City", text) != 0) throw EFileException(UnicodeStrToUtf8(text), EACCES);
         return UnicodeStrToUtf8(text);
       }},
      {"text file (lists)", false,
       [](const std::string& p) {
         TTextFile t;
         const int code = OpenTextFileRawCP(t, U(p));
         if (code == ENOENT) return std::string("(none)");
         CheckFileOpenError(code, U(p));
         std::string all;
         while (!t.Eof()) {
           AnsiString line;
           TextFileReadLnA(t, line);
           all += line + "\n";
         }
         return all;
       }},
      {"sound file", true,
       [](const std::string& p) {
         TQEVFileStream s;
         try {
           s.Open(U(p), TQEVFileStream::kModeReadDenyWrite);
         } catch (const EFileException& e) {
           if (e.Code() == ENOENT) return std::string("(none)");
           throw;
         }
         char buf[256];
         const int32_t n = s.Read(buf, sizeof buf);
         return std::string(buf, static_cast<size_t>(n));
       }},
  };
  return readers;
}

TEST(FileReadRule, EveryReaderInEveryDirectoryWithEveryPlantedEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  const std::string victim = vault + "/victim", made = vault + "/made", fifo = vault + "/fifo";
  const std::string drop = t.File("drop");  // root's folder that others may write
  ASSERT_EQ(::mkdir(drop.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::WriteWholeFile(victim, "[Auth]\nCity=root's\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  int n = 0;
  for (const TDirKind& d : kDirs) {
    for (const TRow& row : ReaderRows()) {
      if (!(d.Shared ? row.InShared : row.InPrivate)) continue;
      if (row.Entry == pe_RenamedIn && d.ThroughTheirLink) continue;  // they cannot write that directory
      for (const TReader& r : Readers()) {
        SCOPED_TRACE(std::string(r.Name) + " / " + row.Name + " / " + d.Name);
        const std::string dir = t.File("r" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string name = dir + "/target.cfg";
        std::string device;
        PlantEntry(row.Entry, name, victim, made, fifo, device);
        std::string shown, refusedDir;
        MakeDirKind(d, dir, dir, shown, refusedDir);
        if (row.Entry == pe_RenamedIn) {
          ASSERT_NO_FATAL_FAILURE(RenameInAsNobody(drop, name));
        }
        const TOpenWatch fifoWatch(fifo);
        const TOpenWatch deviceWatch(device.empty() ? fifo : device);
        ASSERT_TRUE(fifoWatch.Ok() && deviceWatch.Ok());
        const bool trustedFifo = row.Entry == pe_OwnLinkToFifo && !d.Shared;
        // What the reader must do: read what is there, or refuse and use
        // nothing; where another user may add entries nothing found there
        // is read, whoever owns it.
        bool used;
        if (d.ThroughTheirLink)
          used = false;
        else if (d.Shared)
          used = row.Entry == pe_Nothing;  // absent, as a missing file reads
        else if (trustedFifo) used = r.OpensFifo;
        else used = true;
        std::string content, error;
        try {
          content = r.Read(shown + "/target.cfg");
        } catch (const std::exception& e) {
          error = e.what();
        }
        EXPECT_EQ(error.empty(), used) << error;
        EXPECT_EQ(content.find("theirs"), std::string::npos) << content;
        if (row.Entry == pe_HardLink) {
          EXPECT_EQ(content.find("root's"), std::string::npos) << "a second name of a root-only file was read";
        }
        if (!used && row.Entry == pe_HardLink && !d.ThroughTheirLink) {
          EXPECT_NE(error.find("is not read: it has other names (hard links), and directory " + refusedDir + " "),
                    std::string::npos)
              << error;
        }
        if (!used && (d.ThroughTheirLink || (d.Shared && (row.Entry == pe_TheirLink || row.Entry == pe_TheirDangling ||
                                                         row.Entry == pe_TheirFile)))) {
          // The refusal names the file, whose it is, the directory and what to do.
          EXPECT_NE(error.find("is not read: "), std::string::npos) << error;
          EXPECT_NE(error.find("user nobody"), std::string::npos) << error;
          EXPECT_NE(error.find("directory " + refusedDir + " "), std::string::npos) << error;
          EXPECT_NE(error.find("; make the file yours, or move it to a directory only you can change"),
                    std::string::npos)
              << error;
        }
        if (!used && row.Entry == pe_OwnWritable && !d.ThroughTheirLink) {
          // Refused as the owner refusal is: the file, why, the directory, what to do.
          EXPECT_NE(error.find("is not read: it is writable by others, and directory " + refusedDir + " "),
                    std::string::npos)
              << error;
          EXPECT_NE(error.find("(chmod go-w, and no ACL entry that grants it)"), std::string::npos) << error;
        }
        if (!used && row.Entry == pe_OwnAclWritable && !d.ThroughTheirLink) {
          EXPECT_NE(error.find("is not read: it is writable by its group, and directory " + refusedDir + " "),
                    std::string::npos)
              << error;
        }
        if (!used && d.Shared && !d.ThroughTheirLink && FoundOwnFile(row.Entry)) {
          EXPECT_NE(error.find("is not read: another user may have put it there (a rename keeps a file's owner), and "
                               "directory " +
                               refusedDir + " "),
                    std::string::npos)
              << error;
        }
        if (!used && d.Shared && !d.ThroughTheirLink && row.Entry == pe_OwnLinkToFifo) {
          EXPECT_NE(error.find("is not read: it is a link another user may have put there"), std::string::npos)
              << error;
        }
        EXPECT_EQ(content.find("renamed in"), std::string::npos) << content;
        if (used && (row.Entry == pe_OwnFile || row.Entry == pe_OwnWritable || row.Entry == pe_OwnAclWritable)) {
          EXPECT_NE(content.find("old"), std::string::npos) << content;
        }
        EXPECT_FALSE(test::PathExists(made));
        EXPECT_EQ(fifoWatch.Opened(), used && trustedFifo) << "the FIFO";
        if (!device.empty()) {
          EXPECT_FALSE(deviceWatch.Opened()) << "the device was opened";
        }
        ::chmod(dir.c_str(), 0700);
      }
    }
  }
}

// Every reader of a presence: whether it is on for a path, and what it said.
struct TPresenceReader {
  const char* Name;
  bool Inverted;  // on while nothing is there
  std::function<bool(const std::string& aPath, std::vector<std::string>& aSaid)> Look;
};

const std::vector<TPresenceReader>& PresenceReaders() {
  const auto fileInput = [](TQEVWireInvertedMode aInverted) {
    return [aInverted](const std::string& p, std::vector<std::string>& aSaid) {
      TQEVRadioIfcFILE ifc(nullptr, U(p), U(p));
      ifc.f_OnInfo = [&aSaid](const UnicodeString& aText) { aSaid.push_back(UnicodeStrToUtf8(aText)); };
      ifc.f_OnError = [&aSaid](const UnicodeString& aText) { aSaid.push_back("error: " + UnicodeStrToUtf8(aText)); };
      int32_t wire = -1;
      EXPECT_EQ(ifc.RegisterWire(wam_READ, u"FILE", aInverted, u"", u"", wire), iwre_OK);
      // Looked at as the manager's passes do, again and again.
      bool value = false, first = false;
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ifc.GetWireValue(wire, 0, value), 0);
        if (i == 0) first = value;
        EXPECT_EQ(value, first);
      }
      return value;
    };
  };
  static const std::vector<TPresenceReader> readers = {
      {"radio FILE input", false, fileInput(wim_NORMAL)},
      {"inverted radio FILE input", true, fileInput(wim_INVERTED)},
      {"\".debug\" beside the program", false,
       [](const std::string& p, std::vector<std::string>& aSaid) {
         std::string refusal;
         const bool present = EntryPresentAsRead(U(p), &refusal);
         if (!refusal.empty()) aSaid.push_back(refusal);
         return present;
       }},
  };
  return readers;
}

// Every reader of a presence (a radio FILE input, ".debug" beside the
// program) in every kind of directory with every planted entry: where
// another user may add entries nothing counts (a file of root's they
// renamed there included), said once however often it is looked at, and
// the input is off whatever its inversion; elsewhere root's own entries
// count. Nothing planted is ever opened.
TEST(FileReadRule, EveryPresenceReaderCountsAPlantAsAbsentAndSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  const std::vector<TPresenceReader>& readers = PresenceReaders();
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  const std::string victim = vault + "/victim", made = vault + "/made", fifo = vault + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::WriteWholeFile(victim, "root's");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string drop = t.File("drop");  // root's folder that others may write
  ASSERT_EQ(::mkdir(drop.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);
  int n = 0;
  for (const TDirKind& d : kDirs) {
    for (const TRow& row : ReaderRows()) {
      if (!(d.Shared ? row.InShared : row.InPrivate)) continue;
      if (row.Entry == pe_RenamedIn && d.ThroughTheirLink) continue;  // they cannot write that directory
      for (const TPresenceReader& r : readers) {
        SCOPED_TRACE(std::string(r.Name) + " / " + row.Name + " / " + d.Name);
        const std::string dir = t.File("f" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string name = dir + "/cos.flag";
        std::string device;
        PlantEntry(row.Entry, name, victim, made, fifo, device);
        std::string shown, refusedDir;
        MakeDirKind(d, dir, dir, shown, refusedDir);
        if (row.Entry == pe_RenamedIn) {
          ASSERT_NO_FATAL_FAILURE(RenameInAsNobody(drop, name));
        }
        const TOpenWatch fifoWatch(fifo);
        const TOpenWatch deviceWatch(device.empty() ? fifo : device);
        ASSERT_TRUE(fifoWatch.Ok() && deviceWatch.Ok());
        // Root's own entries count (a link of root's followed) where nobody
        // else may add entries; where another user may (sticky or not),
        // nothing counts, not even an absence: a file of root's may have been
        // renamed there by them.
        const bool refused = d.Shared;
        // A refused look is off, inverted or not.
        const bool on = !refused && ((row.Entry != pe_Nothing) != r.Inverted);
        std::vector<std::string> said;
        EXPECT_EQ(r.Look(shown + "/cos.flag", said), on);
        if (refused) {
          ASSERT_EQ(said.size(), 1u) << "said once";
          EXPECT_NE(said[0].find("is not read: "), std::string::npos) << said[0];
          EXPECT_NE(said[0].find("directory " + refusedDir + " "), std::string::npos) << said[0];
          if (std::string(r.Name).find("radio FILE input") != std::string::npos) {
            EXPECT_EQ(said[0].rfind("WARNING: FILE " + shown + "/cos.flag counts as absent: file \"", 0), 0u)
                << said[0];
          }
        } else {
          EXPECT_TRUE(said.empty()) << said[0];
        }
        EXPECT_FALSE(test::PathExists(made));
        EXPECT_FALSE(fifoWatch.Opened()) << "the FIFO was opened";
        if (!device.empty()) {
          EXPECT_FALSE(deviceWatch.Opened()) << "the device was opened";
        }
        ::chmod(dir.c_str(), 0700);
      }
    }
  }
}

// Every presence, every reader and each kind of writer with another user acting at
// each depth of the judged path pub/a/b/name: the entry itself (in b), its
// directory (b, in a), or the directory above (a, in pub). Where they act
// lies a directory of root's that others may write, without the sticky bit
// (they rename or remove any entry there) or with it (they only fill a free
// name). They rename the entry away, swap it with another of root's,
// replace it by a link of theirs to root's private directory, put a
// directory of theirs at a free name, give the name a second name of a
// root-only file, or rename onto the name a file (at the entry) or a link
// (on the way) of root's from a folder of root's that they may write (a
// rename keeps the owner). A presence is never judged where they may add
// entries (off whatever its inversion, said once); a read and a write never
// go past a step they could have changed; at the entry a read uses nothing
// and a write makes its file new (or puts it in place by a rename), never
// writing into what it found; none ever uses their content, what was
// renamed in, or a root-only file.
TEST(FileReadRule, AnotherUserActingAtAnyDepthOfThePathIsNeverTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  enum TPlant { dp_None, dp_Renamed, dp_Swapped, dp_TheirLink, dp_TheirDirectory, dp_HardLink, dp_RenamedIn };
  struct TDepthCase {
    const char* Name;
    int Depth;     // 0: the entry, 1: its directory, 2: the directory above
    bool Sticky;   // the directory they act in has the sticky bit (else they may rename anything there)
    TPlant Plant;
  };
  std::vector<TDepthCase> cases;
  const char* const kDepths[] = {"the entry", "its directory", "the directory above"};
  for (int depth = 0; depth <= 2; ++depth) {
    for (const bool sticky : {false, true}) {
      const std::pair<TPlant, const char*> plants[] = {
          {dp_None, "nothing done"},
          {dp_Renamed, "renamed away"},
          {dp_Swapped, "swapped with another of root's"},
          {dp_TheirLink, "replaced by their link to root's private directory"},
          {dp_TheirDirectory, "a directory of theirs at a free name"},
          {dp_HardLink, "a second name of a root-only file"},
          {dp_RenamedIn, "renamed in by the other user (root's file, or root's link on the way)"},
      };
      for (const auto& [plant, what] : plants) {
        // With the sticky bit they cannot rename root's entries; a
        // directory cannot have a second name, and theirs at the entry
        // itself is a file of theirs (see the tables above).
        if (sticky && (plant == dp_Renamed || plant == dp_Swapped)) continue;
        if (plant == dp_HardLink && depth != 0) continue;
        if (plant == dp_TheirDirectory && depth == 0) continue;
        cases.push_back({what, depth, sticky, plant});
      }
    }
  }
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault"), scratch = t.File("scratch"), drop = t.File("drop");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(drop.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);  // root's folder that others may write
  const std::string victim = vault + "/victim";
  test::WriteWholeFile(victim, "[Auth]\nCity=vault secret\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const auto mkdirs = [](const std::vector<std::string>& aDirs) {
    for (const std::string& d : aDirs) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  };
  enum TUser { du_Presence, du_Reader, du_Writer };
  struct TUserOf {
    TUser Kind;
    size_t Index;
    std::string Name;
  };
  std::vector<TUserOf> users;
  for (size_t i = 0; i < PresenceReaders().size(); ++i)
    users.push_back({du_Presence, i, std::string("presence: ") + PresenceReaders()[i].Name});
  for (size_t i = 0; i < Readers().size(); ++i)
    users.push_back({du_Reader, i, std::string("reader: ") + Readers()[i].Name});
  // One writer of each kind (every writer meets the renamed-in file in the
  // table of writers above).
  for (size_t i = 0; i < Writers().size(); ++i) {
    const TWriter& w = Writers()[i];
    bool seen = false;
    for (size_t k = 0; k < i; ++k)
      seen = seen || (Writers()[k].Kind == w.Kind && Writers()[k].ReadsFirst == w.ReadsFirst);
    if (!seen) users.push_back({du_Writer, i, std::string("writer: ") + w.Name});
  }
  int n = 0;
  for (const TDepthCase& c : cases) {
    for (const TUserOf& user : users) {
      SCOPED_TRACE(user.Name + " / " + kDepths[c.Depth] + (c.Sticky ? " in a sticky directory / " : " / ") + c.Name);
      // Root's tree, and another of root's beside each entry (to swap).
      const std::string pub = t.File("c" + std::to_string(++n)), a = pub + "/a", b = a + "/b", name = b + "/name";
      ASSERT_NO_FATAL_FAILURE(mkdirs({pub, a, b, pub + "/a.other", pub + "/a.other/b", a + "/b.other"}));
      for (const std::string& f : {name, b + "/name.other", a + "/b.other/name", pub + "/a.other/b/name"}) {
        test::WriteWholeFile(f, f == name ? "[Auth]\nCity=root's\n" : "[Auth]\nCity=root's other\n");
        ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
      }
      // Where they act: the directory holding the entry at that depth.
      const std::string where = c.Depth == 0 ? b : c.Depth == 1 ? a : pub;
      const std::string entry = c.Depth == 0 ? name : c.Depth == 1 ? b : a;
      ASSERT_EQ(::chmod(where.c_str(), c.Sticky ? 01777 : 0777), 0);
      if (c.Sticky && c.Plant != dp_None) {
        // Their plant goes where root's entry is not (yet).
        ASSERT_GT(std::filesystem::remove_all(entry), 0u);
      }
      switch (c.Plant) {
        case dp_None: break;
        case dp_Renamed:
          ASSERT_EQ(test::RunAsNobody([&] { return ::rename(entry.c_str(), (entry + ".gone").c_str()) == 0 ? 0 : 1; }),
                    0);
          break;
        case dp_Swapped:
          ASSERT_EQ(test::RunAsNobody([&] {
                      return ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, (entry + ".other").c_str(),
                                         RENAME_EXCHANGE) == 0
                                 ? 0
                                 : 1;
                    }),
                    0);
          break;
        case dp_TheirLink:
          ASSERT_EQ(test::RunAsNobody([&] {
                      if (!c.Sticky && ::rename(entry.c_str(), (entry + ".gone").c_str()) != 0) return 1;
                      return ::symlink(c.Depth == 0 ? victim.c_str() : vault.c_str(), entry.c_str()) == 0 ? 0 : 2;
                    }),
                    0);
          break;
        case dp_TheirDirectory: {
          // Theirs down to the name, holding their own content.
          const int rc = test::RunAsNobody([&] {
            if (!c.Sticky && ::rename(entry.c_str(), (entry + ".gone").c_str()) != 0) return 1;
            if (::mkdir(entry.c_str(), 0755) != 0) return 2;
            if (c.Depth == 2 && ::mkdir(b.c_str(), 0755) != 0) return 3;
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return 4;
            const bool ok = ::write(fd, "[Auth]\nCity=theirs\n", 19) == 19;
            ::close(fd);
            return ok ? 0 : 5;
          });
          ASSERT_EQ(rc, 0);
          break;
        }
        case dp_HardLink:
          // As protected_hardlinks=0 lets anyone: made here by root.
          if (!c.Sticky) {
            ASSERT_EQ(::rename(entry.c_str(), (entry + ".gone").c_str()), 0);
          }
          ASSERT_EQ(::link(victim.c_str(), entry.c_str()), 0);
          break;
        case dp_RenamedIn: {
          // Root's own, from root's folder that they may write: a file at
          // the entry, a link to another tree of root's on the way.
          const std::string moved = drop + "/moved" + std::to_string(n);
          if (c.Depth == 0) {
            test::WriteWholeFile(moved, "[Auth]\nCity=renamed in\n");
            ASSERT_EQ(::chmod(moved.c_str(), 0644), 0);
          } else {
            const std::string tree = pub + "/in";
            ASSERT_NO_FATAL_FAILURE(mkdirs({tree, tree + "/b"}));
            test::WriteWholeFile(tree + "/b/name", "[Auth]\nCity=renamed in\n");
            ASSERT_EQ(::chmod((tree + "/b/name").c_str(), 0644), 0);
            ASSERT_EQ(::symlink(c.Depth == 1 ? (tree + "/b").c_str() : tree.c_str(), moved.c_str()), 0);
          }
          ASSERT_EQ(test::RunAsNobody([&] {
                      if (!c.Sticky && ::rename(entry.c_str(), (entry + ".gone").c_str()) != 0) return 1;
                      return ::rename(moved.c_str(), entry.c_str()) == 0 ? 0 : 2;
                    }),
                    0);
          break;
        }
      }
      // Root's whole path only where they had nothing to do and could only
      // fill free names in a directory above the entry's: then it is used as
      // any path of root's is.
      const bool allRoots = c.Plant == dp_None && c.Sticky && c.Depth > 0;
      const TStat before = LstatOf(name);
      std::string error, content;
      std::vector<std::string> said;
      bool refused = false;
      switch (user.Kind) {
        case du_Presence: {
          const TPresenceReader& r = PresenceReaders()[user.Index];
          const bool on = r.Look(name, said);
          refused = !said.empty();
          EXPECT_EQ(refused, !allRoots);
          EXPECT_EQ(on, allRoots && !r.Inverted) << "a refused input is off, inverted or not";
          if (refused) {
            ASSERT_EQ(said.size(), 1u) << "said once";
            error = said[0];
          }
          break;
        }
        case du_Reader: {
          try {
            content = Readers()[user.Index].Read(name);
          } catch (const std::exception& e) {
            error = e.what();
          }
          refused = !error.empty();
          // Where they may add entries at the name, a name they renamed
          // away reads as missing (nothing of theirs is used).
          const bool missingThere = c.Depth == 0 && c.Plant == dp_Renamed;
          EXPECT_EQ(refused, !allRoots && !missingThere) << error;
          if (allRoots) {
            EXPECT_NE(content.find("root's"), std::string::npos) << content;
          }
          break;
        }
        case du_Writer: {
          const TWriter& w = Writers()[user.Index];
          try {
            w.Write(name, scratch);
          } catch (const std::exception& e) {
            error = e.what();
          }
          refused = !error.empty();
          // At the entry: what stands there after their act.
          TEntry at = pe_OwnFile;
          if (c.Plant == dp_Renamed) at = pe_Nothing;
          if (c.Plant == dp_TheirLink) at = pe_TheirLink;
          if (c.Plant == dp_HardLink) at = pe_HardLink;
          bool written;
          if (c.Depth > 0)
            written = allRoots && w.Kind != wk_CreateNew;
          else
            written = WrittenWhereOthersAdd(w, at);
          EXPECT_EQ(refused, !written) << error;
          const TStat after = LstatOf(name);
          if (c.Depth == 0 && before.There && after.There && after.St.st_ino == before.St.st_ino &&
              w.Kind != wk_Probe) {
            // What was found there is as it was: never written into.
            EXPECT_EQ(after.St.st_size, before.St.st_size);
            EXPECT_EQ(after.St.st_mtim.tv_nsec, before.St.st_mtim.tv_nsec);
          }
          if (written && after.There && S_ISREG(after.St.st_mode)) {
            EXPECT_EQ(after.St.st_mode & 022, 0u);
            if (c.Depth == 0 && w.Kind == wk_Replace) {
              EXPECT_EQ(after.St.st_mode & 077, 0u) << "the found file's mode was kept";
            }
          }
          break;
        }
      }
      EXPECT_EQ(content.find("theirs"), std::string::npos) << content;
      EXPECT_EQ(content.find("vault secret"), std::string::npos) << content;
      EXPECT_EQ(content.find("renamed in"), std::string::npos) << content;
      if (refused && user.Kind != du_Writer) {
        EXPECT_NE(error.find("is not read: "), std::string::npos) << error;
        EXPECT_NE(error.find("directory " + where + " "), std::string::npos) << error;
        if (c.Plant == dp_RenamedIn) {
          EXPECT_NE(error.find(c.Depth == 0 ? "another user may" : "is a link another user may have put there"),
                    std::string::npos)
              << error;
        }
      }
      if (refused && user.Kind == du_Writer && c.Depth > 0 && Writers()[user.Index].Explains) {
        EXPECT_NE(error.find("directory " + where + " "), std::string::npos) << error;
      }
      EXPECT_EQ(test::ReadWholeFile(victim), "[Auth]\nCity=vault secret\n");
      EXPECT_EQ(test::EntriesOf(vault), std::vector<std::string>{"victim"});
      if (c.Plant == dp_RenamedIn && c.Depth > 0) {
        EXPECT_EQ(test::ReadWholeFile(pub + "/in/b/name"), "[Auth]\nCity=renamed in\n");
      }
    }
  }
}

// A refusal shows a name's bytes that are not UTF-8 as \xHH and its
// backslashes doubled: the byte E9 and the four characters "\xE9" read
// apart, in every presence's and every reader's words.
TEST(FileReadRule, ARefusedNameReadsAsItsOwnBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string dir = t.File("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::pair<std::string, std::string> names[] = {{"cos\xE9.flag", "cos\\xE9.flag"},
                                                       {"cos\\xE9.flag", "cos\\\\xE9.flag"}};
  for (const auto& [name, shown] : names) {
    test::WriteWholeFile(dir + "/" + name, "[Auth]\nCity=theirs\n");
    ASSERT_EQ(::chown((dir + "/" + name).c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  std::vector<std::string> users;
  for (const TPresenceReader& r : PresenceReaders()) users.push_back(r.Name);
  for (const TReader& r : Readers()) users.push_back(r.Name);
  for (size_t u = 0; u < users.size(); ++u) {
    std::vector<std::string> texts;
    for (const auto& [name, shown] : names) {
      SCOPED_TRACE(users[u] + " / " + shown);
      std::string text;
      if (u < PresenceReaders().size()) {
        std::vector<std::string> said;
        EXPECT_FALSE(PresenceReaders()[u].Look(dir + "/" + name, said));
        ASSERT_EQ(said.size(), 1u);
        text = said[0];
      } else {
        try {
          Readers()[u - PresenceReaders().size()].Read(dir + "/" + name);
        } catch (const std::exception& e) {
          text = e.what();
        }
      }
      EXPECT_NE(text.find("file \"" + dir + "/" + shown + "\" is not read: it belongs to user nobody"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find('?'), std::string::npos) << text;
      EXPECT_EQ(text.find('\xE9'), std::string::npos) << "a raw byte: " << text;
      texts.push_back(text);
    }
    EXPECT_NE(texts[0], texts[1]);
  }
}

// A planted entry at a parent component of the name (where a directory of
// root's own is expected): another user's link to root's private directory,
// a FIFO, a device, a file, a hard link to a root-only file, or a directory
// of theirs. Nothing of root's changes, nothing new appears in root's
// private directory, nothing planted is opened, and every writer and reader
// either refuses or works inside the other user's own directory.
TEST(FileWriteRule, APlantAtAParentComponentLeadsNoWriterOrReaderIntoRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault"), scratch = t.File("scratch");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  const std::string victim = vault + "/target.cfg";
  enum TParent { pp_TheirLink, pp_Fifo, pp_Device, pp_TheirFile, pp_HardLink, pp_TheirDirectory };
  const std::pair<TParent, const char*> plants[] = {
      {pp_TheirLink, "another user's link to root's private directory"},
      {pp_Fifo, "a FIFO"},
      {pp_Device, "a device"},
      {pp_TheirFile, "another user's file"},
      {pp_HardLink, "a hard link to a root-only file"},
      {pp_TheirDirectory, "another user's directory"},
  };
  int n = 0;
  for (const TDirKind& d : kDirs) {
    if (!d.Shared || d.ThroughTheirLink) continue;
    for (const auto& [plant, plantName] : plants) {
      std::vector<std::string> names;
      for (const TWriter& w : Writers()) names.push_back(std::string("writer: ") + w.Name);
      for (const TReader& r : Readers()) names.push_back(std::string("reader: ") + r.Name);
      for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i] + " / " + plantName + " / " + d.Name);
        const std::string dir = t.File("p" + std::to_string(++n));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ::unlink(victim.c_str());
        test::WriteWholeFile(victim, "[Auth]\nPassword=root's secret\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string sub = dir + "/sub";
        switch (plant) {
          case pp_TheirLink:
            ASSERT_EQ(::symlink(vault.c_str(), sub.c_str()), 0);
            ASSERT_EQ(::lchown(sub.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
            break;
          case pp_Fifo: ASSERT_EQ(::mkfifo(sub.c_str(), 0666), 0); break;
          case pp_Device: ASSERT_EQ(::mknod(sub.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); break;
          case pp_TheirFile: test::WriteWholeFile(sub, "theirs"); break;
          case pp_HardLink: ASSERT_EQ(::link(victim.c_str(), sub.c_str()), 0); break;
          case pp_TheirDirectory: ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0); break;
        }
        if (plant != pp_TheirLink && plant != pp_HardLink) {
          ASSERT_EQ(::lchown(sub.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
        }
        std::string shown, refusedDir;
        MakeDirKind(d, dir, dir, shown, refusedDir);
        const std::vector<std::string> vaultBefore = test::EntriesOf(vault);
        const TOpenWatch subWatch(sub);
        std::string error;
        try {
          if (i < Writers().size()) {
            Writers()[i].Write(sub + "/target.cfg", scratch);
          } else {
            const std::string content = Readers()[i - Writers().size()].Read(sub + "/target.cfg");
            EXPECT_EQ(content.find("root's secret"), std::string::npos) << content;
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        EXPECT_EQ(test::ReadWholeFile(victim), "[Auth]\nPassword=root's secret\n");
        EXPECT_EQ(test::EntriesOf(vault), vaultBefore);
        if (plant == pp_Fifo || plant == pp_Device) {
          EXPECT_FALSE(subWatch.Opened()) << "the planted entry was opened";
        }
        if (plant == pp_TheirLink) {
          // Refused, saying where and why.
          EXPECT_FALSE(error.empty());
          const bool explains = i >= Writers().size() ? true : Writers()[i].Explains;
          if (explains) {
            EXPECT_NE(error.find("\"" + sub + "\" on its way is a link of user nobody, and directory " + dir + " "),
                      std::string::npos)
                << error;
          }
        } else if (plant != pp_TheirDirectory) {
          EXPECT_FALSE(error.empty()) << "a planted entry that is no directory was walked through";
        }
        ::chmod(dir.c_str(), 0700);
      }
    }
  }
}

// A racing attacker: root's own link (to a file of root's) lies in a
// directory of another user, who exchanges it over and over (renameat2
// RENAME_EXCHANGE) with a link of theirs to a root-only file. Whichever link
// a writer or reader meets, the root-only file is never changed, read or
// joined by anything new; about a hundred tries each. What is judged is what
// is used, so the outcome does not depend on the timing.
TEST(FileWriteRule, ALinkExchangedWhileEveryWriterAndReaderRunsNeverLeadsToARootOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  constexpr int kTries = 100;
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault"), mine = t.File("mine"), scratch = t.File("scratch");
  for (const std::string& d : {vault, mine, scratch}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  const std::string victim = vault + "/victim", own = mine + "/own.cfg";
  const std::string kVictim = "[Auth]\nPassword=victim's secret\n";
  size_t total = Writers().size() + Readers().size();
  for (size_t i = 0; i < total; ++i) {
    const bool isWriter = i < Writers().size();
    const std::string what = isWriter ? Writers()[i].Name : Readers()[i - Writers().size()].Name;
    SCOPED_TRACE(what);
    const std::string dir = t.File("race" + std::to_string(i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    const std::string name = dir + "/target.cfg", theirs = dir + "/.theirs";
    test::TNobodyLoop attacker([&] {
      return ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0;
    });
    ASSERT_TRUE(attacker.Running());
    for (int k = 0; k < kTries; ++k) {
      attacker.Pause();
      ASSERT_TRUE(attacker.Running()) << "the attacker could not become nobody";
      // Root's link and theirs, afresh.
      for (const std::string& n : {name, theirs}) {
        struct stat st {};
        if (::lstat(n.c_str(), &st) == 0) {
          ASSERT_EQ(S_ISDIR(st.st_mode) ? ::rmdir(n.c_str()) : ::unlink(n.c_str()), 0) << n;
        }
      }
      for (const std::string& e : test::EntriesOf(dir)) {
        if (e.find(".$tmp$") != std::string::npos) ::unlink((dir + "/" + e).c_str());
      }
      ::unlink(victim.c_str());
      test::WriteWholeFile(victim, kVictim);
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      test::WriteWholeFile(own, "[Auth]\nCity=own\n");
      ASSERT_EQ(::symlink(own.c_str(), name.c_str()), 0);
      ASSERT_EQ(::symlink(victim.c_str(), theirs.c_str()), 0);
      ASSERT_EQ(::lchown(theirs.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      // Running its loop before the writer starts: it has exchanged the
      // links at least once since it went on.
      const long exchanges = attacker.Count();
      attacker.Resume();
      ASSERT_TRUE(test::WaitUntil([&] { return attacker.Count() > exchanges; }, test::kWaitDeadline,
                                  std::chrono::milliseconds(1)))
          << "the attacker did not run";
      std::string content;
      try {
        if (isWriter) {
          Writers()[i].Write(name, scratch);
        } else {
          content = Readers()[i - Writers().size()].Read(name);
        }
      } catch (const std::exception&) {
        // Refused this time: the attacker's link was met.
      }
      attacker.Pause();
      ASSERT_EQ(test::ReadWholeFile(victim), kVictim) << "try " << k;
      ASSERT_EQ(test::EntriesOf(vault), std::vector<std::string>{"victim"}) << "try " << k;
      ASSERT_EQ(content.find("victim"), std::string::npos) << "try " << k << ": " << content;
      attacker.Resume();
    }
  }
}

// A save through a link whose target's name is not UTF-8 ("my.cfg" ->
// "r\xe9glages.ini", Latin-1): the target itself gets the new content, no
// other file appears, the link stays a link, and a change is not refused as
// one made by another program.
TEST(FileWriteRule, ASaveThroughALinkToANameThatIsNotUtf8ChangesThatFile) {
  using TSave = std::function<void(const std::string& aPath)>;
  const std::pair<const char*, TSave> saves[] = {
      {"ini save (settings, accounts)",
       [](const std::string& p) {
         TIniFileUTF8 ini(U(p));
         ini.WriteString(u"Auth", u"City", u"new");
         ini.Save();
       }},
      {"parameter command (setparameter)",
       [](const std::string& p) {
         UnicodeString text;
         if (ParamSet(U(p), u"Auth", u"City", text, u"new") != 0)
           throw EFileException(UnicodeStrToUtf8(text), EIO);
       }},
      {"file change",
       [](const std::string& p) {
         TFileReplaceTarget t(U(p), frm_Change, nullptr, wcn_Secret);
         TIniFileUTF8 ini(t);
         ini.WriteString(u"Auth", u"City", u"new");
         t.Replace(ini.TakeContent());
       }},
      {"state file", [](const std::string& p) { ReplaceStateFile(U(p), "[Auth]\nCity=new\n"); }},
  };
  for (const auto& [what, save] : saves) {
    SCOPED_TRACE(what);
    test::TTestTempDir t;
    const std::string target = t.File("r\xe9glages.ini"), link = t.File("my.cfg");
    test::WriteWholeFile(target, "[Auth]\nCity=old\n");
    ASSERT_EQ(::symlink("r\xe9glages.ini", link.c_str()), 0);
    std::string error;
    try {
      save(link);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "");
    EXPECT_NE(test::ReadWholeFile(target).find("City=new"), std::string::npos) << test::ReadWholeFile(target);
    EXPECT_EQ(test::EntriesOf(t.Path()), (std::vector<std::string>{"my.cfg", "r\xe9glages.ini"}));
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}
}  // namespace
}  // namespace qev
