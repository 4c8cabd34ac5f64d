/*
 * Judges whether someone other than the accepted owners could change or read a file, and words the
 * refusal together with a fix. A path is first expanded into the file and its ancestor folders;
 * the owner and permissions of an entry then go to a rule that opens no file itself and answers
 * with a problem text, empty meaning it passes. The functions around the rules stop at the first
 * entry that fails and wrap its text in a message. POSIX builds decide from uid and mode bits,
 * Windows builds from the owner SID and access list. Nothing is remembered between calls.
 */
#include "db/filetrust.h"

#include "db/dbmessages.h"
#include "db/paths.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#if defined(_WIN32)
#include "db/text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace korvaden {

namespace fs = std::filesystem;

namespace filetrust {

namespace {

// The paths a file is reached by: the one it is named by, made absolute,
// and the one it really is at, links resolved; each with every folder up to
// the root. A link in a folder others can change could be pointed elsewhere
// tomorrow, so the folders of both count.
std::vector<fs::path> pathsUpFrom(const fs::path &file)
{
    std::error_code ec;
    // Normalising removes "." and ".." from the text, so the walk through parent_path meets real
    // folder names. Links are left in place here; canonical resolves them below.
    const fs::path named = fs::absolute(file, ec).lexically_normal();
    std::vector<fs::path> out;
    const auto add = [&](fs::path p) {
        for (;;) {
            // The named and the resolved path usually share their upper folders, so an entry
            // already listed is not added again.
            bool seen = false;
            for (const fs::path &q : out)
                seen = seen || q == p;
            if (!seen)
                out.push_back(p);
            // The root has no relative part: the loop ends once the root itself has been added.
            if (!p.has_relative_path())
                break;
            fs::path parent = p.parent_path();
            if (parent == p)
                break;
            p = parent;
        }
    };
    // The named path goes in first, so index 0 is the file as named, which callers rely on. For
    // /opt/a/l.so linking to /usr/lib/l.so the result is /opt/a/l.so, /opt/a, /opt, /, then
    // /usr/lib/l.so, /usr/lib, /usr.
    add(named);
    // canonical fails when the path does not exist; the list then holds the named path and its
    // folders alone.
    const fs::path real = fs::canonical(named, ec);
    if (!ec)
        add(real);
    return out;
}

#if !defined(_WIN32)
std::string quoted(const fs::path &p) { return "\"" + pathToUtf8(p) + "\""; }
#endif

std::string kindOf(const fs::path &p, bool first)
{
    std::error_code ec;
    // Entries after the first are not always folders: the resolved target of a link is a file too,
    // hence the look at the disk.
    return render(!first && fs::is_directory(p, ec) ? msg::kTrustTheFolder : msg::kTrustTheFile);
}

std::string both(const std::string &a, const std::string &b)
{
    // Lets callers gather texts one after another, starting from an empty string, without a
    // joining word in front of a lone one.
    return a.empty() ? b : render(msg::kTrustBoth, {a, b});
}

std::string refusedMessage(const std::string &shownName, const fs::path &p, bool first,
                           const std::string &problem, const std::string &fix)
{
    return render(msg::kLibraryRefused, {shownName, kindOf(p, first), pathToUtf8(p), problem, fix});
}

#if !defined(_WIN32)
std::string octal(unsigned mode)
{
    char buffer[16];
    // The mask keeps the permission bits plus setuid, setgid and sticky, at most four octal
    // digits: 01777 prints as "1777".
    std::snprintf(buffer, sizeof buffer, "%o", mode & 07777u);
    return buffer;
}

std::string userName(unsigned uid)
{
    // A uid without an account entry comes back as its number in text, which ownerText recognises.
    if (const passwd *pw = getpwuid(static_cast<uid_t>(uid)); pw && pw->pw_name)
        return pw->pw_name;
    return std::to_string(uid);
}

std::string ownerText(unsigned uid)
{
    const std::string name = userName(uid);
    // Gives "alice (uid 1000)" when the account has a name and plain "uid 1000" when it has none,
    // so the number is not shown twice.
    return name == std::to_string(uid) ? "uid " + name : name + " (uid " + std::to_string(uid) + ")";
}
#endif

} // namespace

#if !defined(_WIN32)
std::string libraryEntryProblem(const Entry &entry, unsigned user)
{
    std::string out;
    // Owner and mode are checked independently, so one text can report both. Root counts as an
    // acceptable owner whoever runs the program.
    if (entry.owner != user && entry.owner != 0)
        out = render(msg::kTrustOwnedByOther, {ownerText(entry.owner)});
    if (entry.mode & (S_IWGRP | S_IWOTH)) {
        // Write permission for others outranks that for the group in the wording: mode 0777 is
        // reported as writable by other users, 0775 as writable by its group.
        const std::string who = render((entry.mode & S_IWOTH) ? msg::kTrustOtherUsers : msg::kTrustItsGroup);
        // A sticky folder (/tmp) keeps others from removing or renaming what
        // is not theirs, but any name not yet taken there anyone can take
        // first, and what is found there anyone may have put: refused, as
        // ssh refuses it.
        out = both(out, render((entry.mode & S_ISVTX) ? msg::kTrustWritableSticky : msg::kTrustWritable,
                               {who, octal(entry.mode)}));
    }
    return out;
}

std::string secretsEntryProblem(const Entry &entry, unsigned user)
{
    // Stricter than the library rule: a file owned by root is refused too, unless the program
    // itself runs as root.
    if (entry.owner != user)
        return render(msg::kTrustBelongsToOther, {ownerText(entry.owner)});
    // Any single group or other bit is enough: 0640 leaves 040 and is refused, while 0600 leaves 0
    // and passes.
    if (entry.mode & 077)
        return render(msg::kTrustReadableByOthers);
    return {};
}

std::string libraryMessage(const std::string &shownName, const std::string &file)
{
    // The effective uid is the one the system checks file access against.
    const unsigned user = static_cast<unsigned>(::geteuid());
    if (file.empty())
        return render(msg::kLibraryFileUnknown, {shownName});
    const std::vector<fs::path> paths = pathsUpFrom(pathFromUtf8(file));
    // Entries come nearest first and the first failure is returned, so once it is put right
    // another folder may be reported on the next run.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Zeroed on purpose of the code below: after a failed stat the owner reads as root and the
        // mode as 0, so no command is suggested and the message without a fix is chosen.
        struct stat st {};
        std::string problem;
        if (::stat(paths[i].c_str(), &st) != 0)
            problem = render(msg::kTrustCannotExamine);
        else
            problem = libraryEntryProblem(Entry{static_cast<unsigned>(st.st_uid),
                                                static_cast<unsigned>(st.st_mode & 07777)},
                                          user);
        if (problem.empty())
            continue;
        std::string fix;
        // These repeat the tests of libraryEntryProblem, so the suggested commands match the
        // problems it reported. Change both together.
        const bool owner = st.st_uid != user && st.st_uid != 0;
        const bool mode = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (owner)
            fix = "chown root " + quoted(paths[i]);
        // With a foreign owner and a writable mode the fix names chown first and chmod second.
        if (mode)
            fix = both(fix, "chmod go-w " + quoted(paths[i]));
        return refusedMessage(shownName, paths[i], i == 0, problem,
                              fix.empty() ? render(msg::kLibraryNoFixLinux) : render(msg::kLibraryFixLinux, {fix}));
    }
    return {};
}

std::string secretsProblem(const std::string &file, std::FILE *f)
{
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0)
        return {};
    const unsigned user = static_cast<unsigned>(::geteuid());
    const std::string problem = secretsEntryProblem(
        Entry{static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777)}, user);
    if (problem.empty())
        return {};
    // The problem text served only as a yes or no; the message is picked by testing the owner
    // first, in the same order as secretsEntryProblem.
    if (st.st_uid != user)
        return render(msg::kSettingsNotYours, {ownerText(static_cast<unsigned>(st.st_uid)), userName(user), file});
    return render(msg::kSettingsNotPrivate, {file});
}

std::string settingsFolderProblem(const std::string &file)
{
    const unsigned user = static_cast<unsigned>(::geteuid());
    const std::vector<fs::path> paths = pathsUpFrom(pathFromUtf8(file));
    // Starts at 1 because index 0 is the settings file, which secretsProblem judges.
    for (std::size_t i = 1; i < paths.size(); ++i) {
        struct stat st {};
        std::error_code ec;
        // The file itself, where it is reached by a link, is not a folder.
        if (!fs::is_directory(paths[i], ec))
            continue;
        std::string problem;
        if (::stat(paths[i].c_str(), &st) != 0)
            problem = render(msg::kTrustCannotExamine);
        else
            problem = libraryEntryProblem(Entry{static_cast<unsigned>(st.st_uid),
                                                static_cast<unsigned>(st.st_mode & 07777)},
                                          user);
        if (problem.empty())
            continue;
        // Built as in libraryMessage, and likewise left empty after a failed stat, since the
        // zeroed owner and mode match neither test.
        std::string fix;
        if (st.st_uid != user && st.st_uid != 0)
            fix = "chown root " + quoted(paths[i]);
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            fix = both(fix, "chmod go-w " + quoted(paths[i]));
        return render(msg::kSettingsFolderRefused,
                      {pathToUtf8(paths[i]), problem,
                       fix.empty() ? render(msg::kSettingsFolderNoFixLinux)
                                   : render(msg::kSettingsFolderFixLinux, {fix})});
    }
    return {};
}
#else
namespace {

// Frees memory that a Windows call allocated with LocalAlloc when the scope ends, including on an
// exception; LocalFree accepts null.
struct LocalFreeGuard {
    void *p;
    ~LocalFreeGuard() { LocalFree(p); }
};

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    // SECURITY_MAX_SID_SIZE bytes hold the largest possible SID, so the size need not be asked for
    // first.
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

bool isTrustedInstaller(PSID sid)
{
    PSID ti = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti))
        return false;
    const bool same = EqualSid(sid, ti) != FALSE;
    LocalFree(ti);
    return same;
}

// A null user, passed when the process's own SID could not be read, matches nobody; the checks
// then become stricter.
bool isUser(PSID sid, const void *user) { return user && EqualSid(sid, const_cast<void *>(user)); }

// The user, SYSTEM and Administrators: who may always hold the settings.
bool isUserOrAdmin(PSID sid, const void *user)
{
    return isUser(sid, user) || isWellKnown(sid, WinLocalSystemSid)
           || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

bool isLibraryKeeper(PSID sid, const void *user)
{
    // TrustedInstaller is accepted for the library but not for the settings, which use
    // isUserOrAdmin directly.
    return isUserOrAdmin(sid, user) || isTrustedInstaller(sid);
}

std::string sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "?";
    // The guard takes over the string at once, so it is also released if the conversion below
    // throws.
    const LocalFreeGuard guard{text};
    return text::fromWide(text);
}

// DOMAIN\name of a SID, or its S-1-... form.
std::string sidName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    // Without a domain the backslash is dropped as well. When the lookup fails, for instance for a
    // deleted account, the raw SID text is used.
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return (domainSize > 0 ? text::fromWide(domain) + "\\" : std::string()) + text::fromWide(name);
    return sidText(sid);
}

// Rights that change a file or what is in a folder, or who may.
constexpr ACCESS_MASK kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE
                                | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Higher up the path: rights to replace or remove what is there, or to
// give oneself those; adding a new entry beside the path does no harm
// (Windows lets every user make folders directly under C:\).
constexpr ACCESS_MASK kReplace = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE
                                 | GENERIC_ALL;
// Rights that let a holder read or change the file's content, or give
// itself those rights.
constexpr ACCESS_MASK kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC
                                     | WRITE_OWNER | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;

// The SIDs granted any of `rights` by the access list that `allowed` does
// not accept; a null list is the one SID Everyone.
template <typename Allowed>
std::vector<PSID> grantedTo(const void *accessList, ACCESS_MASK rights, Allowed allowed, bool &noList)
{
    // A null list grants everything to everyone but has no entries to return. The vector is then
    // empty, so callers must test noList as well before concluding that nobody else has access.
    noList = accessList == nullptr;
    std::vector<PSID> out;
    const auto *dacl = static_cast<const ACL *>(accessList);
    if (!dacl)
        return out;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!GetAce(const_cast<ACL *>(dacl), i, &entry))
            continue;
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        // Deny entries only take rights away; inherit-only ones are for the
        // folder's future children, not for this file.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        // The SID is stored inside the entry, beginning at SidStart. The returned pointers
        // therefore point into the access list and are valid only as long as it is.
        auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        const PSID sid = &ace->SidStart;
        // One shared bit between the entry's mask and `rights` is enough to list the SID.
        if ((ace->Mask & rights) != 0 && !allowed(sid))
            out.push_back(sid);
    }
    return out;
}

std::string namesOf(const std::vector<PSID> &sids, bool noList)
{
    // With no access list the fixed text stands in for the names, as grantedTo returns no SIDs
    // then.
    std::string out = noList ? render(msg::kTrustNoList) : "";
    for (const PSID sid : sids)
        out += (out.empty() ? "" : ", ") + sidName(sid);
    return out;
}

// The owner and access list of a file or folder; false when they cannot be
// read.
struct Security {
    // Both owner and dacl point into descriptor, which is the one block to free. They must not be
    // used after this object is gone, and the object must be neither copied nor read into twice,
    // or the block would be freed twice or lost.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~Security() { LocalFree(descriptor); }
    // Kept after read so that secretsProblem can put the error code into its message.
    DWORD status = ERROR_SUCCESS;
    bool read(const fs::path &p)
    {
        // This call returns its error code directly rather than through GetLastError.
        status = GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                       nullptr, &dacl, nullptr, &descriptor);
        return status == ERROR_SUCCESS;
    }
};

} // namespace

std::string libraryEntryProblem(const void *owner, const void *accessList, const void *user,
                                bool innermost)
{
    const auto keeper = [&](PSID sid) { return isLibraryKeeper(sid, user); };
    std::string out;
    if (owner && !keeper(const_cast<void *>(owner)))
        out = render(msg::kTrustOwnedByOtherWindows, {sidName(const_cast<void *>(owner))});
    bool noList = false;
    const std::vector<PSID> others = grantedTo(accessList, innermost ? kChange : kReplace, keeper, noList);
    if (noList || !others.empty())
        out = both(out, render(msg::kTrustChangeableBy, {namesOf(others, noList)}));
    return out;
}

std::string secretsEntryProblem(const void *owner, const void *accessList, const void *user)
{
    // An unknown owner is refused and shown as "?". Administrators as owner are refused too,
    // although the access list may grant them rights.
    if (!owner || !isUser(const_cast<void *>(owner), user))
        return render(msg::kTrustBelongsToOther, {owner ? sidName(const_cast<void *>(owner)) : std::string("?")});
    bool noList = false;
    // Runs only once the owner is accepted, so the text carries one problem at a time.
    const std::vector<PSID> others =
        grantedTo(accessList, kReadOrWrite, [&](PSID sid) { return isUserOrAdmin(sid, user); }, noList);
    if (noList || !others.empty())
        return render(msg::kTrustReadableByOthersWindows, {namesOf(others, noList)});
    return {};
}

std::vector<std::string> secretsOtherReaders(const void *accessList, const void *user)
{
    bool noList = false;
    std::vector<std::string> out;
    for (const PSID sid :
         grantedTo(accessList, kReadOrWrite, [&](PSID s) { return isUserOrAdmin(s, user); }, noList))
        out.push_back("*" + sidText(sid));
    // A null access list yields an empty result, as there is no entry to remove.
    return out;
}

std::string libraryMessage(const std::string &shownName, const std::string &file)
{
    // Only a library named by the built-in default location gets the extra hint about one beside
    // the program.
    const bool defaultLocation = shownName == kDefaultLibraryLocation;
    const std::vector<unsigned char> user = currentUserSid();
    if (file.empty())
        return render(msg::kLibraryFileUnknown, {shownName});
    const std::vector<fs::path> paths = pathsUpFrom(pathFromUtf8(file));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Security security;
        std::string problem;
        const bool innermost = i == 0 || paths[i] == paths[0].parent_path();
        if (!security.read(paths[i]))
            problem = render(msg::kTrustCannotExamineWindows);
        else
            problem = libraryEntryProblem(security.owner, security.dacl,
                                          user.empty() ? nullptr : user.data(), innermost);
        if (problem.empty())
            continue;
        std::string out = refusedMessage(shownName, paths[i], i == 0, problem, render(msg::kLibraryFixWindows));
        if (defaultLocation) {
            // The folder of the running executable, used to spell out a concrete path for the
            // hint.
            const fs::path program = pathFromUtf8(moduleFileName(nullptr)).parent_path();
            out = render(msg::kLibraryInstalledBeside, {out, pathToUtf8(program / L"libmariadb.dll")});
        }
        return out;
    }
    return {};
}

// Judges this one folder, not its parents, and as innermost, so a right to add files counts. The
// text returned carries no fix.
std::string folderProblem(const std::string &folder)
{
    const std::vector<unsigned char> user = currentUserSid();
    Security security;
    if (!security.read(pathFromUtf8(folder)))
        return render(msg::kTrustCannotExamineWindows);
    return libraryEntryProblem(security.owner, security.dacl, user.empty() ? nullptr : user.data(), true);
}

std::string secretsProblem(const std::string &file, std::FILE *)
{
    const std::vector<unsigned char> user = currentUserSid();
    Security security;
    if (!security.read(pathFromUtf8(file)))
        return render(msg::kSettingsAccessListUnreadable, {std::to_string(security.status)});
    const void *me = user.empty() ? nullptr : user.data();
    const std::string problem = secretsEntryProblem(security.owner, security.dacl, me);
    if (problem.empty())
        return {};
    // Without a readable SID the placeholder stays in the suggested command, where the command
    // prompt fills in the user's name.
    const std::string myName = me ? sidName(const_cast<void *>(me)) : std::string("%USERNAME%");
    // Ownership is tested first, as in secretsEntryProblem, so this message appears exactly when
    // the owner was the problem; past this point `me` and the owner are known to be valid.
    if (!me || !security.owner || !isUser(security.owner, me))
        return render(msg::kSettingsNotYoursWindows,
                      {security.owner ? sidName(security.owner) : std::string("?"), file, myName});
    bool noList = false;
    // Computed again because secretsEntryProblem returns finished text and the message needs the
    // names separately. The PSIDs point into `security`, which is still alive here.
    const std::vector<PSID> others =
        grantedTo(security.dacl, kReadOrWrite, [&](PSID sid) { return isUserOrAdmin(sid, me); }, noList);
    // The switch is written once, before the first SID: two readers give " /remove:g *S-1-1-0
    // *S-1-5-11". With nobody to remove the string stays empty and the command has no such part.
    std::string remove;
    for (const std::string &sid : secretsOtherReaders(security.dacl, me))
        remove += (remove.empty() ? " /remove:g " : " ") + sid;
    return render(msg::kSettingsNotPrivateWindows, {namesOf(others, noList), file, myName, remove});
}

std::string settingsFolderProblem(const std::string &file)
{
    const std::vector<unsigned char> user = currentUserSid();
    const std::vector<fs::path> paths = pathsUpFrom(pathFromUtf8(file));
    // Index 0, the settings file, is left to secretsProblem.
    for (std::size_t i = 1; i < paths.size(); ++i) {
        std::error_code ec;
        if (!fs::is_directory(paths[i], ec))
            continue;
        Security security;
        std::string problem;
        // Adding a file beside the settings does no harm (unlike a DLL
        // beside the library): only the rights to replace what is there
        // count, in its own folder too.
        if (!security.read(paths[i]))
            problem = render(msg::kTrustCannotExamineWindows);
        else
            problem = libraryEntryProblem(security.owner, security.dacl,
                                          user.empty() ? nullptr : user.data(), false);
        if (!problem.empty())
            return render(msg::kSettingsFolderRefused,
                          {pathToUtf8(paths[i]), problem, render(msg::kSettingsFolderFixWindows)});
    }
    return {};
}
#endif

} // namespace filetrust

#if defined(_WIN32)
std::vector<unsigned char> currentUserSid()
{
    HANDLE token = nullptr;
    // An empty result is a valid answer that callers turn into a null user.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::vector<unsigned char> out;
    DWORD size = 0;
    // The first call has no buffer and is expected to fail; it only reports the size needed. If
    // size stays 0, the second call is skipped and the result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        // The SID lies inside `buffer`, which dies with this function, so its bytes are copied
        // into the returned vector.
        const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        out.resize(GetLengthSid(sid));
        // A failed copy must not leave a vector of zeros that callers would take for a SID.
        if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid))
            out.clear();
    }
    CloseHandle(token);
    return out;
}

#endif

}  // namespace korvaden
