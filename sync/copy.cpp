#include "copy.h"

#include "pipeline.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

std::time_t systemClock()
{
    return std::time(nullptr);
}

std::tm localTime(std::time_t now)
{
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

DateTime registrationValue(std::time_t now)
{
    const std::tm local = localTime(now);
    return DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0};
}

namespace {

// The registration value is taken afresh for every student, so that a copy
// running past midnight dates the later students with the new day. The
// local date only changes from one second to another, so it is worked out
// once per second of the clock.
class Today {
public:
    explicit Today(Clock clock) : m_clock(clock) {}

    const DateTime &midnight()
    {
        const std::time_t now = m_clock();
        if (!m_valid || now != m_second) {
            m_midnight = registrationValue(now);
            m_second = now;
            m_valid = true;
        }
        return m_midnight;
    }

private:
    Clock m_clock;
    std::time_t m_second = 0;
    bool m_valid = false;
    DateTime m_midnight;
};

// The operator's account of the students that were left out.
std::string skippedMessage(const std::vector<std::string> &ids)
{
    constexpr std::size_t kShown = 20;
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i)
        list += (i ? ", " : "") + ids[i];
    if (ids.size() > kShown)
        list += " and " + std::to_string(ids.size() - kShown) + " more";
    return std::to_string(ids.size()) + (ids.size() == 1 ? " student was" : " students were")
           + " not copied: an id below 1 cannot be a site user's id (ids: " + list
           + "). Give them ids of 1 or more in the school database; the next run of the program "
             "copies them.";
}

// A connection lost in an earlier press (a restarted server, an idle
// session the server closed, a link that went silent) is opened again, with
// the same statements as at start-up. The lookup before every insert keeps
// the copy exactly-once across it. The students' buffered result does not
// need its connection: the school connection is only reopened while the
// students query is closed, and the site's lookup result is dropped first.
void reviveLostConnections(Query &qalumnos, Query &qesta)
{
    if (qalumnos.connection().isLost() && !qalumnos.isOpen())
        qalumnos.connection().reopen();
    if (qesta.connection().isLost()) {
        qesta.close();
        qesta.connection().reopen();
    }
}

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
// the statements of one chunk, see SiteWriter), far under any socket's
// buffer, so neither side can ever block the other; the answers waiting for
// us are about 1 KB each. And at 100 ms a window of 64 still checks 640
// students a second.
//
// Rows are counted from the students query's current row, the oldest
// student not yet settled; the student being decided may be further on.
class LookupsAhead {
public:
    LookupsAhead(Query &qalumnos, const Field &id, Query &qesta, Pipeline &site, std::size_t window)
        : m_qalumnos(qalumnos), m_id(id), m_qesta(qesta), m_lookupId(qesta.paramByName("PID")),
          m_site(site), m_window(site.depth(std::max<std::size_t>(window, 1)))
    {
    }

    // Sends the lookups of the students from row `decided` on that are not
    // sent yet, in the students' order, until `window` students have their
    // lookup sent and not yet used. Students with an id below 1 get none.
    // Returns how many were sent.
    std::size_t send(std::size_t decided)
    {
        std::size_t sent = 0;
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
            ++sent;
        }
        return sent;
    }

    // Whether the answer of the student being decided was read.
    bool decidedIsRead() const { return !m_answers.empty() && m_unread < m_answers.size(); }

    // The number of site users with the id of the student being decided,
    // from its lookup (read); its error, if the lookup failed.
    std::uint64_t rowsOfDecided() const
    {
        const Answer &answer = m_answers.front();
        if (answer.error)
            std::rethrow_exception(answer.error);
        return answer.rows;
    }

    // Reads the answer of the oldest lookup not read yet, which must be the
    // oldest answer the site owes. A lookup that fails is the failure of
    // its student, when its turn comes; the students before it are decided
    // first, as one at a time. A lost connection, though, answers nothing
    // more: it stops the copy at once.
    void readOne()
    {
        Answer &answer = m_answers[m_answers.size() - m_unread];
        try {
            answer.rows = m_site.readQuery().rowCount();
        } catch (const DatabaseError &) {
            if (m_qesta.connection().isLost())
                throw;
            answer.error = std::current_exception();
        }
        --m_unread;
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
        m_answers.clear();
        m_unread = 0;
        m_nextRow = decided;
    }

private:
    struct Answer {
        std::uint64_t rows = 0;
        std::exception_ptr error;
    };

    Query &m_qalumnos;
    const Field &m_id;
    Query &m_qesta;
    Param &m_lookupId;
    Pipeline &m_site;
    const std::size_t m_window;
    // One per student from the one being decided on whose lookup was sent,
    // in order; the last m_unread of them are not read yet.
    std::deque<Answer> m_answers;
    std::size_t m_unread = 0;
    // The first row whose lookup is not sent yet.
    std::size_t m_nextRow = 0;
};

// The server errors of a value the site cannot take: too long for its
// column (1406), a character its column or the connection cannot hold
// (1366). Only these are the student's own data; a copy told to keep going
// passes over a student refused for one of them.
bool isStudentsOwnData(const DatabaseError &error)
{
    return error.code() == 1406 || error.code() == 1366;
}

// How many students at most share a transaction, and how many bytes of
// their statements at most go out before their answers are read (see
// SiteWriter).
constexpr std::size_t kChunkStudents = 32;
constexpr std::size_t kChunkBytes = 16 * 1024;

// The column a server's refusal names ("... for column 'user_nicename' at
// row 1", "... for column `db`.`table`.`display_name` at row 1"); "" when
// it names none.
std::string columnOf(const std::string &message)
{
    const std::size_t at = message.rfind("for column ");
    if (at == std::string::npos)
        return {};
    std::string rest = message.substr(at + 11);
    rest = rest.substr(0, rest.find(" at row"));
    if (const std::size_t dot = rest.rfind('.'); dot != std::string::npos)
        rest = rest.substr(dot + 1);
    if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '`') && rest.back() == rest.front())
        rest = rest.substr(1, rest.size() - 2);
    return rest;
}

// The message of the server's error, without "SQL Error: " in front.
std::string serverText(const std::string &message)
{
    const std::string prefix = "SQL Error: ";
    return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

struct PassedOver {
    int id = 0;
    std::string column;
    std::string message;
};

// The operator's account of the students a copy told to keep going passed
// over: every one of them, by id, column and the server's message.
std::string passedOverMessage(const std::vector<PassedOver> &students)
{
    std::string list;
    for (const PassedOver &s : students)
        list += (list.empty() ? "" : "; ") + std::to_string(s.id)
                + (s.column.empty() ? "" : " (" + s.column + ")") + ": " + s.message;
    return std::to_string(students.size()) + (students.size() == 1 ? " student was" : " students were")
           + " passed over, the site refused their data: " + list
           + ". Correct them in the school database; the next run of the program copies them.";
}

// The copy's walk and how it writes to the site.
//
// One at a time (CopyOptions::transactions false: the users table cannot
// roll back): a student's insert is sent as soon as its lookup says the id
// is free, and the next student is decided only once the server answered
// that insert. A refused insert thus stops the copy at its student before
// anything of a later student is written. Every insert is committed by the
// server on its own.
//
// In transactions: the site session runs the copy with autocommit off.
// Each student to add gets a savepoint, then its statements (its user row,
// and with a role its meta rows); they are sent without waiting, and the
// students after it are decided meanwhile. A chunk of students is closed
// by reading every answer of its statements; only then, with all of them
// OK, its COMMIT goes out, in front of the next chunk's statements, so it
// costs no round trip of its own. A student is settled (told as added,
// logged, counted) once the COMMIT that holds it was answered.
//
// Why the COMMIT waits for the chunk's answers: the server runs every
// statement it was sent, also those after one it refused, so a COMMIT sent
// in the same flight as the statements could commit the students after a
// refused one, or half of a student. With the answers read first, a refusal
// of student k is undone by ROLLBACK TO k's savepoint, which also undoes
// every later student of the chunk; the COMMIT then keeps exactly the
// students before k, as one statement at a time would have left.
//
// When the server rolls back the whole transaction by itself (a deadlock,
// a lock wait timeout with innodb_rollback_on_timeout), k's savepoint is
// gone, and the statements still in flight ran in a new transaction, as
// autocommit is off: a ROLLBACK ends it, nothing of the chunk stays, and
// the next run writes those students again, each once.
//
// Why 32 students and 16 KB: what is sent without its answers read (the
// lookups ahead, about 3 KB, and one chunk's statements) stays far below
// any socket's buffers (64 KB at the least), so the server, whose answers
// we are not reading, never stops reading what we send while we wait to
// send it: neither side can block the other. 16 KB holds 32 students with
// their meta rows, so a role does not make the chunks smaller. A chunk costs one round trip, so at 10 ms a thousand
// students take about a third of a second of waiting. A chunk lost with
// its connection (a link that drops, a server or a program killed) is
// rolled back by the server: at most 32 students are written again by the
// next run, whose lookups find the ones that were committed.
//
// The students query's current row is kept at the oldest student not yet
// settled; the students being decided are read ahead of it. So a copy that
// stops, however it stops, leaves it on the first student whose writing is
// not known to be committed, and the next press starts there.
class SiteWriter {
public:
    SiteWriter(Query &qalumnos, Query &qesta, Query &qinsertar, Query *qmeta, const CopyOptions &options,
               CopyObserver &observer)
        : m_qalumnos(qalumnos), m_qesta(qesta), m_qinsertar(qinsertar), m_qmeta(qmeta),
          m_options(options), m_observer(observer), m_site(qesta.connection()),
          m_id(qalumnos.fieldByName("id")), m_nombre(qalumnos.fieldByName("nombre")),
          m_apellidos(qalumnos.fieldByName("apellidos")),
          m_nombreCompleto(qalumnos.fieldByName("nombre_completo")),
          m_correo(qalumnos.fieldByName("correo_alumno")),
          m_lookups(qalumnos, m_id, qesta, m_site, options.lookupsAhead), m_today(options.clock),
          m_PID(qinsertar.paramByName("PID")), m_PLOGIN(qinsertar.paramByName("PLOGIN")),
          m_PNICENAME(qinsertar.paramByName("PNICENAME")), m_PEMAIL(qinsertar.paramByName("PEMAIL")),
          m_PREGISTERED(qinsertar.paramByName("PREGISTERED")), m_PSTATUS(qinsertar.paramByName("PSTATUS")),
          m_PDISPLAYNAME(qinsertar.paramByName("PDISPLAYNAME"))
    {
        // The role is the same for every student: its values are set once.
        if (m_qmeta) {
            m_qmeta->paramByName("PCAPABILITIES").setText(options.role->capabilities);
            m_qmeta->paramByName("PLEVEL").setText(std::to_string(options.role->level));
            m_metaPID = &m_qmeta->paramByName("PID");
            m_metaPLOGIN = &m_qmeta->paramByName("PLOGIN");
        }
    }

    void run()
    {
        try {
            walk();
        } catch (...) {
            restoreSession();
            throw;
        }
        restoreSession();
        std::string message;
        if (!m_passedOver.empty())
            message = passedOverMessage(m_passedOver);
        if (!m_skipped.empty()) {
            if (message.empty())
                throw SkippedStudentsError(skippedMessage(m_skipped));
            message += "\n" + skippedMessage(m_skipped);
        }
        if (!message.empty())
            throw PassedOverError(message);
    }

private:
    // What the site owes, in the order the statements were sent: a
    // lookup's answer, one of a student's statements (`ref` the student),
    // a chunk's COMMIT (`ref` the chunk), or one of the copy's own
    // statements around them.
    struct Owed {
        enum class Kind { Lookup, Student, Commit, Control } kind;
        std::uint64_t ref = 0;
    };
    // A student decided and not yet settled.
    struct Pending {
        enum class Kind { Skipped, Present, Added } kind = Kind::Present;
        SiteUser user;           // Added (Present: its id)
        std::string idText;      // Skipped: its id's text, "NULL" for NULL
        std::uint64_t chunk = 0; // Added: the chunk that holds it (0: none, a preview)
        unsigned savepoint = 0;
        std::size_t unanswered = 0;
        std::exception_ptr refusal;   // the first of its statements that was refused
    };
    // The chunk of a student that is never settled: the one the copy stops
    // at, whose statements were undone.
    static constexpr std::uint64_t kNever = ~std::uint64_t(0);

    void walk()
    {
        for (;;) {
            if (m_options.stop && m_options.stop->load()) {
                settleOpenWork(true);
                throw InterruptedError();
            }
            if (m_firstRefused)
                closeChunk(false);
            settleReady();
            const std::size_t row = m_pending.size();
            if (!m_qalumnos.hasRowAhead(row)) {
                if (settleOpenWork(false))
                    return;
                continue;
            }
            const int studentId = m_id.asIntegerAhead(row);
            // An id below 1 would let the site's AUTO_INCREMENT column pick an
            // id of its own, very likely another student's: nothing is sent for
            // it, not even the lookup. Such ids sort first, so stopping here
            // would hold back every student.
            if (studentId < 1) {
                Pending skipped;
                skipped.kind = Pending::Kind::Skipped;
                skipped.idText = m_id.isNullAhead(row) ? std::string("NULL") : std::to_string(studentId);
                m_pending.push_back(std::move(skipped));
                m_lookups.decided(studentId);
                continue;
            }

            Pending student;
            student.user = userAt(row);
            sendLookups(row);
            while (!m_lookups.decidedIsRead())
                readOne();
            std::uint64_t rows = 0;
            try {
                rows = m_lookups.rowsOfDecided();
            } catch (const DatabaseError &) {
                // The students before it are settled first; a refusal among
                // them is where the copy stops instead.
                const std::exception_ptr lookupError = std::current_exception();
                if (!settleOpenWork(false))
                    continue;
                std::rethrow_exception(lookupError);
            }
            m_lookups.decided(studentId);
            if (rows != 0) {
                student.kind = Pending::Kind::Present;
                m_pending.push_back(std::move(student));
            } else if (m_options.preview) {
                student.kind = Pending::Kind::Added;
                m_pending.push_back(std::move(student));
            } else {
                write(std::move(student));
            }
        }
    }

    SiteUser userAt(std::size_t row)
    {
        SiteUser user;
        user.id = m_id.asIntegerAhead(row);
        const std::string firstName = m_nombre.asTextAhead(row);
        // Only U+0020 goes: tabs, no-break spaces and other blanks stay.
        // (A blank byte is never part of a longer UTF-8 character.)
        user.login = m_id.asTextAhead(row) + firstName;
        user.login.erase(std::remove(user.login.begin(), user.login.end(), ' '), user.login.end());
        user.niceName = m_nombreCompleto.asTextAhead(row);
        user.email = m_correo.asTextAhead(row);
        user.displayName = m_apellidos.asTextAhead(row) + ' ' + firstName;
        user.registered = m_today.midnight();
        return user;
    }

    void sendLookups(std::size_t row)
    {
        const std::size_t sent = m_lookups.send(row);
        for (std::size_t i = 0; i < sent; ++i)
            m_owed.push_back(Owed{Owed::Kind::Lookup, 0});
    }

    // Sends the statements of a student to add.
    void write(Pending student)
    {
        const std::uint64_t ref = m_settled + m_pending.size();
        if (m_chunk == 0) {
            m_chunk = ++m_chunks;
            m_chunkStudents = 0;
            m_chunkBytes = 0;
        }
        student.kind = Pending::Kind::Added;
        student.chunk = m_chunk;
        m_pending.push_back(std::move(student));
        Pending &p = m_pending.back();
        if (m_options.transactions) {
            // Autocommit off once, before the first statement that writes:
            // see the class comment. A copy with nothing to add sends none
            // of this.
            if (!m_autocommitOff && m_qesta.connection().autocommit()) {
                sendStudents(ref, "SET autocommit=0");
                m_autocommitOff = true;
            }
            p.savepoint = ++m_savepoints;
            sendStudents(ref, "SAVEPOINT s" + std::to_string(p.savepoint));
        }
        m_PID.setInteger(p.user.id);
        m_PLOGIN.setText(p.user.login);
        m_PNICENAME.setText(p.user.niceName);
        m_PEMAIL.setText(p.user.email);
        m_PREGISTERED.setDateTime(p.user.registered);
        m_PSTATUS.setInteger(0);
        m_PDISPLAYNAME.setText(p.user.displayName);
        sendStudents(ref, m_qinsertar.substituted());
        // The user row first, then its meta rows, in WordPress's own order.
        if (m_qmeta) {
            m_metaPID->setInteger(p.user.id);
            m_metaPLOGIN->setText(p.user.login);
            sendStudents(ref, m_qmeta->substituted());
        }
        ++m_chunkStudents;
        if (!m_options.transactions || m_chunkStudents >= kChunkStudents || m_chunkBytes >= kChunkBytes)
            closeChunk(false);
    }

    void sendStudents(std::uint64_t ref, const std::string &sql)
    {
        m_site.sendStatement(sql);
        m_owed.push_back(Owed{Owed::Kind::Student, ref});
        ++m_pending[ref - m_settled].unanswered;
        ++m_unanswered;
        m_chunkBytes += sql.size();
        m_writesOpen = true;
    }

    void sendControl(const std::string &sql)
    {
        m_controlError = nullptr;
        m_site.sendStatement(sql);
        m_owed.push_back(Owed{Owed::Kind::Control, 0});
    }

    // Reads the oldest answer the site owes and keeps it where it belongs.
    // Raises only for a lost connection, which answers nothing more.
    void readOne()
    {
        const Owed owed = m_owed.front();
        m_owed.pop_front();
        if (owed.kind == Owed::Kind::Lookup) {
            m_lookups.readOne();
            return;
        }
        try {
            m_site.readStatement();
            if (owed.kind == Owed::Kind::Commit) {
                m_committed = owed.ref;
                if (m_chunk == 0)
                    m_writesOpen = false;
            }
        } catch (const DatabaseError &) {
            if (m_qesta.connection().isLost())
                throw;
            const std::exception_ptr error = std::current_exception();
            if (owed.kind == Owed::Kind::Student) {
                Pending &p = m_pending[owed.ref - m_settled];
                if (!p.refusal)
                    p.refusal = error;
                if (!m_firstRefused || owed.ref < *m_firstRefused)
                    m_firstRefused = owed.ref;
            } else if (owed.kind == Owed::Kind::Commit) {
                m_commitError = error;
            } else {
                m_controlError = error;
            }
        }
        if (owed.kind == Owed::Kind::Student) {
            --m_pending[owed.ref - m_settled].unanswered;
            --m_unanswered;
        }
    }

    void readAll()
    {
        while (!m_owed.empty())
            readOne();
    }

    // Reads the answers of the open chunk's statements and ends it: its
    // COMMIT sent when all were OK (one at a time: nothing to send), the
    // refused student dealt with otherwise. Returns false when the students
    // after a refused one are to be decided anew (one passed over).
    bool closeChunk(bool stopping)
    {
        while (m_unanswered > 0)
            readOne();
        if (m_commitError)
            failCommit();
        if (m_firstRefused)
            return refused(stopping);
        if (m_chunk != 0) {
            if (m_options.transactions) {
                m_site.sendStatement("COMMIT");
                m_owed.push_back(Owed{Owed::Kind::Commit, m_chunk});
            } else {
                m_committed = m_chunk;
            }
            m_chunk = 0;
        }
        return true;
    }

    // Ends what was sent: the open chunk closed, every answer read, the
    // students committed settled. Returns false when the walk must go on
    // (a student passed over): the students after it are decided anew.
    bool settleOpenWork(bool stopping)
    {
        if (!closeChunk(stopping))
            return false;
        readAll();
        if (m_commitError)
            failCommit();
        settleReady();
        return true;
    }

    // A statement of student `m_firstRefused` was refused; every answer of
    // its chunk is read.
    bool refused(bool stopping)
    {
        const std::uint64_t ref = *m_firstRefused;
        m_firstRefused.reset();
        const std::exception_ptr refusal = m_pending[ref - m_settled].refusal;
        if (m_options.transactions) {
            // The savepoint undoes the student and every later one of the
            // chunk; the COMMIT keeps the students before it.
            sendControl("ROLLBACK TO SAVEPOINT s" + std::to_string(m_pending[ref - m_settled].savepoint));
            readAll();
            if (m_controlError) {
                // The savepoint does not exist (1305): the server rolled
                // back the whole transaction (see the class comment).
                sendControl("ROLLBACK");
                readAll();
                m_writesOpen = false;
                forgetAfter(firstOfChunk(m_chunk));
                m_chunk = 0;
                settleReady();
                std::rethrow_exception(refusal);
            }
            m_site.sendStatement("COMMIT");
            m_owed.push_back(Owed{Owed::Kind::Commit, m_chunk});
            readAll();
            if (m_commitError)
                failCommit();
            m_writesOpen = false;
        } else {
            readAll();
        }
        forgetAfter(ref);
        m_chunk = 0;
        settleReady();
        if (stopping)
            return true;
        try {
            std::rethrow_exception(refusal);
        } catch (const DatabaseError &error) {
            if (!m_options.keepGoing || !isStudentsOwnData(error))
                throw;
            passOver(error);
        }
        return false;
    }

    // The oldest unsettled student, refused for its own data: told, and
    // the walk goes on after it.
    void passOver(const DatabaseError &error)
    {
        const Pending &p = m_pending.front();
        const std::string message = serverText(error.message());
        m_passedOver.push_back(PassedOver{p.user.id, columnOf(message), message});
        m_observer.passedOver(p.user, message);
        settleFront();
    }

    // Forgets what was decided after student `ref`, whose statements and
    // those of every student after it are undone: it stays unsettled
    // (where the copy stops, or the one passed over), the students after it
    // are decided anew, with new lookups. Every answer owed was read.
    void forgetAfter(std::uint64_t ref)
    {
        const std::size_t index = ref - m_settled;
        m_pending.resize(index + 1);
        m_pending[index].chunk = kNever;
        m_lookups.restart(m_pending.size());
    }

    std::uint64_t firstOfChunk(std::uint64_t chunk) const
    {
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            if (m_pending[i].kind == Pending::Kind::Added && m_pending[i].chunk == chunk)
                return m_settled + i;
        return m_settled + m_pending.size();
    }

    // A COMMIT the server refused: whatever it held is rolled back with
    // the rest, and the copy stops with the server's error.
    [[noreturn]] void failCommit()
    {
        const std::exception_ptr error = m_commitError;
        readAll();
        sendControl("ROLLBACK");
        readAll();
        m_writesOpen = false;
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            if (m_pending[i].kind == Pending::Kind::Added && m_pending[i].chunk > m_committed) {
                m_pending.resize(i);
                break;
            }
        settleReady();
        std::rethrow_exception(error);
    }

    // Tells and passes the students that are settled, oldest first: up to
    // the first one added whose COMMIT has not been answered.
    void settleReady()
    {
        while (!m_pending.empty()) {
            const Pending &p = m_pending.front();
            if (p.kind == Pending::Kind::Added && p.chunk > m_committed)
                return;
            switch (p.kind) {
            case Pending::Kind::Skipped:
                m_skipped.push_back(p.idText);
                m_observer.skipped(p.idText);
                break;
            case Pending::Kind::Present:
                m_observer.present(p.user.id);
                break;
            case Pending::Kind::Added:
                m_observer.added(p.user);
                break;
            }
            settleFront();
        }
    }

    void settleFront()
    {
        m_pending.pop_front();
        m_qalumnos.next();
        ++m_settled;
        m_lookups.settled();
    }

    // Puts the site session back as the copy found it: autocommit on again
    // (which would commit an open transaction, so anything not settled is
    // rolled back first). A connection found lost is left alone.
    void restoreSession() noexcept
    {
        if (!m_autocommitOff || m_qesta.connection().isLost())
            return;
        try {
            m_site.drain();
            m_owed.clear();
            if (m_writesOpen)
                m_site.sendStatement("ROLLBACK");
            m_site.sendStatement("SET autocommit=1");
            m_site.drain();
            m_autocommitOff = false;
        } catch (...) {
            // The next press sets it again when it writes.
        }
    }

    Query &m_qalumnos;
    Query &m_qesta;
    Query &m_qinsertar;
    Query *m_qmeta;
    const CopyOptions &m_options;
    CopyObserver &m_observer;
    Pipeline m_site;
    const Field &m_id;
    const Field &m_nombre;
    const Field &m_apellidos;
    const Field &m_nombreCompleto;
    const Field &m_correo;
    LookupsAhead m_lookups;
    Today m_today;
    // The insert's parameters, and those of the meta rows that change from
    // one student to the next, found once.
    Param &m_PID;
    Param &m_PLOGIN;
    Param &m_PNICENAME;
    Param &m_PEMAIL;
    Param &m_PREGISTERED;
    Param &m_PSTATUS;
    Param &m_PDISPLAYNAME;
    Param *m_metaPID = nullptr;
    Param *m_metaPLOGIN = nullptr;

    std::deque<Owed> m_owed;
    // From the students query's current row on: decided, not settled.
    std::deque<Pending> m_pending;
    std::uint64_t m_settled = 0;       // students settled by this call: the current row's number
    std::size_t m_unanswered = 0;      // students' statements whose answers are not read
    std::optional<std::uint64_t> m_firstRefused;
    std::exception_ptr m_commitError;
    std::exception_ptr m_controlError;

    std::uint64_t m_chunks = 0;        // chunks begun
    std::uint64_t m_chunk = 0;         // the open chunk; 0: none
    std::uint64_t m_committed = 0;     // the last chunk whose COMMIT was answered OK
    std::size_t m_chunkStudents = 0;
    std::size_t m_chunkBytes = 0;
    unsigned m_savepoints = 0;
    bool m_autocommitOff = false;
    bool m_writesOpen = false;         // statements sent since the last COMMIT or ROLLBACK

    std::vector<std::string> m_skipped;
    std::vector<PassedOver> m_passedOver;
};

}  // namespace

// The students query is opened once per run of the program and never closed
// here, so it is the only memory between presses: after a complete walk it
// stays at its end and a later call sends nothing; when the copy stops, the
// query stays on the oldest student not settled (see SiteWriter) and the
// next call starts with that student again. What was sent ahead and is
// still unanswered when the copy stops is read and dropped (by the
// pipeline), so the connection is clean for the next press.
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options)
{
    CopyObserver quiet;
    CopyObserver &observer = options.observer ? *options.observer : quiet;
    if (&qinsertar.connection() != &qesta.connection())
        throw DatabaseError(qinsertar.name() + ": not on the connection of " + qesta.name());
    // A role's meta rows are only ever written with their user row in one
    // transaction.
    if (options.role && !options.transactions && !options.preview)
        throw DatabaseError("A site role needs a users table that can roll back");
    reviveLostConnections(qalumnos, qesta);
    qalumnos.open();
    qesta.prepare();
    qinsertar.prepare();
    // The lookups' answers arrive through the pipeline, not as qesta's own.
    qesta.close();

    std::unique_ptr<Query> qmeta;
    if (options.role && !options.preview) {
        qmeta = std::make_unique<Query>("qmeta", qesta.connection());
        qmeta->setSql({"insert into SBLbUAz9_usermeta (user_id,meta_key,meta_value) values "
                       "(:PID,'SBLbUAz9_capabilities',:PCAPABILITIES),(:PID,'SBLbUAz9_user_level',:PLEVEL),"
                       "(:PID,'nickname',:PLOGIN)"});
    }
    SiteWriter writer(qalumnos, qesta, qinsertar, qmeta.get(), options, observer);
    writer.run();
}
