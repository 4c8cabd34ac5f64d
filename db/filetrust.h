#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvaden {

// Who else can change (or read) a file the program trusts: the client
// library, which runs inside the program and sees both passwords, and the
// settings file, which holds them. One judgement for both, in the manner of
// ssh with its keys: a file is refused while someone other than the user
// (and, for the library, the administrators) could swap or read it. This
// says nothing about what is inside the files; it only looks at who may
// touch them.
namespace filetrust {

#if !defined(_WIN32)
// One file or folder as stat() shows it.
struct Entry {
    unsigned owner;  // uid
    unsigned mode;   // st_mode's permission bits, with the sticky bit
};

// What is wrong with a file of the client library or a folder up its path,
// for a program running as `user`: empty when only `user` or root can change
// it (owned by one of them, not writable by group or others; a sticky bit,
// as on /tmp, still lets anyone add a file beside the others, and is
// refused as well). Otherwise a short text, e.g. "can be written by other
// users (mode 1777)".
std::string libraryEntryProblem(const Entry &entry, unsigned user);

// What is wrong with a settings file that holds passwords, for a program
// running as `user`: empty when `user` owns it and neither group nor others
// have any permission on it.
std::string secretsEntryProblem(const Entry &entry, unsigned user);
#else
// What is wrong with a file of the client library or a folder up its path,
// given its owner and access list (a PSID and a PACL; a null list lets
// everyone in), for a program running as `user` (a PSID): empty when it is
// owned by the user, SYSTEM, Administrators or TrustedInstaller and no one
// else is granted a right to change it. `innermost`: the library itself or
// its own folder, where adding a file counts as a change too (a DLL planted
// beside the library is loaded with it); higher up only rights to replace,
// delete or re-grant what is there count.
std::string libraryEntryProblem(const void *owner, const void *accessList, const void *user,
                                bool innermost);

// What is wrong with a settings file that holds passwords: empty when
// `user` owns it and its access list grants reading or writing to no one
// but the user, SYSTEM and Administrators.
std::string secretsEntryProblem(const void *owner, const void *accessList, const void *user);

// Who other than those may read or write a settings file, as icacls names
// them (*S-1-...): the ones the message asks to remove.
std::vector<std::string> secretsOtherReaders(const void *accessList, const void *user);
#endif

// The message that refuses the client library `shownName` loaded (or about
// to be loaded) from `file`: empty when the file and every folder up its
// path pass libraryEntryProblem. The message names the file or folder that
// fails and how to fix it; for the built-in default location (Windows'
// C:\TALLAVENT\libmysql.dll) it also points at the library installed
// beside the program.
std::string libraryMessage(const std::string &shownName, const std::string &file);

// What is wrong with the settings file `file`, open as `f`, that holds
// passwords, as the part of its message after the file's name ("the file
// holds passwords but ..."), with the fix; empty when it passes. On Linux the open file is
// judged, not whatever the name leads to now.
std::string secretsProblem(const std::string &file, std::FILE *f);

// What is wrong with the folders up the path of the settings file `file`
// (the file itself is judged by secretsProblem), as the part of its message
// after the file's name, with the fix; empty when every one passes
// libraryEntryProblem as a folder above a library does. Whoever can change
// one of them can put another settings file in its place, and a settings
// file names the client library.
std::string settingsFolderProblem(const std::string &file);

} // namespace filetrust

#if defined(_WIN32)
// The security identifier (SID) of the user the process runs as, its bytes
// (usable as a PSID); empty when the process's token cannot be read.
std::vector<unsigned char> currentUserSid();
#endif

}  // namespace korvaden
