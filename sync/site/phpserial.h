#pragma once

#include "db/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// A small, strict reader of PHP's serialize() format, for the values
// WordPress keeps in its options and user meta tables (the site's roles).
// It reads what serialize() writes for plain data and nothing more:
//   N;                     null
//   b:0;  b:1;             false, true
//   i:-12;                 an integer (64 bits)
//   d:0.5;  d:INF;  d:NAN; a double
//   s:5:"bytes";           a string, its length in bytes (not characters)
//   a:2:{KEY VALUE KEY VALUE}  an array; a key is an integer or a string
// Objects (O:, C:, E:) and references (r:, R:) are refused, as are
// trailing bytes, a key given twice (PHP would keep only the last), and
// nesting deeper than kMaxDepth, and text whose value would take more
// memory to hold than heldLimit() allows. Any text either gives the whole
// value or raises SerializedDataError; nothing is guessed.
namespace phpserial {

// Arrays within arrays: the site's roles need three levels; a bound keeps
// a hostile value from exhausting the stack.
inline constexpr int kMaxDepth = 32;

// What a parse may hold at once, as held() counts it: 16 times the text's
// size, and never more than 64 MiB. A site's real roles take about 10 times
// their text; a hostile value of many tiny entries ("i:0;N;") would take 30
// times or more, and a large one could take the program's memory. A text
// under 1 KiB may hold 16 KiB whatever it is: so little can harm nothing,
// and a lone small array ("a:1:{i:0;N;}") takes 20 times its few bytes.
inline constexpr std::size_t kHeldPerByte = 16;
inline constexpr std::size_t kMinHeld = std::size_t{16} << 10;
inline constexpr std::size_t kMaxHeld = std::size_t{64} << 20;
std::size_t heldLimit(std::size_t textSize);

struct Entry;

struct Value {
    enum class Kind { Null, Boolean, Integer, Double, String, Array };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string string;          // Kind::String: the bytes as they stand
    std::vector<Entry> entries;  // Kind::Array, in the order written

    // The entry whose key is this string (PHP's rule: a string that is an
    // integer's canonical decimal form is that integer key), or null.
    const Value *find(std::string_view key) const;
    // An integer or string key as text ("12", "subscriber").
    std::string keyText() const;
};

struct Entry {
    Value key;     // Kind::Integer or Kind::String
    Value value;
};

// The text cannot be read as a serialized value: the message says at which
// byte (counted from 1) and why.
class SerializedDataError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit SerializedDataError(const std::string &message) : Error(message) {}
};

Value parse(std::string_view text);

// What a value read holds, counted as the parse counts it while reading:
// every array's entries and every string's bytes. The parse also counts
// its bookkeeping of each array's keys while that array is read, so that
// what it held at its peak can exceed this.
std::size_t held(const Value &v);

// True when `text` is how PHP writes an integer key: "0", or an optional
// "-" and digits without a leading zero, within 64 bits ("-0" is not one).
bool isIntegerKey(std::string_view text);

// serialize() of a one-entry array with this key and the value true:
// a:1:{s:10:"subscriber";b:1;} (an integer-like key is written as i:).
std::string serializeFlag(std::string_view key);

}  // namespace phpserial

}  // namespace korvaden
