// libFuzzer target for the tokenizer and the parameter reader. Besides the
// sanitizers, it checks what must hold for any text:
// - the tokens cover the text exactly, each at least one character long,
//   and an unterminated token runs to the end;
// - the reader either raises DatabaseError or gives one more segment than
//   markers, markers that name listed parameters, names unique without
//   regard to case, and the text itself when it has no ':';
// - reading its own output again (markers written back as `name`) gives
//   the same statement: the blanks it inserts never change a token.

#include "error.h"
#include "sqltokens.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_sqltokens: %s\n", what);
        std::abort();
    }
}

bool isError(sqltokens::Kind k)
{
    return k == sqltokens::Kind::UnterminatedString || k == sqltokens::Kind::UnterminatedIdentifier
           || k == sqltokens::Kind::UnterminatedComment;
}

// The statement with its markers written as quoted names. A name is quoted
// in backticks unless the text after it starts with one, which would run
// into the name; then in double quotes.
QString rebuild(const sqltokens::ParsedStatement &p)
{
    QString text = p.segments.front();
    for (std::size_t i = 0; i < p.markers.size(); ++i) {
        const QString &after = p.segments[qsizetype(i) + 1];
        QString name = p.names[p.markers[i]];
        QChar quote = u'`';
        if (after.startsWith(u'`')) {
            quote = u'"';
            name.replace(QLatin1String("\\"), QLatin1String("\\\\"));
        }
        name.replace(quote, QString(2, quote));
        text += u':' + (quote + name + quote) + after;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    const QStringView all(text);
    qsizetype pos = 0;
    for (;;) {
        const sqltokens::Token t = sqltokens::nextToken(all.sliced(pos));
        if (t.kind == sqltokens::Kind::End) {
            check(pos == all.size(), "End before the end of the text");
            break;
        }
        check(t.length > 0 && t.length <= all.size() - pos, "token length out of range");
        check(!isError(t.kind) || pos + t.length == all.size(), "error token before the end");
        pos += t.length;
    }

    sqltokens::ParsedStatement parsed;
    try {
        parsed = sqltokens::parseStatement(text);
    } catch (const DatabaseError &) {
        return 0;
    }
    check(parsed.segments.size() == qsizetype(parsed.markers.size()) + 1, "segment count");
    for (int m : parsed.markers)
        check(m >= 0 && m < parsed.names.size(), "marker without a name");
    for (qsizetype i = 0; i < parsed.names.size(); ++i)
        for (qsizetype j = i + 1; j < parsed.names.size(); ++j)
            check(parsed.names[i].compare(parsed.names[j], Qt::CaseInsensitive) != 0,
                  "name listed twice");
    if (!text.contains(u':')) {
        check(parsed.segments.front() == text, "text without ':' changed");
        return 0;
    }

    sqltokens::ParsedStatement again;
    try {
        again = sqltokens::parseStatement(rebuild(parsed));
    } catch (const DatabaseError &) {
        check(false, "own output not readable");
    }
    check(again.segments == parsed.segments, "segments change when read again");
    check(again.markers == parsed.markers, "markers change when read again");
    check(again.names == parsed.names, "names change when read again");
    return 0;
}
