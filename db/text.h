#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvaden {

// Text inside the program is UTF-8 in std::string. These are the few text
// operations the database layer and the copy need beyond the standard
// library. "Character" means code point throughout.
namespace text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// `s` with every byte that does not start a well-formed sequence replaced by
// U+FFFD, one replacement character per byte. Well-formed input comes back
// unchanged (a leading byte-order mark included).
std::string fromUtf8Lossy(std::string_view s);

// Number of characters of well-formed UTF-8 text.
std::size_t characterCount(std::string_view s);

// Cuts well-formed UTF-8 text to at most `characters` characters; a
// character is never split.
void truncateCharacters(std::string &s, std::size_t characters);

// Characters of well-formed UTF-8 text before byte `offset`.
std::size_t characterIndex(std::string_view s, std::size_t offset);

// `s` without leading and trailing white space: the ASCII blanks and control
// characters \t \n \v \f \r, and the Unicode space separators (no-break
// space, U+0085, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
std::string_view trimmed(std::string_view s);

// Equality without regard to the case of ASCII letters. The names compared
// this way (parameters, fields, columns, settings) are ASCII.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Latin-1 bytes of well-formed UTF-8 text; a character beyond U+00FF
// becomes '?'.
std::string toLatin1(std::string_view s);

std::string toLowerAscii(std::string_view s);
char upperAscii(char c);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// "%1".."%9" in `pattern` replaced by the arguments, in one pass (an
// argument that itself holds "%2" is not expanded again).
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

#if defined(_WIN32)
// Conversions at the Windows boundary (invalid input becomes U+FFFD).
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);
#endif

}  // namespace text

}  // namespace korvaden
