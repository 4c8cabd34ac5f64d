/*
 * Sends one test mail with the settings the command line names and reports how that went.
 * Unreadable settings or an unconfigured [notify] section end it before a mail is made. The
 * server's answers are printed before the verdict, whether or not the mail was sent.
 */
#include "app/notifymode.h"

#include "app/appmessages.h"
#include "db/error.h"
#include "sync/notify/mail.h"
#include "sync/notify/notify.h"
#include "sync/run/exitcode.h"
#include "db/shownames.h"

namespace korvaden {

int runNotifyTest(const CommandLine &commandLine, Console &console)
{
    Settings settings;
    try {
        settings = settingsOf(commandLine);
    } catch (const Error &error) {
        console.err(error.message() + "\n");
        return kCouldNotStart;
    }
    if (!settings.notify.configured) {
        console.err(render(msg::kNotifyNotConfigured, {settings.file}) + "\n");
        return kCouldNotStart;
    }
    const Mail mail = testMail(settings);
    const MailResult result = sendMail(settings.notify, mail);
    std::string answers;
    for (const std::string &answer : result.answers)
        answers += answer + "\n";
    console.out(answers);
    // Recipients A and B become "A, B": the separator is left out while the text is still empty.
    std::string to;
    for (const std::string &address : mail.to)
        to += (to.empty() ? "" : ", ") + address;
    if (!result.sent) {
        console.err(render(msg::kMailNotSent, {to, mailServerName(settings.notify), shownText(result.error)}) + "\n");
        return kCouldNotStart;
    }
    console.out(render(msg::kNotifyTestSent, {to, mailServerName(settings.notify)}) + "\n");
    return kComplete;
}

}  // namespace korvaden
