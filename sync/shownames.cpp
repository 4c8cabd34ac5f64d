#include "shownames.h"

#include <cstdio>

namespace {

// The escape for one byte, or an empty text to keep the byte as it is.
// Every rule of what is made visible lives here.
std::string_view shownAs(unsigned char byte, char (&buffer)[8])
{
    if (byte < 0x20 || byte == 0x7f) {
        std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
        return buffer;
    }
    return {};
}

}  // namespace

std::string shownText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char buffer[8];
    for (const char c : text) {
        const std::string_view escaped = shownAs(static_cast<unsigned char>(c), buffer);
        if (escaped.empty())
            out += c;
        else
            out += escaped;
    }
    return out;
}
