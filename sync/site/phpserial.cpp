/*
 * Reads one value in PHP's serialize() format into a tree of Values, and writes the small array
 * that sets one key to true. parse() hands the text to a Reader, whose value() looks at the type
 * byte and calls the reader for that type; array() calls value() again for each key and entry.
 * They share one position, m_at, which only moves forward, and one count of memory, m_held, which
 * is raised before the memory is taken. Text that breaks a rule throws SerializedDataError naming
 * the byte, so a caller gets the whole value or none.
 */
#include "sync/site/phpserial.h"

#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace korvaden {

namespace phpserial {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bookkeeping of one key while its array is read (a set node and the
// key's text besides it).
constexpr std::size_t kKeyBytes = sizeof(std::string) + 4 * sizeof(void *);

// Holds a view of the text, not a copy, so the text must outlive the reading; the strings in the
// resulting Values are copies. Two rules stand throughout: m_at never passes m_text.size() and
// m_held never passes m_limit. The unsigned subtractions in string(), array() and hold() would
// wrap around without them.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text), m_limit(heldLimit(text.size())) {}

    Value document()
    {
        Value v = value(0);
        // "N;x" is refused here at byte 3: the null ends after two bytes and one is left.
        if (m_at != m_text.size())
            fail("unexpected data after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string &why) const { failAt(m_at, why); }
    // Positions count from 0 inside and from 1 in the message. A position at the end of the text
    // is told as data that ends too early, so callers need not tell the two cases apart.
    [[noreturn]] void failAt(std::size_t at, const std::string &why) const
    {
        if (at >= m_text.size())
            throw SerializedDataError("the data ends too early (after byte " + std::to_string(m_text.size())
                                      + "): " + why);
        throw SerializedDataError("byte " + std::to_string(at + 1) + ": " + why);
    }

    bool atEnd() const { return m_at >= m_text.size(); }
    // The end reads as a zero byte, which matches none of the characters the callers compare it
    // with, so they refuse it like any wrong byte.
    char peek() const { return atEnd() ? '\0' : m_text[m_at]; }

    void expect(char c)
    {
        if (atEnd() || m_text[m_at] != c)
            fail(std::string("expected \"") + c + "\"");
        ++m_at;
    }

    // The text up to the next `end` byte, which is consumed; the caller
    // checks what the text holds.
    std::string_view until(char end)
    {
        const std::size_t start = m_at;
        while (!atEnd() && m_text[m_at] != end)
            ++m_at;
        if (atEnd())
            failAt(m_at, std::string("expected \"") + end + "\"");
        const std::string_view out = m_text.substr(start, m_at - start);
        ++m_at;
        return out;
    }

    // A length or a count: decimal digits only (no sign), as PHP writes them.
    std::uint64_t count(char end, const char *what)
    {
        const std::size_t start = m_at;
        const std::string_view digits = until(end);
        std::uint64_t n = 0;
        bool ok = !digits.empty();
        for (char c : digits)
            ok = ok && isDigit(c);
        if (ok) {
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // A count too large for 64 bits fails here and gets the same message as one with a
            // wrong character. The failure names the start of the digits, as until() has already
            // moved past them.
            ok = r.ec == std::errc() && r.ptr == digits.data() + digits.size();
        }
        if (!ok)
            failAt(start, std::string(what) + " is not a whole number of 0 or more");
        return n;
    }

    Value value(int depth)
    {
        // Kept so that a refused type or too deep an array is reported at its type byte, which
        // m_at has passed by then.
        const std::size_t start = m_at;
        if (atEnd())
            fail("expected a value");
        const char type = m_text[m_at++];
        Value v;
        switch (type) {
        case 'N':
            expect(';');
            return v;
        case 'b': {
            expect(':');
            const char c = peek();
            if (c != '0' && c != '1')
                fail("a boolean must be 0 or 1");
            ++m_at;
            expect(';');
            v.kind = Value::Kind::Boolean;
            v.boolean = c == '1';
            return v;
        }
        case 'i':
            expect(':');
            v.kind = Value::Kind::Integer;
            v.integer = integer();
            return v;
        case 'd':
            expect(':');
            v.kind = Value::Kind::Double;
            v.number = number();
            return v;
        case 's':
            expect(':');
            v.kind = Value::Kind::String;
            v.string = string();
            return v;
        case 'a':
            expect(':');
            // The outermost value has depth 0 and the entries of its array depth 1, so exactly
            // kMaxDepth arrays may stand inside one another. Checking before the call bounds the
            // recursion, and with it the stack, whatever the text holds.
            if (depth + 1 > kMaxDepth)
                failAt(start, "arrays are nested more than " + std::to_string(kMaxDepth) + " deep");
            array(v, depth + 1);
            return v;
        case 'O':
        case 'C':
        case 'E':
            failAt(start, "an object, which is not read");
        case 'r':
        case 'R':
            failAt(start, "a reference, which is not read");
        default:
            failAt(start, "not the start of a value");
        }
    }

    std::int64_t integer()
    {
        const std::size_t start = m_at;
        const std::string_view text = until(';');
        std::size_t i = 0;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        // False for an empty text or a lone sign, so text.front() below has a byte to look at. The
        // digits are checked while the sign is still there: "+-5" fails here, whereas from_chars
        // would accept the "-5" left once the plus is dropped.
        bool ok = i < text.size();
        for (; ok && i < text.size(); ++i)
            ok = isDigit(text[i]);
        if (!ok)
            failAt(start, "not an integer");
        const std::string_view digits = text.front() == '+' ? text.substr(1) : text;   // from_chars takes no "+"
        std::int64_t n = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (r.ec == std::errc::result_out_of_range)
            failAt(start, "the integer is beyond 64 bits");
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
            failAt(start, "not an integer");
        return n;
    }

    // [+-]? digits, with "." and digits on at least one side of it, and an
    // exponent; or NAN, INF, -INF.
    double number()
    {
        const std::size_t start = m_at;
        std::string_view text = until(';');
        // The three names are matched exactly and before the digits are looked at, as the rules
        // below would refuse their letters.
        if (text == "NAN")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == "INF")
            return std::numeric_limits<double>::infinity();
        if (text == "-INF")
            return -std::numeric_limits<double>::infinity();
        std::size_t i = 0;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t whole = 0, fraction = 0;
        while (i < text.size() && isDigit(text[i]))
            ++i, ++whole;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && isDigit(text[i]))
                ++i, ++fraction;
        }
        // Counting the digits on both sides lets "5." and ".5" through and refuses a lone ".". In
        // "1.5E+3" the counts are 1 and 1, then one exponent digit, giving 1500; "1e" has none and
        // is refused.
        bool ok = whole + fraction > 0;
        if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-'))
                ++i;
            std::size_t exponent = 0;
            while (i < text.size() && isDigit(text[i]))
                ++i, ++exponent;
            ok = exponent > 0;
        }
        if (!ok || i != text.size())
            failAt(start, "not a number");
        if (text.front() == '+')
            text.remove_prefix(1);   // from_chars takes no "+"
        double d = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        // "1e999" is refused rather than turned into infinity; only the name INF gives that.
        if (r.ec == std::errc::result_out_of_range)
            failAt(start, "the number is beyond the range of a double");
        if (r.ec != std::errc() || r.ptr != text.data() + text.size())
            failAt(start, "not a number");
        return d;
    }

    std::string string()
    {
        const std::size_t start = m_at;
        const std::uint64_t length = count(':', "the string's length");
        expect('"');
        // Compared with what is left, not by adding to m_at, so that a huge length cannot overflow
        // the sum and pass.
        if (length > m_text.size() - m_at)
            failAt(start, "the string's length (" + std::to_string(length)
                              + " bytes) runs past the end of the data");
        hold(start, static_cast<std::size_t>(length));
        // The length alone decides where the content ends, so quotes and semicolons within it are
        // plain bytes: s:3:"a"b"; gives a"b. It counts bytes, not characters.
        std::string out(m_text.substr(m_at, static_cast<std::size_t>(length)));
        m_at += static_cast<std::size_t>(length);
        if (peek() != '"')
            fail("expected the string's closing \" after " + std::to_string(length)
                 + " bytes (its length is wrong)");
        ++m_at;
        expect(';');
        return out;
    }

    void array(Value &v, int depth)
    {
        const std::size_t start = m_at;
        const std::uint64_t n = count(':', "the array's count");
        expect('{');
        // Every entry takes at least four bytes (i:0;N;): a count that the
        // rest of the data cannot hold is refused before anything is made.
        if (n > (m_text.size() - m_at) / 4)
            failAt(start, "the array's count (" + std::to_string(n) + ") is more than the data holds");
        v.kind = Value::Kind::Array;
        // Held before it is made: the entries whole, reserved at once (no
        // growth that would hold up to twice as many), and their keys'
        // bookkeeping while the array is read.
        const std::size_t count = static_cast<std::size_t>(n);
        // The text of string keys is not part of this sum; string() counts it as each key is read.
        hold(start, count * (sizeof(Entry) + kKeyBytes));
        v.entries.reserve(count);
        std::set<std::string> keys;
        for (std::uint64_t i = 0; i < n; ++i) {
            // A key of a wrong kind or a repeated one is found only after it was read, so its
            // start is kept for the message.
            const std::size_t keyAt = m_at;
            Entry e;
            e.key = value(depth);
            if (e.key.kind != Value::Kind::Integer && e.key.kind != Value::Kind::String)
                failAt(keyAt, "an array key must be an integer or a string");
            // PHP keeps one entry per key, and "7" is the key 7.
            const std::string canonical = (e.key.kind == Value::Kind::Integer || isIntegerKey(e.key.string)
                                               ? "i"
                                               : "s")
                                          + e.key.keyText();
            // i:7; and s:1:"7"; both become "i7", so the second is refused, while "07" becomes
            // "s07" and may stand beside 7. The letter in front keeps the two kinds apart.
            if (!keys.insert(canonical).second)
                failAt(keyAt, "the array has the key \"" + e.key.keyText() + "\" twice");
            e.value = value(depth);
            v.entries.push_back(std::move(e));
        }
        expect('}');
        // Given back as soon as this array is done, so that m_held follows what is held at one
        // time: arrays that lie side by side do not add up their bookkeeping, nested ones do.
        m_held -= count * kKeyBytes;   // the keys' bookkeeping goes with `keys`
    }

    // Counts `bytes` more held; refuses the text when that passes the limit.
    void hold(std::size_t at, std::size_t bytes)
    {
        if (bytes > m_limit - m_held)
            failAt(at, "the value would take more than " + std::to_string(m_limit)
                           + " bytes to hold (" + std::to_string(kHeldPerByte)
                           + " times the data's size, at least 16 KiB, at most 64 MiB), more than "
                             "a site's roles ever need");
        m_held += bytes;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_limit;
    std::size_t m_held = 0;
};

}  // namespace

// Dividing before multiplying keeps the product from overflowing for a very long text. The result
// lies between kMinHeld and kMaxHeld; the lower bound leaves room for short texts, whose entries
// take far more memory than their few bytes.
std::size_t heldLimit(std::size_t textSize)
{
    if (textSize > kMaxHeld / kHeldPerByte)
        return kMaxHeld;
    return textSize * kHeldPerByte < kMinHeld ? kMinHeld : textSize * kHeldPerByte;
}

// Counts what a value owns, not the Value object itself: the bytes of its strings and its entries,
// with nested ones added by recursion. This is the same sum that m_held has at the end of a
// successful reading, so a change to what hold() is given belongs here too.
std::size_t held(const Value &v)
{
    std::size_t out = v.kind == Value::Kind::String ? v.string.size() : 0;
    if (v.kind == Value::Kind::Array) {
        out += v.entries.size() * sizeof(Entry);
        for (const Entry &e : v.entries)
            out += held(e.key) + held(e.value);
    }
    return out;
}

std::string Value::keyText() const
{
    return kind == Kind::Integer ? std::to_string(integer) : string;
}

// Returns the first match in the order of the entries, or null. The pointer leads into this Value
// and is good only while its entries stay unchanged.
const Value *Value::find(std::string_view key) const
{
    // An integer key's text is its canonical form: "7" finds the key 7, and
    // "07", which PHP keeps as a string key, finds only that string.
    for (const Entry &e : entries)
        if (e.key.keyText() == key)
            return &e.value;
    return nullptr;
}

bool isIntegerKey(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-')
        digits.remove_prefix(1);
    // "0" passes, while "07" and "-0" are refused for their leading zero, and "" and "-" for
    // having no digit. What passes is thus spelled just as std::to_string would write the number.
    if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || text.size() > 1)))
        return false;
    for (char c : digits)
        if (!isDigit(c))
            return false;
    // Digits alone are not enough: "9223372036854775808" is one beyond 64 bits and so stays a
    // string key.
    std::int64_t n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The key "7" gives a:1:{i:7;b:1;} and "editor" gives a:1:{s:6:"editor";b:1;}. The key needs no
// escaping, as its length in bytes says where it ends.
std::string serializeFlag(std::string_view key)
{
    const std::string k(key);
    const std::string written =
        isIntegerKey(key) ? "i:" + k + ";" : "s:" + std::to_string(key.size()) + ":\"" + k + "\";";
    return "a:1:{" + written + "b:1;}";
}

Value parse(std::string_view text)
{
    return Reader(text).document();
}

}  // namespace phpserial

}  // namespace korvaden
