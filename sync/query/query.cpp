#include "sync/query/query.h"

#include "db/error.h"
#include "db/text.h"
#include "sync/query/sqltokens.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace korvaden {

namespace {

// Type names of the columns a declared field can meet; a field accepts the
// columns whose name is its kind's name.
constexpr std::string_view kInteger = "Integer";
constexpr std::string_view kSmallInt = "SmallInt";
constexpr std::string_view kLargeInt = "LargeInt";
constexpr std::string_view kWideString = "WideString";
constexpr std::string_view kWideMemo = "WideMemo";
constexpr std::string_view kBytes = "Bytes";
constexpr std::string_view kBlob = "Blob";
constexpr std::string_view kBoolean = "Boolean";
constexpr std::string_view kDate = "Date";
constexpr std::string_view kDateTime = "DateTime";
constexpr std::string_view kTime = "Time";
constexpr std::string_view kFloat = "Float";

constexpr unsigned kBinaryCharset = 63;

std::string_view kindTypeName(Field::Kind kind)
{
    switch (kind) {
    case Field::Kind::Integer: return kInteger;
    case Field::Kind::Text: return kWideString;
    case Field::Kind::Date: return kDate;
    case Field::Kind::Float: return kFloat;
    }
    return kWideString;
}

// Appends `value` zero-padded to at least `width` digits, as "%0*d" writes
// it ("-" first for a negative value).
void appendPadded(std::string &out, int value, int width)
{
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    const bool negative = value < 0;
    const int length = static_cast<int>(end - digits) - negative;
    if (negative)
        out += '-';
    for (int i = length; i < width; ++i)
        out += '0';
    out.append(digits + negative, end);
}

// 'YYYY-MM-DD hh:mm:ss', the literal a date and time parameter becomes: on
// the insert of every student, so without going through printf.
void appendDateTime(std::string &out, const DateTime &d)
{
    const int parts[] = {d.year, d.month, d.day, d.hour, d.minute, d.second};
    const char separators[] = "'-- ::";   // the character before each part
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        out += separators[i];
        appendPadded(out, parts[i], i == 0 ? 4 : 2);
    }
    out += '\'';
}

[[noreturn]] void raise(const std::string &queryName, const std::string &message)
{
    throw DatabaseError(queryName + ": " + message);
}

// Both a look-up by name and the binding of a declared field say this.
[[noreturn]] void raiseFieldNotFound(const std::string &queryName, std::string_view fieldName)
{
    raise(queryName, "Field '" + std::string(fieldName) + "' not found");
}

}  // namespace

// ---------------------------------------------------------------- Field

Field::Field(Query &query, std::string fieldName, Kind kind, int size)
    : m_query(query), m_fieldName(std::move(fieldName)), m_name(query.name() + m_fieldName),
      m_kind(kind), m_size(size)
{
}

bool Field::raw(const char *&data, unsigned long &length, std::uint64_t row) const
{
    if (m_column < 0 || !m_query.hasRow() || row >= m_query.m_rowCount)
        return false;
    if (m_kept < 0)
        throw std::logic_error(m_name + ": its values are not kept");
    return m_query.m_rows.value(std::size_t(row), std::size_t(m_kept), data, length);
}

std::uint64_t Field::rowAhead(std::size_t rows) const
{
    return m_query.m_row + rows;
}

bool Field::isNull() const
{
    return isNullAhead(0);
}

bool Field::isNullAhead(std::size_t rows) const
{
    return isNullOfRow(rowAhead(rows));
}

bool Field::isNullOfRow(std::uint64_t row) const
{
    const char *data;
    unsigned long length;
    return !raw(data, length, row);
}

int Field::asInteger() const
{
    return asIntegerAhead(0);
}

int Field::asIntegerAhead(std::size_t rows) const
{
    return asIntegerOfRow(rowAhead(rows));
}

int Field::asIntegerOfRow(std::uint64_t row) const
{
    const char *data;
    unsigned long length;
    if (!raw(data, length, row))
        return 0;
    int value = 0;
    const auto [end, ec] = std::from_chars(data, data + length, value);
    if (ec != std::errc() || end != data + length)
        return 0;
    return value;
}

std::string Field::asText() const
{
    return asTextAhead(0);
}

std::string Field::asTextAhead(std::size_t rows) const
{
    return asTextOfRow(rowAhead(rows));
}

std::string Field::asTextOfRow(std::uint64_t row) const
{
    const char *data;
    unsigned long length;
    if (!raw(data, length, row))
        return std::string();
    if (m_kind == Kind::Integer)
        return std::to_string(asIntegerOfRow(row));
    if (m_kind != Kind::Text)
        return text::fromUtf8Lossy(std::string_view(data, length));

    // U+0000 is the byte 0 in UTF-8 and nowhere else.
    if (const void *nul = std::memchr(data, 0, length))
        length = static_cast<unsigned long>(static_cast<const char *>(nul) - data);
    std::string value = text::fromUtf8Lossy(std::string_view(data, length));
    if (m_size > 0)
        text::truncateCharacters(value, static_cast<std::size_t>(m_size));
    return value;
}

std::size_t Field::fullLengthAhead(std::size_t rows) const
{
    return fullLengthOfRow(rowAhead(rows));
}

std::size_t Field::fullLengthOfRow(std::uint64_t row) const
{
    const char *data;
    unsigned long length;
    if (m_kind != Kind::Text || !raw(data, length, row))
        return 0;
    if (const void *nul = std::memchr(data, 0, length))
        length = static_cast<unsigned long>(static_cast<const char *>(nul) - data);
    return text::characterCount(text::fromUtf8Lossy(std::string_view(data, length)));
}

bool Field::isCutAhead(std::size_t rows) const
{
    return isCutOfRow(rowAhead(rows));
}

bool Field::isCutOfRow(std::uint64_t row) const
{
    const char *data;
    unsigned long length;
    // A character is at least one byte: a value of no more bytes than the
    // size is never cut, and most are not counted at all.
    if (m_kind != Kind::Text || m_size <= 0 || !raw(data, length, row) || length <= unsigned(m_size))
        return false;
    return fullLengthOfRow(row) > static_cast<std::size_t>(m_size);
}

// ---------------------------------------------------------------- Param

void Param::setInteger(std::int64_t value)
{
    m_kind = Kind::Integer;
    m_int = value;
}

void Param::setText(std::string value)
{
    m_kind = Kind::Text;
    m_text = std::move(value);
}

void Param::setDateTime(const DateTime &value)
{
    m_kind = Kind::DateTime;
    m_dateTime = value;
}

void Param::clear()
{
    m_kind = Kind::Null;
    m_text.clear();
}

// ---------------------------------------------------------------- Query

Query::Query(std::string name, Connection &connection)
    : m_name(std::move(name)), m_connection(connection)
{
}

Query::~Query() = default;

void Query::setSql(const std::vector<std::string> &lines)
{
    sqltokens::ParsedStatement parsed;
    try {
        parsed = sqltokens::parseStatement(sqltokens::joinLines(lines));
    } catch (const DatabaseError &e) {
        raise(m_name, e.message());
    }
    close();
    m_sql = lines;
    m_segments = std::move(parsed.segments);
    m_markers = std::move(parsed.markers);
    m_prepared = false;
    m_preparedText.clear();
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        if (i > 0)
            m_preparedText += '?';
        m_preparedText += m_segments[i];
    }

    std::vector<std::unique_ptr<Param>> params;
    for (const std::string &name : parsed.names) {
        auto kept = std::find_if(m_params.begin(), m_params.end(), [&](const auto &p) {
            return p && text::equalsIgnoringCase(p->name(), name);
        });
        params.push_back(kept != m_params.end() ? std::move(*kept)
                                                : std::unique_ptr<Param>(new Param(name)));
    }
    m_params = std::move(params);
}

Field &Query::declareField(const std::string &fieldName, Field::Kind kind, int size)
{
    m_fields.push_back(std::unique_ptr<Field>(new Field(*this, fieldName, kind, size)));
    return *m_fields.back();
}

void Query::keepValuesOf(std::vector<std::string> fieldNames)
{
    close();
    m_keepOnly = std::move(fieldNames);
}

bool Query::keeps(const Field &field) const
{
    return m_keepOnly.empty() || std::any_of(m_keepOnly.begin(), m_keepOnly.end(), [&](const std::string &name) {
               return text::equalsIgnoringCase(name, field.fieldName());
           });
}

Field &Query::fieldByName(std::string_view fieldName)
{
    for (const auto &field : m_fields)
        if (text::equalsIgnoringCase(field->fieldName(), fieldName))
            return *field;
    raiseFieldNotFound(m_name, fieldName);
}

Param &Query::paramByName(std::string_view name)
{
    for (const auto &param : m_params)
        if (text::equalsIgnoringCase(param->name(), name))
            return *param;
    raise(m_name, "Parameter '" + std::string(name) + "' not found");
}

void Query::prepare()
{
    // The statement is kept split at its markers from the moment its text is
    // set; preparing sends nothing and has nothing more to build.
    m_prepared = true;
}

std::string Query::substituted()
{
    prepare();
    std::string out;
    // Escaping makes room for twice a text's length before it shrinks back,
    // so reserve for that: one allocation per statement, not one per text.
    out.reserve(2 * m_sizeHint + 64);
    out += m_segments.front();
    for (std::size_t i = 0; i < m_markers.size(); ++i) {
        const Param &param = *m_params[m_markers[i]];
        switch (param.m_kind) {
        case Param::Kind::Unbound:
            throw DatabaseError("Input parameter count is less then expected");
        case Param::Kind::Null:
            out += "NULL";
            break;
        case Param::Kind::Integer: {
            char buffer[24];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, param.m_int);
            out.append(buffer, result.ptr);
            break;
        }
        case Param::Kind::Text:
            out += '\'';
            m_connection.appendEscaped(out, param.m_text);
            out += '\'';
            break;
        case Param::Kind::DateTime:
            appendDateTime(out, param.m_dateTime);
            break;
        }
        out += m_segments[i + 1];
    }
    m_sizeHint = out.size();
    return out;
}

void Query::open()
{
    if (m_open)
        return;
    prepare();
    // The rows are read as they arrive and only the values kept are held:
    // never the whole result in the client library's form beside them. The
    // fields are bound once every row is read, as the catalogue may have
    // to be asked about a column, and nothing else may be sent before.
    std::vector<Binding> plan;
    RowStore rows;
    {
        RowStream stream = m_connection.streamQuery(substituted());
        plan = planBinding(stream.fields(), stream.fieldCount());
        std::vector<unsigned> kept;
        bool bindable = true;
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            m_fields[i]->m_kept = -1;
            if (plan[i].column < 0)
                bindable = false;   // the binding fails: nothing to keep
            else if (keeps(*m_fields[i])) {
                m_fields[i]->m_kept = int(kept.size());
                kept.push_back(unsigned(plan[i].column));
            }
        }
        if (!bindable)
            kept.clear();
        rows = RowStore(std::move(kept));
        while (stream.fetch())
            rows.add(stream.values(), stream.lengths());
    }
    finishBinding(plan);
    m_rows = std::move(rows);
    m_rowCount = m_rows.rows();
    m_row = 0;
    m_open = true;
    m_eof = m_rowCount == 0;
}

void Query::close()
{
    m_rows = RowStore();
    m_open = false;
    m_eof = true;
    m_rowCount = 0;
    m_row = 0;
    for (const auto &field : m_fields)
        field->m_column = -1;
}

void Query::next()
{
    if (!m_open || m_eof)
        return;
    // The last row stays current once the end is reached, so the row is
    // only fetched when there is one.
    if (m_row + 1 < m_rowCount) {
        ++m_row;
    } else {
        m_eof = true;
    }
}

void Query::first()
{
    if (!m_open || m_rowCount == 0)
        return;
    m_row = 0;
    m_eof = false;
}

bool Query::hasRowAhead(std::size_t rows) const
{
    return m_open && !m_eof && m_row + rows < m_rowCount;
}

std::uint64_t Query::rowCount() const
{
    return m_open ? m_rowCount : 0;
}

void Query::execute()
{
    prepare();
    m_connection.runStatement(substituted());
}

std::vector<Query::Binding> Query::planBinding(const MYSQL_FIELD *columns, unsigned count)
{
    std::vector<Binding> plan(m_fields.size());
    if (m_fields.empty())
        return plan;
    std::vector<std::string> listed;
    listed.reserve(count);
    const auto isListed = [&listed](const std::string &name) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const std::string &l) { return text::equalsIgnoringCase(l, name); });
    };
    for (unsigned i = 0; i < count; ++i) {
        const std::string base = text::fromUtf8Lossy(std::string_view(columns[i].name, columns[i].name_length));
        std::string name = base;
        for (int n = 1; isListed(name); ++n)
            name = base + '_' + std::to_string(n);
        listed.push_back(std::move(name));
    }
    for (std::size_t f = 0; f < m_fields.size(); ++f) {
        std::size_t column = 0;
        while (column < listed.size() && !text::equalsIgnoringCase(listed[column], m_fields[f]->fieldName()))
            ++column;
        if (column == listed.size())
            continue;
        plan[f].column = int(column);
        plan[f].typeName = columnTypeName(columns[column], &plan[f]);
    }
    return plan;
}

// What keeps `field` from binding as `binding` planned it, without the
// query's name; empty: nothing. An ENUM column is looked up in the
// catalogue here.
std::string Query::bindingProblem(const Field &field, const Binding &binding)
{
    if (binding.column < 0)
        return "Field '" + field.fieldName() + "' not found";
    const std::string_view expected = kindTypeName(field.kind());
    const std::string actual = binding.typeName.empty() ? enumTypeName(binding) : binding.typeName;
    if (actual != expected)
        return "Type mismatch for field '" + field.fieldName() + "', expecting: " + std::string(expected)
               + " actual: " + actual;
    return {};
}

// In the fields' order, the first that does not bind fails them all; the
// catalogue is asked about an ENUM column only when its field's turn
// comes, as the fields before it bound.
void Query::finishBinding(const std::vector<Binding> &plan)
{
    for (std::size_t f = 0; f < m_fields.size(); ++f) {
        const std::string problem = bindingProblem(*m_fields[f], plan[f]);
        if (!problem.empty())
            raise(m_name, problem);
    }
    for (std::size_t f = 0; f < m_fields.size(); ++f)
        m_fields[f]->m_column = plan[f].column;
}

// What the catalogue declares an ENUM column to be. Nothing else is ever
// sent while binding.
std::string Query::enumTypeName(const Binding &column)
{
    std::string sql("select COLUMN_TYPE from information_schema.COLUMNS"
                    " where TABLE_SCHEMA='");
    m_connection.appendEscaped(sql, column.db);
    sql += "' and TABLE_NAME='";
    m_connection.appendEscaped(sql, column.table);
    sql += "' and COLUMN_NAME='";
    m_connection.appendEscaped(sql, column.name);
    sql += '\'';
    Result declared = m_connection.runQuery(sql);
    if (declared.fetch() && declared.value(0)) {
        const std::string_view type(declared.value(0), declared.length(0));
        if (type == "enum('Y','N')" || type == "enum('N','Y')")
            return std::string(kBoolean);
    }
    return std::string(kWideString);
}

std::vector<std::string> Query::bindingProblems(const Result &result)
{
    const std::vector<Binding> plan = planBinding(result.fields(), result.fieldCount());
    std::vector<std::string> out;
    for (std::size_t f = 0; f < m_fields.size(); ++f) {
        std::string problem = bindingProblem(*m_fields[f], plan[f]);
        if (!problem.empty())
            out.push_back(m_name + ": " + problem);
    }
    return out;
}

// The data type name of the extended metadata ("inet6" → "Inet6"), or
// empty where the column has none or the library does not offer it.
std::string Query::extendedTypeName(const MYSQL_FIELD &column) const
{
    const ClientApi &api = m_connection.api();
    if (!api.field_attr)
        return std::string();
    MARIADB_CONST_STRING name{nullptr, 0};
    if (api.field_attr(&name, &column, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) != 0 || !name.str
        || name.length == 0)
        return std::string();
    std::string type = text::toLowerAscii(std::string_view(name.str, name.length));
    type[0] = text::upperAscii(type[0]);
    return type;
}

std::string Query::columnTypeName(const MYSQL_FIELD &column, Binding *enumColumn)
{
    const bool isUnsigned = column.flags & UNSIGNED_FLAG;
    const bool binary = column.charsetnr == kBinaryCharset;
    switch (column.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_BIT:
        return std::string(kSmallInt);
    case MYSQL_TYPE_SHORT:
        return std::string(isUnsigned ? kInteger : kSmallInt);
    case MYSQL_TYPE_INT24:
        return std::string(kInteger);
    case MYSQL_TYPE_LONG:
        return std::string(isUnsigned ? kLargeInt : kInteger);
    case MYSQL_TYPE_LONGLONG:
        return std::string(kLargeInt);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        return std::string(kFloat);
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
        if (column.decimals > 0 || isUnsigned)
            return std::string(kFloat);
        // The length of a signed DECIMAL without decimals counts its digits
        // and the sign.
        const unsigned long digits = column.length > 0 ? column.length - 1 : 0;
        return std::string(digits <= 9 ? kInteger : kLargeInt);
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return std::string(kDate);
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
        return std::string(kDateTime);
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
        return std::string(kTime);
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
        if (column.type == MYSQL_TYPE_ENUM || (column.flags & ENUM_FLAG)) {
            // The result's metadata does not carry the values of an ENUM, and
            // only ENUM('Y','N') and ENUM('N','Y') read as Boolean: the
            // catalogue is asked (enumTypeName), once the rows are read.
            if (column.org_table_length == 0 || column.org_name_length == 0)
                return std::string(kWideString);
            enumColumn->db.assign(column.db, column.db_length);
            enumColumn->table.assign(column.org_table, column.org_table_length);
            enumColumn->name.assign(column.org_name, column.org_name_length);
            return std::string();
        }
        if (column.type == MYSQL_TYPE_SET || (column.flags & SET_FLAG))
            return std::string(kWideString);
        // INET6, UUID and INET4 travel as CHAR; only the extended metadata
        // (where the library and server have it) tells them apart.
        if (std::string extended = extendedTypeName(column); !extended.empty())
            return extended;
        return std::string(binary ? kBytes : kWideString);
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
        return std::string(binary ? kBlob : kWideMemo);
    case MYSQL_TYPE_GEOMETRY:
        return "Geometry";
    case MYSQL_TYPE_JSON:
        return "Json";
    case MYSQL_TYPE_NULL:
        return "Null";
    default:
        return "Unknown(" + std::to_string(int(column.type)) + ")";
    }
}

}  // namespace korvaden
