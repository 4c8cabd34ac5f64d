#include "db/settings.h"

#include "db/dbmessages.h"
#include "db/error.h"
#include "db/filetrust.h"
#include "db/ini.h"
#include "db/paths.h"
#include "db/shownames.h"
#include "db/text.h"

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
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvaden {

namespace {

using ini::fail;
using ini::Place;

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
    Tls,
    ConnectTimeout,
    ReadTimeout,
    WriteTimeout,
    TablePrefix,
    Role,
    Action,
    Limit,
    MailTo,
    MailFrom,
    When,
    Fields,
};

// The sections a key may be written under, as bits.
enum Sections : unsigned {
    kSchool = 1,   // [dbplova]
    kSite = 2,     // [dbkorvaden]
    kCopy = 4,     // [copy]
    kLeavers = 8,  // [leavers]
    kNotify = 16,  // [notify]
    kUpdates = 32, // [updates]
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
constexpr std::array<KeyName, 22> kKeys{{
    {Key::Protocol, "Protocol", kConnection},
    {Key::HostName, "HostName", kConnection | kNotify},
    {Key::Port, "Port", kConnection | kNotify},
    {Key::Database, "Database", kConnection},
    {Key::User, "User", kConnection | kNotify},
    {Key::Password, "Password", kConnection | kNotify},
    {Key::ClientCodepage, "ClientCodepage", kConnection},
    {Key::LibraryLocation, "LibraryLocation", kConnection},
    {Key::TlsCaFile, "TlsCaFile", kConnection | kNotify},
    {Key::TlsRequired, "TlsRequired", kConnection},
    // The site's connection alone is encrypted by default (see
    // ConnectionSettings::defaults), so the switch that turns that off is
    // the site's alone (and the mail server's, with other values).
    {Key::Tls, "Tls", kSite | kNotify},
    {Key::ConnectTimeout, "ConnectTimeout", kConnection},
    {Key::ReadTimeout, "ReadTimeout", kConnection},
    {Key::WriteTimeout, "WriteTimeout", kConnection},
    {Key::TablePrefix, "TablePrefix", kSite},
    {Key::Role, "Role", kCopy},
    {Key::Action, "Action", kLeavers | kUpdates},
    {Key::Limit, "Limit", kLeavers | kUpdates},
    {Key::MailTo, "MailTo", kNotify},
    {Key::MailFrom, "MailFrom", kNotify},
    {Key::When, "When", kNotify},
    {Key::Fields, "Fields", kUpdates},
}};

constexpr std::string_view kCopySection = "copy";
constexpr std::string_view kLeaversSection = "leavers";
constexpr std::string_view kNotifySection = "notify";
constexpr std::string_view kUpdatesSection = "updates";

// Texts travel as UTF-8 both ways, so the connection's character set must
// be one of these.
constexpr std::string_view kCodepages[] = {"utf8", "utf8mb3", "utf8mb4"};

// The most a time limit may be: a day.
constexpr unsigned kMaxTimeout = 86400;

// The sections, in the order of their bits in Sections.
constexpr std::string_view kSections[] = {"dbplova",       "dbkorvaden",   kCopySection,
                                          kLeaversSection, kNotifySection, kUpdatesSection};

// "[dbplova], [dbkorvaden], [copy], [leavers], [notify] and [updates]":
// every section, in table order.
std::string sectionList()
{
    std::string out;
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
        if (i > 0)
            out += i + 1 == std::size(kSections) ? " and " : ", ";
        out += "[" + std::string(kSections[i]) + "]";
    }
    return out;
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

// "[copy]", "[dbplova] or [dbkorvaden]" or "[dbplova], [dbkorvaden] or
// [notify]".
std::string sectionNames(unsigned sections)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(kSections); ++i)
        if (sections & (1u << i))
            names.push_back("[" + std::string(kSections[i]) + "]");
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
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



std::map<std::string, RawSection, std::less<>> parse(const std::string &file, std::string_view all)
{
    std::map<std::string, RawSection, std::less<>> sections;
    RawSection *current = nullptr;
    ini::Handler handler;
    handler.section = [&](const std::string &name, int line) {
        const bool known = sectionBit(name) != 0;
        if (!known && !ini::isWord(name))
            fail(Place{file, line}, render(msg::kSettingsUnknownSection, {sectionList()}));
        if (!known)
            fail(Place{file, line}, render(msg::kSettingsUnknownSectionTypo, {name, sectionList()}));
        current = &sections[name];
        if (current->line == 0)
            current->line = line;
    };
    handler.entry = [&](const std::string &section, const std::string &keyName, std::string_view raw, int line) {
        const std::optional<Key> key = keyByName(section, keyName);
        if (!key)
            fail(Place{file, line, section}, unknownKeyMessage(section, keyName));
        const Place at{file, line, section, keyName};
        const auto [it, inserted] = current->values.try_emplace(*key, RawValue{});
        if (!inserted)
            fail(at, render(msg::kSettingsKeySetTwice, {std::to_string(it->second.line)}));
        it->second = RawValue{ini::parseValue(raw, at), line};
        // The client library takes its texts up to their first NUL: a
        // password with one would log in as its start.
        if (it->second.value.find('\0') != std::string::npos)
            fail(at, render(msg::kSettingsNulInValue));
    };
    ini::read(file, all, handler);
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
                fail(at, render(msg::kSettingsBadProtocol, {shownText(v), kProtocol}));
            s.protocol = v;
            break;
        case Key::HostName:
            if (v.empty())
                fail(at, render(msg::kSettingsEmptyHostName));
            // A blank or ";" is never part of a host name; most likely a
            // comment was written after the value.
            if (v.find_first_of(" \t;") != std::string::npos)
                fail(at, render(msg::kSettingsBadHostName, {shownText(v)}));
            s.hostName = v;
            break;
        case Key::Port: {
            const unsigned port = smallNumber(v);
            if (port < 1 || port > 65535)
                fail(at, render(msg::kSettingsBadPort, {shownText(v)}));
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
                fail(at, render(msg::kSettingsBadCodepage, {shownText(v)}));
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
                fail(at, render(msg::kSettingsNotTrueOrFalse, {shownText(v)}));
            break;
        case Key::Tls:
            if (!text::equalsIgnoringCase(v, "off") && !text::equalsIgnoringCase(v, "on"))
                fail(at, render(msg::kSettingsNotOnOrOff, {shownText(v)}));
            s.tlsTurnedOff = text::equalsIgnoringCase(v, "off");
            s.tlsWhenOffered = !s.tlsTurnedOff;
            break;
        case Key::ConnectTimeout:
        case Key::ReadTimeout:
        case Key::WriteTimeout: {
            const unsigned seconds = smallNumber(v);
            if (seconds < 1 || seconds > kMaxTimeout)
                fail(at, render(msg::kSettingsBadSeconds, {shownText(v), std::to_string(kMaxTimeout)}));
            (k.key == Key::ConnectTimeout ? s.connectTimeout
             : k.key == Key::ReadTimeout  ? s.readTimeout
                                          : s.writeTimeout) = seconds;
            break;
        }
        case Key::TablePrefix:
            // WordPress's own rule (wpdb::set_prefix): letters, digits and
            // underscores; it refuses an empty prefix too. Nothing else may
            // reach a statement's text. Under [dbplova] the key is refused
            // as one of another section's.
            if (v.empty())
                fail(at, render(msg::kSettingsEmptyTablePrefix));
            for (const char c : v)
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                    fail(at, render(msg::kSettingsBadTablePrefix, {shownText(v)}));
            s.tablePrefix = v;
            break;
        case Key::Role:
        case Key::Action:
        case Key::Limit:
        case Key::MailTo:
        case Key::MailFrom:
        case Key::When:
        case Key::Fields:
            break;   // not a connection's key: keyByName never gives it here
        }
    }
    if (s.tlsTurnedOff && (s.tlsRequired || !s.tlsCaFile.empty())) {
        const RawValue &off = raw->values.at(Key::Tls);
        fail(Place{file, off.line, name, "Tls"}, render(msg::kSettingsTlsOffButRequired));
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

// The [leavers] section; absent as a whole, everything takes its default.
LeaverSettings buildLeavers(const std::string &file, const RawSection *raw)
{
    LeaverSettings s;
    if (!raw)
        return s;
    if (const auto action = raw->values.find(Key::Action); action != raw->values.end()) {
        const std::string &v = action->second.value;
        if (v == "report")
            s.action = LeaverSettings::Action::Report;
        else if (v == "remove-role")
            s.action = LeaverSettings::Action::RemoveRole;
        else
            fail(Place{file, action->second.line, kLeaversSection, "Action"}, render(msg::kSettingsBadAction, {shownText(v)}));
    }
    if (const auto limit = raw->values.find(Key::Limit); limit != raw->values.end()) {
        const std::string &v = limit->second.value;
        const std::optional<Limit> parsed = Limit::parse(v);
        if (!parsed)
            fail(Place{file, limit->second.line, kLeaversSection, "Limit"},
                 render(msg::kSettingsBadLimit, {shownText(v), std::to_string(Limit::kMaxCount)}));
        s.limit = *parsed;
    }
    return s;
}

// The [updates] section; none without it, its keys' defaults where the
// section leaves them out.
std::optional<UpdateSettings> buildUpdates(const std::string &file, const RawSection *raw)
{
    if (!raw)
        return std::nullopt;
    UpdateSettings s;
    const auto at = [&](const RawValue &v, std::string_view key) {
        return Place{file, v.line, kUpdatesSection, key};
    };
    if (const auto action = raw->values.find(Key::Action); action != raw->values.end()) {
        const std::string &v = action->second.value;
        if (v == "report")
            s.action = UpdateSettings::Action::Report;
        else if (v == "apply")
            s.action = UpdateSettings::Action::Apply;
        else
            fail(at(action->second, "Action"), render(msg::kSettingsBadUpdateAction, {shownText(v)}));
    }
    if (const auto fields = raw->values.find(Key::Fields); fields != raw->values.end()) {
        s.email = s.displayName = s.niceName = false;
        const std::string_view v = fields->second.value;
        if (text::trimmed(v).empty())
            fail(at(fields->second, "Fields"), render(msg::kSettingsNoFields));
        for (std::size_t from = 0; from <= v.size();) {
            const std::size_t comma = std::min(v.find(',', from), v.size());
            const std::string_view field = text::trimmed(v.substr(from, comma - from));
            from = comma + 1;
            if (field == "email")
                s.email = true;
            else if (field == "display_name")
                s.displayName = true;
            else if (field == "user_nicename")
                s.niceName = true;
            else
                fail(at(fields->second, "Fields"), render(msg::kSettingsBadField, {shownText(field)}));
        }
    }
    if (const auto limit = raw->values.find(Key::Limit); limit != raw->values.end()) {
        const std::string &v = limit->second.value;
        const std::optional<Limit> parsed = Limit::parse(v);
        if (!parsed)
            fail(at(limit->second, "Limit"),
                 render(msg::kSettingsBadUpdateLimit, {shownText(v), std::to_string(Limit::kMaxCount)}));
        s.limit = *parsed;
    }
    return s;
}

// A plain address, local@domain, in printable ASCII without blanks, quotes,
// brackets, commas or semicolons: what a mail's header and the server's
// envelope take as it is, and nothing that could end or add a header line.
bool isMailAddress(std::string_view a)
{
    const std::size_t at = a.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos)
        return false;
    for (const char c : a)
        if (c <= ' ' || c >= 0x7F || std::string_view("\"(),:;<>[\\]").find(c) != std::string_view::npos)
            return false;
    const std::string_view domain = a.substr(at + 1);
    return domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string_view::npos;
}

// The [notify] section; absent, or present without a key (as the example
// file has it), no mail is sent.
NotifySettings buildNotify(const std::string &file, const RawSection *raw)
{
    NotifySettings s;
    if (!raw || raw->values.empty())
        return s;
    s.configured = true;
    const std::string_view name = kNotifySection;
    const auto value = [&](Key key) -> const RawValue * {
        const auto found = raw->values.find(key);
        return found == raw->values.end() ? nullptr : &found->second;
    };
    const auto at = [&](Key key) { return Place{file, value(key) ? value(key)->line : 0, name, nameOf(key)}; };
    for (const Key required : {Key::HostName, Key::MailTo, Key::MailFrom})
        if (!value(required))
            fail(at(required), render(msg::kSettingsKeyRequired));
    s.hostName = value(Key::HostName)->value;
    if (s.hostName.empty())
        fail(at(Key::HostName), render(msg::kSettingsEmptyHostName));
    if (s.hostName.find_first_of(" \t;/@[]") != std::string::npos)
        fail(at(Key::HostName), render(msg::kSettingsBadMailHost, {s.hostName}));
    if (const RawValue *tls = value(Key::Tls)) {
        if (tls->value == "starttls")
            s.tls = NotifySettings::Tls::StartTls;
        else if (tls->value == "tls")
            s.tls = NotifySettings::Tls::Implicit;
        else if (tls->value == "off")
            s.tls = NotifySettings::Tls::Off;
        else
            fail(at(Key::Tls), render(msg::kSettingsBadMailTls, {tls->value}));
    }
    s.port = s.tls == NotifySettings::Tls::Implicit ? 465 : s.tls == NotifySettings::Tls::Off ? 25 : 587;
    if (const RawValue *port = value(Key::Port)) {
        const unsigned n = smallNumber(port->value);
        if (n < 1 || n > 65535)
            fail(at(Key::Port), render(msg::kSettingsBadPort, {port->value}));
        s.port = static_cast<std::uint16_t>(n);
    }
    if (value(Key::User))
        s.user = value(Key::User)->value;
    if (value(Key::Password))
        s.password = value(Key::Password)->value;
    if (value(Key::User) && !value(Key::Password))
        fail(at(Key::Password), render(msg::kSettingsUserNeedsPassword));
    if (!value(Key::User) && value(Key::Password))
        fail(at(Key::User), render(msg::kSettingsUserNeedsPassword));
    if (value(Key::TlsCaFile))
        s.tlsCaFile = value(Key::TlsCaFile)->value;
    if (s.tls == NotifySettings::Tls::Off && value(Key::User))
        fail(at(Key::Tls), render(msg::kSettingsLoginWithoutTls));
    if (s.tls == NotifySettings::Tls::Off && value(Key::TlsCaFile))
        fail(at(Key::Tls), render(msg::kSettingsMailTlsOffWithCa));
    const std::string &to = value(Key::MailTo)->value;
    for (std::size_t start = 0; start <= to.size();) {
        std::size_t end = to.find(',', start);
        if (end == std::string::npos)
            end = to.size();
        const std::string address(text::trimmed(std::string_view(to).substr(start, end - start)));
        if (!isMailAddress(address))
            fail(at(Key::MailTo), render(msg::kSettingsBadAddress, {address}));
        s.mailTo.push_back(address);
        start = end + 1;
    }
    s.mailFrom = value(Key::MailFrom)->value;
    if (!isMailAddress(s.mailFrom))
        fail(at(Key::MailFrom), render(msg::kSettingsBadAddress, {s.mailFrom}));
    if (const RawValue *when = value(Key::When)) {
        if (when->value == "problems")
            s.when = NotifySettings::When::Problems;
        else if (when->value == "always")
            s.when = NotifySettings::When::Always;
        else
            fail(at(Key::When), render(msg::kSettingsBadWhen, {when->value}));
    }
    return s;
}

struct CloseFile {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// The most a settings file may hold: a real one is a few hundred bytes.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

FilePtr openForReading(const std::string &file)
{
#if defined(_WIN32)
    return FilePtr(_wfopen(text::toWide(file).c_str(), L"rb"));
#else
    // Without waiting: a pipe put at the name since it was looked at would
    // otherwise hold the program until someone writes to it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FilePtr f(::fdopen(fd, "rb"));
    if (!f)
        ::close(fd);
    return f;
#endif
}

#if defined(_WIN32)
// Whether `file` names a device (NUL, CON, COM1 in any folder), which the
// file system's look at the name does not find.
bool namesADevice(const std::string &file)
{
    const HANDLE handle = CreateFileW(text::toWide(file).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool device = GetFileType(handle) != FILE_TYPE_DISK;
    CloseHandle(handle);
    return device;
}
#endif

// Whether the open file is a file on a disk, not a device or a pipe.
bool isRegularFile(std::FILE *f)
{
#if defined(_WIN32)
    // A device name (NUL, CON) opens the device, in any folder.
    return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) == FILE_TYPE_DISK;
#else
    struct stat st {};
    return ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

} // namespace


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
        // The site's database is usually at a hosting provider, across the
        // internet, and gets the students' names and e-mails: encrypted
        // whenever its server offers it, as MySQL's own client library
        // does by itself. The school's stays as it was (plain unless
        // TlsCaFile or TlsRequired asks): it is on the school's own network,
        // often an old server whose TLS, where it has any, would turn a
        // copy that works today into a refusal, for no gain against what
        // the site link is exposed to.
        s.tlsWhenOffered = true;
    } else {
        s.database = "tallavent";
        s.user = "plova";
    }
    s.libraryLocation = std::string(kDefaultLibraryLocation);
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

namespace {
// The settings in the text of `file`; `opened`, the file itself, is judged
// for who may read it when the text holds a password (none: not judged).
Settings fromText(const std::string &file, std::string_view bytes, std::FILE *opened);
}  // namespace

Settings loadSettings(const std::string &file, const std::string &exampleFile)
{
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(pathFromUtf8(file), ec);
#if defined(_WIN32)
    if (!std::filesystem::exists(status) && namesADevice(file))
        fail(Place{file}, render(msg::kSettingsNotAFile));
#endif
    if (!std::filesystem::exists(status) && !exampleFile.empty())
        fail(Place{file}, render(msg::kSettingsMissingWithExample, {exampleFile}));
    if (!std::filesystem::exists(status))
        fail(Place{file}, render(msg::kSettingsMissing));
    if (std::filesystem::is_directory(status))
        fail(Place{file}, render(msg::kSettingsIsFolder));
    // A device (/dev/zero reads without end) or a pipe is never read.
    if (!std::filesystem::is_regular_file(status))
        fail(Place{file}, render(msg::kSettingsNotAFile));
    const FilePtr f = openForReading(file);
    if (!f)
        fail(Place{file}, render(msg::kSettingsUnreadable, {std::strerror(errno)}));
    if (!isRegularFile(f.get()))
        fail(Place{file}, render(msg::kSettingsNotAFile));
    std::string bytes;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;) {
        bytes.append(buffer, n);
        if (bytes.size() > kMaxSettingsBytes)
            fail(Place{file}, render(msg::kSettingsTooLarge, {"1 MiB"}));
    }
    if (std::ferror(f.get()))
        fail(Place{file}, render(msg::kSettingsUnreadable, {std::strerror(errno)}));

    return fromText(file, bytes, f.get());
}

Settings settingsFromText(const std::string &file, std::string_view bytes)
{
    return fromText(file, bytes, nullptr);
}

namespace {

Settings fromText(const std::string &file, std::string_view bytes, std::FILE *opened)
{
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
    if (holdsPassword && opened)
        if (const std::string problem = filetrust::secretsProblem(file, opened); !problem.empty())
            fail(Place{file}, problem);
    // The file names the client library: the folders that hold it are
    // judged as those of the library (a text about to be saved is judged
    // where it is written).
    if (opened)
        if (const std::string problem = filetrust::settingsFolderProblem(file); !problem.empty())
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
    out.leavers = buildLeavers(file, find(std::string(kLeaversSection)));
    out.notify = buildNotify(file, find(std::string(kNotifySection)));
    out.updates = buildUpdates(file, find(std::string(kUpdatesSection)));
    return out;
}

}  // namespace

}  // namespace korvaden
