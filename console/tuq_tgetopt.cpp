/*
 * Parses an argument vector one option per getopt call, with Current as the word's index and
 * Optind as the 1-based character inside it. StepForward either moves to the next character of a
 * bundled short-option word or enters the next word, setting Optind past its dashes. getopt looks
 * the option up in FOptString or FLongopts, and TakeArgument takes its argument from the rest of
 * the word or the next positional word. At the first positional word, "-" or "--", that word if
 * positional and all later ones go to FRemainingArguments, and f_Ended makes every later call
 * return false.
 */
#include "console/tuq_tgetopt.h"

#include <utility>

#include "lib/tuq_codepages.h"
#include "lib/tuq_strutils.h"

namespace qev {

TGetopt::TGetopt(std::vector<UnicodeString> Args, const UnicodeString& AOptstring, const TLongopts& ALongopts)
    : f_Args(std::move(Args)), FLongopts(ALongopts), FOptString(AOptstring) {
  // An empty vector gets an empty program name, so Arg(0) exists and ArgCount() is 0.
  if (f_Args.empty()) f_Args.emplace_back();
}

void TGetopt::AddLongOption(const UnicodeString& AName, char16_t AEqualsShort) {
  FLongopts.push_back({AName, AEqualsShort, atNone});
}

void TGetopt::AddLongOption(const UnicodeString& AName, TArgumentType AArgumentType) {
  FLongopts.push_back({AName, 0, AArgumentType});
}

TGetopt::TArgKind TGetopt::KindOf(int32_t Index) const {
  const UnicodeString& A = Arg(Index);
  // "--" alone has size 2 and counts as short, and "-" alone is positional; getopt ends option
  // parsing on both.
  if (A.size() > 2 && A[0] == u'-' && A[1] == u'-') return akLong;
  if (A.size() > 1 && A[0] == u'-') return akShort;
  return akPositional;
}

bool TGetopt::StepForward() {
  // The first step enters argument 1 as any later one enters its argument, so
  // that a one-character first word is examined like any other.
  if (f_Started && Current <= ArgCount() && Optind < static_cast<int32_t>(Arg(Current).size())) {
    ++Optind;
    return true;
  }
  if (f_Started) ++Current;
  f_Started = true;
  if (Current > ArgCount()) {
    Current = ArgCount() + 1;
    return false;
  }
  switch (KindOf(Current)) {
    case akPositional:
      Optind = 1;
      break;
    case akShort:
      Optind = 2;
      break;
    case akLong:
      Optind = 3;
      break;
  }
  return true;
}

TArgumentType TGetopt::ShortArgumentType(char16_t Ch, bool& Found) const {
  Found = false;
  // ':' marks arguments in the option string, so it is never an option itself.
  if (Ch == u':' || Ch == 0) return atNone;
  for (size_t i = 0; i < FOptString.size(); ++i) {
    if (FOptString[i] != Ch) continue;
    Found = true;
    if (i + 1 < FOptString.size() && FOptString[i + 1] == u':') {
      if (i + 2 < FOptString.size() && FOptString[i + 2] == u':') return atOptional;
      return atRequired;
    }
    return atNone;
  }
  return atNone;
}

void TGetopt::TakeArgument(bool Required) {
  const UnicodeString& A = Arg(Current);
  const auto Len = static_cast<int32_t>(A.size());
  if (Optind < Len) {
    FArgument = A.substr(static_cast<size_t>(Optind));
    Optind = Len;
    return;
  }
  // Only a positional next word is taken, so with "c:" the words "-c -x" raise, while "-c file"
  // take "file".
  if (Current < ArgCount() && KindOf(Current + 1) == akPositional) {
    ++Current;
    FArgument = Arg(Current);
    // Optind at the word's length makes the next StepForward leave this word.
    Optind = static_cast<int32_t>(FArgument.size());
    return;
  }
  if (Required) {
    UnicodeString Offending = FLongOption.empty() ? UnicodeString(1, FOption) : FLongOption;
    throw EGetoptException("Required argument missing!", Optind, A, Offending);
  }
}

bool TGetopt::getopt() {
  FArgument.clear();
  FOption = 0;
  if (f_Ended) return false;
  if (!StepForward()) {
    f_Ended = true;
    return false;
  }
  const UnicodeString& A = Arg(Current);
  const TArgKind Kind = KindOf(Current);
  if (Kind != akPositional && A != u"--" && A != u"-") {
    const auto Len = static_cast<int32_t>(A.size());
    // For a long option this is the name's first letter until a match replaces it.
    FOption = A[static_cast<size_t>(Optind - 1)];
    FIsLongOption = Kind == akLong;
    TArgumentType ArgType = atNone;
    if (Kind == akLong) {
      // For "--file=x" (length 8), Optind is 3, the scan stops at the '=' at position 7, and the
      // name is "file"; TakeArgument then takes "x" from index 7.
      int32_t Stop = Optind;
      while (Stop <= Len) {
        const char16_t Ch = A[static_cast<size_t>(Stop - 1)];
        if (Ch < 33 || Ch == u'=') break;
        ++Stop;
      }
      UnicodeString Name = A.substr(static_cast<size_t>(Optind - 1), static_cast<size_t>(Stop - Optind));
      while (Name.size() > 1 && Name[0] == u'-') Name.erase(0, 1);
      const TLongopt* Match = nullptr;
      for (const TLongopt& L : FLongopts) {
        if (L.Name == Name) {
          Match = &L;
          break;
        }
      }
      if (Match == nullptr) throw EGetoptException("Invalid long command line option encountered!", Optind, A, Name);
      FLongOption = Name;
      FOption = Match->EqualsShort;
      Optind = Stop;
      // A long alias reports its short option and takes that option's argument type from the
      // option string, and IsLongOption is false.
      if (Match->EqualsShort != 0) {
        bool Found = false;
        ArgType = ShortArgumentType(Match->EqualsShort, Found);
        FIsLongOption = false;
      } else {
        ArgType = Match->Argument;
      }
    } else {
      FLongOption.clear();
      bool Found = false;
      ArgType = ShortArgumentType(FOption, Found);
      if (!Found)
        throw EGetoptException("Invalid command line option encountered!", Optind, A, UnicodeString(1, FOption));
    }
    switch (ArgType) {
      case atRequired:
        TakeArgument(true);
        break;
      case atOptional:
        TakeArgument(false);
        break;
      case atNone:
        // An Optind still inside the word means text such as "=value" followed a long option that
        // takes none.
        if (Kind == akLong && Optind <= Len)
          throw EGetoptException("This long parameter expects no arguments!", Optind, A, FLongOption);
        break;
    }
    return true;
  }
  // Option parsing ends here.
  if (Kind == akPositional) FRemainingArguments.push_back(A);
  for (int32_t i = Current + 1; i <= ArgCount(); ++i) FRemainingArguments.push_back(Arg(i));
  Current = ArgCount() + 1;
  f_Ended = true;
  return false;
}

UnicodeString TGetopt::GetRemain(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= RemainCount()) return {};
  return TrimWhiteSpace(FRemainingArguments[static_cast<size_t>(AIndex)]);
}

UnicodeString TGetopt::GetRemainAsGiven(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= RemainCount()) return {};
  return FRemainingArguments[static_cast<size_t>(AIndex)];
}

UnicodeString TGetopt::GetProgramName() const {
  return f_Args[0];
}

}  // namespace qev
