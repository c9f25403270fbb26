// How the characters of text that did not come from this program are drawn:
// one judgement, by code point, of those that draw as nothing, as a space or
// as another, which every place that shows such text uses (the log, the
// terminal, the command channel's answers, the console's lists, the window).
// A text that holds one could pass for another text, so each place shows it
// by a visible escape or mark instead.
//
// Thread contract: any thread (pure functions over constant tables).
#pragma once

#include <cstddef>

#include "lib/tuq_types.h"

namespace qev {

// The code point at aText[aAt] and the units it takes: two for a surrogate
// pair, one otherwise (a lone surrogate is a code point of its own).
char32_t CodePointAt(const UnicodeString& aText, size_t aAt, size_t& aUnits);

// Whether aChar draws as nothing, as white space other than the plain blank
// U+0020, as a break of the line, or as a glyph that others of its kind
// share (a box): controls, format characters (direction controls, zero-width
// characters, tags...), surrogates, private use, unassigned code points and
// noncharacters, spaces, line and paragraph separators; and the letters,
// marks and symbols that draw as nothing or as a blank (the combining
// grapheme joiner, the Hangul and Khitan fillers, the Khmer inherent vowels,
// the Mongolian and the general variation selectors, the blank Braille
// pattern) or stand for an object (U+FFFC).
bool DrawsAsNothingOrAnother(char32_t aChar);

// The Unicode version the judgement's tables come from.
const char* DrawnCharsUnicodeVersion();

// The short name of a direction control (the embeddings, overrides and
// isolates U+202A-U+202E and U+2066-U+2069, the marks U+200E, U+200F and
// U+061C), such as "RLO"; nullptr for any other character.
const char* DirectionControlName(char32_t aChar);

// Characters that a reader takes for the brackets of the window's marks
// "‹" and "›": the brackets themselves and their look-alikes (the modifier
// arrowheads U+02C2 and U+02C3, the Canadian syllabics U+1433 and U+1438,
// the heavy ornaments U+276E and U+276F, ...). A text that holds one shows it
// as a mark, so that no text forges a mark.
bool ImitatesMarkBracket(char32_t aChar);

// Characters that a reader takes for the backslash that starts an escape
// of the log and the terminal (the backslash itself is doubled there): the
// small, fullwidth and operator reverse solidi, the set minus, ...
bool ImitatesBackslash(char32_t aChar);

}  // namespace qev
