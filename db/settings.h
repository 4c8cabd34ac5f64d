#pragma once

#include "db/limit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// The settings of one database connection, as read from its section of the
// settings file. Every member starts at its default; HostName and Password
// have none and must come from the file. Texts are UTF-8.
struct ConnectionSettings {
    std::string name;             // section name: "dbplova" or "dbkorvaden"
    std::string protocol = "mysql-5";
    std::string hostName;
    std::uint16_t port = 3306;
    std::string database;
    std::string user;
    std::string password;
    std::string clientCodepage = "utf8";
    std::string libraryLocation;  // empty: try the platform's usual names
    // Transport security. With MariaDB's client library a connection is
    // encrypted whenever the server offers it where tlsWhenOffered is set
    // (the site's, unless its file says Tls = off); the two below ask for
    // more, on either connection.
    bool tlsWhenOffered = false;
    bool tlsTurnedOff = false;    // the file says Tls = off (site only)
    std::string tlsCaFile;        // CA file: encrypt and verify the server against it
    bool tlsRequired = false;     // encrypt or fail, even without verification
    // Time limits in seconds. A server that accepts the connection and then
    // says nothing, or a link that stops carrying anything, is reported
    // after these instead of hanging the program. Generous enough for every
    // statement the program sends, on a slow hosted server too.
    unsigned connectTimeout = 30;  // to connect and log in
    unsigned readTimeout = 60;     // for each wait on the server's answer
    unsigned writeTimeout = 60;    // for each wait to send
    // The site's only: the prefix of its tables and of the keys WordPress
    // derives from it (`$table_prefix` in the site's wp-config.php). Only
    // ASCII letters, digits and underscores, checked when read.
    std::string tablePrefix = "SBLbUAz9_";

    // Defaults of the named connection ("dbplova" or "dbkorvaden").
    static ConnectionSettings defaults(const std::string &name);
};

// How the copy writes to the site: the [copy] section, optional as a whole.
struct CopySettings {
    // The key of the site role every added student gets, as WordPress
    // stores it ("subscriber"), compared exactly; empty: no role, the user
    // row alone.
    std::string role;
};

// What a run does with the students who left: the [leavers] section,
// optional as a whole.
struct LeaverSettings {
    // Report: leavers, returners and changed users are told, nothing is
    // changed. RemoveRole: --copy takes the role the copy gave from a
    // leaver and gives it back to a returner.
    enum class Action { Report, RemoveRole };
    Action action = Action::Report;
    // The most roles one run removes (a count, or a share of the marked
    // users that hold the copy's role); more than this and none is removed.
    Limit limit = 25;
};

// Where the outcome of a run is mailed: the [notify] section, optional as
// a whole (without it no mail is sent). The keys that mean what a
// connection's mean have their names.
struct NotifySettings {
    bool configured = false;      // the file's [notify] section sets a key
    std::string hostName;
    // StartTls: plain first, then STARTTLS before anything else, or fail;
    // Implicit: TLS from the first byte; Off: never encrypted, and then no
    // login (refused when read).
    enum class Tls { StartTls, Implicit, Off };
    Tls tls = Tls::StartTls;
    std::uint16_t port = 587;     // by default 587 with StartTls, 465 with Implicit, 25 with Off
    std::string user;             // empty: no login
    std::string password;
    std::string tlsCaFile;        // empty: the system's trusted roots
    std::vector<std::string> mailTo;   // one address at least
    std::string mailFrom;
    // Problems: a mail for any exit code but 0; Always: for every run.
    enum class When { Problems, Always };
    When when = When::Problems;
};

// What a run does with the e-mails and names that changed in the school
// database since the copy wrote them: the [updates] section. Without it
// there is neither the copy's record of what it wrote nor the pass.
struct UpdateSettings {
    // Report: each change is told, nothing is changed. Apply: --copy
    // writes them to the accounts the copy made and nobody edited since.
    enum class Action { Report, Apply };
    Action action = Action::Report;
    // The site's columns compared and changed (Fields): user_email and
    // display_name unless the file says otherwise; user_nicename only
    // where it is named.
    bool email = true;
    bool displayName = true;
    bool niceName = false;
    // The most users one run updates (a count, or a share of the marked
    // users); more than this and none is updated.
    Limit limit = 25;
};

// Both connections' settings, the copy's, and the file they came from.
struct Settings {
    std::string file;
    ConnectionSettings dbplova;
    ConnectionSettings dbkorvaden;
    CopySettings copy = {};
    LeaverSettings leavers = {};
    NotifySettings notify = {};
    // None: the file has no [updates] section.
    std::optional<UpdateSettings> updates = {};
};

// Where the settings file is looked for when none is given:
// korvaden/korvaden.ini under the user's own settings folder (see
// userConfigFolder()). Empty when that folder cannot be found: then there
// is no default, and a start without --settings is refused with
// noUserFolderMessage().
std::string defaultSettingsFile();
std::string noUserFolderMessage();

// Reads and checks a settings file. Throws SettingsError with a message that
// names the file and, where it applies, the section and key. The file must be
// the user's own and private when it holds a password (see
// filetrust::secretsEntryProblem).
// No message ever contains a password. When the file does not exist, the
// message points at `exampleFile`, the installed example, if there is one.
Settings loadSettings(const std::string &file, const std::string &exampleFile = {});

// The settings that `text` would give as the file `file`, checked as
// loadSettings checks them, but without reading or judging any file: what
// a window is about to save. A byte-order mark at its start is passed over.
Settings settingsFromText(const std::string &file, std::string_view text);

// A key of the settings file and the sections it may be written under
// ("dbplova", "dbkorvaden", "copy", "leavers", "notify", "updates"); under
// any other it is refused with a message naming where it belongs.
struct SettingKey {
    std::string name;
    std::vector<std::string> sections;
};
std::vector<SettingKey> settingKeys();

}  // namespace korvaden
