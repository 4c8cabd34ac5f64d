/*
 * Keeps a queue of owed answers in sending order, one entry per statement. When sending ahead, an
 * entry is only a reminder, and take() reads the answer from the connection. Otherwise send() has
 * already run the statement, and the entry holds its result or error. Reads must ask for the kinds
 * in the order they were sent.
 */
#include "db/pipeline.h"

#include "db/dbmessages.h"
#include "db/error.h"

#include <utility>

namespace korvaden {

Pipeline::Pipeline(Connection &connection, bool sendAhead)
    : m_connection(connection), m_ahead(sendAhead && connection.canSendAhead())
{
}

Pipeline::~Pipeline()
{
    drain();
}

void Pipeline::sendQuery(std::string_view sql)
{
    send(sql, Kind::Query);
}

void Pipeline::sendStatement(std::string_view sql)
{
    send(sql, Kind::Statement);
}

void Pipeline::send(std::string_view sql, Kind kind)
{
    if (m_ahead) {
        // Remembered only once it is sent: a statement that did not go owes
        // no answer.
        m_connection.send(sql);
        m_owed.push_back(Owed{kind, Result(), 0, std::nullopt});
        return;
    }
    Owed answer{kind, Result(), 0, std::nullopt};
    try {
        if (kind == Kind::Query)
            answer.result = m_connection.runQuery(sql);
        else
            answer.affected = m_connection.runStatement(sql);
    } catch (const DatabaseError &error) {
        // Kept in the queue, so the error surfaces at the matching read, as it does when sending
        // ahead.
        answer.error = error;
    }
    m_owed.push_back(std::move(answer));
}

Pipeline::Owed Pipeline::take(Kind kind)
{
    // Checked before anything is removed: after sendQuery, a call to readStatement throws and the
    // query's answer is still owed.
    if (m_owed.empty() || m_owed.front().kind != kind)
        throw DatabaseError(render(m_owed.empty() ? msg::kNoAnswerOwed : msg::kOtherAnswerOwed));
    Owed answer = std::move(m_owed.front());
    // Removed before the connection is read, so a read that throws still uses up its entry.
    m_owed.pop_front();
    if (!m_ahead) {
        if (answer.error)
            throw *answer.error;
        return answer;
    }
    try {
        if (kind == Kind::Query)
            answer.result = m_connection.readQuery();
        else
            answer.affected = m_connection.readStatement();
    } catch (const DatabaseError &) {
        // Nothing more will come over a lost connection.
        if (m_connection.isLost())
            m_owed.clear();
        throw;
    }
    return answer;
}

Result Pipeline::readQuery()
{
    return std::move(take(Kind::Query).result);
}

std::uint64_t Pipeline::readStatement()
{
    return take(Kind::Statement).affected;
}

void Pipeline::drain() noexcept
{
    // Reads by the front entry's own kind, so take() never refuses it and each pass shortens the
    // queue, even one that throws.
    while (!m_owed.empty()) {
        try {
            if (m_owed.front().kind == Kind::Query)
                readQuery();
            else
                readStatement();
        } catch (...) {
            // Dropped, as every answer here is.
        }
    }
}

}  // namespace korvaden
