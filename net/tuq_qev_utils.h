// Small helpers of the client shared by several subsystems: duration texts,
// the level-meter scale, client-list formatting, client and network array
// operations, message closers, and the clamps of numeric settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/tuq_stringbld.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

struct TQEVDurationParts {
  int32_t Years = 0;
  int32_t Months = 0;
  int32_t Days = 0;
  int32_t Hours = 0;
  int32_t Minutes = 0;
  int32_t Seconds = 0;
};

// "1h30m", "2d 3h", "90" (seconds); each unit at most once.
bool ParseDuration(const UnicodeString& Text, TQEVDurationParts& Parts);
int64_t DurationToSeconds(const TQEVDurationParts& Parts);
void SecondsToDuration(int64_t Seconds, TQEVDurationParts& Parts);
// 42s, 5m07s, 1h02m03s, 1d00h00m00s
UnicodeString FormatDurationUnits(int64_t Seconds);
// 42, 3:07, 1:02:03:04
UnicodeString FormatDurationClock(int64_t Seconds);

// Scales a level for the meter; 0 for a range below 1 or one that gives no scale.
int32_t HumanScaleLevel(double Value, int32_t Range);

// Appends fields of Rec by the letters of Format (I O N C B D T V L M, any
// case; a blank appends a blank), with Delimiter after each lettered field
// that is not the last character of Format.
void AppendClientRecFields(UnicodeString& Builder, const TQEVClientRec& Rec, char16_t Delimiter,
                           const AnsiString& Format);
void AppendClientRecFields(TStringBldU& Builder, const TQEVClientRec& Rec, char16_t Delimiter,
                           const AnsiString& Format);

// Rec with each of its texts (the member's id and fields) shown as a log or
// terminal line shows outside text (OutsideTextShown).
TQEVClientRec ClientRecShown(const TQEVClientRec& Rec);
// Rec with each of its texts (the id and fields) passed through Show.
TQEVClientRec ClientRecTextsThrough(const TQEVClientRec& Rec, UnicodeString (*Show)(const UnicodeString&));

UnicodeString StripClosingTagsMS(const UnicodeString& Text);
// Each closer of the message target removed until none is left.
UnicodeString StripClosingTagsMT(const UnicodeString& Text);

void DeleteClients(TQEVClientsArray& Clients, int32_t Index, int32_t Count);
void InsertClient(TQEVClientsArray& Clients, const TQEVClientRec& Rec, int32_t Index);

void FillStringsWithNetworks(const TQEVNetworksArray& Networks, std::vector<UnicodeString>& Strings);
void DeleteNetworks(TQEVNetworksArray& Networks, int32_t Index, int32_t Count);
int32_t FindNetworkIndex(const TQEVNetworksArray& Networks, const UnicodeString& Name);

int32_t ClampCheckServerInterval(int32_t Value);
int32_t ClampServerReconnectInterval(int32_t Value);
int32_t ClampActivityTimeout(int32_t Value);
int32_t ClampAudioDeadTimeout(int32_t Value);
int32_t ClampAudioDeadInterval(int32_t Value);
int32_t ClampCarrierTime(int32_t Value);
// The wait before a received dynamic password is used, as both programs hand
// it to the engine: 0..60000 ms.
int32_t ClampDynamicPasswordLatency(int32_t Value);
int32_t ClampSkipShortTime(int32_t Value);
int32_t ClampSquelchSettlingTime(int32_t Value);
int32_t ClampCtcssWakeTime(int32_t Value);
int32_t ClampPreCapturedTime(int32_t Value);
int32_t ClampDtmfTimeout(int32_t Value);
int32_t ClampDtmfCommandReconnectInterval(int32_t Value);
int32_t ClampHoursIntervalMinutes(int32_t Value);
int32_t HoursIntervalFromText(const UnicodeString& Text);
int32_t ClampMaxRecordTime(int32_t Value);

}  // namespace qev
