// A command-line option parser in the manner of the classic getopt, with long
// options: short options may be bundled ("-uo"), take their argument attached
// ("-cfile") or as the next word, long options take theirs after "=" or as the
// next word, "--" ends the options, and options stop at the first positional
// word.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

enum TArgumentType { atNone, atRequired, atOptional };

struct TLongopt {
  UnicodeString Name;
  char16_t EqualsShort = 0;         // the short option this one stands for, or 0
  TArgumentType Argument = atNone;  // used only when EqualsShort is 0
};
using TLongopts = std::vector<TLongopt>;

class EGetoptException : public Exception {
 public:
  EGetoptException(const std::string& aMessage, int32_t aOptind, const UnicodeString& aParamStr,
                   const UnicodeString& aOffendingOption)
      : Exception(aMessage), FOptind(aOptind), FParamStr(aParamStr), FOffendingOption(aOffendingOption) {}
  const char* className() const noexcept override { return "EGetoptException"; }

  int32_t FOptind;
  UnicodeString FParamStr;
  UnicodeString FOffendingOption;
};

// Parses one argument vector; not for use by several threads at once.
class TGetopt {
 public:
  // Args[0] is the program name. The short-option string holds each option
  // character, followed by ":" for a required or "::" for an optional argument.
  TGetopt(std::vector<UnicodeString> Args, const UnicodeString& AOptstring, const TLongopts& ALongopts = {});

  void AddLongOption(const UnicodeString& AName, char16_t AEqualsShort);
  void AddLongOption(const UnicodeString& AName, TArgumentType AArgumentType);

  // The next option: true with Option(), Argument(), IsLongOption() and
  // LongOption() filled; false once option parsing has ended, when the
  // positional arguments are available through GetRemain. Raises
  // EGetoptException on a bad option.
  bool getopt();

  // The positional argument of that 0-based index, trimmed; empty when none.
  UnicodeString GetRemain(int32_t AIndex) const;
  // The same as given, nothing trimmed (a name is the bytes given).
  UnicodeString GetRemainAsGiven(int32_t AIndex) const;
  int32_t RemainCount() const { return static_cast<int32_t>(FRemainingArguments.size()); }
  UnicodeString GetProgramName() const;

  char16_t Option() const { return FOption; }
  const UnicodeString& Argument() const { return FArgument; }
  bool IsLongOption() const { return FIsLongOption; }
  const UnicodeString& LongOption() const { return FLongOption; }

  int32_t Current = 1;  // 1-based index of the argument being examined
  int32_t Optind = 1;   // 1-based position inside that argument

 private:
  enum TArgKind { akPositional, akShort, akLong };
  TArgKind KindOf(int32_t Index) const;
  int32_t ArgCount() const { return static_cast<int32_t>(f_Args.size()) - 1; }
  const UnicodeString& Arg(int32_t Index) const { return f_Args[static_cast<size_t>(Index)]; }
  bool StepForward();
  TArgumentType ShortArgumentType(char16_t Ch, bool& Found) const;
  void TakeArgument(bool Required);

  std::vector<UnicodeString> f_Args;
  bool f_Started = false;
  TLongopts FLongopts;
  UnicodeString FOptString;
  UnicodeString FArgument;
  char16_t FOption = 0;
  std::vector<UnicodeString> FRemainingArguments;
  bool FIsLongOption = false;
  UnicodeString FLongOption;
  bool f_Ended = false;
};

}  // namespace qev
