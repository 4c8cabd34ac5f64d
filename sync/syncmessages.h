/*
 * Keeps the message texts of sync/ in one macro list, so that a text's name and its pattern are
 * written in one place. The list is expanded twice: at the end of this header, for the constants
 * in msg, and in syncMessages(), which collects them after the texts of db/. A caller hands a
 * constant to render() with its values in the order of the pattern's numbers: kSiteBusy with "wp"
 * and "300" reads "database wp" and "waiting 300 seconds". The numbers therefore bind the callers
 * too: renumbering a pattern means reordering the values wherever it is rendered.
 */
#pragma once

#include "db/dbmessages.h"

#include <vector>

namespace korvaden {

// The texts of sync/ in the catalogue (see dbmessages.h): the copy's
// account of students left out or passed over, the site's check, its lock
// and the preview's reasons.
#define KORVADEN_SYNC_MESSAGES(X)                                                                      \
    /* Students the copy left out (an id below 1) or passed over. */                                  \
    X(kSkippedStudent,                                                                                \
      "1 student was not copied: an id below 1 cannot be a site user's id (ids: %1). Give them ids "  \
      "of 1 or more in the school database; the next run of the program copies them.")               \
    X(kSkippedStudents,                                                                               \
      "%1 students were not copied: an id below 1 cannot be a site user's id (ids: %2). Give them "   \
      "ids of 1 or more in the school database; the next run of the program copies them.")           \
    X(kListMore, "%1 and %2 more")                                                                    \
    X(kPassedOverStudent,                                                                             \
      "1 student was passed over, the site refused their data: %1. Correct them in the school "       \
      "database; the next run of the program copies them.")                                           \
    X(kPassedOverStudents,                                                                            \
      "%1 students were passed over, the site refused their data: %2. Correct them in the school "    \
      "database; the next run of the program copies them.")                                           \
    /* A student whose name would become markup on the site (see namemarkup.h). */                    \
    X(kNameMarkup,                                                                                    \
      "the %1 (%2) holds \"<\" or \">\", which the site would take as markup in %3; correct it in the " \
      "school database")                                                                              \
    /* A value the program reads cut to its field's size (see namemarkup.h). */                       \
    X(kValueCut,                                                                                      \
      "the %1 (%2) is %3 characters long, more than the %4 the program reads; cut, it would make "    \
      "another %5: correct it in the school database")                                                \
    X(kNameCut,                                                                                       \
      "cut name %1: the %2 (%3) is %4 characters long, more than the %5 the program reads; the site " \
      "gets its first %5")                                                                            \
    X(kStudentRefused, "Student %1 (%2): %3")                                                         \
    /* A student the site's own rows keep from being copied (see lookupsahead.h). */                  \
    X(kStaleUserMeta,                                                                                 \
      "the site still holds %1 user meta rows of a deleted user with id %2 (capabilities: %3), which " \
      "WordPress would give to this user; delete them on the site")                                   \
    X(kNoCapabilities, "none")                                                                        \
    X(kInDoubt,                                                                                       \
      "the answer to the COMMIT that held it was lost with the connection, so the site may hold it; "  \
      "a later press finds out, a later run counts it as already on the site")                        \
    X(kLoginTaken,                                                                                    \
      "the login %1 is already the site's user %2 (%3), and WordPress signs in by login; rename one "  \
      "of them")                                                                                      \
    /* The site's check at the start. */                                                              \
    X(kRolesUnreadable, "The site's roles (option %1 in %2) cannot be read: %3")                      \
    X(kRolesNotAList, "it is not a list of roles")                                                    \
    X(kRoleWithoutCapabilities, "the role \"%1\" has no list of capabilities")                        \
    X(kRolesNull, "its value is NULL")                                                                \
    X(kNoSuchRole, "The site has no role \"%1\" (%2); it has no roles at all")                        \
    X(kNoSuchRoleAmong, "The site has no role \"%1\" (%2); its roles are %3")                         \
    X(kSiteTableMissing,                                                                              \
      "The site's database %1 has no table %2 that its user can see%3; the table prefix (%4, now %5) " \
      "must be the site's own, the $table_prefix in the site's wp-config.php")                        \
    X(kSiteTableRoleNeeds, "; a role (%1) needs %2, %3 and %4")                                       \
    X(kSiteRoleRightsMissing,                                                                         \
      "A role (%1) needs %2 on the site's table %3; the site's user lacks %4 (GRANT %5 ON %6.%3 TO "  \
      "that user)")                                                                                   \
    X(kSiteTableWithoutTransactions,                                                                  \
      "The site's table %1 is in the engine %2, which has no transactions; with a role (%3) a "       \
      "student's user row and meta rows are written in one transaction, so %4 and %5 must both be "   \
      "in an engine with transactions, such as InnoDB")                                              \
    X(kNoRolesOption,                                                                                 \
      "The site keeps no roles in its options table (no option %1 in %2): it defines its roles in "   \
      "its configuration file, or has none stored, so the program cannot check the role \"%3\" (%4)") \
    /* The site lock. */                                                                              \
    X(kSiteBusyOneSecond,                                                                             \
      "Another copy into this site (database %1) is still running; nothing was copied after "         \
      "waiting 1 second for it to end")                                                               \
    X(kSiteBusy,                                                                                      \
      "Another copy into this site (database %1) is still running; nothing was copied after "         \
      "waiting %2 seconds for it to end")                                                             \
    X(kLockNotGivenOneSecond,                                                                         \
      "The site server did not give this copy its lock on database %1 (%2); nothing was copied after " \
      "trying for 1 second")                                                                           \
    X(kLockNotGiven,                                                                                  \
      "The site server did not give this copy its lock on database %1 (%2); nothing was copied after " \
      "trying for %3 seconds")                                                                         \
    X(kLockRefused, "the site server refuses named locks (%1); the copy goes on without one")         \
    X(kLockCutShort, "the site server did not give the lock (%1); asking again")                      \
    X(kLockNullAnswer, "GET_LOCK answered NULL: the wait was cut short")                              \
    X(kLockWaiting, "waiting for another copy into this site to end")                                 \
    X(kLockHolderOwnLost, "ended this copy's own session %1, lost %2 seconds ago, which still held the lock") \
    X(kLockHolderIdle,                                                                                \
      "ended the session %1 of an earlier copy, idle for %2 seconds, which still held the lock")       \
    /* Why the run log cannot be written (told in the console's line about it). */                   \
    X(kLogNoFolder, "there is no folder for it")                                                      \
    X(kLogNotOpenedError, "it cannot be opened (error %1)")                                           \
    X(kLogNotOpened, "it cannot be opened")                                                           \
    X(kLogWritingFailed, "writing failed")                                                            \
    /* The record that ends every run in the log (record.h), its counts, and a log it cannot be read from. */ \
    X(kRunRecord, "run record: start=%1 mode=%2 exit=%3 end=%4 %5 seconds=%6 pid=%7")                  \
    X(kRunRecordCounts,                                                                               \
      "added=%1 present=%2 left-out=%3 passed-over=%4 roles-removed=%5 roles-given-back=%6")          \
    X(kLogNotRead, "The run log \"%1\" cannot be read (%2).")                                           \
    X(kLogReadingFailed, "reading failed")                                                            \
    /* Added users whose e-mail keeps them from "Lost your password?" or sends its mail to another's \
       inbox (emails.h): the log's and the preview's lines, the summary's counts. */                   \
    X(kAddedWithoutEmail,                                                                             \
      "without an e-mail among the users added (an administrator sets their password or adds one): "  \
      "%1")                                                                                           \
    X(kAddedSharingEmail,                                                                             \
      "sharing an e-mail among the users added (their password mails reach one inbox): %1")           \
    X(kWouldAddWithoutEmail,                                                                          \
      "without an e-mail among the users to add (an administrator sets their password or adds one): " \
      "%1")                                                                                           \
    X(kWouldAddSharingEmail,                                                                          \
      "sharing an e-mail with another user to add or a site user (their password mails reach one "    \
      "inbox): %1")                                                                                   \
    X(kSummaryEmails, "%1 without an e-mail, %2 sharing one")                                         \
    /* The run's rules, checked before it opens anything (run.h). */                                 \
    X(kLeaversNeedRole,                                                                               \
      "%1 needs a role (Role under [copy] in the settings file %2): only a copy with a role marks the " \
      "users it makes")                                                                               \
    X(kAllowRemovalsWithoutRemoveRole,                                                                \
      "--allow-removals goes with [leavers] Action = remove-role in the settings file %1, which this " \
      "file does not set")                                                                            \
    X(kAllowUpdatesWithoutApply,                                                                      \
      "--allow-updates goes with [updates] Action = apply in the settings file %1, which this file "   \
      "does not set")                                                                                 \
    /* The accounts file (--accounts) and why it cannot be made or put in place. */                  \
    X(kAccountsNotMade, "The accounts file \"%1\" cannot be made (%2); nothing was copied.")         \
    X(kAccountsNotWritten, "The accounts file \"%1\" cannot be written (%2); it was not made.")      \
    X(kAccountsNotReplaced,                                                                           \
      "The accounts file \"%1\" cannot be replaced (%2); the accounts are in \"%3\".")                \
    X(kAccountsIsFolder, "it is a folder")                                                            \
    X(kAccountsNoFolder, "its folder does not exist")                                                 \
    X(kAccountsNotAFile, "it is not a regular file")                                                  \
    X(kAccountsIsSettings, "it is the settings file")                                                 \
    X(kAccountsIsLog, "it is the run log")                                                            \
    X(kAccountsEarlierPlace, "\"%1\", where the earlier sheet would be kept: %2")                       \
    /* Why a private file (the accounts file, --edit-settings' settings file) cannot be made. */      \
    X(kPrivateUserUnknown, "the current user is unknown")                                            \
    X(kPrivateSystemUnknown, "the SYSTEM account is unknown")                                        \
    X(kPrivateNoAccessList, "its access list cannot be made")                                        \
    X(kAccountsInUse, "it is open in another program, or not yours (error %1)")                       \
    X(kAccountsErrorNumber, "error %1")                                                               \
    X(kAccountsNeverMade, "it was not made")                                                          \
    /* The preview's reasons a copy would stop at a user. */                                          \
    X(kObstacleConnection,                                                                            \
      "%1 holds %2, which a %3 connection cannot carry (set ClientCodepage = utf8mb4)")               \
    X(kObstacleColumnCharset, "%1 holds %2, which the site's %3 column cannot store")                 \
    X(kObstacleTooLong,                                                                               \
      "%1 is %2 characters long, its site column takes at most %3 (SQL Error: Data too long for "     \
      "column '%1' at row 1)")                                                                        \
    /* The leavers' pass: why a user is left alone or not given its role back, what changed. */       \
    X(kLeftAloneTwice,                                                                                \
      "it has more than one row of this program's marker, its capabilities, its removal record or "   \
      "its record of what the copy wrote")                                                            \
    X(kLeaverChangedOnSite, "a leaver whose capabilities were changed on the site")                   \
    X(kReturnerChangedOnSite,                                                                         \
      "a returner whose capabilities were changed on the site since its role was removed")            \
    X(kReturnerRoleGone, "the site has no role %1 any more; not given back")                          \
    X(kLoginNoLongerMatches,                                                                          \
      "the login no longer matches the student at this id (the copy makes %1 for it now): a "         \
      "corrected first name or another person; an administrator decides")                             \
    X(kGivenBackByHand,                                                                               \
      "not a student, but it holds the role %1 again: given back on the site by hand after its "      \
      "removal (the administrator decided)")                                                          \
    X(kWithoutRoleYet,                                                                                \
      "made by the copy before a role was set, it has no role at all; --adopt gives it the role %1")  \
    X(kAdoptedGivenRole, "it had no role at all, and gets the role with the marker")                  \
    X(kChangedEmail, "e-mail not as in the school database (told only, never updated)")               \
    X(kChangedDisplayName, "display name not as in the school database (told only, never updated)")   \
    X(kChangedEmailAndDisplayName,                                                                    \
      "e-mail and display name not as in the school database (told only, never updated)")             \
    /* The leavers' pass: what it cannot look at, what it holds back. */                              \
    X(kLeaversCannotLook, "the site's user may not read %1 (it needs SELECT on it)")                  \
    X(kOneLeaver, "1 leaver")                                                                         \
    X(kLeavers, "%1 leavers")                                                                         \
    X(kOneRole, "1 role")                                                                             \
    X(kRoles, "%1 roles")                                                                             \
    X(kLeaversEmptySchool,                                                                            \
      "The school database has no active student at all: that is taken for a fault of the school's " \
      "data, not a school that left, so no role is removed (%1).")                                    \
    X(kLeaversNotAllowed,                                                                             \
      "%1 to remove besides those allowed: none of them is removed. The next copy finds them again.")  \
    X(kLeaversOverLimit,                                                                              \
      "%1 to remove, more than the limit of %2 (%4): none is removed. Read the list (--preview), then " \
      "run --copy --allow-removals %3 to remove them.")                                               \
    /* Which bound held the removals back. */                                                         \
    X(kLimitCount, "Limit = %1")                                                                      \
    X(kLimitShare, "Limit = %1 of the %2 marked users holding the copy's role")                       \
    X(kLimitAllowed, "--allow-removals %1")                                                           \
    X(kLeaversWouldNotRun,                                                                            \
      "the leavers' pass would not run: a copy would stop at %1 before it, and a copy that stops "    \
      "does no leaver work")                                                                          \
    X(kLeaverRightsMissing,                                                                           \
      "Removing leavers' roles ([leavers] Action = remove-role in the settings file) needs SELECT, "  \
      "UPDATE and DELETE on the site's table %1; the site's user lacks %2 (GRANT SELECT, UPDATE, "    \
      "DELETE ON %3.%1 TO that user)")                                                                \
    /* The updates' pass: why a user or a column is left alone or not changed. */                     \
    X(kUpdateWrittenUnreadable, "its record of what the copy wrote cannot be read")                   \
    X(kUpdateNoRecord,                                                                                \
      "%1 is not as in the school database, and there is no record of what the copy wrote there; "    \
      "--adopt records a column while it is as in the school database")                               \
    X(kUpdateChangedOnSite, "%1 changed on the site since the copy wrote it")                         \
    X(kUpdateEmptyEmail, "the school database has no e-mail for the student")                         \
    X(kUpdateInvalidEmail, "the school database's e-mail is not an address WordPress takes")          \
    X(kUpdateEmailTaken, "another site user (%1) has the school database's e-mail")                   \
    X(kUpdateEmailShared, "another active student (%1) has the same e-mail in the school database")   \
    /* The updates' pass: what it holds back, the rights it needs (what it cannot look at is        \
       kLeaversCannotLook's text). */                                                                 \
    X(kOneUser, "1 user")                                                                             \
    X(kUsers, "%1 users")                                                                             \
    X(kUpdatesOverLimit,                                                                              \
      "%1 to update, more than the limit of %2 (%4): none is updated. Read the list (--preview), then " \
      "run --copy --allow-updates %3 to update them.")                                                \
    X(kUpdateLimitShare, "Limit = %1 of the %2 marked users of active students")                      \
    X(kUpdateLimitAllowed, "--allow-updates %1")                                                      \
    X(kOneUserUpdates, "the updates of 1 user")                                                       \
    X(kUserUpdates, "the updates of %1 users")                                                        \
    X(kUpdateRightsMissing,                                                                           \
      "%1 needs UPDATE on the site's tables %2; the site's user lacks it on %3 (%4)")                 \
    /* The mail with a run's outcome and the system's log. */                                         \
    X(kMailNotSent, "The mail to %1 could not be sent through %2: %3")                                \
    X(kMailSent, "mailed the outcome to %1")                                                          \
    X(kSystemLogNotWritten, "The system log (%1) cannot be written (%2); the run goes on without it.") \
    X(kSubjectComplete, "korvaden: complete on %1: %2")                                               \
    X(kSubjectCouldNotStart, "korvaden: could not start on %1")                                       \
    X(kSubjectStoppedAt, "korvaden: stopped at student %1 on %2: %3")                                 \
    X(kSubjectStopped, "korvaden: stopped on %1: %2")                                                 \
    X(kSubjectPassedOver, "korvaden: %1 passed over on %2: %3")                                       \
    X(kSubjectLeftOut, "korvaden: %1 left out on %2: %3")                                             \
    X(kSubjectNotRun, "korvaden: not run on %1: another copy held the site's lock")                   \
    X(kSubjectHeldBack, "korvaden: %1 held back by the limit")                                        \
    X(kSubjectEmptySchool, "korvaden: no role removed on %1: the school has no active student")       \
    X(kMailTestSubject, "korvaden: a test mail")                                                      \
    X(kMailTestBody,                                                                                  \
      "This is a test mail of korvaden --notify-test on %1, with the settings file %2. Mails with "   \
      "the outcome of a copy come the same way.")                                                      \
    /* The setup check (--check, the setup window's test of the connections). */                    \
    X(kCheckSchoolTitle, "School database (%1)")                                                      \
    X(kCheckSiteTitle, "Site database (%1)")                                                          \
    X(kCheckConnected, "connected to %1, port %2, database %3, as %4")                                \
    X(kCheckNotConnected, "not connected: %1")                                                        \
    X(kCheckHintLogin,                                                                                \
      "check User and Password in [%1], or have the database administrator let this user in from "   \
      "this computer")                                                                                \
    X(kCheckHintServer, "check HostName and Port in [%1], that the server runs, and any firewall on the way") \
    X(kCheckHintDatabase,                                                                             \
      "check Database in [%1], and that the database administrator gave this user its rights there")  \
    X(kCheckHintLibrary, "check LibraryLocation in [%1], or install the client library")              \
    X(kCheckServer, "server %1")                                                                      \
    X(kCheckLoginMethod, "login method %1")                                                           \
    X(kCheckLoginMethodUnknown, "login method not told by the server")                                \
    X(kCheckStudentsTable, "table alumnos found")                                                     \
    X(kCheckStudentsTableMissing, "The school database %1 has no table alumnos that its user can see") \
    X(kCheckColumnsGood, "every column the copy reads is there, of a type it can read")               \
    X(kCheckColumnWrong, "1 column the copy cannot read:")                                            \
    X(kCheckColumnsWrong, "%1 columns the copy cannot read:")                                         \
    X(kCheckActiveStudent, "1 active student")                                                        \
    X(kCheckActiveStudents, "%1 active students")                                                     \
    X(kCheckActiveNotCounted, "the active students cannot be counted: %1")                            \
    X(kCheckUsersTable, "users table %1 found: %2 users")                                             \
    X(kCheckUsersTableOne, "users table %1 found: 1 user")                                            \
    X(kCheckOtherPrefix,                                                                              \
      "the database has the tables of the prefix %1 (%2): if that is the site's, set TablePrefix = %1 " \
      "in [dbkorvaden]")                                                                              \
    X(kCheckRole, "role %1 found, level %2")                                                          \
    X(kCheckNoRole, "no role (Role in [copy]): the users are added without one")                      \
    X(kCheckSiteRoles, "the site's roles: %1")                                                        \
    X(kCheckRightMissing, "%1 lacks %2 on %3.%4, which %5 needs; the database administrator gives it with:") \
    X(kCheckNeedCopy, "the copy")                                                                     \
    X(kCheckNeedRole, "a role")                                                                       \
    X(kCheckNeedLeavers, "[leavers] Action = remove-role")                                            \
    X(kCheckRightsGood, "%1 has every right the settings need")                                       \
    X(kCheckCancelled, "The test was cancelled.")                                                     \
    X(kCheckReady,                                                                                    \
      "Ready: both connections work, the school's table can be read, and the site's user has every "  \
      "right the settings need.")                                                                     \
    X(kCheckNotReadyOne, "Not ready: 1 problem (marked !).")                                          \
    X(kCheckNotReady, "Not ready: %1 problems (marked !).")

namespace msg {
// A name may stand in the list only once, as each entry becomes a constant here. Numbers may
// repeat or come out of order: kNameCut uses %5 twice, kLeaversOverLimit has %4 before %3. A
// singular text has no count, which shifts its numbers: the ids are %1 in kSkippedStudent but %2
// in kSkippedStudents, so the two take different values. Inside the list each line but the last
// ends in a backslash, and notes must be block comments: a line comment would run on over the
// joined lines and swallow the entries after it.
KORVADEN_SYNC_MESSAGES(KORVADEN_MESSAGE_CONSTANT)
}  // namespace msg

// Every text of sync/ and db/, in catalogue order.
std::vector<MessageText> syncMessages();

}  // namespace korvaden
