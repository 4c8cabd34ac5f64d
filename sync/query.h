#pragma once

#include "connection.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class Query;

// A declared field of a query: a name, a kind and, for text, a size in
// characters (0: no limit). Bound by column name each time its query really
// opens, when the column's declared type must be one the kind accepts.
class Field {
public:
    enum class Kind { Integer, Text, Date, Float };

    const QString &fieldName() const { return m_fieldName; }   // e.g. "nombre"
    const QString &name() const { return m_name; }             // e.g. "qalumnosnombre"
    Kind kind() const { return m_kind; }
    int size() const { return m_size; }

    // Value of the current row of the owning query; NULL when the query has
    // no current row. asInteger: 0 for NULL and for a value that is not a
    // 32-bit integer. asText: empty for NULL; an integer field gives its
    // decimal digits; a text field ends at its first U+0000 and is cut to
    // size() characters (code points, so a surrogate pair is never split);
    // other kinds give the server's text as it came.
    int asInteger() const;
    QString asText() const;
    bool isNull() const;

private:
    friend class Query;
    Field(Query &query, QString fieldName, Kind kind, int size);
    // The bytes of the current row's value; false for NULL or no row.
    bool raw(const char *&data, unsigned long &length) const;
    Query &m_query;
    QString m_fieldName;
    QString m_name;
    Kind m_kind;
    int m_size;
    int m_column = -1;   // bound result column, -1 when unbound
};

// A named statement parameter; the kind is set by the value assigned.
// A parameter that was never given a value is unbound, and running its
// statement fails; clear() gives it the value NULL.
class Param {
public:
    enum class Kind { Unbound, Null, Integer, Text, DateTime };

    const QString &name() const { return m_name; }
    Kind kind() const { return m_kind; }
    void setInteger(qint64 value);
    void setText(const QString &value);
    // Sent with whole seconds; an invalid date and time is sent as NULL.
    void setDateTime(const QDateTime &value);
    void clear();

private:
    friend class Query;
    explicit Param(QString name) : m_name(std::move(name)) {}
    QString m_name;
    Kind m_kind = Kind::Unbound;
    qint64 m_int = 0;
    QString m_text;
    QDateTime m_dateTime;
};

// A read-only query object: a statement text with named parameters, run on
// one connection, with a buffered result and a current row. Setting the
// text reads the parameters out of it; prepare builds the text to send and
// sends nothing; open runs it as a query, execute as a statement. It owns
// its declared fields and parameters. It does not write rows back, and it
// never sends a statement of its own except the one catalogue look-up that
// binding an ENUM column needs.
class Query {
public:
    Query(QString name, Connection &connection);
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    const QString &name() const { return m_name; }
    Connection &connection() const { return m_connection; }

    // Stores the statement lines and reads their parameters (throws
    // DatabaseError for a text it can't read); the query becomes unprepared
    // and closed. Parameters of the same name keep their values.
    void setSql(const QStringList &lines);
    const QStringList &sql() const { return m_sql; }

    Field &declareField(const QString &fieldName, Field::Kind kind, int size = 0);
    Field &fieldByName(const QString &fieldName);   // matched without regard to case
    const std::vector<std::unique_ptr<Field>> &fields() const { return m_fields; }

    void prepare();
    bool isPrepared() const { return m_prepared; }
    // The text as it will be sent, with a '?' for each parameter marker.
    const QString &preparedText() const { return m_prepared_text; }

    Param &paramByName(const QString &name);   // matched without regard to case
    const std::vector<std::unique_ptr<Param>> &params() const { return m_params; }

    void open();     // no-op when open
    void close();
    bool isOpen() const { return m_open; }
    bool eof() const { return m_eof; }
    void next();
    quint64 rowCount() const;
    void execute();

    // The statement as it would be sent now, parameters substituted.
    QByteArray substituted();

private:
    friend class Field;
    void bindFields(const Result &result);
    QString columnTypeName(const MYSQL_FIELD &column);
    QString extendedTypeName(const MYSQL_FIELD &column) const;
    bool hasRow() const { return m_open && m_rowCount > 0; }

    QString m_name;
    Connection &m_connection;
    QStringList m_sql;
    QStringList m_segments;            // the text between parameter markers
    std::vector<int> m_markers;        // parameter index of each marker
    bool m_prepared = false;
    QString m_prepared_text;
    std::vector<QByteArray> m_utf8Segments;   // m_segments as sent
    qsizetype m_sizeHint = 0;          // size of the last text sent
    std::vector<std::unique_ptr<Param>> m_params;
    std::vector<std::unique_ptr<Field>> m_fields;
    bool m_open = false;
    bool m_eof = true;
    Result m_result;
    quint64 m_rowCount = 0;
    quint64 m_row = 0;                 // index of the current row
};
