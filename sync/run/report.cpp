/*
 * Builds the sentences that tell about a run, for its log and its console. The account of a run
 * draws on the object's counts and its preview flag, while most single lines are static and depend
 * on their arguments alone. emailLines() stores the e-mail counts that summary() reads, so it has
 * to run before summary() or endLine() if these are to mention e-mails. The leavers' and updates'
 * passes follow one scheme: a line per entry, a summary over the outcome, and a console list that
 * combines both with a limit per kind.
 */
#include "sync/run/report.h"

#include "db/connection.h"
#include "sync/leavers/outcome.h"
#include "db/shownames.h"
#include "sync/syncmessages.h"
#include "sync/updates/outcome.h"

#include <map>

#include <cstdio>

namespace korvaden {

namespace {

// The id is put in front of the login, so user 7 with login "7Eva" reads "7 7Eva".
std::string userText(const SiteUser &user)
{
    return std::to_string(user.id) + " " + shownText(user.login);
}

}  // namespace

std::string RunReport::summary(double seconds) const
{
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    // The e-mail part appears as soon as one of its two counts is above 0, and then gives both.
    return std::to_string(counts.added) + (m_preview ? " to add, " : " added, ")
           + std::to_string(counts.present) + " already on the site, " + std::to_string(counts.skipped)
           + " left out, " + time + " seconds"
           + (counts.withoutEmail || counts.sharedEmail
                  ? "; " + render(msg::kSummaryEmails, {std::to_string(counts.withoutEmail),
                                                        std::to_string(counts.sharedEmail)})
                  : std::string());
}

std::vector<std::string> RunReport::emailLines(const std::vector<SiteUser> &users, const EmailNotes &notes)
{
    // Set before any line is built and also when the notes are empty, so a second call replaces
    // the counts of the first.
    counts.withoutEmail = notes.without.size();
    counts.sharedEmail = notes.shared.size();
    // The map holds pointers into `users`, which is enough because it does not outlive this call.
    std::map<int, const SiteUser *> byId;
    for (const SiteUser &user : users)
        byId.emplace(user.id, &user);
    const auto named = [&](const std::vector<int> &ids) {
        std::string out;
        for (const int id : ids) {
            const auto it = byId.find(id);
            // An id that is not among `users` is still listed, as the bare number.
            out += (out.empty() ? "" : ", ") + (it != byId.end() ? userText(*it->second) : std::to_string(id));
        }
        return out;
    };
    std::vector<std::string> out;
    if (!notes.without.empty())
        out.push_back(render(m_preview ? msg::kWouldAddWithoutEmail : msg::kAddedWithoutEmail,
                             {named(notes.without)}));
    if (!notes.shared.empty())
        out.push_back(render(m_preview ? msg::kWouldAddSharingEmail : msg::kAddedSharingEmail,
                             {named(notes.shared)}));
    return out;
}

std::string RunReport::previewSummary(double seconds, const PreviewVerdict &verdict) const
{
    // A separate report with the preview flag set gives the "to add" wording whatever this
    // object's own flag is. It also lets the added count be replaced by the verdict's, while this
    // object's counts stay as they are.
    RunReport wouldDo(true);
    wouldDo.counts = counts;
    wouldDo.counts.added = verdict.wouldAdd;
    std::string out = "preview: " + wouldDo.summary(seconds);
    // A stop takes precedence over students passed over, and both over the plain ending;
    // verdict.code and verdict.message are used just in the last case. With stopId 12 and behind 4
    // the text is "; a copy would stop at 12 (4 more to add behind it) and end with 2".
    if (verdict.stops) {
        out += "; a copy would stop at " + std::to_string(verdict.stopId) + " ("
               + std::to_string(verdict.behind) + " more to add behind it) and end with 2";
    } else if (!verdict.passedOver.empty()) {
        // For the ids 3 and 9 this gives "; a copy would pass over 2 students (3, 9) and end with
        // 2".
        std::string ids;
        for (const int id : verdict.passedOver)
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        out += "; a copy would pass over " + std::to_string(verdict.passedOver.size())
               + (verdict.passedOver.size() == 1 ? " student" : " students") + " (" + ids
               + ") and end with 2";
    } else {
        out += "; a copy would end with " + std::to_string(verdict.code);
        if (!verdict.message.empty())
            out += ": " + verdict.message;
    }
    return out;
}

std::string RunReport::startLine(const std::string &what, const std::string &settingsFile)
{
    return "start " + what + ", settings " + settingsFile;
}

std::string RunReport::withConnection(const std::string &message, const std::string &connection)
{
    // Without a connection to name, the message is returned unchanged.
    return connection.empty() ? message : render(msg::kErrorOnConnection, {message, connection});
}

std::string RunReport::couldNotStartLine(const std::string &message)
{
    return "could not start; " + message;
}

std::string RunReport::connectionsLine(const Connection &school, const Connection &site,
                                       const std::string &writeMode)
{
    const auto version = [](const Connection &c) {
        const std::string v = c.serverVersion();
        // An empty version is written as "unknown", so that the line keeps its form.
        return v.empty() ? std::string("unknown") : v;
    };
    // Each server with how its connection is protected: encrypted or not,
    // its certificate verified or not.
    return "client library " + school.libraryFile() + ", school server " + version(school) + " ["
           + school.securityText() + "], site server " + version(site) + " [" + site.securityText() + "]; "
           + writeMode;
}

std::string RunReport::securityLine(const Connection &school, const Connection &site)
{
    return "school connection " + school.securityText() + "; site connection " + site.securityText();
}

std::string RunReport::addedLine(const SiteUser &user)
{
    return "added " + userText(user);
}

std::string RunReport::inDoubtLine(const SiteUser &user)
{
    return "in doubt " + userText(user) + "; " + render(msg::kInDoubt);
}

std::string RunReport::passedOverLine(const SiteUser &user, const std::string &message)
{
    return "passed over " + userText(user) + "; " + message;
}

std::vector<std::string> RunReport::cutNameLines(const SiteUser &user)
{
    std::vector<std::string> out;
    for (const CutValue &cut : user.cuts) {
        // A cut in another column leaves `what` null and adds no line here. A user without cuts
        // gives an empty list.
        const char *what = cut.column == "apellidos" ? "surnames"
                           : cut.column == "nombre_completo" ? "full name"
                                                             : nullptr;
        if (what)
            out.push_back(render(msg::kNameCut, {userText(user), what, cut.column, std::to_string(cut.characters),
                                                 std::to_string(cut.size)}));
    }
    return out;
}

std::string RunReport::endLine(std::string_view how, double seconds, const std::string &message) const
{
    // The counts part comes from summary(), so its wording follows the preview flag too. An empty
    // message leaves no trailing "; ".
    return std::string(how) + " " + summary(seconds) + (message.empty() ? "" : "; " + message);
}

std::string RunReport::roleLine(const std::string &key, int level)
{
    return "added students would get the role " + key + " (user level " + std::to_string(level) + ")";
}

std::string RunReport::wouldAddLine(const SiteUser &user)
{
    return "would add " + userText(user) + " (" + shownText(user.displayName) + ")";
}

std::string RunReport::wouldPassOverLine(const SiteUser &user, const std::string &reason)
{
    return "would pass over " + userText(user) + ": " + reason;
}

std::string RunReport::wouldStopLine(const SiteUser &user, const std::string &reason)
{
    return "would stop at " + userText(user) + ": " + reason;
}

namespace {

using Kind = LeaverEntry::Kind;

std::string plural(std::size_t n, const char *one, const char *many)
{
    // Zero takes the plural: "0 leavers", "1 leaver", "2 leavers".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string leaverUserText(const LeaverEntry &e)
{
    return std::to_string(e.id) + " " + shownText(e.login);
}

}  // namespace

// One line of the log and the console for a user.
std::string RunReport::leaverLine(const LeaverOutcome &o, const LeaverEntry &e)
{
    // A hold concerns removals, which is why the Leaver case asks for willAct while the Returner
    // case further down asks for o.acting alone: in a preview a role can still be due to be given
    // back while removals are held.
    const bool willAct = o.acting && o.held == LeaverOutcome::Hold::None;
    switch (e.kind) {
    case Kind::Leaver:
        // What was done is asked first, so a finished removal is told as such whatever the
        // outcome's flags say. An entry neither done nor about to be done falls through to the
        // neutral "leaver ..." wording.
        if (e.done)
            return "removed role " + shownText(e.role) + " from " + leaverUserText(e);
        if (o.preview && willAct)
            return "would remove role " + shownText(e.role) + " from " + leaverUserText(e);
        return "leaver " + leaverUserText(e) + " (role " + shownText(e.role) + ")";
    case Kind::LeftAlone:
        return "left alone " + leaverUserText(e) + ": " + shownText(e.detail);
    case Kind::Returner:
        if (e.done)
            return "gave back role " + shownText(e.role) + " to " + leaverUserText(e);
        if (o.preview && o.acting)
            return "would give back role " + shownText(e.role) + " to " + leaverUserText(e);
        return "returner " + leaverUserText(e) + " (role " + shownText(e.role) + " removed)";
    case Kind::RoleGone:
        return "returner " + leaverUserText(e) + ": " + shownText(e.detail);
    case Kind::Changed:
        return "changed " + leaverUserText(e) + ": " + shownText(e.detail);
    case Kind::Adopted:
        return (e.done ? "adopted " : "would adopt ") + leaverUserText(e) + " (role " + shownText(e.role) + ")"
               + (e.detail.empty() ? "" : ": " + shownText(e.detail));
    case Kind::WithoutRole:
        return "without a role " + leaverUserText(e) + ": " + shownText(e.detail);
    }
    // Reached just for a value outside the cases above. As the switch has no default, a compiler
    // can warn when a new kind is added without a case.
    return {};
}

std::string RunReport::leaverSummary(const LeaverOutcome &o)
{
    // Without a look at the site there is nothing to count, so the reason takes the place of the
    // whole account.
    if (o.couldNotLook)
        return "leavers not looked at: " + *o.couldNotLook;
    // Returners whose role is gone count as returners here, but not among the roles to give back
    // below. Two Returner entries and one RoleGone entry give "3 returners" and, in a preview that
    // acts, "2 to give back".
    std::string text = plural(o.count(Kind::Leaver), "leaver", "leavers") + ", "
                       + std::to_string(o.count(Kind::LeftAlone)) + " left alone, "
                       + plural(o.count(Kind::Returner) + o.count(Kind::RoleGone), "returner", "returners")
                       + ", " + std::to_string(o.count(Kind::Changed)) + " changed";
    // These two kinds are mentioned just when there are some, unlike the four above, which are
    // given even at 0.
    if (o.count(Kind::WithoutRole))
        text += ", " + std::to_string(o.count(Kind::WithoutRole)) + " without a role";
    if (o.count(Kind::Adopted))
        text += ", " + std::to_string(o.count(Kind::Adopted)) + (o.preview ? " to adopt" : " adopted");
    if (!o.acting)
        return text + "; reported only";
    // Removals held back (the message after the account says why) are
    // counted as such, the leavers' lines then say "leaver".
    const bool held = o.held != LeaverOutcome::Hold::None;
    // A preview counts the entries found, since nothing has been done yet. Three leavers under a
    // hold read "3 roles to remove, held back".
    if (o.preview)
        return text + "; " + plural(o.count(Kind::Leaver), "role", "roles") + " to remove"
               + (held && o.count(Kind::Leaver) ? ", held back" : "") + ", " + std::to_string(o.count(Kind::Returner))
               + " to give back";
    // A real run counts what was done. Three leavers under a hold, none of them removed, read "0
    // roles removed (3 held back)".
    return text + "; " + plural(o.done(Kind::Leaver), "role", "roles") + " removed"
           + (held && o.count(Kind::Leaver) ? " (" + std::to_string(o.count(Kind::Leaver)) + " held back)" : "")
           + ", " + std::to_string(o.done(Kind::Returner)) + " given back";
}

std::vector<std::string> RunReport::leaverConsoleLines(const LeaverOutcome &o)
{
    constexpr std::size_t kShown = 20;
    std::vector<std::string> out;
    // This list sets the order of the groups on the console. A kind missing from it would be
    // counted nowhere in the lines above the summary, so a new kind has to be added here as well
    // as in leaverLine().
    for (const Kind kind : {Kind::Adopted, Kind::WithoutRole, Kind::Leaver, Kind::LeftAlone, Kind::Returner,
                            Kind::RoleGone, Kind::Changed}) {
        std::size_t shown = 0, more = 0;
        for (const LeaverEntry &e : o.entries) {
            if (e.kind != kind)
                continue;
            // The limit holds for each kind separately, so a long group cannot crowd out the next
            // one. Of 25 leavers, 20 get a line and the rest become "... and 5 more like it".
            if (shown < kShown) {
                out.push_back(leaverLine(o, e));
                ++shown;
            } else {
                ++more;
            }
        }
        if (more)
            out.push_back("... and " + std::to_string(more) + " more like it (the run log names each)");
    }
    out.push_back(leaverSummary(o));
    // The reason for a hold comes last, after the account whose "held back" it explains.
    if (!o.heldMessage.empty())
        out.push_back(o.heldMessage);
    return out;
}

namespace {

using UpdateKind = UpdateEntry::Kind;

std::string updateUserText(const UpdateEntry &e)
{
    return std::to_string(e.id) + " " + shownText(e.login);
}

// "\"old\" → \"new\"", each value as shown.
std::string fromTo(const UpdateEntry &e)
{
    return "\"" + shownText(e.before) + "\" \xE2\x86\x92 \"" + shownText(e.after) + "\"";   // U+2192
}

}  // namespace

std::string RunReport::updateLine(const UpdateOutcome &o, const UpdateEntry &e, bool values)
{
    // An entry without a field gives an empty column name; the name is used just by the Update
    // case.
    const std::string column = e.field ? std::string(columnOf(*e.field)) : std::string();
    switch (e.kind) {
    case UpdateKind::Update: {
        // The old and new values enter the text here and nowhere else in this function, so
        // `values` alone decides whether a change shows them.
        const std::string what = updateUserText(e) + ": " + column + (values ? " " + fromTo(e) : "");
        if (e.done)
            return "updated " + what;
        // "would update" needs a preview that acts and is not held. Otherwise a change that was
        // not written, in a preview or a real run, is told as "changed".
        if (o.preview && o.acting && o.held == UpdateOutcome::Hold::None)
            return "would update " + what;
        return "changed " + what;
    }
    case UpdateKind::ChangedOnSite:
    case UpdateKind::LeftAlone:
        return "left alone " + updateUserText(e) + ": " + shownText(e.detail);
    case UpdateKind::NoRecord:
    case UpdateKind::Refused:
        return "not updated " + updateUserText(e) + ": " + shownText(e.detail);
    case UpdateKind::Recorded:
        return (e.done ? "recorded " : "would record ") + updateUserText(e) + ": " + e.detail;
    }
    return {};
}

std::string RunReport::updateSummary(const UpdateOutcome &o)
{
    if (o.couldNotLook)
        return "updates not looked at: " + *o.couldNotLook;
    // Users and columns are counted apart because an Update entry names one column: a user with
    // two changed columns has two entries.
    std::string text = "updates: " + std::to_string(o.users(UpdateKind::Update)) + " changed ("
                       + plural(o.count(UpdateKind::Update), "column", "columns") + "), "
                       + std::to_string(o.count(UpdateKind::ChangedOnSite)) + " changed on the site since, "
                       + std::to_string(o.count(UpdateKind::NoRecord)) + " without a record, "
                       + std::to_string(o.count(UpdateKind::Refused)) + " refused, "
                       + std::to_string(o.count(UpdateKind::LeftAlone)) + " left alone";
    // A preview gives the entries that would be recorded, a real run those that were. The
    // condition looks at the entries found, so a real run that recorded none of them still says "0
    // recorded".
    if (o.count(UpdateKind::Recorded))
        text += ", " + std::to_string(o.preview ? o.count(UpdateKind::Recorded) : o.done(UpdateKind::Recorded))
                + (o.preview ? " to record" : " recorded");
    if (!o.acting)
        return text + "; reported only";
    // Under a hold a preview says "0 users to update", although the changes found are still
    // counted at the start of the text.
    if (o.preview)
        return text + "; "
               + plural(o.held == UpdateOutcome::Hold::None ? o.users(UpdateKind::Update) : 0, "user", "users")
               + " to update";
    return text + "; " + plural(o.users(UpdateKind::Update, true), "user", "users") + " updated";
}

std::vector<std::string> RunReport::updateConsoleLines(const UpdateOutcome &o, bool values)
{
    constexpr std::size_t kShown = 20;
    std::vector<std::string> out;
    // As with the leavers, this order is the console's order, and a kind left out of the list
    // would get no lines.
    for (const UpdateKind kind : {UpdateKind::Recorded, UpdateKind::Update, UpdateKind::ChangedOnSite,
                                  UpdateKind::NoRecord, UpdateKind::Refused, UpdateKind::LeftAlone}) {
        std::size_t shown = 0, more = 0;
        for (const UpdateEntry &e : o.entries) {
            if (e.kind != kind)
                continue;
            if (shown < kShown) {
                // `values` is passed on unchanged, so the caller decides whether the old and new
                // values reach the console.
                out.push_back(updateLine(o, e, values));
                ++shown;
            } else {
                ++more;
            }
        }
        if (more)
            out.push_back("... and " + std::to_string(more) + " more like it (the run log names each)");
    }
    // The summary counts the entries beyond the limit too, as it works on the outcome and not on
    // the lines shown.
    out.push_back(updateSummary(o));
    if (!o.heldMessage.empty())
        out.push_back(o.heldMessage);
    return out;
}

}  // namespace korvaden
