// The end of a run as the mail and the system's log tell it: the subjects,
// the body, what the system log may hold, and tellEnd() through the tests'
// SMTP server and a stand-in syslog socket.
#include "sync/notify/notify.h"

#include "sync/run/runlog.h"
#include "testserver.h"
#include "testsmtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

using namespace korvaden;

namespace {

// The system log test searches for "Ana" with its capital, which the address below does not
// contain, so the address gets a search of its own there.
const std::string kStudentName = "Pérez López, Ana María";
const std::string kStudentEmail = "ana.perez@alumnos.example";

// The counts agree with the second summary line: 12 added, 6 present. The fields that tell why a
// run ended (stopId, passedOver, leftOut, held and its numbers) keep RunEnd's own defaults, so a
// test sets just those its case is about.
RunEnd endWith(int code)
{
    RunEnd end;
    end.exitCode = code;
    end.counts.added = 12;
    end.counts.present = 6;
    end.settingsFile = "/home/it/.config/korvaden/korvaden.ini";
    end.logFile = "/home/it/.local/state/korvaden/korvaden.log";
    // The first line runs a student's id and name together: the mail must quote it, the system log
    // must not. The second holds counts alone and may appear in both.
    end.summaryLines = {"added 50 50AnaMaría", "12 added, 6 already on the site, 0 left out, 0.4 seconds"};
    return end;
}

Settings settingsWithPasswords()
{
    // Both passwords contain "Secret", so one search of a text finds either. The port and the
    // database names are not set here: the 3306, tallavent and wp_8vnal that the body test expects
    // come with defaults().
    Settings s;
    s.file = "/home/it/.config/korvaden/korvaden.ini";
    s.dbplova = ConnectionSettings::defaults("dbplova");
    s.dbplova.hostName = "school-db.example.org";
    s.dbplova.password = "Sch00l-Secret";
    s.dbkorvaden = ConnectionSettings::defaults("dbkorvaden");
    s.dbkorvaden.hostName = "site-db.example.org";
    s.dbkorvaden.password = "S1te-Secret";
    return s;
}

// Exit code 2 alone does not settle the subject: stopId gives "stopped at student 50", two ids in
// passedOver give "2 students passed over", neither gives plain "stopped". Code 5 likewise divides
// into roles, updates, both together, or a school without active students.
TEST(RunEndText, SubjectSaysTheOutcomeAndTheCounts)
{
    struct Case {
        RunEnd end;
        const char *subject;
    };
    std::vector<Case> cases;
    cases.push_back({endWith(0), "korvaden: complete on wp_8vnal: 12 added"});
    cases.push_back({endWith(1), "korvaden: could not start on wp_8vnal"});
    {
        RunEnd e = endWith(2);
        e.stopId = 50;
        cases.push_back({e, "korvaden: stopped at student 50 on wp_8vnal: 12 added"});
    }
    cases.push_back({endWith(2), "korvaden: stopped on wp_8vnal: 12 added"});
    {
        RunEnd e = endWith(2);
        e.passedOver = {7, 9};
        cases.push_back({e, "korvaden: 2 students passed over on wp_8vnal: 12 added"});
    }
    {
        RunEnd e = endWith(3);
        // A negative id counts like any other, and a single id takes the singular "1 student".
        e.leftOut = {-1};
        cases.push_back({e, "korvaden: 1 student left out on wp_8vnal: 12 added"});
    }
    cases.push_back({endWith(4), "korvaden: not run on wp_8vnal: another copy held the site's lock"});
    {
        RunEnd e = endWith(5);
        e.heldRoles = 3;
        e.held = LeaverOutcome::Hold::OverLimit;
        cases.push_back({e, "korvaden: 3 roles held back by the limit"});
    }
    {
        RunEnd e = endWith(5);
        e.heldUpdates = 2;
        // push_back() has copied e, so the changes below build a new case and leave this one at
        // two updates and no roles.
        cases.push_back({e, "korvaden: the updates of 2 users held back by the limit"});
        e.heldRoles = 3;
        e.held = LeaverOutcome::Hold::OverLimit;
        e.heldUpdates = 1;
        cases.push_back({e, "korvaden: 3 roles and the updates of 1 user held back by the limit"});
    }
    {
        RunEnd e = endWith(5);
        // heldRoles keeps its default: the kind of hold is enough to bring about this subject,
        // without a number of roles.
        e.held = LeaverOutcome::Hold::EmptySchool;
        cases.push_back({e, "korvaden: no role removed on wp_8vnal: the school has no active student"});
    }
    for (const Case &c : cases)
        EXPECT_EQ(mailSubject(c.end, "wp_8vnal"), c.subject);
}

TEST(RunEndText, BodyTellsWhatAndWhereButNoPassword)
{
    RunEnd end = endWith(2);
    end.stopId = 50;
    // The name and the address are in the message on purpose: unlike the system log, the mail must
    // repeat the message whole.
    end.message = "Student 50 (" + kStudentName + "): SQL Error: Duplicate entry '" + kStudentEmail + "'";
    end.connection = "the site's connection [dbkorvaden] to site-db.example.org:3306";
    const std::string body = mailBody(end, settingsWithPasswords());
    // The parts are looked up one by one, so the test fixes their wording but not their order in
    // the body.
    for (const std::string &part :
         {std::string("ended with exit code 2: stopped at an error."), end.summaryLines[0], end.summaryLines[1],
          end.message, "The error concerns " + end.connection, std::string("the section \"During a copy\" of "),
          "Settings file: " + end.settingsFile, "Run log: " + end.logFile,
          std::string("School database: tallavent on school-db.example.org:3306 ([dbplova])"),
          std::string("Site database: wp_8vnal on site-db.example.org:3306 ([dbkorvaden])")})
        EXPECT_NE(body.find(part), std::string::npos) << part << "\nin:\n" << body;
    EXPECT_EQ(body.find("Secret"), std::string::npos) << body;
}

// Every user of the machine reads the system's log: ids and counts, no
// name, login, e-mail or message about a student.
TEST(RunEndText, SystemLogHoldsIdsAndCountsOnly)
{
    for (const int code : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(code);
        RunEnd end = endWith(code);
        // stopId, leftOut and heldRoles are filled for the one code they belong to (2, 3 and 5),
        // so the phrases expected at the end of the loop must come from these fields.
        end.stopId = code == 2 ? 50 : 0;
        end.leftOut = code == 3 ? std::vector<int>{0, -4} : std::vector<int>{};
        end.heldRoles = code == 5 ? 3 : 0;
        // The messages of a run that could not start or did not run (1, 4)
        // name no student; any other's may.
        end.message = code == 1   ? std::string("SQL Error: Can't connect to server on 'site-db.example.org' (115)")
                      : code == 4 ? std::string("Another copy into this site (database wp_8vnal) is still running")
                                  : "Student 50 (" + kStudentName + "): " + kStudentEmail;
        const std::string text = systemLogText(end);
        // The name stands both in the message and in the first summary line, so copying either of
        // them into the log fails here.
        EXPECT_EQ(text.find("Ana"), std::string::npos) << text;
        EXPECT_EQ(text.find(kStudentEmail), std::string::npos) << text;
        EXPECT_EQ(text.find("50AnaMar"), std::string::npos) << text;
        EXPECT_NE(text.find("--copy ended with exit code " + std::to_string(code)), std::string::npos) << text;
        EXPECT_NE(text.find("12 added, 6 already on the site, 0 left out"), std::string::npos) << text;
        EXPECT_NE(text.find("run log " + end.logFile), std::string::npos) << text;
        if (code == 1) {
            EXPECT_NE(text.find("Can't connect to server on 'site-db.example.org'"), std::string::npos) << text;
        }
        if (code == 2) {
            EXPECT_NE(text.find("at student 50"), std::string::npos) << text;
        }
        if (code == 3) {
            // Zero and negative numbers are ids as well and must be listed as they stand, in the
            // order given.
            EXPECT_NE(text.find("left out: 0, -4"), std::string::npos) << text;
        }
        if (code == 5) {
            EXPECT_NE(text.find("3 roles held back"), std::string::npos) << text;
        }
    }
}

#if !defined(_WIN32)

// A syslog socket of the test's own, collecting what arrives.
class StandIn {
public:
    // bind() creates the socket file, so the object must exist before a writer is pointed at the
    // path. The path has to fit into sun_path together with its closing NUL.
    explicit StandIn(const std::string &path) : m_path(path)
    {
        // A datagram socket keeps the borders between messages: one recv() returns one record,
        // even when several are waiting.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // 200,000 microseconds, or 0.2 seconds. Without this limit the last recv() of records()
        // would block for good once the queue is empty.
        timeval wait{0, 200000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    // Closing a bound Unix socket leaves its file in place, so the file is removed as a second
    // step.
    ~StandIn()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    // Takes the waiting records off the socket, so a later call returns just what has arrived
    // since. The call ends when 0.2 seconds pass without a datagram. One longer than the buffer
    // would be cut at 4096 bytes.
    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    std::string m_path;
    int m_fd;
};

// The order of the members matters: dir must come before the socket, the system log and the run
// log, which take their paths from it, and being destroyed last it outlives them. The SMTP server
// is one shared instance, while the rest is made anew for each test.
class Telling : public ::testing::Test {
protected:
    TestSmtp &smtp = TestSmtp::instance();
    TempDir dir;
    StandIn syslog{dir.filePath("log")};
    SystemLog systemLog{dir.filePath("log")};
    RunLog log{dir.filePath("korvaden.log")};
    std::vector<std::string> warnings;
    std::function<void(const std::string &)> warn = [this](const std::string &w) { warnings.push_back(w); };

    Settings settingsMailingTo(const std::string &to, NotifySettings::When when)
    {
        Settings s = settingsWithPasswords();
        // This replaces the whole notify section, so the choice of when to mail has to be set
        // after it.
        s.notify = smtp.server(NotifySettings::Tls::StartTls, smtp.starttlsPort, to);
        s.notify.when = when;
        return s;
    }
    std::string logText()
    {
        // The log is closed before its file is read back. A file that cannot be read counts as
        // empty text, which fails the search for an expected line.
        log.close();
        return readFile(dir.filePath("korvaden.log")).value_or("");
    }
};

TEST_F(Telling, AMailWhenWhenSaysSoAndAlwaysTheSystemLog)
{
    using W = NotifySettings::When;
    struct Case {
        int code;
        W when;
        bool mailed;
    };
    // Code 0 is there under both settings and shows the difference: no mail with Problems, one
    // with Always.
    const Case cases[] = {{0, W::Problems, false}, {2, W::Problems, true}, {5, W::Problems, true},
                          {0, W::Always, true},    {3, W::Always, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.when == W::Always ? " always" : " problems"));
        // The server keeps serving all cases, so a new address for each lets mailsTo() count this
        // case's mail alone.
        const std::string to = uniqueAddress("tell");
        const Settings settings = settingsMailingTo(to, c.when);
        tellEnd(&settings, endWith(c.code), log, warn, systemLog);
        const std::vector<ReceivedMail> mails = smtp.mailsTo(to);
        ASSERT_EQ(mails.size(), c.mailed ? 1u : 0u);
        if (c.mailed) {
            EXPECT_EQ(mails[0].body(), mailBody(endWith(c.code), settings));
            for (const std::string &secret : {std::string("Sch00l-Secret"), std::string("S1te-Secret"), smtp.password})
                EXPECT_EQ(mails[0].message.find(secret), std::string::npos);
        }
        // Reading empties the socket, so the single record found here belongs to this round.
        const std::vector<std::string> records = syslog.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("ended with exit code " + std::to_string(c.code)), std::string::npos);
        EXPECT_TRUE(warnings.empty());
    }
}

TEST_F(Telling, AFailedMailOrSystemLogIsToldOnceAndLogged)
{
    const std::string to = uniqueAddress("refused");
    Settings settings = settingsMailingTo(to, NotifySettings::When::Problems);
    // The server refuses the login with this password; 535 is SMTP's reply to rejected
    // credentials.
    settings.notify.password = "Wr0ng-Secret";
    // (A short path: one past the socket address's 107 bytes is a system
    // log that cannot be written, not an absent one, and the test's folder
    // may be deep.)
    tellEnd(&settings, endWith(2), log, warn, SystemLog("/nonexistent-korvaden-test/log"));
    ASSERT_EQ(warnings.size(), 1u);
    // rfind() from position 0 tests how the text begins. What follows 535 is left open.
    EXPECT_EQ(warnings[0].rfind("The mail to " + to + " could not be sent through localhost:"
                                + std::to_string(smtp.starttlsPort) + ": Login denied; the server's last answer: 535",
                                0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[0].find("Wr0ng-Secret"), std::string::npos);
    // A machine without a system log: nothing said, nothing logged of it.
    const std::string text = logText();
    EXPECT_NE(text.find(warnings[0]), std::string::npos) << text;
    EXPECT_EQ(text.find("system log"), std::string::npos) << text;

    // A socket that refuses: told once.
    warnings.clear();
    const std::string file = dir.filePath("plain-file");
    // The path exists but is no socket, so connecting to it is refused. That must be told, while
    // the missing path above stays unmentioned.
    ASSERT_TRUE(writeFile(file, ""));
    // Null settings rule out a mail, so the one warning must be about the system log.
    tellEnd(nullptr, endWith(1), log, warn, SystemLog(file));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "The system log (" + file + ") cannot be written (Connection refused); the run goes on "
                           "without it.");
}

TEST_F(Telling, NoSettingsNoMail)
{
    tellEnd(nullptr, endWith(1), log, warn, systemLog);
    EXPECT_EQ(syslog.records().size(), 1u);
    EXPECT_TRUE(warnings.empty());
}

#endif

}  // namespace
