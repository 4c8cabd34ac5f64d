#include "sync/copy/lookupsahead.h"

#include <algorithm>

namespace korvaden {

LookupsAhead::LookupsAhead(Query &qalumnos, const Field &id, Query &qesta, SiteWriter &site, std::size_t window)
    : m_qalumnos(qalumnos), m_id(id), m_qesta(qesta), m_lookupId(qesta.paramByName("PID")), m_site(site),
      m_window(site.pipeline().depth(std::max<std::size_t>(window, 1)))
{
}

void LookupsAhead::send(std::size_t decided)
{
    while (m_answers.size() < m_window && m_qalumnos.hasRowAhead(m_nextRow)) {
        const int studentId = m_id.asIntegerAhead(m_nextRow);
        if (studentId < 1) {
            ++m_nextRow;
            continue;
        }
        // The same id as the student before it, who may still be
        // inserted: its lookup waits until that student is decided (its
        // insert sent before it), so that it sees that insert as it
        // would one at a time.
        if (m_nextRow > decided && studentId == m_id.asIntegerAhead(m_nextRow - 1))
            break;
        m_lookupId.setInteger(studentId);
        m_site.sendQuery(m_qesta.substituted());
        m_answers.emplace_back();
        ++m_unread;
        ++m_nextRow;
    }
}

void LookupsAhead::take()
{
    while (std::optional<SiteWriter::Answer> read = m_site.takeAnswer()) {
        Answer &answer = m_answers[m_answers.size() - m_unread];
        if (read->error)
            answer.error = std::move(read->error);
        else
            answer.rows = read->result.rowCount();
        --m_unread;
    }
}

}  // namespace korvaden
