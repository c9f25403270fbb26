// The connect-sound and roger-sound tables: two small text files that choose
// a sound per server/port/network and per speaking client. Each table is
// re-read whenever its file's size or time stamp changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_types.h"

namespace qev {

struct TQEVSoundFileRec {
  int64_t fsfr_Size = -1;         // size last parsed; -1 before the first reading
  double fsfr_TimeStamp = 0.0;    // modification time last parsed; 0 before
};

struct TQEVConnectSoundRec {
  UnicodeString fcsr_Server;       // lower case; empty matches any server
  int32_t fcsr_Port = 0;           // 0 matches any port
  UnicodeString fcsr_NetworkName;  // empty matches any network
  UnicodeString fcsr_NetworkName_ALC;
  UnicodeString fcsr_SoundFileName;
};
using TQEVConnectSoundArray = std::vector<TQEVConnectSoundRec>;

struct TQEVRogerSoundRec {
  UnicodeString frsr_ClientID;
  UnicodeString frsr_RogerSoundFileName;
};

using TQEVSoundTableErrorEvent = std::function<void(const UnicodeString& aText)>;

QEV_DECLARE_EXCEPTION(EQEVSoundTableError, Exception);

class TQEVConnectSounds {
 public:
  // Nothing is read until the first lookup.
  explicit TQEVConnectSounds(const UnicodeString& aConfigSoundConfigFileName);

  const UnicodeString& ConnectSoundConfigFileName() const { return f_ConnSoundConfigFileNameU; }
  // A different name resets the table and reads the new file at once.
  void SetConnectSoundConfigFileName(const UnicodeString& aName);

  bool FindConnectSoundFileName(const UnicodeString& aServerAddress, int32_t aServerPort,
                                const UnicodeString& aNetworkName, UnicodeString& aSoundFileName);

  const TQEVConnectSoundArray& List() const { return f_List; }
  TQEVSoundTableErrorEvent OnError;
  // Observer of the reads of the file (not owned); none by default.
  TFileEventer* FileEventer = nullptr;

 private:
  void Reset();
  void ReadIfChanged();
  void Parse();

  UnicodeString f_ConnSoundConfigFileNameU;
  std::string f_ConnSoundConfigFileNameS;
  TQEVSoundFileRec f_CFileRec;
  TQEVConnectSoundArray f_List;
};

class TQEVRogerSounds {
 public:
  explicit TQEVRogerSounds(const UnicodeString& aConfigSoundConfigFileName);
  TQEVRogerSounds(const TQEVRogerSounds&) = delete;
  TQEVRogerSounds& operator=(const TQEVRogerSounds&) = delete;
  ~TQEVRogerSounds() { Clear(); }

  const UnicodeString& RogerSoundConfigFileName() const { return f_RogerSoundConfigFileNameU; }
  void SetRogerSoundConfigFileName(const UnicodeString& aName);

  bool FindRogerSoundFileName(const UnicodeString& aClientID, UnicodeString& aRogerSoundFileName);
  // Empties the table and forgets the file's size and time stamp.
  void Clear();

  // Sorted by client identifier, letter case ignored; each entry owns its record.
  const TUnicodeStringList<TQEVRogerSoundRec>& List() const { return f_List; }
  TQEVSoundTableErrorEvent OnError;

 private:
  void ReadIfChanged();
  void Parse();
  void AddLine(const AnsiString& aLine);

  UnicodeString f_RogerSoundConfigFileNameU;
  std::string f_RogerSoundConfigFileNameS;
  TQEVSoundFileRec f_RFileRec;
  TUnicodeStringList<TQEVRogerSoundRec> f_List;
};

}  // namespace qev
