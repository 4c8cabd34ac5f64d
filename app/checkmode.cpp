#include "app/checkmode.h"

#include "app/boxtexts.h"
#include "app/stopsignal.h"
#include "sync/check/setupcheck.h"
#include "sync/run/exitcode.h"

namespace korvaden {

namespace {

// Each finding on its own line as soon as it is found: a connection that
// takes its time to answer shows where the test is.
class PrintedCheck : public CheckObserver {
public:
    explicit PrintedCheck(Console &console) : m_console(console) {}
    void section(const std::string &title) override { m_console.out(title + "\n"); }
    void item(const CheckItem &item) override
    {
        std::string lines = (item.problem ? "! " : "  ") + item.text + "\n";
        for (const std::string &detail : item.details)
            lines += "    " + detail + "\n";
        m_console.out(lines);
    }

private:
    Console &m_console;
};

}  // namespace

int runCheck(const CommandLine &commandLine, Console &console)
{
    Settings settings;
    try {
        settings = settingsOf(commandLine);
    } catch (const std::exception &error) {
        const std::string message = errorMessage(error);
        console.err(message + (!message.empty() && message.back() != '.' ? "." : "") + "\n");
        return kCouldNotStart;
    }
    StopSignals signals;
    PrintedCheck printed(console);
    const SetupReport report = checkSetup(settings, &printed, &signals.flag());
    console.out(report.verdict() + "\n");
    signals.endAsTheSignalWould();
    return report.ready() ? kComplete : kCouldNotStart;
}

}  // namespace korvaden
