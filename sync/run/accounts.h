#pragma once

#include "db/error.h"
#include "sync/siteuser.h"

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

// The accounts file cannot be made, written or put in place.
class AccountsError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit AccountsError(const std::string &message) : Error(message) {}
};

// The file of one run. It is never half-written: open() makes a temporary
// file beside it (private to the user from the start: mode 600 on Linux, on
// Windows an access list for the user and SYSTEM alone), so that a file that
// cannot be made is found before anything is copied; finish() writes the
// whole text into it and renames it over `file`. Dropped without finish(),
// the temporary file is removed.
class AccountsFile {
public:
    explicit AccountsFile(std::string file);
    ~AccountsFile();
    AccountsFile(const AccountsFile &) = delete;
    AccountsFile &operator=(const AccountsFile &) = delete;

    // Makes the temporary file. Throws AccountsError ("The accounts file
    // "FILE" cannot be made (REASON); nothing was copied.").
    void open();
    void add(const SiteUser &user) { m_users.push_back(user); }
    const std::vector<SiteUser> &users() const { return m_users; }

    // Writes the users added so far and puts the file in place. Throws
    // AccountsError: when the rename fails, the temporary file is left whole
    // and named in the message.
    void finish();

    const std::string &file() const { return m_file; }
    const std::string &temporaryFile() const { return m_temporary; }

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
