/*
 * Runs SQL with named parameters and gives typed access to the rows. setSql() splits the statement
 * into text segments and parameter markers; open() and execute() join them again with the
 * parameters written in as literals and send the whole text through the connection. open() also
 * binds the declared fields to the result's columns by name and exact type, before the first row
 * is made current. Fields read straight from the query's current row, so their values change with
 * next() and are gone after close().
 */
#include "query.h"

#include "error.h"
#include "sqltokens.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// Type names of the columns a declared field can meet; a field accepts the
// columns whose name is its kind's name.
constexpr auto kInteger = QLatin1String("Integer");
constexpr auto kSmallInt = QLatin1String("SmallInt");
constexpr auto kLargeInt = QLatin1String("LargeInt");
constexpr auto kWideString = QLatin1String("WideString");
constexpr auto kWideMemo = QLatin1String("WideMemo");
constexpr auto kBytes = QLatin1String("Bytes");
constexpr auto kBlob = QLatin1String("Blob");
constexpr auto kBoolean = QLatin1String("Boolean");
constexpr auto kDate = QLatin1String("Date");
constexpr auto kDateTime = QLatin1String("DateTime");
constexpr auto kTime = QLatin1String("Time");
constexpr auto kFloat = QLatin1String("Float");

// Tells byte columns (BINARY, BLOB) from character ones (CHAR, TEXT), which share their type
// codes.
constexpr unsigned kBinaryCharset = 63;

// bindFields() compares this name for equality, with no widening: an Integer field refuses a
// SmallInt column, and a Date field a DateTime one.
QLatin1String kindTypeName(Field::Kind kind)
{
    switch (kind) {
    case Field::Kind::Integer: return kInteger;
    case Field::Kind::Text: return kWideString;
    case Field::Kind::Date: return kDate;
    case Field::Kind::Float: return kFloat;
    }
    return kWideString;
}

[[noreturn]] void raise(const QString &queryName, const QString &message)
{
    throw DatabaseError(queryName + QLatin1String(": ") + message);
}

// Both a look-up by name and the binding of a declared field say this.
[[noreturn]] void raiseFieldNotFound(const QString &queryName, const QString &fieldName)
{
    raise(queryName, QLatin1String("Field '") + fieldName + QLatin1String("' not found"));
}

}  // namespace

// ---------------------------------------------------------------- Field

Field::Field(Query &query, QString fieldName, Kind kind, int size)
    : m_query(query), m_fieldName(std::move(fieldName)), m_name(query.name() + m_fieldName),
      m_kind(kind), m_size(size)
{
}

bool Field::raw(const char *&data, unsigned long &length) const
{
    // An unbound field, a query without a row and an SQL NULL all return false; `length` is not
    // set then, so callers must test the result before using it.
    if (m_column < 0 || !m_query.hasRow())
        return false;
    const auto column = unsigned(m_column);
    data = m_query.m_result.value(column);
    if (!data)
        return false;
    length = m_query.m_result.length(column);
    return true;
}

bool Field::isNull() const
{
    const char *data;
    unsigned long length;
    return !raw(data, length);
}

int Field::asInteger() const
{
    const char *data;
    unsigned long length;
    if (!raw(data, length))
        return 0;
    int value = 0;
    const auto [end, ec] = std::from_chars(data, data + length, value);
    // The whole value must be a number that fits an int: "12x" and "3000000000" both give 0. NULL
    // gives 0 too, so only isNull() tells it from a real zero.
    if (ec != std::errc() || end != data + length)
        return 0;
    return value;
}

QString Field::asText() const
{
    const char *data;
    unsigned long length;
    if (!raw(data, length))
        return QString();
    // The number is parsed and written anew, so a zero-filled "007" reads as "7".
    if (m_kind == Kind::Integer)
        return QString::number(asInteger());
    if (m_kind != Kind::Text)
        return QString::fromUtf8(data, qsizetype(length));

    // U+0000 is the byte 0 in UTF-8 and nowhere else.
    if (const void *nul = std::memchr(data, 0, length))
        length = static_cast<unsigned long>(static_cast<const char *>(nul) - data);
    QString text = QString::fromUtf8(data, qsizetype(length));
    // m_size counts characters while QString counts UTF-16 units, and a surrogate pair must not be
    // split. With m_size 2, "a😀b" has four units; the loop steps over 1, then 2, and cuts after
    // three, leaving "a😀". A text with no more units than m_size cannot have too many characters,
    // so it skips the loop.
    if (m_size > 0 && text.size() > m_size) {
        qsizetype units = 0;
        for (int chars = 0; chars < m_size && units < text.size(); ++chars) {
            const bool pair = text[units].isHighSurrogate() && units + 1 < text.size()
                              && text[units + 1].isLowSurrogate();
            units += pair ? 2 : 1;
        }
        text.truncate(units);
    }
    return text;
}

// ---------------------------------------------------------------- Param

void Param::setInteger(qint64 value)
{
    m_kind = Kind::Integer;
    m_int = value;
}

void Param::setText(const QString &value)
{
    m_kind = Kind::Text;
    m_text = value;
}

void Param::setDateTime(const QDateTime &value)
{
    m_kind = Kind::DateTime;
    m_dateTime = value;
}

void Param::clear()
{
    // Null is a value and is sent as NULL; an Unbound parameter makes substituted() raise instead.
    m_kind = Kind::Null;
    m_text.clear();
}

// ---------------------------------------------------------------- Query

Query::Query(QString name, Connection &connection)
    : m_name(std::move(name)), m_connection(connection)
{
}

Query::~Query() = default;

void Query::setSql(const QStringList &lines)
{
    // Parsed before any member is touched, so a statement that fails to parse leaves the query,
    // its rows and its parameters as they were.
    sqltokens::ParsedStatement parsed;
    try {
        parsed = sqltokens::parseStatement(sqltokens::joinLines(lines));
    } catch (const DatabaseError &e) {
        raise(m_name, e.message());
    }
    // The rows and bindings of the old statement must not outlive it.
    close();
    m_sql = lines;
    m_segments = std::move(parsed.segments);
    m_markers = std::move(parsed.markers);
    m_prepared = false;
    m_utf8Segments.clear();
    m_prepared_text = m_segments.join(u'?');

    std::vector<std::unique_ptr<Param>> params;
    // A parameter whose name is also in the new statement keeps its object, and with it its value
    // and the references callers hold. The others are destroyed with the old list. Entries already
    // moved out are null, hence the test of `p` in the search.
    for (const QString &name : parsed.names) {
        auto kept = std::find_if(m_params.begin(), m_params.end(), [&](const auto &p) {
            return p && p->name().compare(name, Qt::CaseInsensitive) == 0;
        });
        params.push_back(kept != m_params.end() ? std::move(*kept)
                                                : std::unique_ptr<Param>(new Param(name)));
    }
    m_params = std::move(params);
}

Field &Query::declareField(const QString &fieldName, Field::Kind kind, int size)
{
    // Held by pointer, so the returned reference stays valid as more fields are added. The field
    // gets its column at the next open().
    m_fields.push_back(std::unique_ptr<Field>(new Field(*this, fieldName, kind, size)));
    return *m_fields.back();
}

Field &Query::fieldByName(const QString &fieldName)
{
    for (const auto &field : m_fields)
        if (field->fieldName().compare(fieldName, Qt::CaseInsensitive) == 0)
            return *field;
    raiseFieldNotFound(m_name, fieldName);
}

Param &Query::paramByName(const QString &name)
{
    for (const auto &param : m_params)
        if (param->name().compare(name, Qt::CaseInsensitive) == 0)
            return *param;
    raise(m_name, QLatin1String("Parameter '") + name + QLatin1String("' not found"));
}

void Query::prepare()
{
    // The UTF-8 segments are kept for repeated runs; setSql() resets the flag.
    if (m_prepared)
        return;
    m_utf8Segments.clear();
    m_utf8Segments.reserve(m_segments.size());
    for (const QString &segment : m_segments)
        m_utf8Segments.push_back(segment.toUtf8());
    m_prepared = true;
}

QByteArray Query::substituted()
{
    prepare();
    QByteArray out;
    // Escaping makes room for twice a text's length before it shrinks back,
    // so reserve for that: one allocation per statement, not one per text.
    out.reserve(2 * m_sizeHint + 64);
    out += m_utf8Segments.front();
    // Segments and markers alternate, starting and ending with a segment, so there is one segment
    // more than markers. A marker is an index into m_params, which lets several markers share one
    // parameter.
    for (std::size_t i = 0; i < m_markers.size(); ++i) {
        const Param &param = *m_params[std::size_t(m_markers[i])];
        switch (param.m_kind) {
        case Param::Kind::Unbound:
            throw DatabaseError(QStringLiteral("Input parameter count is less then expected"));
        case Param::Kind::Null:
            out += "NULL";
            break;
        case Param::Kind::Integer: {
            // The longest qint64, -9223372036854775808, takes 20 characters.
            char buffer[24];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, param.m_int);
            out.append(buffer, result.ptr - buffer);
            break;
        }
        case Param::Kind::Text:
            out += '\'';
            // The connection does the escaping; the quotes around the text are added here and both
            // are needed for a valid literal.
            m_connection.appendEscaped(out, param.m_text);
            out += '\'';
            break;
        case Param::Kind::DateTime: {
            // An invalid date goes as NULL, since its parts would not form a date.
            if (!param.m_dateTime.isValid()) {
                out += "NULL";
                break;
            }
            const QDate d = param.m_dateTime.date();
            const QTime t = param.m_dateTime.time();
            char buffer[64];
            // Whole seconds only: 14:05:09.700 is sent as 14:05:09. The date and time go as the
            // value holds them, with no time zone conversion.
            const int n = std::snprintf(buffer, sizeof buffer, "'%04d-%02d-%02d %02d:%02d:%02d'",
                                        d.year(), d.month(), d.day(), t.hour(), t.minute(),
                                        t.second());
            out.append(buffer, n);
            break;
        }
        }
        out += m_utf8Segments[i + 1];
    }
    m_sizeHint = out.size();
    return out;
}

void Query::open()
{
    // An open query is not run again, so changed parameters take effect only after close().
    if (m_open)
        return;
    prepare();
    Result result = m_connection.runQuery(substituted());
    // Bound before the members below are set: if a field is missing or of the wrong type, the
    // exception leaves the query closed.
    bindFields(result);
    m_result = std::move(result);
    m_rowCount = m_result.rowCount();
    m_row = 0;
    m_open = true;
    // An empty result is open and at its end at once; otherwise the first row is fetched here, so
    // callers read before they call next().
    m_eof = m_rowCount == 0;
    if (!m_eof)
        m_result.fetch();
}

void Query::close()
{
    m_result = Result();
    m_open = false;
    m_eof = true;
    m_rowCount = 0;
    m_row = 0;
    // Without this a field would keep a column number that belongs to the old result.
    for (const auto &field : m_fields)
        field->m_column = -1;
}

void Query::next()
{
    // With two rows, open() stands on the first, one next() moves to the second, and another only
    // sets the end flag.
    if (!m_open || m_eof)
        return;
    // The last row stays current once the end is reached, so the row is
    // only fetched when there is one.
    if (m_row + 1 < m_rowCount) {
        m_result.fetch();
        ++m_row;
    } else {
        m_eof = true;
    }
}

quint64 Query::rowCount() const
{
    return m_open ? m_rowCount : 0;
}

void Query::execute()
{
    // Neither the open state nor the current rows are touched, so execute() does not need close()
    // first.
    prepare();
    m_connection.runStatement(substituted());
}

void Query::bindFields(const Result &result)
{
    // With no declared fields there is nothing to check, and any result is accepted.
    if (m_fields.empty())
        return;
    const unsigned count = result.fieldCount();
    const MYSQL_FIELD *columns = result.fields();

    // Repeated column names get a number, compared without case: id, ID, id become id, ID_1, id_2.
    // A field for a later duplicate must be declared under the numbered name.
    QStringList listed;
    listed.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const QString base = QString::fromUtf8(columns[i].name, columns[i].name_length);
        QString name = base;
        for (int n = 1; listed.contains(name, Qt::CaseInsensitive); ++n)
            name = base + u'_' + QString::number(n);
        listed.append(name);
    }

    // Columns are collected here and assigned only once every field has passed, so a failure never
    // leaves some fields bound and others not.
    std::vector<int> bound;
    bound.reserve(m_fields.size());
    for (const auto &field : m_fields) {
        qsizetype column = 0;
        while (column < listed.size()
               && listed[column].compare(field->fieldName(), Qt::CaseInsensitive) != 0)
            ++column;
        if (column == listed.size())
            raiseFieldNotFound(m_name, field->fieldName());
        const QString expected = kindTypeName(field->kind());
        const QString actual = columnTypeName(columns[column]);
        if (actual != expected)
            raise(m_name, QLatin1String("Type mismatch for field '") + field->fieldName()
                              + QLatin1String("', expecting: ") + expected
                              + QLatin1String(" actual: ") + actual);
        bound.push_back(int(column));
    }
    for (std::size_t i = 0; i < m_fields.size(); ++i)
        m_fields[i]->m_column = bound[i];
}

// The data type name of the extended metadata ("inet6" → "Inet6"), or
// empty where the column has none or the library does not offer it.
QString Query::extendedTypeName(const MYSQL_FIELD &column) const
{
    const ClientApi &api = m_connection.api();
    // The client library may lack this function, so the pointer has to be tested before the call.
    if (!api.field_attr)
        return QString();
    MARIADB_CONST_STRING name{nullptr, 0};
    if (api.field_attr(&name, &column, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) != 0 || !name.str
        || name.length == 0)
        return QString();
    QString text = QString::fromUtf8(name.str, qsizetype(name.length)).toLower();
    // The length test above means there is a first character to change.
    text[0] = text[0].toUpper();
    return text;
}

// Names the column type that bindFields() compares with a field's kind, choosing integer names by
// the range of values the column can hold.
QString Query::columnTypeName(const MYSQL_FIELD &column)
{
    const bool isUnsigned = column.flags & UNSIGNED_FLAG;
    const bool binary = column.charsetnr == kBinaryCharset;
    switch (column.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_BIT:
        return kSmallInt;
    case MYSQL_TYPE_SHORT:
        // SMALLINT UNSIGNED reaches 65535, beyond a signed 16-bit integer's 32767.
        return isUnsigned ? kInteger : kSmallInt;
    case MYSQL_TYPE_INT24:
        return kInteger;
    case MYSQL_TYPE_LONG:
        // INT UNSIGNED reaches 4294967295, beyond a signed 32-bit integer's 2147483647.
        return isUnsigned ? kLargeInt : kInteger;
    case MYSQL_TYPE_LONGLONG:
        // COUNT(*) is a BIGINT, so an Integer field needs a cast in the SQL to bind to it.
        return kLargeInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        return kFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
        if (column.decimals > 0 || isUnsigned)
            return kFloat;
        // The length of a signed DECIMAL without decimals counts its digits
        // and the sign.
        const unsigned long digits = column.length > 0 ? column.length - 1 : 0;
        // DECIMAL(9,0) has length 10, so 9 digits, and 999999999 fits an int. DECIMAL(10,0) may
        // hold 9999999999, which does not.
        return digits <= 9 ? kInteger : kLargeInt;
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
        return kDateTime;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
        return kTime;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
        // Servers send an ENUM as a string type with ENUM_FLAG set, so testing the type code alone
        // would miss it.
        if (column.type == MYSQL_TYPE_ENUM || (column.flags & ENUM_FLAG)) {
            // The result's metadata does not carry the values of an ENUM, and
            // only ENUM('Y','N') and ENUM('N','Y') read as Boolean: ask the
            // catalogue. Nothing else is ever sent while binding.
            if (column.org_table_length == 0 || column.org_name_length == 0)
                return kWideString;
            // The original table and column names are used, not the aliases of the select, because
            // the catalogue knows only those.
            QByteArray sql("select COLUMN_TYPE from information_schema.COLUMNS"
                           " where TABLE_SCHEMA='");
            m_connection.appendEscaped(sql, QString::fromUtf8(column.db, column.db_length));
            sql += "' and TABLE_NAME='";
            m_connection.appendEscaped(sql, QString::fromUtf8(column.org_table,
                                                              column.org_table_length));
            sql += "' and COLUMN_NAME='";
            m_connection.appendEscaped(sql, QString::fromUtf8(column.org_name,
                                                              column.org_name_length));
            sql += '\'';
            Result declared = m_connection.runQuery(sql);
            if (declared.fetch() && declared.value(0)) {
                const QByteArray type(declared.value(0), qsizetype(declared.length(0)));
                // Compared byte for byte: other letters, lower case or a third value make the
                // column a WideString, as does a catalogue query without a row.
                if (type == "enum('Y','N')" || type == "enum('N','Y')")
                    return kBoolean;
            }
            return kWideString;
        }
        if (column.type == MYSQL_TYPE_SET || (column.flags & SET_FLAG))
            return kWideString;
        // INET6, UUID and INET4 travel as CHAR; only the extended metadata
        // (where the library and server have it) tells them apart.
        if (const QString extended = extendedTypeName(column); !extended.isEmpty())
            return extended;
        return binary ? kBytes : kWideString;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
        // TEXT columns arrive under the BLOB codes too and become WideMemo, which a Text field
        // does not accept.
        return binary ? kBlob : kWideMemo;
    case MYSQL_TYPE_GEOMETRY:
        return QStringLiteral("Geometry");
    case MYSQL_TYPE_JSON:
        return QStringLiteral("Json");
    case MYSQL_TYPE_NULL:
        return QStringLiteral("Null");
    default:
        // No field kind has this name, so a field declared on such a column raises a mismatch that
        // shows the type number.
        return QStringLiteral("Unknown(%1)").arg(int(column.type));
    }
}
