/*
 * Turns one macro list of name and pattern pairs into compile-time text constants, and declares
 * the functions that fill, convert and list them. The list is expanded twice: here, where each
 * entry becomes a constant in namespace msg, and in dbMessages(), which names those same constants
 * again and so returns them in the order of the list. A caller picks a constant and hands it to
 * render() with the parts that vary. errorMessage() and eventErrorText() work at the other end, on
 * text already made: the first takes it out of an exception, the second finishes it for display.
 * Nothing here changes at run time, so no call has to come before another.
 */
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// The catalogue of texts the program shows: each one a named pattern, the
// parts that vary written %1 .. %9 (filled by render()). Every list of
// them comes from its X-macro, so that a text cannot be used without being
// listed: a test can hold the list against docs/messages.md.
struct MessageText {
    // The spelling of the constant itself, made by the preprocessor from the list entry, so
    // renaming an entry changes this text too and the two cannot drift apart. Both members are
    // views and own nothing: they must point at storage that outlives every copy of the struct.
    // The constants in msg meet this because they view string literals, which last as long as the
    // program. That is why dbMessages() can return copies in a vector without copying any text. A
    // MessageText built over a temporary std::string would dangle once that string is gone.
    std::string_view name;      // the constant's name, e.g. "kSettingsKeySetTwice"
    // The number after % chooses the part, counted from 1 in the order given to render(). With the
    // parts "dbplova", "db1" and "3306", the pattern "the school's connection [%1] to %2:%3" gives
    // "the school's connection [dbplova] to db1:3306". Changing the numbers in a pattern therefore
    // means checking the order of parts at its callers, since the compiler compares neither their
    // count nor their meaning. A % with no digit from 1 to 9 after it is no placeholder: "1% to
    // 100%" and "%LOCALAPPDATA%" are plain text. Some patterns are only pieces, such as ", line
    // %1", and make no sentence alone.
    std::string_view pattern;   // the text, %1 .. %9 where it varies
};

// The pattern with %1 .. %9 replaced by `parts`, in one pass (a part that
// itself holds "%2" is kept as it is).
std::string render(const MessageText &message, std::initializer_list<std::string_view> parts = {});

// The message of any error: Error's own, or what() of other exceptions
// (bytes that are not UTF-8 replaced).
std::string errorMessage(const std::exception &error);

// Text of the event loop's box, and of the same message on standard error:
// the message, with "." appended when it is not empty and its last
// character's code is above that of ".".
std::string eventErrorText(const std::string &message);

// The texts of db/: the settings file's errors (a place, then ": " and
// what is wrong), the client library's and the connection's.
#define KORVADEN_DB_MESSAGES(X)                                                                        \
    /* Where in the settings file: the file, then any of line, section, key. */                       \
    X(kSettingsWhereFile, "Settings file \"%1\"")                                                     \
    X(kSettingsWhereLine, ", line %1")                                                                \
    X(kSettingsWhereSection, ", section [%1]")                                                        \
    X(kSettingsWhereKey, ", key %1")                                                                  \
    X(kSettingsError, "%1: %2")                                                                       \
    /* What is wrong in it. */                                                                        \
    X(kSettingsUnknownKeyTypo, "unknown key \"%1\" (likely a typo: the key is spelt %2)")             \
    X(kSettingsUnknownKeyElsewhere, "unknown key \"%1\" (%2 belongs in section %3)")                  \
    X(kSettingsUnknownKey, "unknown key \"%1\" (likely a typo; %2)")                                  \
    X(kSettingsOnlyKey, "the only key is %1")                                                         \
    X(kSettingsKeysAre, "the keys are %1")                                                            \
    X(kSettingsBadBackslash,                                                                          \
      "in a quoted value a backslash must be followed by \\\" or \\\\ (write \\\\ for a backslash)")  \
    X(kSettingsNoClosingQuote, "the quoted value has no closing double quote")                        \
    X(kSettingsTextAfterQuote, "unexpected text after the closing double quote")                      \
    X(kSettingsSectionLine, "a section line must be [name] alone on its line")                        \
    X(kSettingsUnknownSection, "unknown section (the sections are %1)")                               \
    X(kSettingsUnknownSectionTypo, "unknown section [%1] (likely a typo; the sections are %2)")       \
    X(kSettingsExpectedKeyValue,                                                                      \
      "expected \"Key = value\", a [section] or a comment starting with ; or #")                      \
    X(kSettingsNotAKeyName, "expected \"Key = value\", and the text before \"=\" is not a key name")  \
    X(kSettingsKeyBeforeSection,                                                                      \
      "key %1 comes before any section; put it under [dbplova], [dbkorvaden], [copy], [leavers], "    \
      "[notify] or [updates]")                                                                        \
    X(kSettingsKeySetTwice, "the key is set twice (first on line %1)")                                \
    X(kSettingsBadProtocol, "\"%1\" is not supported; the protocol must be \"%2\"")                   \
    X(kSettingsEmptyHostName, "the host name is empty")                                               \
    X(kSettingsBadHostName,                                                                           \
      "\"%1\" is not a host name: it has a blank or \";\" (write the name or address alone; "         \
      "comments go on lines of their own)")                                                           \
    X(kSettingsBadPort, "\"%1\" is not a port number from 1 to 65535")                                \
    X(kSettingsBadCodepage,                                                                           \
      "\"%1\" is not supported; the character set must be utf8, utf8mb3 or utf8mb4 (the program "     \
      "reads and writes texts as UTF-8)")                                                             \
    X(kSettingsNotTrueOrFalse, "\"%1\" must be true or false")                                        \
    X(kSettingsNotOnOrOff, "\"%1\" must be on or off")                                                \
    X(kSettingsTlsOffButRequired,                                                                     \
      "Tls = off cannot go with TlsCaFile or TlsRequired, which ask for encryption")                  \
    X(kSettingsBadSeconds, "\"%1\" is not a number of seconds from 1 to %2")                          \
    X(kSettingsEmptyTablePrefix,                                                                      \
      "the table prefix is empty (write the site's $table_prefix from its wp-config.php, such as wp_)") \
    X(kSettingsBadTablePrefix,                                                                        \
      "\"%1\" is not a table prefix: WordPress takes only ASCII letters, digits and underscores "      \
      "(write the site's $table_prefix from its wp-config.php, such as wp_)")                         \
    X(kSettingsBadAction, "\"%1\" is not an action (report or remove-role)")                           \
    X(kSettingsBadLimit,                                                                              \
      "\"%1\" is not a number of roles from 0 to %2, nor a share of the users holding the role from "  \
      "1% to 100%")                                                                                  \
    X(kSettingsBadUpdateAction, "\"%1\" is not an action (report or apply)")                          \
    X(kSettingsBadUpdateLimit,                                                                        \
      "\"%1\" is not a number of users from 0 to %2, nor a share of the marked users of active "        \
      "students from 1% to 100%")                                                                     \
    X(kSettingsBadField,                                                                              \
      "\"%1\" is not a field the updates may change (email, display_name or user_nicename)")          \
    X(kSettingsNoFields, "the list names no field (email, display_name or user_nicename)")           \
    /* [notify]: the mail with a run's outcome. */                                                   \
    X(kSettingsBadMailTls, "\"%1\" must be starttls, tls or off")                                       \
    X(kSettingsBadMailHost,                                                                           \
      "\"%1\" is not a host name: write the mail server's name or address alone (its port is the "     \
      "key Port)")                                                                                    \
    X(kSettingsBadWhen, "\"%1\" must be problems or always")                                           \
    X(kSettingsBadAddress,                                                                            \
      "\"%1\" is not an e-mail address (write plain addresses such as office@school.example, "         \
      "several separated by commas)")                                                                 \
    X(kSettingsLoginWithoutTls,                                                                       \
      "Tls = off cannot go with User: the login goes to the mail server only over an encrypted "       \
      "connection (set Tls to starttls or tls, or remove User and Password)")                         \
    X(kSettingsMailTlsOffWithCa, "Tls = off cannot go with TlsCaFile, which asks for encryption")     \
    X(kSettingsUserNeedsPassword, "User and Password go together: the key is missing")                \
    X(kSettingsSectionMissing, "section [%1] is missing")                                             \
    X(kSettingsKeyRequired, "the key is required and missing")                                        \
    /* A settings file with passwords that is not the user's own and private (see filetrust.h). */ \
    X(kSettingsAccessListUnreadable,                                                                  \
      "the file holds passwords but its owner and access list cannot be read (error %1)")             \
    X(kSettingsNotPrivateWindows,                                                                     \
      "the file holds passwords but can be read or written by other users (%1); make it private "     \
      "with: icacls \"%2\" /inheritance:r /grant:r \"%3:F\"%4")                                        \
    X(kSettingsNotPrivate,                                                                            \
      "the file holds passwords but can be read or written by other users; make it private with: "    \
      "chmod 600 \"%1\"")                                                                             \
    X(kSettingsNotYours,                                                                              \
      "the file holds passwords but belongs to another user, %1, who could change what the program "  \
      "does with them; use a file of your own (korvaden --edit-settings makes one) or take this one " \
      "with: chown %2 \"%3\"")                                                                        \
    X(kSettingsNotYoursWindows,                                                                       \
      "the file holds passwords but belongs to another user, %1, who could change what the program "  \
      "does with them; use a file of your own (korvaden --edit-settings makes one) or, as an "        \
      "administrator, take this one with: icacls \"%2\" /setowner \"%3\"")                            \
    /* A settings file in a folder others can change (see filetrust.h). */                           \
    X(kSettingsFolderRefused,                                                                         \
      "the folder \"%1\" %2; whoever can change it can put a settings file of their own in this "      \
      "one's place, naming a client library that would run with your rights. %3")                     \
    X(kSettingsFolderFixLinux,                                                                        \
      "Make it yours or root's alone (%1), or keep the settings file in a folder only you or root "    \
      "can change and name it with --settings")                                                       \
    X(kSettingsFolderNoFixLinux,                                                                      \
      "Keep the settings file in a folder only you or root can change and name it with --settings")   \
    X(kSettingsFolderFixWindows,                                                                      \
      "Keep the settings file in a folder of your own (korvaden --edit-settings makes one in your "   \
      "profile) and name it with --settings, or let only administrators change this folder (its "     \
      "Properties, Security)")                                                                        \
    X(kTrustBelongsToOther, "belongs to another user, %1")                                            \
    X(kTrustReadableByOthers, "can be read or written by other users")                                \
    X(kTrustReadableByOthersWindows, "can be read or written by other users (%1)")                    \
    X(kSettingsMissingWithExample,                                                                    \
      "the file does not exist (copy \"%1\" there and fill in the host names and passwords; "         \
      "korvaden --edit-settings does the copy and opens it)")                                         \
    X(kSettingsMissing,                                                                               \
      "the file does not exist (korvaden.ini.example shows what it must hold; korvaden "              \
      "--edit-settings makes it and opens it)")                                                       \
    X(kSettingsIsFolder, "this is a folder, not a file")                                              \
    X(kSettingsUnreadable, "the file cannot be read: %1")                                             \
    X(kSettingsNotUtf8, "the file is not UTF-8 text")                                                 \
    X(kSettingsNotAFile, "this is not a regular file (a device or a pipe is never read)")             \
    X(kSettingsTooLarge,                                                                              \
      "the file is larger than %1, which no settings file reaches: it is not a settings file")        \
    X(kSettingsNulInValue,                                                                            \
      "the value holds a NUL character (byte 0), which would cut it short where it is used")          \
    X(kNoUserFolderWindows,                                                                           \
      "Your own application data folder (%LOCALAPPDATA%) cannot be found, so there is no settings "   \
      "file to read; name one with --settings FILE")                                                  \
    X(kNoUserFolder,                                                                                  \
      "Your own configuration folder ($XDG_CONFIG_HOME or ~/.config) cannot be found, so there is "   \
      "no settings file to read; name one with --settings FILE")                                      \
    /* The client library. */                                                                         \
    X(kLibraryNotFound,                                                                               \
      "None of the dynamic libraries can be found or is not loadable: %1 !\n\rUse "                   \
      "TZConnection.LibraryLocation if the location is invalid.")                                     \
    X(kLibraryNotLoadable,                                                                            \
      "Client-Library %1 found but could not be loaded. Check compile-target and library "            \
      "compatibility!")                                                                               \
    /* A client library that others could change (see filetrust.h). */                               \
    X(kLibraryRefused,                                                                                \
      "The client library %1 is refused: %2 \"%3\" %4; whoever can change it can put another "        \
      "library in its place, which would run with your rights and see both passwords. %5")            \
    X(kLibraryFixLinux,                                                                               \
      "Make it yours or root's alone (%1), or keep the client library in a folder only you or root "  \
      "can change and name it with LibraryLocation")                                                  \
    X(kLibraryNoFixLinux,                                                                             \
      "Keep the client library in a folder only you or root can change and name it with "             \
      "LibraryLocation")                                                                              \
    X(kLibraryFixWindows,                                                                             \
      "Let only administrators change it (its Properties, Security), or name with LibraryLocation a " \
      "client library in a folder only administrators can change")                                    \
    X(kLibraryInstalledBeside,                                                                        \
      "%1; the example settings file installed with the program names the client library installed "  \
      "beside it: LibraryLocation = %2")                                                              \
    X(kLibraryFileUnknown,                                                                            \
      "The client library %1 is refused: the file it was loaded from cannot be told, so who can "     \
      "change it cannot be checked; name the file with LibraryLocation")                              \
    X(kTrustTheFile, "the file")                                                                      \
    X(kTrustTheFolder, "the folder")                                                                  \
    X(kTrustOwnedByOther, "is owned by %1, neither you nor root")                                     \
    X(kTrustOwnedByOtherWindows, "is owned by %1, neither you nor SYSTEM, Administrators or TrustedInstaller") \
    X(kTrustWritable, "can be written by %1 (mode %2)")                                               \
    X(kTrustWritableSticky, "can be written by %1 (mode %2, sticky)")                                 \
    X(kTrustOtherUsers, "other users")                                                                \
    X(kTrustItsGroup, "its group")                                                                    \
    X(kTrustChangeableBy, "can be changed by %1")                                                     \
    X(kTrustBoth, "%1 and %2")                                                                        \
    X(kTrustCannotExamine, "cannot be examined")                                                      \
    X(kTrustCannotExamineWindows, "cannot be examined (its owner and access list cannot be read)")    \
    X(kTrustNoList, "Everyone (no access list)")                                                      \
    /* The connection. */                                                                             \
    X(kSqlError, "SQL Error: %1")                                                                     \
    X(kCannotConnect, "Cannot connect to SQL server")                                                 \
    X(kConnectionNoLibrary, "Connection %1 has no client library loaded")                             \
    X(kConnectionNotOpen, "Connection %1 is not open")                                                \
    X(kSchoolConnection, "the school's connection [%1] to %2:%3")                                     \
    X(kSiteConnection, "the site's connection [%1] to %2:%3")                                         \
    X(kErrorOnConnection, "%1 (%2)")                                                                  \
    X(kLibraryNoOptions, "The client library %1 does not take the connection's protocol or time limits") \
    X(kLibraryNotConnectorC,                                                                          \
      "The client library %1 is not MariaDB Connector/C; TlsCaFile and TlsRequired need it (set "     \
      "LibraryLocation to libmariadb)")                                                               \
    X(kLibraryCannotVerify, "The client library %1 cannot verify the server (TlsCaFile)")             \
    X(kLibraryCannotRequireTls, "The client library %1 cannot require encryption (TlsRequired)")      \
    X(kTlsNotOffered, "SQL Error: TLS/SSL error: SSL is required, but the server does not support it") \
    X(kLibraryTlsOffNotConnectorC,                                                                    \
      "The client library %1 is not MariaDB Connector/C; Tls = off needs it (MySQL's client "         \
      "libraries number their encryption options otherwise; set LibraryLocation to libmariadb, or "   \
      "remove Tls = off)")                                                                            \
    X(kLibraryCannotEncrypt, "The client library %1 cannot encrypt")                                  \
    X(kLibraryCannotLookAtGreeting,                                                                   \
      "The client library %1 cannot refuse a server without encryption before the login "             \
      "(TlsRequired); set TlsCaFile, which it can")                                                   \
    X(kTlsHandshakeFailed,                                                                            \
      "%1 (the server offers encryption, and it failed; where the server's TLS is known to be "       \
      "broken, Tls = off in section [%2] turns encryption off for this connection)")                  \
    X(kLoginMethodNotAllowed,                                                                         \
      "The server asks for a login method that korvaden does not use here: it logs in with "          \
      "mysql_native_password, client_ed25519, caching_sha2_password or sha256_password, which never " \
      "send the password itself, and with mysql_clear_password or dialog, which do, only over a "     \
      "connection encrypted to a server verified with TlsCaFile")                                     \
    /* How a connection is protected, for the run log and --preview. */                               \
    X(kSecurityPlain, "not encrypted")                                                                \
    X(kSecurityUnverified, "encrypted, certificate not verified (no TlsCaFile)")                      \
    X(kSecurityVerified, "encrypted, certificate verified against TlsCaFile")                         \
    X(kSecurityLoginNotLimited,                                                                       \
      "%1; the client library %2 cannot be kept from login methods that send the password itself")    \
    X(kCannotSetCharset, "Cannot set the character set %1")                                           \
    X(kNoResultset, "Can not open a Resultset")                                                       \
    X(kLostInResult, "%1 (the connection of section [%2], in the middle of a result)")                \
    X(kCannotSend, "The client library could not send a statement")                                   \
    X(kCannotEscape, "The client library could not escape a text value")                            \
    /* The statements sent ahead (a fault of the program's own). */                                  \
    X(kNoAnswerOwed, "No answer is owed")                                                             \
    X(kOtherAnswerOwed, "The answer owed is of another kind")                                         \
    /* Windows: the DLL search, narrowed at start-up. */                                              \
    X(kDllSearchNotNarrowed,                                                                          \
      "The search for DLLs could not be limited to the program's and Windows' own folders (error "    \
      "%1)")

namespace msg {
// Makes one definition from one entry: X(kSqlError, "SQL Error: %1") becomes inline constexpr
// MessageText kSqlError{"kSqlError", "SQL Error: %1"}; with the first text produced by #name. The
// semicolon belongs in the macro because the list puts nothing between its entries. The order
// inside the braces must follow the struct's members: both are string views, so a swap would still
// compile and show names to the user in place of texts. inline lets every source file that
// includes this header share one object per constant, without a separate definition elsewhere.
#define KORVADEN_MESSAGE_CONSTANT(name, pattern) inline constexpr MessageText name{#name, pattern};
KORVADEN_DB_MESSAGES(KORVADEN_MESSAGE_CONSTANT)
}  // namespace msg

// Every text of db/, in catalogue order.
std::vector<MessageText> dbMessages();

}  // namespace korvaden
