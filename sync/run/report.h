#pragma once

#include "sync/run/emails.h"
#include "sync/siteuser.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

class Connection;
struct LeaverEntry;
struct LeaverOutcome;
struct UpdateEntry;
struct UpdateOutcome;

// What one walk of the copy did with the students, counted as the copy told
// it (a preview counts the users a copy would add as added).
struct RunCounts {
    std::size_t added = 0;
    std::size_t present = 0;   // already on the site
    std::size_t skipped = 0;   // left out: id below 1
    // Of the added users (emails.h): without an e-mail, sharing one.
    std::size_t withoutEmail = 0;
    std::size_t sharedEmail = 0;
};

// What a preview found a copy would do, beyond its counts: where a copy
// would stop, or whom it would pass over.
struct PreviewVerdict {
    std::size_t wouldAdd = 0;     // users a copy would add before any stop
    bool stops = false;
    int stopId = 0;
    std::size_t behind = 0;       // users to add behind the stop
    std::vector<int> passedOver;  // ids a copy told to keep going would pass over
    int code = 0;                 // the exit code a copy would end with otherwise
    std::string message;          // and its message, if any
};

// The one builder of what a run tells: the summary printed by --copy and
// --preview, the run log's lines (start, connections, each user, end) and
// the console's lines of a preview. Front ends collect the counts and the
// outcome and take every text from here; a new count or note is one more
// part of a line here, not a branch in each front end. Names and logins
// pass shownText(). It sends and writes nothing itself.
class RunReport {
public:
    explicit RunReport(bool preview = false) : m_preview(preview) {}

    bool preview() const { return m_preview; }
    RunCounts counts;

    // The one-line account of a run: "3 added, 5 already on the site, 1
    // left out, 0.4 seconds" ("3 to add, ..." for a preview), then, when
    // some of them have no e-mail or share one, "; 1 without an e-mail, 2
    // sharing one".
    std::string summary(double seconds) const;
    // A preview that went through: "preview: <summary>; a copy would ...".
    std::string previewSummary(double seconds, const PreviewVerdict &verdict) const;

    // The log's lines.
    // The first line of a run: what ran (e.g. "korvaden 1.0.0.0 --copy")
    // and its settings file.
    static std::string startLine(const std::string &what, const std::string &settingsFile);
    static std::string couldNotStartLine(const std::string &message);
    // An error's message as text beside the boxes tells it: with the
    // connection it concerns, when it names one ("SQL Error: ... (the site's
    // connection [dbkorvaden] to HOST:PORT)").
    static std::string withConnection(const std::string &message, const std::string &connection);
    // The client library's file, both servers' versions, how each
    // connection is protected (Connection::securityText) and the way the
    // copy writes (writeModeText). Sends nothing.
    static std::string connectionsLine(const Connection &school, const Connection &site,
                                       const std::string &writeMode);
    // One added user: its id and login, nothing else of it.
    static std::string addedLine(const SiteUser &user);
    static std::string passedOverLine(const SiteUser &user, const std::string &message);
    // A user whose COMMIT's answer was lost: the site may hold it.
    static std::string inDoubtLine(const SiteUser &user);
    // The names of an added user (one to add, in a preview) that the
    // students query read cut to their field's size, a line each: "cut name
    // 7 7Eva: the surnames (apellidos) is 130 characters long, more than the
    // 100 the program reads; the site gets its first 100". A cut e-mail or
    // first name is refused instead (copyRefusal).
    static std::vector<std::string> cutNameLines(const SiteUser &user);
    // "end <summary>[; message]" or "stopped <summary>; message": `how`.
    std::string endLine(std::string_view how, double seconds, const std::string &message) const;

    // The added users without an e-mail and those sharing one, a line for
    // each kind there is ("added without an e-mail ...: 5 5Lucía, 9
    // 9Pablo"; "would add ..." for a preview). Also sets the counts.
    std::vector<std::string> emailLines(const std::vector<SiteUser> &users, const EmailNotes &notes);

    // A preview's console lines (the last two also go to the log). The
    // first: how each connection is protected ("school connection not
    // encrypted; site connection encrypted, certificate ...").
    static std::string securityLine(const Connection &school, const Connection &site);
    static std::string roleLine(const std::string &key, int level);
    static std::string wouldAddLine(const SiteUser &user);
    static std::string wouldPassOverLine(const SiteUser &user, const std::string &reason);
    static std::string wouldStopLine(const SiteUser &user, const std::string &reason);

    // The leavers' pass (leavers.h): one line per user found, for the log
    // and the console; the pass's account ("2 leavers, 1 left alone, ...");
    // the console's lines: at most the first 20 users of each kind, then
    // how many more, the account, and why removals were held back.
    static std::string leaverLine(const LeaverOutcome &outcome, const LeaverEntry &entry);
    static std::string leaverSummary(const LeaverOutcome &outcome);
    static std::vector<std::string> leaverConsoleLines(const LeaverOutcome &outcome);

    // The updates' pass (updates.h): one line per entry, for the console
    // by id, login and column only, for the log (`values`) with the old and
    // new value of each change too (the console's output is often mailed:
    // addresses stay out of it); the pass's account ("updates: 2 changed
    // (3 columns), ..."); the console's lines: at most the first 20 entries
    // of each kind, then how many more, the account, and why the updates
    // were held back (with `values`, the setup window's: the values too).
    static std::string updateLine(const UpdateOutcome &outcome, const UpdateEntry &entry, bool values);
    static std::string updateSummary(const UpdateOutcome &outcome);
    static std::vector<std::string> updateConsoleLines(const UpdateOutcome &outcome, bool values = false);

private:
    bool m_preview;
};

}  // namespace korvaden
