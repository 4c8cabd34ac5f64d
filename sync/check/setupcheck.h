#pragma once

#include "db/settings.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace korvaden {

// A test of both connections as the settings give them, for the people who
// set the copy up (--check and the setup window): each connection in turn,
// whether it opens (or its error, with what to do), its server, how the
// link is protected and the login method; for the school the students'
// table with every column the copy cannot read (the copy's binding stops
// at the first) and the number of active students; for the site its users
// table under the table prefix (or the prefixes its tables do have), its
// users, the role with its level, and each right the configured features
// need that the server does not grant, with the GRANT statement that gives
// it. It writes nothing: the rights are tried with statements that match
// no row.

// One finding: a fact, or a problem that keeps a copy from running as
// configured.
struct CheckItem {
    bool problem = false;
    std::string text;
    // What the text names one by one: the columns the copy cannot read,
    // the GRANT statement that gives a right.
    std::vector<std::string> details = {};
};

// What was found for one connection, in the order it was found.
struct CheckSection {
    std::string title;   // "School database (dbplova)"
    std::vector<CheckItem> items;
};

struct SetupReport {
    std::vector<CheckSection> sections;   // the school's, then the site's
    // The keys of the site's roles, when they could be read (a window
    // offers them for Role).
    std::vector<std::string> siteRoles;
    bool cancelled = false;

    std::size_t problems() const;
    // Both connections open, the school's table readable, the site's
    // tables there and every right the settings need granted.
    bool ready() const { return !cancelled && sections.size() == 2 && problems() == 0; }
    // The report as --check prints it: each section's title, its items
    // (a problem marked "!") each followed by its details, and the verdict.
    std::vector<std::string> lines() const;
    // The last line of lines(): ready, or how many problems.
    std::string verdict() const;
};

// Told each section and item as soon as it is found, on the checking
// thread.
class CheckObserver {
public:
    virtual ~CheckObserver() = default;
    virtual void section(const std::string & /*title*/) {}
    virtual void item(const CheckItem &) {}
};

// Runs the test. `stop`, when set, ends it between two steps (the report
// then says it was cancelled). Throws nothing a server or the client
// library raises: those are findings.
SetupReport checkSetup(const Settings &settings, CheckObserver *observer = nullptr,
                       const std::atomic<bool> *stop = nullptr);

// The statement that gives `rights` ("SELECT, INSERT") on `database`.`table`
// to `account` as the server shows it ("wp_fqnbx@%", CURRENT_USER()).
std::string grantStatement(const std::string &rights, const std::string &database, const std::string &table,
                           const std::string &account);

// The login method a SHOW GRANTS line names ("IDENTIFIED VIA ed25519",
// "IDENTIFIED BY PASSWORD": mysql_native_password); "" when it names none.
std::string loginMethodOf(const std::string &grantsLine);

}  // namespace korvaden
