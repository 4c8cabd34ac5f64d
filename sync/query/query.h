#pragma once

#include "db/connection.h"
#include "sync/query/rowstore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvaden {

class Query;

// A calendar date with a time of day, as a statement parameter carries it:
// no time zone, whole seconds.
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;

    friend bool operator==(const DateTime &, const DateTime &) = default;
};

// A declared field of a query: a name, a kind and, for text, a size in
// characters (0: no limit). Bound by column name each time its query really
// opens, when the column's declared type must be one the kind accepts.
class Field {
public:
    enum class Kind { Integer, Text, Date, Float };

    const std::string &fieldName() const { return m_fieldName; }   // e.g. "nombre"
    const std::string &name() const { return m_name; }             // e.g. "qalumnosnombre"
    Kind kind() const { return m_kind; }
    int size() const { return m_size; }

    // Value of the current row of the owning query; NULL when the query has
    // no current row. Only a field whose values its query keeps (see
    // Query::keepValuesOf) can be read; any other raises std::logic_error.
    // asInteger: 0 for NULL and for a value that is not a 32-bit integer. asText (UTF-8): empty for NULL; an integer field gives
    // its decimal digits; a text field ends at its first U+0000 and is cut
    // to size() characters; bytes that are not UTF-8 read as U+FFFD, one
    // for each byte.
    int asInteger() const;
    std::string asText() const;
    bool isNull() const;
    // asInteger(), asText() and isNull() of the row `rows` rows after the
    // current one (0: the current row), which Query::hasRowAhead() must
    // have found.
    int asIntegerAhead(std::size_t rows) const;
    std::string asTextAhead(std::size_t rows) const;
    bool isNullAhead(std::size_t rows) const;
    // The same of row `row` of the result (from 0), wherever the current
    // row is: it must be below the query's rowCount().
    int asIntegerOfRow(std::uint64_t row) const;
    std::string asTextOfRow(std::uint64_t row) const;
    bool isNullOfRow(std::uint64_t row) const;
    // For a text field: the characters of that row's value before asText
    // cuts it to size() (it still ends at its first U+0000); more than
    // size() when asText gives a cut value. 0 for NULL.
    std::size_t fullLengthAhead(std::size_t rows) const;
    bool isCutAhead(std::size_t rows) const;
    std::size_t fullLengthOfRow(std::uint64_t row) const;
    bool isCutOfRow(std::uint64_t row) const;

private:
    friend class Query;
    Field(Query &query, std::string fieldName, Kind kind, int size);
    // The bytes of the value in row `row`; false for NULL or no row.
    bool raw(const char *&data, unsigned long &length, std::uint64_t row) const;
    std::uint64_t rowAhead(std::size_t rows) const;
    Query &m_query;
    std::string m_fieldName;
    std::string m_name;
    Kind m_kind;
    int m_size;
    int m_column = -1;   // bound result column, -1 when unbound
    int m_kept = -1;     // its column in the query's rows, -1 when not kept
};

// A named statement parameter; the kind is set by the value assigned.
// A parameter that was never given a value is unbound, and running its
// statement fails; clear() gives it the value NULL.
class Param {
public:
    enum class Kind { Unbound, Null, Integer, Text, DateTime };

    const std::string &name() const { return m_name; }
    Kind kind() const { return m_kind; }
    void setInteger(std::int64_t value);
    void setText(std::string value);   // UTF-8
    // Sent with whole seconds, as written; no time zone is applied.
    void setDateTime(const DateTime &value);
    void clear();

private:
    friend class Query;
    explicit Param(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
    Kind m_kind = Kind::Unbound;
    std::int64_t m_int = 0;
    std::string m_text;
    DateTime m_dateTime;
};

// A read-only query object: a statement text with named parameters, run on
// one connection, with the rows of its result held in memory and a current
// row. Setting the
// text reads the parameters out of it; prepare builds the text to send and
// sends nothing; open runs it as a query, execute as a statement. It owns
// its declared fields and parameters. It does not write rows back, and it
// never sends a statement of its own except the one catalogue look-up that
// binding an ENUM column needs.
class Query {
public:
    Query(std::string name, Connection &connection);
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    const std::string &name() const { return m_name; }
    Connection &connection() const { return m_connection; }

    // Stores the statement lines and reads their parameters (throws
    // DatabaseError for a text it can't read); the query becomes unprepared
    // and closed. Parameters of the same name keep their values.
    void setSql(const std::vector<std::string> &lines);
    const std::vector<std::string> &sql() const { return m_sql; }

    Field &declareField(const std::string &fieldName, Field::Kind kind, int size = 0);
    // Of the rows read, only the values of these declared fields are kept
    // (every declared field is still bound and checked when the query
    // opens); by default, those of every declared field.
    void keepValuesOf(std::vector<std::string> fieldNames);
    Field &fieldByName(std::string_view fieldName);   // matched without regard to case
    const std::vector<std::unique_ptr<Field>> &fields() const { return m_fields; }

    void prepare();
    bool isPrepared() const { return m_prepared; }
    // The text as it will be sent, with a '?' for each parameter marker.
    const std::string &preparedText() const { return m_preparedText; }

    Param &paramByName(std::string_view name);   // matched without regard to case
    const std::vector<std::unique_ptr<Param>> &params() const { return m_params; }

    void open();     // no-op when open
    void close();
    bool isOpen() const { return m_open; }
    bool eof() const { return m_eof; }
    void next();
    // Back to the first row of the result it holds (sends nothing); no-op
    // when it is closed or empty.
    void first();
    // Whether the result has a row `rows` rows after the current one (0: the
    // current row), looked at without moving there; nothing is sent.
    bool hasRowAhead(std::size_t rows) const;
    std::uint64_t rowCount() const;
    // The current row's number from 0; rowCount() once at end.
    std::uint64_t rowNumber() const { return m_eof ? m_rowCount : m_row; }
    void execute();

    // The statement as it would be sent now, parameters substituted.
    std::string substituted();

    // What binding the declared fields to the columns of `result` would
    // refuse: every field's problem, where binding stops at the first,
    // each message as binding raises it ("qalumnos: Field 'nombre' not
    // found"). Binds nothing; an ENUM column is looked up as binding does.
    std::vector<std::string> bindingProblems(const Result &result);

private:
    friend class Field;
    // The binding of each declared field, worked out from the result's
    // columns while their metadata lives (see open()).
    struct Binding {
        int column = -1;            // -1: no column of that name
        std::string typeName;       // empty: an ENUM, whose type the catalogue tells
        std::string db, table, name;   // the ENUM's column
    };
    std::vector<Binding> planBinding(const MYSQL_FIELD *columns, unsigned count);
    void finishBinding(const std::vector<Binding> &plan);
    std::string bindingProblem(const Field &field, const Binding &binding);
    std::string columnTypeName(const MYSQL_FIELD &column, Binding *enumColumn);
    std::string enumTypeName(const Binding &column);
    bool keeps(const Field &field) const;
    std::string extendedTypeName(const MYSQL_FIELD &column) const;
    bool hasRow() const { return m_open && m_rowCount > 0; }

    std::string m_name;
    Connection &m_connection;
    std::vector<std::string> m_sql;
    std::vector<std::string> m_segments;   // the text between parameter markers
    std::vector<std::size_t> m_markers;    // parameter index of each marker
    bool m_prepared = false;
    std::string m_preparedText;
    std::size_t m_sizeHint = 0;            // size of the last text sent
    std::vector<std::unique_ptr<Param>> m_params;
    std::vector<std::unique_ptr<Field>> m_fields;
    bool m_open = false;
    bool m_eof = true;
    std::vector<std::string> m_keepOnly;   // empty: every declared field's values
    RowStore m_rows;
    std::uint64_t m_rowCount = 0;
    std::uint64_t m_row = 0;               // index of the current row
};

}  // namespace korvaden
