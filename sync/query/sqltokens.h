#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// A small MySQL tokenizer and the reader of named parameters built on it.
// It only knows enough of MySQL to find where comments, quoted texts and
// words begin and end; it does not check the statement. Texts are UTF-8;
// lengths are in bytes, positions in messages in characters.
namespace sqltokens {

enum class Kind {
    End,                  // nothing left
    Space,                // blanks, tabs, line breaks, other control characters
    Comment,              // "#..." and "-- ..." to the end of the line, "/* ... */"
    Word,                 // keyword or plain identifier
    Number,               // starts with a digit; a parameter name can't
    String,               // '...' or "..." (backslash escapes, doubled quotes)
    QuotedIdentifier,     // `...` (doubled backticks)
    Colon,
    Other,                // any other single character
    UnterminatedString,   // error kinds: the token runs to the end of the text
    UnterminatedIdentifier,
    UnterminatedComment,
};

struct Token {
    Kind kind;
    std::size_t length;
};

// The token at the start of `text`.
Token nextToken(std::string_view text);

// The stored lines as one text, each line followed by CR LF.
std::string joinLines(const std::vector<std::string> &lines);

// A statement split at its parameter markers: segments.size() is
// markers.size() + 1, and marker i sits between segments i and i + 1 and
// refers to names[markers[i]].
struct ParsedStatement {
    std::vector<std::string> segments;
    std::vector<std::size_t> markers;
    std::vector<std::string> names;   // first spelling of each name, in order of first use
};

// Reads the parameters out of a statement text. A text without ':' is
// kept as it is. Otherwise comments are dropped, every run of white space
// and comments becomes one blank (a comment between two words must not join
// them), each ':' + word, quoted text or quoted identifier becomes a marker
// (names compared without regard to case) and the result is trimmed.
// Throws DatabaseError for ':' followed by anything else and for an
// unterminated quoted text or comment.
ParsedStatement parseStatement(std::string_view text);

}  // namespace sqltokens

}  // namespace korvaden
