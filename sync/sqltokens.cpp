#include "sqltokens.h"

#include "error.h"

namespace sqltokens {

namespace {

// Control characters count as white space: after "--" the server takes
// any of them as the start of a comment, and nowhere else do they mean
// anything but a syntax error.
bool isSpace(char16_t c) { return c <= u' '; }

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// MySQL lets identifiers use any character beyond ASCII.
bool isWordChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || isDigit(c) || c == u'_'
           || c == u'$' || c >= 0x80;
}

qsizetype skipWordChars(QStringView t, qsizetype i)
{
    while (i < t.size() && isWordChar(t[i].unicode()))
        ++i;
    return i;
}

qsizetype lineEnd(QStringView t, qsizetype i)
{
    while (i < t.size() && t[i] != u'\n')
        ++i;
    return i;
}

// 'text' or "text": a backslash escapes the next character, a doubled
// quote stands for one.
Token quoted(QStringView t, char16_t quote)
{
    for (qsizetype i = 1; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (c == u'\\') {
            ++i;
        } else if (c == quote) {
            if (i + 1 < t.size() && t[i + 1] == quote)
                ++i;
            else
                return {Kind::String, i + 1};
        }
    }
    return {Kind::UnterminatedString, t.size()};
}

Token backticked(QStringView t)
{
    for (qsizetype i = 1; i < t.size(); ++i) {
        if (t[i] == u'`') {
            if (i + 1 < t.size() && t[i + 1] == u'`')
                ++i;
            else
                return {Kind::QuotedIdentifier, i + 1};
        }
    }
    return {Kind::UnterminatedIdentifier, t.size()};
}

Token number(QStringView t)
{
    qsizetype i = 0;
    while (i < t.size() && isDigit(t[i].unicode()))
        ++i;
    if (i + 1 < t.size() && t[i] == u'.' && isDigit(t[i + 1].unicode())) {
        i += 2;
        while (i < t.size() && isDigit(t[i].unicode()))
            ++i;
    }
    // Anything glued on (1e5, 0x1F, 1abc) stays part of the same token.
    return {Kind::Number, skipWordChars(t, i)};
}

// The name inside a quoted parameter name, with its escapes undone.
QString unquote(QStringView token)
{
    const char16_t quote = token.front().unicode();
    const QStringView body = token.sliced(1, token.size() - 2);
    QString name;
    name.reserve(body.size());
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        if (quote != u'`' && c == u'\\' && i + 1 < body.size())
            name += body[++i];
        else if (c == quote && i + 1 < body.size() && body[i + 1] == quote)
            name += body[++i];
        else
            name += c;
    }
    return name;
}

[[noreturn]] void fail(const char *what, qsizetype position)
{
    throw DatabaseError(QString::fromLatin1(what).arg(position + 1));
}

}  // namespace

Token nextToken(QStringView t)
{
    if (t.isEmpty())
        return {Kind::End, 0};
    const char16_t c = t[0].unicode();
    if (isSpace(c)) {
        qsizetype i = 1;
        while (i < t.size() && isSpace(t[i].unicode()))
            ++i;
        return {Kind::Space, i};
    }
    switch (c) {
    case u'#':
        return {Kind::Comment, lineEnd(t, 1)};
    case u'-':
        // "--" starts a comment only when white space (or a control
        // character) follows; "a--1" is a double minus.
        if (t.size() >= 3 && t[1] == u'-' && t[2].unicode() <= u' ')
            return {Kind::Comment, lineEnd(t, 3)};
        return {Kind::Other, 1};
    case u'/':
        if (t.size() >= 2 && t[1] == u'*') {
            const qsizetype close = t.indexOf(u"*/", 2);
            if (close < 0)
                return {Kind::UnterminatedComment, t.size()};
            return {Kind::Comment, close + 2};
        }
        return {Kind::Other, 1};
    case u'\'':
    case u'"':
        return quoted(t, c);
    case u'`':
        return backticked(t);
    case u':':
        return {Kind::Colon, 1};
    case u'0': case u'1': case u'2': case u'3': case u'4':
    case u'5': case u'6': case u'7': case u'8': case u'9':
        return number(t);
    default:
        if (isWordChar(c))
            return {Kind::Word, skipWordChars(t, 1)};
        return {Kind::Other, 1};
    }
}

QString joinLines(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines) {
        text += line;
        text += QLatin1String("\r\n");
    }
    return text;
}

ParsedStatement parseStatement(const QString &text)
{
    ParsedStatement parsed;
    if (!text.contains(u':')) {
        parsed.segments.append(text);
        return parsed;
    }

    const QStringView all(text);
    QString current;
    bool started = false;   // something was written: leading blanks are trimmed
    bool blank = false;     // a run of white space or comments is pending
    qsizetype pos = 0;
    while (pos < all.size()) {
        const Token token = nextToken(all.sliced(pos));
        switch (token.kind) {
        case Kind::End:
            pos = all.size();
            continue;
        case Kind::Space:
        case Kind::Comment:
            blank = started;
            pos += token.length;
            continue;
        case Kind::UnterminatedString:
            fail("Unterminated quoted text starting at character %1", pos);
        case Kind::UnterminatedIdentifier:
            fail("Unterminated quoted identifier starting at character %1", pos);
        case Kind::UnterminatedComment:
            fail("Unterminated comment starting at character %1", pos);
        default:
            break;
        }
        // No blank after "--": it would make a comment of what follows. The
        // gap there can only come from a comment, which needs no blank to
        // keep "--" and the next token apart.
        if (blank && !current.endsWith(QLatin1String("--")))
            current += u' ';
        blank = false;
        started = true;

        if (token.kind != Kind::Colon) {
            current += all.sliced(pos, token.length);
            pos += token.length;
            continue;
        }

        const QStringView rest = all.sliced(pos + 1);
        const Token nameToken = nextToken(rest);
        QString name;
        switch (nameToken.kind) {
        case Kind::Word:
            name = rest.first(nameToken.length).toString();
            break;
        case Kind::String:
        case Kind::QuotedIdentifier:
            name = unquote(rest.first(nameToken.length));
            break;
        case Kind::UnterminatedString:
            fail("Unterminated quoted text starting at character %1", pos + 1);
        case Kind::UnterminatedIdentifier:
            fail("Unterminated quoted identifier starting at character %1", pos + 1);
        default:
            fail("Parameter name expected after ':' at character %1", pos);
        }
        qsizetype index = 0;
        while (index < parsed.names.size()
               && parsed.names[index].compare(name, Qt::CaseInsensitive) != 0)
            ++index;
        if (index == parsed.names.size())
            parsed.names.append(name);
        parsed.segments.append(current);
        current.clear();
        parsed.markers.push_back(int(index));
        pos += 1 + nameToken.length;
    }
    parsed.segments.append(current);
    return parsed;
}

}  // namespace sqltokens
