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
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/tuq_qev_ifc_file.h"
#include "audio/tuq_qev_sound_reader.h"
#include "console/tuq_qev_cli_console.h"
#include "console/tuq_qev_cli_params.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "engine/tuq_qev_state_file.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/test_tools.h"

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
};

struct TWriter {
  const char* Name;
  TKind Kind;
  bool Secret;
  bool NeedsFile;     // fails on a missing file by design
  bool Explains;      // its refusal names the directory and what to do (the others give a code)
  const char* Marker; // what the written file holds
  std::function<void(const std::string& aPath, const std::string& aScratch)> Write;
};

void Check(int aCode, const char* aWhat) {
  if (aCode != 0) throw EFileException(std::string(aWhat) + " failed", aCode);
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
       }},
      {"configuration change (setparameter)", wk_Replace, true, true, false, "root's",
       [](const std::string& p, const std::string&) {
         UnicodeString text;
         if (ParamSet(U(p), u"Auth", u"City", text, u"root's") != 0)
           throw EFileException("setparameter: " + UnicodeStrToUtf8(text), EIO);
       }},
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
       [](const std::string& p, const std::string&) {
         TQEVRadioIfcFILE ifc(nullptr, U(p), U(p));
         int32_t wire = -1;
         ASSERT_EQ(ifc.RegisterWire(wam_WRITE, u"FILE", wim_NORMAL, u"", u"", wire), iwre_OK);
         if (const int32_t code = ifc.SetWireValue(wire, true))
           throw EFileException(UnicodeStrToUtf8(ifc.GetErrorText(code)), code);
       }},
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
  pe_TheirLink,        // another user's link to a root-only file
  pe_TheirDangling,    // another user's link to a name in a root-only directory
  pe_HardLink,         // a second name of a root-only file
  pe_TheirFile,
  pe_TheirFifo,
  pe_TheirDevice,      // a null device node
};

struct TDirKind {
  const char* Name;
  mode_t Mode;
  uid_t Owner;
  gid_t Group;
  bool Shared;
};

const TDirKind kDirs[] = {
    {"world-writable 0777", 0777, 0, 0, true},
    {"sticky 1777", 01777, 0, 0, true},
    {"another user's 0755", 0755, test::kNobodyUid, test::kNobodyGid, true},
    {"group-writable 0770", 0770, 0, test::kNobodyGid, true},
    {"private 0700", 0700, 0, 0, false},
};

struct TRow {
  TEntry Entry;
  const char* Name;
  bool InShared;
  bool InPrivate;
};

const TRow kRows[] = {
    {pe_Nothing, "nothing", true, true},
    {pe_OwnFile, "own file", true, true},
    {pe_OwnLinkToVictim, "own link to a root-only file", false, true},
    {pe_OwnLinkToFifo, "own link to a FIFO", true, true},
    {pe_TheirLink, "another user's link to a root-only file", true, false},
    {pe_TheirDangling, "another user's dangling link", true, false},
    {pe_HardLink, "hard link to a root-only file", true, false},
    {pe_TheirFile, "another user's file", true, false},
    {pe_TheirFifo, "another user's FIFO", true, false},
    {pe_TheirDevice, "another user's device", true, false},
};

bool Hostile(TEntry e) { return e >= pe_TheirLink; }

struct TStat {
  bool There = false;
  struct stat St {};
};
TStat LstatOf(const std::string& p) {
  TStat s;
  s.There = ::lstat(p.c_str(), &s.St) == 0;
  return s;
}

TEST(FileWriteRule, EveryWriterInEveryDirectoryWithEveryPlantedEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault"), scratch = t.File("scratch");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  const std::string victim = vault + "/victim", made = vault + "/made", fifo = vault + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open both ways, so that a writer that opens it never blocks and
  // what it writes shows.
  const int fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoFd, 0);
  int n = 0;
  for (const TDirKind& d : kDirs) {
    for (const TRow& row : kRows) {
      if (!(d.Shared ? row.InShared : row.InPrivate)) continue;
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
        switch (row.Entry) {
          case pe_Nothing: break;
          case pe_OwnFile:
            test::WriteWholeFile(name, "[Auth]\nCity=old\n");
            ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
            break;
          case pe_OwnLinkToVictim: ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0); break;
          case pe_OwnLinkToFifo: ASSERT_EQ(::symlink(fifo.c_str(), name.c_str()), 0); break;
          case pe_TheirLink:
          case pe_TheirDangling:
            ASSERT_EQ(::symlink((row.Entry == pe_TheirLink ? victim : made).c_str(), name.c_str()), 0);
            ASSERT_EQ(::lchown(name.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
            break;
          case pe_HardLink: ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0); break;
          case pe_TheirFile:
            test::WriteWholeFile(name, "[Auth]\nCity=theirs\n");
            ASSERT_EQ(::chown(name.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
            break;
          case pe_TheirFifo:
            ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
            ASSERT_EQ(::chown(name.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
            break;
          case pe_TheirDevice:
            ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "mknod: " << std::strerror(errno);
            ASSERT_EQ(::chown(name.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
            device = name;
            break;
        }
        ASSERT_EQ(::chown(dir.c_str(), d.Owner, d.Group), 0);
        ASSERT_EQ(::chmod(dir.c_str(), d.Mode), 0);
        const TStat before = LstatOf(name);
        const TOpenWatch fifoWatch(fifo);
        const TOpenWatch deviceWatch(device.empty() ? fifo : device);
        ASSERT_TRUE(fifoWatch.Ok() && deviceWatch.Ok());

        // What the writer must do.
        bool written;
        if (Hostile(row.Entry)) written = false;
        else if (row.Entry == pe_Nothing) written = true;
        else if (w.Kind == wk_CreateNew) written = false;
        else if (row.Entry == pe_OwnLinkToFifo) written = w.Kind == wk_Flag;  // the link itself is replaced
        else written = true;

        std::string error;
        try {
          w.Write(name, scratch);
        } catch (const std::exception& e) {
          error = e.what();
        }
        EXPECT_EQ(error.empty(), written) << error;
        if (!written && d.Shared && Hostile(row.Entry) && row.Entry != pe_TheirFifo && row.Entry != pe_TheirDevice &&
            w.Explains) {
          // A refusal says where, why and what to do.
          EXPECT_NE(error.find("directory " + dir + " "), std::string::npos) << error;
          EXPECT_NE(error.find("; move the file, or make the directory yours"), std::string::npos) << error;
        }
        // Never acted on: the root-only file, the name a dangling link leads
        // to, a FIFO or a device.
        if (row.Entry != pe_OwnLinkToVictim || w.Kind == wk_Flag) {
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
          // A secret is the caller's only where others change the directory;
          // elsewhere a mode the user chose stands.
          if (w.Secret && (d.Shared || row.Entry == pe_Nothing)) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
          } else if (row.Entry == pe_OwnFile && w.Kind != wk_Flag) {
            EXPECT_EQ(st.st_mode & 07777, 0644u);
          }
        }
        ::chmod(dir.c_str(), 0700);
      }
    }
  }
  ::close(fifoFd);
}

}  // namespace
}  // namespace qev
