#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// The reader of the settings file's dialect, apart from what its sections
// and keys mean (db/settings.cpp holds those).
//
//   ; comment            (also "# comment"; only at the start of a line)
//   [dbplova]            a section (which sections there are is the settings' own)
//   Key = value          a setting of that section
//
// An unquoted value is taken literally from after the '=' to the end of the
// line, with surrounding blanks trimmed: no escapes, no inline comments, so
// C:\TALLAVENT\libmysql.dll and a;b#c=d mean exactly what they show. A value
// that starts with a double quote runs to the matching closing quote; inside
// it \" stands for a quote and \\ for a backslash, and nothing else may
// follow a backslash. Quoting is the way to keep leading or trailing blanks
// or to write a value that itself starts with a quote.
//
// Keys and section names are matched exactly (case included): a near miss
// is reported as a likely typo rather than silently ignored, because an
// ignored key would quietly fall back to its default.
//
// Messages name the file, line, section and key, and never a value that
// could be a password.
namespace ini {

// Where in the file a problem is: every part optional but the file.
struct Place {
    const std::string &file;
    int line = 0;
    std::string_view section = {};
    std::string_view key = {};
};

// Raises SettingsError with `what`, after the file, line, section and key
// of `at` that it has.
[[noreturn]] void fail(const Place &at, const std::string &what);

// Names are only repeated in messages when they look like names (letters,
// digits, '_' and '-'; beyond ASCII the Latin letters): a stray line of a
// password must not be echoed back. `name` is valid UTF-8.
bool isWord(std::string_view name);

// The value of an entry from its raw text (everything after the '='):
// trimmed, or the quoted text with its escapes undone. Raises at `at` for a
// broken quote.
std::string parseValue(std::string_view raw, const Place &at);

// What the reader finds, line by line, in the order of the file: a section
// heading (its name trimmed), and an entry (its section, its key name, which
// is a word, and the raw text after the '='). A handler raises (with fail)
// to refuse one; the reader raises for a line that is neither a heading, an
// entry, a comment nor blank, and for an entry before any heading.
struct Handler {
    std::function<void(const std::string &name, int line)> section;
    std::function<void(const std::string &section, const std::string &key, std::string_view raw, int line)> entry;
};

// Reads the text of `file` (valid UTF-8, without a byte-order mark).
void read(const std::string &file, std::string_view all, const Handler &handler);

// The writer of the same dialect: a file a person also edits keeps what
// they wrote. Only the values that change move; every other byte stays,
// comments, blank lines, the order of the keys, keys commented out, the
// line endings and a byte-order mark among them.

// One value to write, as the reader gives it back (UTF-8, no line break).
struct Assignment {
    std::string section;
    std::string key;
    std::string value;
};

// The value as it is written after "Key = ": as it stands when the reader
// takes it back unchanged, else quoted (leading or trailing blanks, a
// leading quote). `quoted` asks for quotes in any case.
std::string valueText(std::string_view value, bool quoted = false);

// `all` (a whole file, perhaps with a byte-order mark) with each assignment
// made:
// - a key that is there with another value gets the new one in its own
//   line, its spelling, indentation and blanks around '=' kept, quoted if
//   it was; a key already holding the value is left as it is;
// - a key that is not there joins its section, right after the line that
//   shows it commented out (";Port = 3306") when there is one, else after
//   the section's last line (not counting the comments that run into the
//   next heading, which are that heading's);
// - a section that is not there is added at the end, with its keys in the
//   order given.
// New lines end as the file's first line does ("\r\n" or "\n"; "\n" in a
// file without any). A line the reader would refuse is left as it is.
std::string assign(std::string_view all, const std::vector<Assignment> &assignments);

}  // namespace ini

}  // namespace korvaden
