#include "settings.h"

#include "error.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <array>
#include <map>
#include <optional>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

// The settings file is a small INI file of our own dialect:
//
//   ; comment            (also "# comment"; only at the start of a line)
//   [dbplova]            a section, named after its connection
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

const QString kProtocol = QStringLiteral("mysql-5");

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
};

struct KeyName {
    Key key;
    QLatin1String name;
};

constexpr std::array<KeyName, 10> kKeys{{
    {Key::Protocol, QLatin1String("Protocol")},
    {Key::HostName, QLatin1String("HostName")},
    {Key::Port, QLatin1String("Port")},
    {Key::Database, QLatin1String("Database")},
    {Key::User, QLatin1String("User")},
    {Key::Password, QLatin1String("Password")},
    {Key::ClientCodepage, QLatin1String("ClientCodepage")},
    {Key::LibraryLocation, QLatin1String("LibraryLocation")},
    {Key::TlsCaFile, QLatin1String("TlsCaFile")},
    {Key::TlsRequired, QLatin1String("TlsRequired")},
}};

const QLatin1String kSections[] = {QLatin1String("dbplova"), QLatin1String("dbkorvaden")};

// Where in the file a problem is: every part optional but the file.
struct Place {
    explicit Place(const QString &f, int l = 0, const QString &s = {}, const QString &k = {})
        : file(f), line(l), section(s), key(k)
    {
    }
    const QString &file;
    int line;
    QString section;
    QString key;
};

[[noreturn]] void fail(const Place &at, const QString &what)
{
    QString where = QStringLiteral("Settings file \"%1\"").arg(at.file);
    if (at.line > 0)
        where += QStringLiteral(", line %1").arg(at.line);
    if (!at.section.isEmpty())
        where += QStringLiteral(", section [%1]").arg(at.section);
    if (!at.key.isEmpty())
        where += QStringLiteral(", key %1").arg(at.key);
    throw SettingsError(where + QStringLiteral(": ") + what);
}

// A key as written in the file, before it is checked.
struct RawValue {
    QString value;
    int line = 0;
};

struct RawSection {
    int line = 0;
    std::map<Key, RawValue> values;
};

// Names are only repeated in messages when they look like names: a stray
// line of a password must not be echoed back.
bool isWord(QStringView name)
{
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')))
            return false;
    return !name.isEmpty();
}

std::optional<Key> keyByName(QStringView name)
{
    for (const KeyName &k : kKeys)
        if (name == k.name)
            return k.key;
    return std::nullopt;
}

QString keyList()
{
    QStringList names;
    for (const KeyName &k : kKeys)
        names << k.name;
    return names.join(QStringLiteral(", "));
}

QString unknownKeyMessage(const QString &key)
{
    for (const KeyName &k : kKeys)
        if (key.compare(k.name, Qt::CaseInsensitive) == 0)
            return QStringLiteral("unknown key \"%1\" (likely a typo: the key is spelt %2)")
                .arg(key, k.name);
    return QStringLiteral("unknown key \"%1\" (likely a typo; the keys are %2)").arg(key, keyList());
}

// Parses the value part of a line (everything after '='), see the comment at
// the top of this file.
QString parseValue(QStringView raw, const Place &at)
{
    const QStringView text = raw.trimmed();
    if (!text.startsWith(QLatin1Char('"')))
        return text.toString();
    QString out;
    out.reserve(text.size());
    qsizetype i = 1;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"'))
            break;
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= text.size())
                break;   // reported below as unterminated
            const QChar next = text[i + 1];
            if (next != QLatin1Char('"') && next != QLatin1Char('\\'))
                fail(at, QStringLiteral("in a quoted value a backslash must be followed by "
                                        "\\\" or \\\\ (write \\\\ for a backslash)"));
            out += next;
            ++i;
            continue;
        }
        out += c;
    }
    if (i >= text.size())
        fail(at, QStringLiteral("the quoted value has no closing double quote"));
    if (!text.mid(i + 1).trimmed().isEmpty())
        fail(at, QStringLiteral("unexpected text after the closing double quote"));
    return out;
}

QString readText(const QString &file, const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        fail(Place{file}, QStringLiteral("the file is not UTF-8 text"));
    if (text.startsWith(QChar(0xFEFF)))   // byte-order mark some editors write
        text.remove(0, 1);
    return text;
}

std::map<QString, RawSection> parse(const QString &file, const QString &text)
{
    std::map<QString, RawSection> sections;
    RawSection *current = nullptr;
    QString currentName;
    int lineNo = 0;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        ++lineNo;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';'))
            || trimmed.startsWith(QLatin1Char('#')))
            continue;

        if (trimmed.startsWith(QLatin1Char('['))) {
            if (!trimmed.endsWith(QLatin1Char(']')))
                fail(Place{file, lineNo},
                     QStringLiteral("a section line must be [name] alone on its line"));
            const QString name = trimmed.mid(1, trimmed.size() - 2).trimmed().toString();
            bool known = false;
            for (QLatin1String s : kSections)
                known = known || name == s;
            if (!known && !isWord(name))
                fail(Place{file, lineNo},
                     QStringLiteral("unknown section (the sections are [dbplova] and [dbkorvaden])"));
            if (!known)
                fail(Place{file, lineNo},
                     QStringLiteral("unknown section [%1] (likely a typo; the sections are "
                                    "[dbplova] and [dbkorvaden])")
                         .arg(name));
            currentName = name;
            current = &sections[name];
            if (current->line == 0)
                current->line = lineNo;
            continue;
        }

        const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
        if (eq < 0)
            fail(Place{file, lineNo, currentName},
                 QStringLiteral("expected \"Key = value\", a [section] or a comment "
                                "starting with ; or #"));
        const QString keyName = trimmed.left(eq).trimmed().toString();
        if (!isWord(keyName))
            fail(Place{file, lineNo, currentName},
                 QStringLiteral("expected \"Key = value\", and the text before \"=\" is not "
                                "a key name"));
        if (!current)
            fail(Place{file, lineNo},
                 QStringLiteral("key %1 comes before any section; put it under [dbplova] "
                                "or [dbkorvaden]")
                     .arg(keyName));
        const std::optional<Key> key = keyByName(keyName);
        if (!key)
            fail(Place{file, lineNo, currentName}, unknownKeyMessage(keyName));
        const Place at{file, lineNo, currentName, keyName};
        const auto [it, inserted] = current->values.try_emplace(*key, RawValue{});
        if (!inserted)
            fail(at, QStringLiteral("the key is set twice (first on line %1)").arg(it->second.line));
        it->second = RawValue{parseValue(trimmed.mid(eq + 1), at), lineNo};
    }
    return sections;
}

ConnectionSettings build(const QString &file, const QString &name, const RawSection *raw)
{
    if (!raw)
        fail(Place{file}, QStringLiteral("section [%1] is missing").arg(name));
    ConnectionSettings s = ConnectionSettings::defaults(name);
    for (const KeyName &k : kKeys) {
        const auto found = raw->values.find(k.key);
        if (found == raw->values.end())
            continue;
        const QString &v = found->second.value;
        const Place at{file, found->second.line, name, k.name};
        switch (k.key) {
        case Key::Protocol:
            if (v != kProtocol)
                fail(at, QStringLiteral("\"%1\" is not supported; the protocol must be \"%2\"")
                             .arg(v, kProtocol));
            s.protocol = v;
            break;
        case Key::HostName:
            if (v.isEmpty())
                fail(at, QStringLiteral("the host name is empty"));
            s.hostName = v;
            break;
        case Key::Port: {
            bool digits = !v.isEmpty() && v.size() <= 5;
            for (QChar c : v)
                digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            const int port = digits ? v.toInt() : 0;
            if (port < 1 || port > 65535)
                fail(at, QStringLiteral("\"%1\" is not a port number from 1 to 65535").arg(v));
            s.port = static_cast<quint16>(port);
            break;
        }
        case Key::Database: s.database = v; break;
        case Key::User: s.user = v; break;
        case Key::Password: s.password = v; break;
        case Key::ClientCodepage: s.clientCodepage = v; break;
        case Key::LibraryLocation: s.libraryLocation = v; break;
        case Key::TlsCaFile: s.tlsCaFile = v; break;
        case Key::TlsRequired:
            if (v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                s.tlsRequired = true;
            else if (v.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
                s.tlsRequired = false;
            else
                fail(at, QStringLiteral("\"%1\" must be true or false").arg(v));
            break;
        }
    }
    for (Key required : {Key::HostName, Key::Password}) {
        if (!raw->values.count(required)) {
            const QLatin1String keyName = kKeys[static_cast<std::size_t>(required)].name;
            fail(Place{file, 0, name, keyName},
                 QStringLiteral("the key is required and missing"));
        }
    }
    return s;
}

// A file that holds passwords must be private. POSIX only: on Windows the
// per-user configuration folder is private by its access-control list.
void checkPrivate(const QString &file, const QFile &f)
{
#if defined(Q_OS_UNIX)
    struct stat st {};
    if (::fstat(f.handle(), &st) != 0)
        return;
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
        fail(Place{file},
             QStringLiteral("the file holds passwords but can be read or written by other users; "
                            "make it private with: chmod 600 \"%1\"")
                 .arg(file));
#else
    Q_UNUSED(file);
    Q_UNUSED(f);
#endif
}

} // namespace

ConnectionSettings ConnectionSettings::defaults(const QString &name)
{
    ConnectionSettings s;
    s.name = name;
    if (name == QLatin1String("dbkorvaden")) {
        s.database = QStringLiteral("wp_8vnal");
        s.user = QStringLiteral("wp_fqnbx");
    } else {
        s.database = QStringLiteral("tallavent");
        s.user = QStringLiteral("plova");
    }
#if defined(Q_OS_WIN)
    s.libraryLocation = QStringLiteral("C:\\TALLAVENT\\libmysql.dll");
#endif
    return s;
}

QString defaultSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/korvaden/korvaden.ini");
}

Settings loadSettings(const QString &file)
{
    const QFileInfo info(file);
    if (!info.exists())
        fail(Place{file}, QStringLiteral("the file does not exist (korvaden.ini.example shows "
                                         "what it must hold)"));
    if (info.isDir())
        fail(Place{file}, QStringLiteral("this is a folder, not a file"));
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        fail(Place{file}, QStringLiteral("the file cannot be read: %1").arg(f.errorString()));
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        fail(Place{file}, QStringLiteral("the file cannot be read: %1").arg(f.errorString()));

    const std::map<QString, RawSection> sections = parse(file, readText(file, bytes));

    bool holdsPassword = false;
    for (const auto &[name, section] : sections)
        holdsPassword = holdsPassword || section.values.count(Key::Password) > 0;
    if (holdsPassword)
        checkPrivate(file, f);

    const auto find = [&](const QString &name) -> const RawSection * {
        const auto it = sections.find(name);
        return it == sections.end() ? nullptr : &it->second;
    };
    Settings out;
    out.file = file;
    out.dbplova = build(file, QStringLiteral("dbplova"), find(QStringLiteral("dbplova")));
    out.dbkorvaden = build(file, QStringLiteral("dbkorvaden"), find(QStringLiteral("dbkorvaden")));
    return out;
}
