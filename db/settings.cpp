#include "settings.h"

#include "dbmessages.h"
#include "error.h"
#include "filetrust.h"
#include "paths.h"
#include "text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

// The settings file is a small INI file of our own dialect:
//
//   ; comment            (also "# comment"; only at the start of a line)
//   [dbplova]            a section, named after its connection, or [copy]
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

namespace {

constexpr std::string_view kProtocol = "mysql-5";

enum class Key {
    Protocol,
    HostName,
    Port,
    Database,
    User,
    Password,
    ClientCodepage,
    LibraryLocation,
    TlsCaFile,
    TlsRequired,
    ConnectTimeout,
    ReadTimeout,
    WriteTimeout,
    Role,
};

// The sections a key may be written under, as bits.
enum Sections : unsigned {
    kSchool = 1,   // [dbplova]
    kSite = 2,     // [dbkorvaden]
    kCopy = 4,     // [copy]
    kConnection = kSchool | kSite,
};

struct KeyName {
    Key key;
    std::string_view name;
    unsigned sections;
};

// Every key and the sections it belongs to, in the order the messages list
// them. A key for the site's connection alone is one row with kSite: under
// [dbplova] it is then refused with the section it belongs in.
constexpr std::array<KeyName, 14> kKeys{{
    {Key::Protocol, "Protocol", kConnection},
    {Key::HostName, "HostName", kConnection},
    {Key::Port, "Port", kConnection},
    {Key::Database, "Database", kConnection},
    {Key::User, "User", kConnection},
    {Key::Password, "Password", kConnection},
    {Key::ClientCodepage, "ClientCodepage", kConnection},
    {Key::LibraryLocation, "LibraryLocation", kConnection},
    {Key::TlsCaFile, "TlsCaFile", kConnection},
    {Key::TlsRequired, "TlsRequired", kConnection},
    {Key::ConnectTimeout, "ConnectTimeout", kConnection},
    {Key::ReadTimeout, "ReadTimeout", kConnection},
    {Key::WriteTimeout, "WriteTimeout", kConnection},
    {Key::Role, "Role", kCopy},
}};

constexpr std::string_view kCopySection = "copy";

// Texts travel as UTF-8 both ways, so the connection's character set must
// be one of these.
constexpr std::string_view kCodepages[] = {"utf8", "utf8mb3", "utf8mb4"};

// The most a time limit may be: a day.
constexpr unsigned kMaxTimeout = 86400;

// The sections, in the order of their bits in Sections.
constexpr std::string_view kSections[] = {"dbplova", "dbkorvaden", kCopySection};
constexpr std::string_view kSectionList = "[dbplova], [dbkorvaden] and [copy]";

// Where in the file a problem is: every part optional but the file.
struct Place {
    const std::string &file;
    int line = 0;
    std::string_view section = {};
    std::string_view key = {};
};

[[noreturn]] void fail(const Place &at, const std::string &what)
{
    std::string where = render(msg::kSettingsWhereFile, {at.file});
    if (at.line > 0)
        where += render(msg::kSettingsWhereLine, {std::to_string(at.line)});
    if (!at.section.empty())
        where += render(msg::kSettingsWhereSection, {at.section});
    if (!at.key.empty())
        where += render(msg::kSettingsWhereKey, {at.key});
    throw SettingsError(render(msg::kSettingsError, {where, what}));
}

// A key as written in the file, before it is checked.
struct RawValue {
    std::string value;
    int line = 0;
};

struct RawSection {
    int line = 0;
    std::map<Key, RawValue> values;
};

// Letters, digits, '_' and '-'; beyond ASCII the Latin letters (accented
// letters of the Western European languages).
bool isWordCharacter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
           || c == '-' || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}

// Names are only repeated in messages when they look like names: a stray
// line of a password must not be echoed back. `name` is valid UTF-8.
bool isWord(std::string_view name)
{
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        char32_t c = lead;
        std::size_t length = 1;
        if (lead >= 0xC0 && lead < 0xE0 && i + 1 < name.size()) {
            c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
            length = 2;
        } else if (lead >= 0x80) {
            return false;   // beyond U+07FF: not a Latin letter
        }
        if (!isWordCharacter(c))
            return false;
        i += length;
    }
    return !name.empty();
}

// The value of one to five decimal digits and nothing else (no sign, no
// blank); 0 for any other text, which every caller refuses.
unsigned smallNumber(std::string_view v)
{
    if (v.empty() || v.size() > 5)
        return 0;
    unsigned n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// The bit of a section in Sections; 0 for a name that is not a section.
unsigned sectionBit(std::string_view section)
{
    for (std::size_t i = 0; i < std::size(kSections); ++i)
        if (section == kSections[i])
            return 1u << i;
    return 0;
}

// The keys a section may hold, in table order.
std::vector<KeyName> keysOf(std::string_view section)
{
    std::vector<KeyName> out;
    for (const KeyName &k : kKeys)
        if (k.sections & sectionBit(section))
            out.push_back(k);
    return out;
}

std::string_view nameOf(Key key)
{
    for (const KeyName &k : kKeys)
        if (k.key == key)
            return k.name;
    return {};
}

std::optional<Key> keyByName(std::string_view section, std::string_view name)
{
    for (const KeyName &k : keysOf(section))
        if (name == k.name)
            return k.key;
    return std::nullopt;
}

std::string keyList(std::string_view section)
{
    const std::vector<KeyName> keys = keysOf(section);
    if (keys.size() == 1)
        return render(msg::kSettingsOnlyKey, {keys.front().name});
    std::string names;
    for (const KeyName &k : keys) {
        if (!names.empty())
            names += ", ";
        names += k.name;
    }
    return render(msg::kSettingsKeysAre, {names});
}

// "[copy]", "[dbkorvaden]" or "[dbplova] or [dbkorvaden]".
std::string sectionNames(unsigned sections)
{
    std::string out;
    for (std::size_t i = 0; i < std::size(kSections); ++i)
        if (sections & (1u << i))
            out += (out.empty() ? "[" : " or [") + std::string(kSections[i]) + "]";
    return out;
}

std::string unknownKeyMessage(std::string_view section, const std::string &key)
{
    for (const KeyName &k : keysOf(section))
        if (text::equalsIgnoringCase(key, k.name))
            return render(msg::kSettingsUnknownKeyTypo, {key, k.name});
    // A key of another section: most likely written under the wrong
    // heading.
    for (const KeyName &k : kKeys)
        if (text::equalsIgnoringCase(key, k.name))
            return render(msg::kSettingsUnknownKeyElsewhere, {key, k.name, sectionNames(k.sections)});
    return render(msg::kSettingsUnknownKey, {key, keyList(section)});
}

// Parses the value part of a line (everything after '='), see the comment at
// the top of this file.
std::string parseValue(std::string_view raw, const Place &at)
{
    const std::string_view value = text::trimmed(raw);
    if (!text::startsWith(value, "\""))
        return std::string(value);
    std::string out;
    out.reserve(value.size());
    std::size_t i = 1;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= value.size())
                break;   // reported below as unterminated
            const char next = value[i + 1];
            if (next != '"' && next != '\\')
                fail(at, render(msg::kSettingsBadBackslash));
            out += next;
            ++i;
            continue;
        }
        out += c;
    }
    if (i >= value.size())
        fail(at, render(msg::kSettingsNoClosingQuote));
    if (!text::trimmed(value.substr(i + 1)).empty())
        fail(at, render(msg::kSettingsTextAfterQuote));
    return out;
}

std::map<std::string, RawSection, std::less<>> parse(const std::string &file, std::string_view all)
{
    std::map<std::string, RawSection, std::less<>> sections;
    RawSection *current = nullptr;
    std::string currentName;
    int lineNo = 0;
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        if (text::endsWith(line, "\r"))
            line.remove_suffix(1);
        const std::string_view trimmed = text::trimmed(line);
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#')
            continue;

        if (trimmed.front() == '[') {
            if (trimmed.back() != ']')
                fail(Place{file, lineNo}, render(msg::kSettingsSectionLine));
            const std::string name(text::trimmed(trimmed.substr(1, trimmed.size() - 2)));
            bool known = false;
            for (std::string_view s : kSections)
                known = known || name == s;
            if (!known && !isWord(name))
                fail(Place{file, lineNo}, render(msg::kSettingsUnknownSection, {kSectionList}));
            if (!known)
                fail(Place{file, lineNo}, render(msg::kSettingsUnknownSectionTypo, {name, kSectionList}));
            currentName = name;
            current = &sections[name];
            if (current->line == 0)
                current->line = lineNo;
            continue;
        }

        const std::size_t eq = trimmed.find('=');
        if (eq == std::string_view::npos)
            fail(Place{file, lineNo, currentName}, render(msg::kSettingsExpectedKeyValue));
        const std::string keyName(text::trimmed(trimmed.substr(0, eq)));
        if (!isWord(keyName))
            fail(Place{file, lineNo, currentName}, render(msg::kSettingsNotAKeyName));
        if (!current)
            fail(Place{file, lineNo}, render(msg::kSettingsKeyBeforeSection, {keyName}));
        const std::optional<Key> key = keyByName(currentName, keyName);
        if (!key)
            fail(Place{file, lineNo, currentName}, unknownKeyMessage(currentName, keyName));
        const Place at{file, lineNo, currentName, keyName};
        const auto [it, inserted] = current->values.try_emplace(*key, RawValue{});
        if (!inserted)
            fail(at, render(msg::kSettingsKeySetTwice, {std::to_string(it->second.line)}));
        it->second = RawValue{parseValue(trimmed.substr(eq + 1), at), lineNo};
    }
    return sections;
}

ConnectionSettings build(const std::string &file, const std::string &name, const RawSection *raw)
{
    if (!raw)
        fail(Place{file}, render(msg::kSettingsSectionMissing, {name}));
    ConnectionSettings s = ConnectionSettings::defaults(name);
    for (const KeyName &k : keysOf(name)) {
        const auto found = raw->values.find(k.key);
        if (found == raw->values.end())
            continue;
        const std::string &v = found->second.value;
        const Place at{file, found->second.line, name, k.name};
        switch (k.key) {
        case Key::Protocol:
            if (v != kProtocol)
                fail(at, render(msg::kSettingsBadProtocol, {v, kProtocol}));
            s.protocol = v;
            break;
        case Key::HostName:
            if (v.empty())
                fail(at, render(msg::kSettingsEmptyHostName));
            // A blank or ";" is never part of a host name; most likely a
            // comment was written after the value.
            if (v.find_first_of(" \t;") != std::string::npos)
                fail(at, render(msg::kSettingsBadHostName, {v}));
            s.hostName = v;
            break;
        case Key::Port: {
            const unsigned port = smallNumber(v);
            if (port < 1 || port > 65535)
                fail(at, render(msg::kSettingsBadPort, {v}));
            s.port = static_cast<std::uint16_t>(port);
            break;
        }
        case Key::Database: s.database = v; break;
        case Key::User: s.user = v; break;
        case Key::Password: s.password = v; break;
        case Key::ClientCodepage: {
            bool known = false;
            for (std::string_view codepage : kCodepages)
                known = known || v == codepage;
            if (!known)
                fail(at, render(msg::kSettingsBadCodepage, {v}));
            s.clientCodepage = v;
            break;
        }
        case Key::LibraryLocation: s.libraryLocation = v; break;
        case Key::TlsCaFile: s.tlsCaFile = v; break;
        case Key::TlsRequired:
            if (text::equalsIgnoringCase(v, "true"))
                s.tlsRequired = true;
            else if (text::equalsIgnoringCase(v, "false"))
                s.tlsRequired = false;
            else
                fail(at, render(msg::kSettingsNotTrueOrFalse, {v}));
            break;
        case Key::ConnectTimeout:
        case Key::ReadTimeout:
        case Key::WriteTimeout: {
            const unsigned seconds = smallNumber(v);
            if (seconds < 1 || seconds > kMaxTimeout)
                fail(at, render(msg::kSettingsBadSeconds, {v, std::to_string(kMaxTimeout)}));
            (k.key == Key::ConnectTimeout ? s.connectTimeout
             : k.key == Key::ReadTimeout  ? s.readTimeout
                                          : s.writeTimeout) = seconds;
            break;
        }
        case Key::Role:
            break;   // not a connection's key: keyByName never gives it here
        }
    }
    for (Key required : {Key::HostName, Key::Password}) {
        if (!raw->values.count(required))
            fail(Place{file, 0, name, nameOf(required)},
                 render(msg::kSettingsKeyRequired));
    }
    return s;
}

// The [copy] section; absent as a whole, everything takes its default.
CopySettings buildCopy(const RawSection *raw)
{
    CopySettings s;
    if (!raw)
        return s;
    if (const auto role = raw->values.find(Key::Role); role != raw->values.end())
        s.role = role->second.value;
    return s;
}

struct CloseFile {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

FilePtr openForReading(const std::string &file)
{
#if defined(_WIN32)
    return FilePtr(_wfopen(text::toWide(file).c_str(), L"rb"));
#else
    return FilePtr(std::fopen(file.c_str(), "rb"));
#endif
}

} // namespace

#if defined(_WIN32)
std::vector<unsigned char> currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::vector<unsigned char> out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        out.resize(GetLengthSid(sid));
        if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid))
            out.clear();
    }
    CloseHandle(token);
    return out;
}

#endif

std::vector<SettingKey> settingKeys()
{
    std::vector<SettingKey> out;
    for (const KeyName &k : kKeys) {
        SettingKey key{std::string(k.name), {}};
        for (std::size_t i = 0; i < std::size(kSections); ++i)
            if (k.sections & (1u << i))
                key.sections.emplace_back(kSections[i]);
        out.push_back(std::move(key));
    }
    return out;
}

ConnectionSettings ConnectionSettings::defaults(const std::string &name)
{
    ConnectionSettings s;
    s.name = name;
    if (name == "dbkorvaden") {
        s.database = "wp_8vnal";
        s.user = "wp_fqnbx";
    } else {
        s.database = "tallavent";
        s.user = "plova";
    }
#if defined(_WIN32)
    s.libraryLocation = "C:\\TALLAVENT\\libmysql.dll";
#endif
    return s;
}

std::string defaultSettingsFile()
{
    // Without the user's own folder there is no default (see programFileIn).
    return programFileIn(userConfigFolder(), "korvaden.ini");
}

std::string noUserFolderMessage()
{
#if defined(_WIN32)
    return render(msg::kNoUserFolderWindows);
#else
    return render(msg::kNoUserFolder);
#endif
}

Settings loadSettings(const std::string &file, const std::string &exampleFile)
{
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(pathFromUtf8(file), ec);
    if (!std::filesystem::exists(status) && !exampleFile.empty())
        fail(Place{file}, render(msg::kSettingsMissingWithExample, {exampleFile}));
    if (!std::filesystem::exists(status))
        fail(Place{file}, render(msg::kSettingsMissing));
    if (std::filesystem::is_directory(status))
        fail(Place{file}, render(msg::kSettingsIsFolder));
    const FilePtr f = openForReading(file);
    if (!f)
        fail(Place{file}, render(msg::kSettingsUnreadable, {std::strerror(errno)}));
    std::string bytes;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;)
        bytes.append(buffer, n);
    if (std::ferror(f.get()))
        fail(Place{file}, render(msg::kSettingsUnreadable, {std::strerror(errno)}));

    if (!text::isValidUtf8(bytes))
        fail(Place{file}, render(msg::kSettingsNotUtf8));
    std::string_view all(bytes);
    if (text::startsWith(all, "\xEF\xBB\xBF"))   // byte-order mark some editors write
        all.remove_prefix(3);
    const auto sections = parse(file, all);

    bool holdsPassword = false;
    for (const auto &[name, section] : sections)
        holdsPassword = holdsPassword || section.values.count(Key::Password) > 0;
    // A file that holds passwords must be the user's and private (see
    // filetrust::secretsProblem).
    if (holdsPassword)
        if (const std::string problem = filetrust::secretsProblem(file, f.get()); !problem.empty())
            fail(Place{file}, problem);

    const auto find = [&](const std::string &name) -> const RawSection * {
        const auto it = sections.find(name);
        return it == sections.end() ? nullptr : &it->second;
    };
    Settings out;
    out.file = file;
    out.dbplova = build(file, "dbplova", find("dbplova"));
    out.dbkorvaden = build(file, "dbkorvaden", find("dbkorvaden"));
    out.copy = buildCopy(find(std::string(kCopySection)));
    return out;
}
