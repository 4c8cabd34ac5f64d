/*
 * Turns the counts and outcome of a run into lines of text, which it returns to the caller and
 * does not write anywhere itself. summary() is the common core: endLine() puts a word before it
 * and a message after it, and previewSummary() adds what a copy would do. emailLines() also stores
 * the two e-mail counts that summary() reads, so it has to run first for them to appear.
 */
#include "report.h"

#include "connection.h"
#include "shownames.h"
#include "syncmessages.h"

#include <map>

#include <cstdio>

namespace {

std::string userText(const SiteUser &user)
{
    return std::to_string(user.id) + " " + shownText(user.login);
}

}  // namespace

std::string RunReport::summary(double seconds) const
{
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    // With 3 added, 120 present, 2 skipped and 1.54 seconds this gives "3 added, 120 already on
    // the site, 2 left out, 1.5 seconds"; the e-mail part follows only if one of its counts is not
    // zero.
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
    counts.withoutEmail = notes.without.size();
    counts.sharedEmail = notes.shared.size();
    // Holds pointers into `users`, good for this call only. If an id occurs twice, emplace keeps
    // the first user.
    std::map<int, const SiteUser *> byId;
    for (const SiteUser &user : users)
        byId.emplace(user.id, &user);
    // An id with no user in the list is still shown, as the bare number, so the line names as many
    // students as were counted.
    const auto named = [&](const std::vector<int> &ids) {
        std::string out;
        for (const int id : ids) {
            const auto it = byId.find(id);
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
    // A second report in preview mode gives the "to add" wording whatever this one's mode, and
    // lets the added count be replaced by the verdict's without touching the counts of this const
    // object.
    RunReport wouldDo(true);
    wouldDo.counts = counts;
    wouldDo.counts.added = verdict.wouldAdd;
    std::string out = "preview: " + wouldDo.summary(seconds);
    // A stop takes precedence: students passed over are then not mentioned, and the verdict's own
    // code and message are used only when neither case applies.
    if (verdict.stops) {
        out += "; a copy would stop at " + std::to_string(verdict.stopId) + " ("
               + std::to_string(verdict.behind) + " more to add behind it) and end with 2";
    } else if (!verdict.passedOver.empty()) {
        std::string ids;
        for (const int id : verdict.passedOver)
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        // Passing over 4 and 9 reads "; a copy would pass over 2 students (4, 9) and end with 2".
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

std::string RunReport::couldNotStartLine(const std::string &message)
{
    return "could not start; " + message;
}

std::string RunReport::connectionsLine(const Connection &school, const Connection &site,
                                       const std::string &writeMode)
{
    const auto version = [](const Connection &c) {
        const std::string v = c.serverVersion();
        return v.empty() ? std::string("unknown") : v;
    };
    // The library file is asked of the school connection alone, the server version of each
    // connection.
    return "client library " + school.libraryFile() + ", school server " + version(school)
           + ", site server " + version(site) + "; " + writeMode;
}

std::string RunReport::addedLine(const SiteUser &user)
{
    return "added " + userText(user);
}

std::string RunReport::passedOverLine(const SiteUser &user, const std::string &message)
{
    return "passed over " + userText(user) + "; " + message;
}

std::string RunReport::endLine(std::string_view how, double seconds, const std::string &message) const
{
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
