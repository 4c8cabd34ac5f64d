#include "db/text.h"

#include <utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace korvaden {

namespace text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode space separator (or U+0085) that starts `s`, or 0.
std::size_t leadingWideSpace(std::string_view s)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() >= 2 && at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0))
        return 2;
    if (s.size() < 3)
        return 0;
    const unsigned char a = at(0), b = at(1), c = at(2);
    if (a == 0xE1 && b == 0x9A && c == 0x80)   // U+1680
        return 3;
    if (a == 0xE2 && b == 0x80
        && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF))   // U+2000-200A, 2028, 2029, 202F
        return c >= 0x80 ? 3 : 0;
    if (a == 0xE2 && b == 0x81 && c == 0x9F)   // U+205F
        return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80)   // U+3000
        return 3;
    return 0;
}

// Length of the Unicode space separator that ends `s`, or 0.
std::size_t trailingWideSpace(std::string_view s)
{
    for (std::size_t n : {std::size_t(2), std::size_t(3)})
        if (s.size() >= n && leadingWideSpace(s.substr(s.size() - n)) == n)
            return n;
    return 0;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isValidUtf8(std::string_view s)
{
    // Every text value of every statement passes here, and most of their
    // bytes are ASCII, which needs no decoding: runs of it are skipped eight
    // bytes at a time, and only the characters beyond it are decoded (and
    // checked) by utfcpp, one at a time.
    const char *const begin = s.data();
    const char *const end = begin + s.size();
    const char *p = begin;
    while (p != end) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        while (p != end && static_cast<unsigned char>(*p) < 0x80)
            ++p;
        if (p == end)
            return true;
        try {
            utf8::next(p, end);
        } catch (const utf8::exception &) {
            return false;
        }
    }
    return true;
}

std::string fromUtf8Lossy(std::string_view s)
{
    if (isValidUtf8(s))
        return std::string(s);
    auto invalid = utf8::find_invalid(s.begin(), s.end());
    std::string out;
    out.reserve(s.size() + 8);
    auto from = s.begin();
    while (invalid != s.end()) {
        // The bytes that failed are replaced one by one: the decoder starts
        // afresh at the byte after a bad one, so a broken sequence of three
        // bytes gives three replacement characters.
        out.append(from, invalid);
        out += kReplacement;
        from = invalid + 1;
        invalid = utf8::find_invalid(from, s.end());
    }
    out.append(from, s.end());
    return out;
}

std::size_t characterCount(std::string_view s)
{
    // Every byte but a continuation byte starts a character. This counts
    // well-formed text exactly and never reads past the end of any text.
    std::size_t n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void truncateCharacters(std::string &s, std::size_t characters)
{
    // Fewer bytes than the limit: fewer characters too.
    if (s.size() <= characters)
        return;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == characters) {
            s.resize(i);
            return;
        }
    }
}

std::size_t characterIndex(std::string_view s, std::size_t offset)
{
    return characterCount(s.substr(0, std::min(offset, s.size())));
}

std::string_view trimmed(std::string_view s)
{
    for (;;) {
        if (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front())))
            s.remove_prefix(1);
        else if (const std::size_t n = leadingWideSpace(s))
            s.remove_prefix(n);
        else
            break;
    }
    for (;;) {
        if (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back())))
            s.remove_suffix(1);
        else if (const std::size_t n = trailingWideSpace(s))
            s.remove_suffix(n);
        else
            break;
    }
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(),
                         [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string toLatin1(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (auto it = s.begin(); it != s.end();) {
        const std::uint32_t c = utf8::unchecked::next(it);
        out += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string toLowerAscii(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

char upperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args)
{
    std::string out;
    out.reserve(pattern.size() + 32);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (index < args.size()) {
                out += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

#if defined(_WIN32)
std::wstring toWide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string fromWide(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                      0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}
#endif

}  // namespace text

}  // namespace korvaden
