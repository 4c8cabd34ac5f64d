#pragma once

#include "db/error.h"
#include "sync/query/query.h"
#include "sync/writer/sitewriter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace korvaden {

// The site's answers to the lookups of the student being decided and of the
// students after it, sent ahead of the student being decided.
//
// Why ahead: a site database at a hosting provider is tens of milliseconds
// away, and a lookup sent only once the student before it was decided costs
// one round trip each. Sent ahead on the same connection, the server runs
// them in order while the answers are on their way back, and a re-check of
// students who are all present costs about one round trip per window
// instead of one per student. A lookup only reads, so running ahead changes
// nothing on the site, and an answer read a little early is as good as one
// read just in time (nothing locks the table either way), except for an id
// that this copy itself inserts in between: two students with the same id,
// whose second lookup waits (see send()).
//
// Why 64 (kLookupsAhead): what goes to the server while it may be waiting
// for us to read its answers stays small (64 lookups of about 50 bytes, and
// the statements of one chunk, see sitewriter.cpp), far under any socket's
// buffer, so neither side can ever block the other; the answers waiting for
// us are about 1 KB each. And at 100 ms a window of 64 still checks 640
// students a second.
//
// Rows are counted from the students query's current row, the oldest
// student not yet settled; the student being decided may be further on.
class LookupsAhead {
public:
    // `qesta` is the lookup, its answers read by `site` in their turn and
    // taken from it here (SiteWriter::takeAnswer: every query the pass
    // sends through `site` is one of these lookups); `window`: at most this
    // many lookups ahead (see kLookupsAhead).
    LookupsAhead(Query &qalumnos, const Field &id, Query &qesta, SiteWriter &site, std::size_t window);

    // Sends the lookups of the students from row `decided` on that are not
    // sent yet, in the students' order, until `window` students have their
    // lookup sent and not yet used. Students with an id below 1 get none.
    void send(std::size_t decided);

    // Whether the answer of the student being decided was read (taking the
    // answers the writer read meanwhile).
    bool decidedIsRead()
    {
        take();
        return !m_answers.empty() && m_unread < m_answers.size();
    }

    // The number of site users with the id of the student being decided,
    // from its lookup (read). A lookup that failed raises its error here,
    // when its student's turn comes: the students before it are decided
    // first, as one at a time. (A lost connection raised already, from the
    // read that met it.)
    std::uint64_t rowsOfDecided() const
    {
        const Answer &answer = m_answers.front();
        if (answer.error)
            throw *answer.error;
        return answer.rows;
    }

    // The student being decided (its id `studentId`) is decided: on to the
    // next.
    void decided(int studentId)
    {
        if (studentId >= 1 && !m_answers.empty())
            m_answers.pop_front();
    }

    // The students query moved on by one row.
    void settled()
    {
        if (m_nextRow > 0)
            --m_nextRow;
    }

    // Forgets every answer (all read): the students from row `decided` on
    // are decided anew, with new lookups.
    void restart(std::size_t decided)
    {
        while (m_site.takeAnswer())
            ;
        m_answers.clear();
        m_unread = 0;
        m_nextRow = decided;
    }

private:
    struct Answer {
        std::uint64_t rows = 0;
        std::optional<DatabaseError> error;
    };

    // Takes the answers the writer read, oldest first.
    void take();

    Query &m_qalumnos;
    const Field &m_id;
    Query &m_qesta;
    Param &m_lookupId;
    SiteWriter &m_site;
    const std::size_t m_window;
    // One per student from the one being decided on whose lookup was sent,
    // in order; the last m_unread of them are not read yet.
    std::deque<Answer> m_answers;
    std::size_t m_unread = 0;
    // The first row whose lookup is not sent yet.
    std::size_t m_nextRow = 0;
};

}  // namespace korvaden
