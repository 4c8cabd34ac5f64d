#pragma once

#include "db/error.h"
#include "sync/siteuser.h"

#include <ctime>
#include <string>
#include <vector>

namespace korvaden {

// The accounts file (--accounts FILE): the site users a run added, as a
// spreadsheet program opens them, for the sheet a school hands its students.
//
// Columns id, login, display name, e-mail, registration date, with a header
// row; cells separated by semicolons (what spreadsheet programs split on in
// locales whose decimal mark is a comma) and quoted as RFC 4180 says when
// they hold a semicolon, a quote or a line break; lines end with CR LF; UTF-8
// with a byte-order mark, so that the accents are read as such. A cell that
// would begin with =, +, -, @, a tab or a carriage return starts with an
// apostrophe, so that a name is never taken for a formula.

// One cell as the file holds it.
std::string accountsCell(const std::string &value);
// The whole file: the byte-order mark, the header row and one row per user.
std::string accountsText(const std::vector<SiteUser> &users);

// The file that --accounts names: `pattern` with every "{date}" replaced
// by `start`, the run's start, as local YYYY-MM-DD_HHMMSS (no ":", which
// Windows refuses in a file name), so that a nightly run can keep one sheet
// per night.
std::string accountsFileName(const std::string &pattern, std::time_t start);

// The accounts file cannot be made, written or put in place.
class AccountsError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit AccountsError(const std::string &message) : Error(message) {}
};

// The file of one run. It is never half-written: open() makes a temporary
// file beside it (private to the user from the start: mode 600 on Linux, on
// Windows an access list for the user and SYSTEM alone), so that a file that
// cannot be made is found before anything is copied; finish() writes the
// whole text into it and renames it to `file`. Dropped without finish(),
// the temporary file is removed.
//
// It replaces nothing but an earlier sheet: open() refuses a `file` that is
// there and is not a regular file (a device, a pipe, a link, a folder), and
// the settings file and the run log whatever the name they are reached by;
// an earlier sheet at `file` is kept as FILE.1 (replacing an older one), as
// the run log keeps its last.
class AccountsFile {
public:
    explicit AccountsFile(std::string file);
    ~AccountsFile();
    AccountsFile(const AccountsFile &) = delete;
    AccountsFile &operator=(const AccountsFile &) = delete;

    // Makes the temporary file, after the checks above against the
    // settings file and the run log (either may be empty). Throws
    // AccountsError ("The accounts file "FILE" cannot be made (REASON);
    // nothing was copied.").
    void open(const std::string &settingsFile = {}, const std::string &logFile = {});
    void add(const SiteUser &user) { m_users.push_back(user); }
    const std::vector<SiteUser> &users() const { return m_users; }

    // Writes the users added so far and puts the file in place, an earlier
    // sheet moved to FILE.1 first. Throws
    // AccountsError: when the rename fails, the temporary file is left whole
    // and named in the message.
    void finish();

    const std::string &file() const { return m_file; }
    const std::string &temporaryFile() const { return m_temporary; }
    // Where an earlier sheet at file() is kept: FILE.1.
    std::string earlierFile() const { return m_file + ".1"; }

private:
    void closeHandle() noexcept;

    std::string m_file;
    std::string m_temporary;
    std::vector<SiteUser> m_users;
    bool m_keep = false;   // the temporary file was renamed or must stay
#if defined(_WIN32)
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

}  // namespace korvaden
