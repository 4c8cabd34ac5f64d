// Test main for the window tests that need a real X server: an Xvfb of the
// test's own (no window manager), started before the application object,
// which then talks to it as the program does to a desktop's display.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t g_xvfb = -1;

void stopXvfb()
{
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}

// The display number Xvfb chose (-displayfd), or "" when it did not start.
std::string startXvfb()
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    g_xvfb = fork();
    if (g_xvfb == 0) {
        close(pipeFds[0]);
        const std::string fd = std::to_string(pipeFds[1]);
        // -noreset: a short-lived client must not make the server reset
        // under the test's own connection.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
               "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string number;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipeFds[0]);
    return number;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string display = startXvfb();
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        stopXvfb();
        return 1;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int code = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    stopXvfb();
    return code;
}
