/*
 * Makes the texts of the startup error box and the program's title, and finds out where in the
 * loaded program an error was raised. For an exception, the path runs from its raise address
 * through locateCode(), which gives a module's file name and an offset, to the overload of
 * startupErrorText() that fills the message pattern and limits its length. The executable's own
 * path serves as the fallback module when no better one is found. Windows and the other systems
 * differ only in how paths, modules and lower case are obtained; the results have the same form.
 */
#include "app/boxtexts.h"

#include "app/appmessages.h"

#include "db/error.h"
#include "db/paths.h"
#include "db/text.h"

#include <utf8.h>

#include <cstdio>
#include <locale>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace korvaden {

namespace {

// Applies to the whole finished text, with type, module and line breaks, not to the message alone.
constexpr std::size_t kStartupTextLimit = 1024;

// Returns what follows the last separator: the whole path when there is none, an empty string when
// the path ends in one.
std::string fileNameOf(const std::string &path)
{
    std::size_t separator = path.rfind('/');
#if defined(_WIN32)
    const std::size_t backslash = path.rfind('\\');
    // Windows accepts both separators, even mixed, so the later one counts: "C:\a/b.exe" gives
    // "b.exe". Elsewhere a backslash is an ordinary character of a file name and must not split
    // it.
    if (backslash != std::string::npos && (separator == std::string::npos || backslash > separator))
        separator = backslash;
#endif
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Unicode lower case of well-formed UTF-8 text, character by character.
std::string lowerCase(const std::string &s)
{
#if defined(_WIN32)
    std::wstring wide = text::toWide(s);
    // The call changes the buffer in place and takes its length, so the text needs no terminator
    // and keeps its number of UTF-16 units.
    if (!wide.empty())
        CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return text::fromWide(wide);
#else
    // The C library's case tables for all of Unicode come with a UTF-8
    // locale; without one, only ASCII letters change.
    static const std::locale utf8 = [] {
        // Constructing a named locale throws when the system lacks it; catching that here lets the
        // title still be made. The result is static, so the lookup happens once.
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception &) {
            return std::locale::classic();
        }
    }();
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
    std::string out;
    out.reserve(s.size());
    // The unchecked functions don't validate: a sequence cut short at the end would be read past
    // it. The caller therefore has to pass well-formed text, which applicationTitle() gets from
    // fromUtf8Lossy().
    for (auto it = s.begin(); it != s.end();) {
        const auto c = static_cast<wchar_t>(utf8::unchecked::next(it));
        // A lower-case letter may take a different number of bytes than its capital, so the result
        // is built apart instead of written over the input.
        utf8::unchecked::append(static_cast<char32_t>(ctype.tolower(c)), std::back_inserter(out));
    }
    return out;
#endif
}

// Gives at least eight upper-case digits, padded with zeros: 0x1A2B becomes "00001A2B". A larger
// value gets more digits and is not cut; the 16 that 64 bits can need fit the buffer.
std::string hex8(std::uintptr_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08llX", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace

// Takes the file name up to its first dot, not its last, and lowers all but the first character:
// "/opt/KORVADEN.v2.bin" gives "Korvaden".
std::string applicationTitle(const std::string &path)
{
    std::string title = text::fromUtf8Lossy(fileNameOf(path));
    const std::size_t dot = title.find('.');
    if (dot != std::string::npos)
        title.resize(dot);
    // Reached with no path, or with a name that begins with a dot. Without this return, substr(1)
    // on the empty title below would throw.
    if (title.empty())
        return title;
    // The first character keeps its case, however many bytes it has.
    std::size_t first = 1;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. For a leading "É", C3 89, the second
    // byte matches and first becomes 2, so the cut doesn't fall inside the character.
    while (first < title.size() && (static_cast<unsigned char>(title[first]) & 0xC0) == 0x80)
        ++first;
    return title.substr(0, first) + lowerCase(title.substr(first));
}

std::string executablePath()
{
#if defined(_WIN32)
    return moduleFileName(nullptr);
#else
    std::string buffer(4096, '\0');
    // readlink() adds no terminator and returns the count of bytes written, or -1 on failure. The
    // buffer is sized by that count, so a failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
#endif
}

// Starts from the executable's name and offset 0, and replaces them only as far as the system can
// tell more. A null address keeps both.
CodeLocation locateCode(const void *address)
{
    CodeLocation location{fileNameOf(executablePath()), 0};
    if (!address)
        return location;
#if defined(_WIN32)
    HMODULE module = nullptr;
    // With the address flag, the argument is read as an address inside the module, not as a name.
    // The other flag leaves the module's reference count alone, so there is no handle to free
    // afterwards.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                               | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module)) {
        if (const std::string path = moduleFileName(module); !path.empty())
            location.module = fileNameOf(path);
        // A module's handle is its load address, so the difference doesn't depend on where it was
        // loaded: 0x7FF600012345 in a module at 0x7FF600000000 gives 0x12345.
        location.offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
    }
#else
    Dl_info info{};
    // Returns zero when no loaded object contains the address; the defaults then stand.
    if (dladdr(address, &info) && info.dli_fbase) {
        // The main program may be reported without a name.
        if (info.dli_fname && *info.dli_fname)
            location.module = fileNameOf(info.dli_fname);
        location.offset = reinterpret_cast<std::uintptr_t>(address)
                          - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
#endif
    return location;
}

std::string startupErrorText(const std::string &typeName, const std::string &module,
                             std::uintptr_t offset, const std::string &message,
                             const std::string &lineBreak)
{
    // Closes the message with a period only if it has text and doesn't already end in one: "No
    // file" gets one, "No file." and an empty message don't.
    const std::string period = !message.empty() && message.back() != '.' ? "." : "";
    // The order follows the pattern's %1 to %6, where %4, the line break, is used twice. With type
    // "Error", module "korvaden", offset 0x1234 and message "No file", the text is "Exception
    // Error in module korvaden at 00001234.", a break, "No file." and another break.
    std::string out =
        render(msg::kStartupErrorBox, {typeName, module, hex8(offset), lineBreak, message, period});
    text::truncateCharacters(out, kStartupTextLimit);
    return out;
}

std::string startupErrorText(const std::exception &error, const std::string &lineBreak)
{
    // The cast is on a pointer so that an exception of another type gives null instead of
    // throwing. Such an exception has no raise address to ask for, and its box names the
    // executable at 00000000.
    const auto *own = dynamic_cast<const Error *>(&error);
    const CodeLocation where = locateCode(own ? own->raiseAddress() : nullptr);
    return startupErrorText(errorTypeName(error), where.module, where.offset, errorMessage(error),
                            lineBreak);
}

}  // namespace korvaden
