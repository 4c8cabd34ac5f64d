#pragma once

#include "db/connection.h"
#include "db/error.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace korvaden {

// Statements sent ahead of their answers on one connection. The server runs
// a connection's statements in the order they arrive and answers them in
// that order, so a client that sends the next statement before it has read
// the answer to the last one saves a round trip per statement.
//
// The object sends, remembers the kind of answer each statement owes, and
// hands the answers back in the order the statements were sent: a result
// set (sendQuery) or a count of affected rows (sendStatement). An answer
// that is an error is raised by the read that reaches it; the answers after
// it still come, since the server goes on with what it was sent. While
// answers are owed the connection carries nothing else: drain() (and the
// destructor) read and drop whatever is still owed, so that the connection
// is clean for its next user.
//
// Where the client library cannot send ahead (see
// Connection::canSendAhead), each statement runs when it is sent and its
// answer is kept until it is read: the same calls, one round trip each, and
// depth() is 1 so that a caller never keeps more than one statement ahead.
//
// It does not choose what to send or how far ahead: the caller does.
class Pipeline {
public:
    // `sendAhead` false: one statement at a time even where the library
    // could send ahead.
    explicit Pipeline(Connection &connection, bool sendAhead = true);
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // How many statements may be owed at once: `wanted` where the library
    // sends ahead, 1 where it does not.
    std::size_t depth(std::size_t wanted) const { return m_ahead ? wanted : 1; }
    bool sendsAhead() const { return m_ahead; }

    void sendQuery(std::string_view sql);
    void sendStatement(std::string_view sql);

    // Answers owed, in the order their statements were sent.
    std::size_t owed() const { return m_owed.size(); }
    // Reads the oldest answer owed, which must be a query's (a statement's):
    // its buffered result (its affected rows), or its error raised.
    Result readQuery();
    std::uint64_t readStatement();

    // Reads and drops every answer still owed. A connection found lost owes
    // nothing more: it is reopened before it is used again.
    void drain() noexcept;

private:
    enum class Kind { Query, Statement };
    struct Owed {
        Kind kind;
        // Where the library does not send ahead: the answer, already read.
        Result result;
        std::uint64_t affected = 0;
        std::optional<DatabaseError> error;
    };
    void send(std::string_view sql, Kind kind);
    Owed take(Kind kind);

    Connection &m_connection;
    bool m_ahead;
    std::deque<Owed> m_owed;
};

}  // namespace korvaden
