// wininspect: reads the windows of another Windows program from their own
// controls (never from pixels), for the window tests run under Wine.
//
//   wininspect box TITLE [--timeout S]
//       waits for a message box (class #32770) titled TITLE and prints its
//       title, text, buttons, owner, modality and icon
//   wininspect press TITLE BUTTON [--timeout S]
//       presses that button of that box and waits until the box is gone
//   wininspect window TITLE [--active] [--timeout S]
//       waits for the top-level window TITLE (not a box), with --active also
//       until it is the active window (a window is shown a moment before
//       it is activated), and prints its caption, size, styles, show state,
//       colours, and its push button: text, place, focus, default style and
//       font
//   wininspect reactivate TITLE [--timeout S]
//       turns the default style of the window's push button off, activates
//       a window of its own, then the window TITLE again, and prints the
//       window as `window` does
//   wininspect controls TITLE [--timeout S]
//       waits for the top-level window TITLE and prints which control has
//       the focus ("focus": its id; an editable list's for its text field),
//       then, for each of its controls in order, "control" (its id) followed
//       by its class, text, whether it is enabled and visible, for a
//       text field whether it masks its text, for a list its rows
//       ("item", one each), for a progress bar its position
//   wininspect run [--show normal|max|min] PROGRAM [ARGS...]
//       starts PROGRAM with that show command (as a shortcut set to
//       "Maximized" does) and ends with its exit code
//   wininspect folder localappdata
//       prints the user's local application data folder
//   wininspect acl FILE
//       prints the file's access list: whether it is protected (not
//       inheriting), and one "allow" or "deny" fact per entry: the account's
//       SID, the access mask and "inherited" when the entry came from the
//       folder
//   wininspect hold
//       keeps a program of the desktop running until its standard input
//       ends. Wine ends its desktop process a few seconds after the last
//       program; the next start then takes up to 10 s, and two programs
//       that start at that moment may both start one and hang. The tests
//       keep this one running while they start the others.
//
// The font, the class background and a box's icon are asked from inside
// the inspected program, by wininspect_hook.dll (next to wininspect.exe).
//
// Output: UTF-8, one "key: value" fact per line; a value's backslashes,
// carriage returns and line feeds are written \\, \r and \n. Exit code 0,
// 2 for a bad command line, 3 when the window did not come (or go) in time,
// 4 when something asked for is not there.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <commctrl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kTimeout = 3;
constexpr int kMissing = 4;

std::string utf8(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

void write(const std::string &s)
{
    std::fwrite(s.data(), 1, s.size(), stdout);
}

// One fact: "key: value", the value escaped so that it stays on one line.
void fact(const std::string &key, const std::wstring &value)
{
    std::string escaped;
    for (const char c : utf8(value)) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    write(key + ": " + escaped + "\n");
}

void fact(const std::string &key, const std::string &value)
{
    write(key + ": " + value + "\n");
}

void fact(const std::string &key, long long value)
{
    fact(key, std::to_string(value));
}

void flag(const std::string &key, bool value)
{
    fact(key, std::string(value ? "yes" : "no"));
}

// A top-level window's caption, as the system keeps it: no message is sent,
// so a window whose program does not answer cannot hold this program up.
std::wstring caption(HWND window)
{
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return text;
}

// The text of a control, which only its program knows: WM_GETTEXT (with a
// time limit), since GetWindowText does not ask other programs' controls.
std::wstring windowText(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
        return L"(no answer)";
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 5000, &got))
        return L"(no answer)";
    text.resize(static_cast<std::size_t>(got));
    return text;
}

std::wstring className(HWND window)
{
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

std::wstring withoutMnemonic(const std::wstring &s)
{
    std::wstring out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == L'&' && i + 1 < s.size())
            ++i;
        out += s[i];
    }
    return out;
}

std::wstring processName(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return L"?";
    wchar_t path[MAX_PATH * 4] = {};
    DWORD size = MAX_PATH * 4;
    std::wstring out = QueryFullProcessImageNameW(process, 0, path, &size) ? path : L"?";
    CloseHandle(process);
    const std::size_t slash = out.find_last_of(L"\\/");
    return slash == std::wstring::npos ? out : out.substr(slash + 1);
}

struct Search {
    std::wstring title;
    bool box;   // a message box, or any other window
    std::vector<HWND> found;
};

BOOL CALLBACK collectTopLevel(HWND window, LPARAM data)
{
    auto *search = reinterpret_cast<Search *>(data);
    if (!IsWindowVisible(window) || caption(window) != search->title)
        return TRUE;
    if ((className(window) == L"#32770") == search->box)
        search->found.push_back(window);
    return TRUE;
}

std::vector<HWND> topLevelWindows(const std::wstring &title, bool box)
{
    Search search{title, box, {}};
    EnumWindows(collectTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Waits for exactly one visible top-level window titled `title`; more than
// one is an error of its own (two boxes where one belongs).
HWND waitForWindow(const std::wstring &title, bool box, double timeout, int &status)
{
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout * 1000);
    for (;;) {
        const std::vector<HWND> found = topLevelWindows(title, box);
        if (found.size() == 1) {
            status = 0;
            return found.front();
        }
        if (found.size() > 1) {
            // A second box may still be on its way out; look again shortly.
            Sleep(200);
            const std::vector<HWND> again = topLevelWindows(title, box);
            if (again.size() > 1) {
                fact("error", "windows titled \"" + utf8(title) + "\": " + std::to_string(again.size()));
                status = kMissing;
                return nullptr;
            }
            continue;
        }
        if (GetTickCount64() >= end) {
            fact("error", "no window titled \"" + utf8(title) + "\" within the time limit");
            status = kTimeout;
            return nullptr;
        }
        Sleep(50);
    }
}

std::vector<HWND> children(HWND parent)
{
    std::vector<HWND> out;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        out.push_back(child);
    return out;
}

bool isButton(HWND window)
{
    return _wcsicmp(className(window).c_str(), L"Button") == 0;
}

std::string hexColour(COLORREF c)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
    return buffer;
}

// The answer of wininspect_hook.dll from inside the inspected program.
std::wstring g_answer;
bool g_answered = false;

LRESULT CALLBACK receiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (data->dwData == 0x77696e73 && data->cbData >= sizeof(wchar_t)) {
            g_answer.assign(static_cast<const wchar_t *>(data->lpData), data->cbData / sizeof(wchar_t) - 1);
            g_answered = true;
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Asks wininspect_hook.dll (next to this program), loaded into the thread of
// `window`, for what only the program itself can tell, and prints it.
int inside(HWND window)
{
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring path = self;
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"wininspect_hook.dll";
    HMODULE library = LoadLibraryW(path.c_str());
    const auto proc = library ? reinterpret_cast<HOOKPROC>(
                                    reinterpret_cast<void (*)()>(GetProcAddress(library, "wininspectCallWndProc")))
                              : nullptr;
    if (!proc) {
        fact("error", "cannot load " + utf8(path));
        return kMissing;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = receiverProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"wininspect receiver";
    RegisterClassW(&wc);
    HWND receiver = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                    nullptr);
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, proc, library, GetWindowThreadProcessId(window, nullptr));
    if (!hook) {
        fact("error", "cannot hook the window's thread: error " + std::to_string(GetLastError()));
        DestroyWindow(receiver);
        return kMissing;
    }
    g_answered = false;
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, RegisterWindowMessageW(L"wininspect.query"), reinterpret_cast<WPARAM>(receiver), 0,
                        SMTO_NORMAL, 10000, &result);
    UnhookWindowsHookEx(hook);
    DestroyWindow(receiver);
    if (!g_answered) {
        fact("error", std::string("no answer from inside the program"));
        return kMissing;
    }
    write(utf8(g_answer));
    return 0;
}

struct ThreadWindows {
    HWND except;
    int enabled = 0;
    int disabled = 0;
};

BOOL CALLBACK countThreadWindows(HWND window, LPARAM data)
{
    auto *count = reinterpret_cast<ThreadWindows *>(data);
    if (window == count->except || !IsWindowVisible(window))
        return TRUE;
    if (IsWindowEnabled(window))
        ++count->enabled;
    else
        ++count->disabled;
    return TRUE;
}

int printBox(HWND box)
{
    fact("title", caption(box));
    fact("process", processName(box));
    std::wstring text;
    std::vector<std::wstring> buttons;
    for (HWND child : children(box)) {
        if (isButton(child)) {
            buttons.push_back(withoutMnemonic(windowText(child)));
        } else if (_wcsicmp(className(child).c_str(), L"Static") == 0
                   && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
            // The message; a box has one text control.
            text += windowText(child);
        }
    }
    fact("text", text);
    for (const std::wstring &button : buttons)
        fact("button", button);
    HWND owner = GetWindow(box, GW_OWNER);
    if (owner) {
        fact("owner", caption(owner));
        fact("owner-process", processName(owner));
        flag("owner-enabled", IsWindowEnabled(owner) != FALSE);
    } else {
        fact("owner", std::string("none"));
    }
    // Modal to its program: the program's other windows cannot be used
    // while it shows.
    ThreadWindows others{box};
    EnumThreadWindows(GetWindowThreadProcessId(box, nullptr), countThreadWindows,
                      reinterpret_cast<LPARAM>(&others));
    fact("thread-windows-enabled", others.enabled);
    fact("thread-windows-disabled", others.disabled);
    flag("topmost", (GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    // The icon: known only inside the program.
    return inside(box);
}

int printWindow(HWND window)
{
    fact("caption", caption(window));
    fact("class", className(window));
    fact("process", processName(window));
    RECT client{};
    GetClientRect(window, &client);
    fact("client-size", std::to_string(client.right) + "x" + std::to_string(client.bottom));
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR exStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
    flag("style-caption", (style & WS_CAPTION) == WS_CAPTION);
    flag("style-sysmenu", (style & WS_SYSMENU) != 0);
    flag("style-minimizebox", (style & WS_MINIMIZEBOX) != 0);
    flag("style-maximizebox", (style & WS_MAXIMIZEBOX) != 0);
    flag("style-sizable", (style & WS_THICKFRAME) != 0);
    flag("style-toolwindow", (exStyle & WS_EX_TOOLWINDOW) != 0);
    HWND owner = GetWindow(window, GW_OWNER);
    fact("owner", owner ? caption(owner) : std::wstring(L"none"));
    flag("enabled", IsWindowEnabled(window) != FALSE);
    flag("zoomed", IsZoomed(window) != FALSE);
    flag("iconic", IsIconic(window) != FALSE);

    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread);
    flag("active", thread.hwndActive == window);
    fact("focus", thread.hwndFocus == window ? std::wstring(L"the window")
                  : thread.hwndFocus         ? className(thread.hwndFocus) + L" " + windowText(thread.hwndFocus)
                                             : std::wstring(L"none"));

    int buttons = 0;
    for (HWND child : children(window)) {
        if (!isButton(child))
            continue;
        ++buttons;
        fact("button", windowText(child));
        fact("button-id", GetDlgCtrlID(child));
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT *>(&r), 2);
        fact("button-rect", std::to_string(r.left) + "," + std::to_string(r.top) + " "
                                + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        const LONG buttonStyle = GetWindowLongW(child, GWL_STYLE);
        flag("button-default", (buttonStyle & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        flag("button-tabstop", (buttonStyle & WS_TABSTOP) != 0);
        flag("button-focused", thread.hwndFocus == child);
        flag("button-visible", IsWindowVisible(child) != FALSE);
    }
    fact("buttons", buttons);
    fact("btnface-colour", hexColour(GetSysColor(COLOR_BTNFACE)));
    // The background and the fonts: known only inside the program.
    return inside(window);
}

int printControls(HWND window)
{
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread);
    HWND focus = thread.hwndFocus;
    if (focus && GetParent(focus) != window && GetParent(focus))
        focus = GetParent(focus);
    fact("focus", focus ? static_cast<long long>(GetDlgCtrlID(focus)) : -1LL);
    for (HWND child : children(window)) {
        fact("control", GetDlgCtrlID(child));
        fact("class", className(child));
        fact("text", windowText(child));
        flag("enabled", IsWindowEnabled(child) != FALSE);
        flag("visible", IsWindowVisible(child) != FALSE);
        flag("password", _wcsicmp(className(child).c_str(), L"Edit") == 0
                             && (GetWindowLongW(child, GWL_STYLE) & ES_PASSWORD) != 0);
        if (_wcsicmp(className(child).c_str(), L"msctls_progress32") == 0) {
            DWORD_PTR position = 0;
            SendMessageTimeoutW(child, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &position);
            fact("position", static_cast<long long>(position));
        }
        if (_wcsicmp(className(child).c_str(), L"ListBox") != 0)
            continue;
        // A list's rows, one "item" each.
        DWORD_PTR count = 0;
        SendMessageTimeoutW(child, LB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count);
        for (DWORD_PTR i = 0; i < count; ++i) {
            DWORD_PTR length = 0;
            SendMessageTimeoutW(child, LB_GETTEXTLEN, i, 0, SMTO_ABORTIFHUNG, 5000, &length);
            std::wstring item(static_cast<std::size_t>(length) + 1, L'\0');
            DWORD_PTR got = 0;
            SendMessageTimeoutW(child, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item.data()), SMTO_ABORTIFHUNG, 5000,
                                &got);
            item.resize(got == static_cast<DWORD_PTR>(LB_ERR) ? 0 : static_cast<std::size_t>(got));
            fact("item", item);
        }
    }
    return 0;
}

// A window of this program's own, to take the activation away from another.
HWND makeDecoy()
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"wininspect decoy";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    RegisterClassW(&wc);
    HWND decoy = CreateWindowExW(0, wc.lpszClassName, L"wininspect decoy", WS_OVERLAPPEDWINDOW, 10, 10, 200,
                                 100, nullptr, nullptr, wc.hInstance, nullptr);
    ShowWindow(decoy, SW_SHOWNORMAL);
    return decoy;
}

void pump(DWORD milliseconds)
{
    const ULONGLONG end = GetTickCount64() + milliseconds;
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    } while (GetTickCount64() < end);
}

bool isActive(HWND window)
{
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread) && thread.hwndActive == window;
}

bool waitActive(HWND window, bool active, double timeout)
{
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout * 1000);
    while (isActive(window) != active) {
        if (GetTickCount64() >= end)
            return false;
        pump(50);
    }
    // The system marks the window active before its program has handled the
    // activation (WM_ACTIVATE, the focus); a message it answers comes after.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
    return true;
}

int reactivate(HWND window, double timeout)
{
    HWND button = nullptr;
    for (HWND child : children(window))
        if (isButton(child))
            button = child;
    if (!button) {
        fact("error", std::string("the window has no push button"));
        return kMissing;
    }
    HWND decoy = makeDecoy();
    SetForegroundWindow(decoy);
    const bool left = waitActive(window, false, timeout);
    flag("deactivated", left);
    // Whatever the button looks like now, activation must make it the
    // focused default button again.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(button, BM_SETSTYLE, BS_PUSHBUTTON, TRUE, SMTO_ABORTIFHUNG, 5000, &ignored);
    SetForegroundWindow(window);
    const bool back = waitActive(window, true, timeout);
    flag("reactivated", back);
    pump(200);
    DestroyWindow(decoy);
    if (!left || !back)
        return kTimeout;
    return printWindow(window);
}

int press(HWND box, const std::wstring &label, double timeout)
{
    for (HWND child : children(box)) {
        if (isButton(child) && withoutMnemonic(windowText(child)) == label) {
            // What a click on it sends its box.
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(child), BN_CLICKED),
                         reinterpret_cast<LPARAM>(child));
            const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout * 1000);
            while (IsWindow(box) && IsWindowVisible(box)) {
                if (GetTickCount64() >= end) {
                    fact("error", std::string("the box is still there"));
                    return kTimeout;
                }
                Sleep(20);
            }
            fact("pressed", label);
            return 0;
        }
    }
    fact("error", "the box has no button \"" + utf8(label) + "\"");
    return kMissing;
}

int run(const std::vector<std::wstring> &args)
{
    std::size_t i = 0;
    WORD show = SW_SHOWNORMAL;
    if (i + 1 < args.size() && args[i] == L"--show") {
        const std::wstring &how = args[i + 1];
        if (how == L"max")
            show = SW_SHOWMAXIMIZED;
        else if (how == L"min")
            show = SW_SHOWMINIMIZED;
        else if (how != L"normal")
            return kUsage;
        i += 2;
    }
    if (i >= args.size())
        return kUsage;
    // The command line as Windows programs parse it back.
    std::wstring commandLine;
    for (std::size_t j = i; j < args.size(); ++j) {
        if (!commandLine.empty())
            commandLine += L' ';
        commandLine += L'"';
        for (const wchar_t c : args[j]) {
            if (c == L'"')
                commandLine += L'\\';
            commandLine += c;
        }
        commandLine += L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = show;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(args[i].c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        fact("error", "cannot start " + utf8(args[i]) + ": error " + std::to_string(GetLastError()));
        return kMissing;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

DWORD WINAPI readToEnd(void *eof)
{
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    SetEvent(static_cast<HANDLE>(eof));
    return 0;
}

int hold()
{
    // A window makes this a program of the desktop; its messages are
    // answered (ending the Windows session asks every window), while
    // another thread waits for the end of the input.
    HWND window = CreateWindowExW(0, L"STATIC", L"wininspect hold", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    HANDLE eof = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE reader = CreateThread(nullptr, 0, readToEnd, eof, 0, nullptr);
    fact("holding", std::string(window && reader ? "yes" : "no"));
    std::fflush(stdout);
    while (MsgWaitForMultipleObjects(1, &eof, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1)
        pump(0);
    DestroyWindow(window);
    return 0;
}

int printAcl(const std::wstring &file)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        fact("error", std::string("the access list cannot be read"));
        return kMissing;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    fact("protected", std::string(control & SE_DACL_PROTECTED ? "yes" : "no"));
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        // Both kinds have the same layout: header, mask, SID.
        const auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        LPWSTR sid = nullptr;
        ConvertSidToStringSidW(const_cast<DWORD *>(&ace->SidStart), &sid);
        wchar_t mask[16];
        std::swprintf(mask, 16, L"0x%lx", static_cast<unsigned long>(ace->Mask));
        std::wstring value = std::wstring(sid ? sid : L"?") + L" " + mask;
        if (header->AceFlags & INHERITED_ACE)
            value += L" inherited";
        fact(header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "deny", value);
        LocalFree(sid);
    }
    LocalFree(descriptor);
    return 0;
}

int usage()
{
    std::fputs("usage: wininspect box TITLE | press TITLE BUTTON | window TITLE [--active] |\n"
               "                  reactivate TITLE | controls TITLE   [--timeout S]\n"
               "       wininspect run [--show normal|max|min] PROGRAM [ARGS...]\n"
               "       wininspect folder localappdata\n"
               "       wininspect acl FILE\n"
               "       wininspect hold\n",
               stderr);
    return kUsage;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    // Line feeds as they are, not as CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::wstring command = args.front();
    args.erase(args.begin());
    if (command == L"run")
        return run(args);
    if (command == L"hold")
        return hold();
    if (command == L"acl")
        return args.size() == 1 ? printAcl(args[0]) : usage();
    if (command == L"folder") {
        if (args.size() != 1 || args[0] != L"localappdata")
            return usage();
        PWSTR folder = nullptr;
        if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)))
            return kMissing;
        fact("folder", std::wstring(folder));
        CoTaskMemFree(folder);
        return 0;
    }

    double timeout = 10;
    bool waitActivation = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == L"--active") {
            waitActivation = true;
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
            continue;
        }
        if (args[i] == L"--timeout" && i + 1 < args.size()) {
            timeout = std::wcstod(args[i + 1].c_str(), nullptr);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    int status = 0;
    if (command == L"box" && args.size() == 1) {
        HWND box = waitForWindow(args[0], true, timeout, status);
        return box ? printBox(box) : status;
    }
    if (command == L"press" && args.size() == 2) {
        HWND box = waitForWindow(args[0], true, timeout, status);
        return box ? press(box, args[1], timeout) : status;
    }
    if (command == L"window" && args.size() == 1) {
        HWND window = waitForWindow(args[0], false, timeout, status);
        if (window && waitActivation && !waitActive(window, true, timeout)) {
            fact("error", std::string("the window was not activated within the time limit"));
            status = kTimeout;
        }
        if (!window)
            return status;
        const int printed = printWindow(window);
        return status != 0 ? status : printed;
    }
    if (command == L"controls" && args.size() == 1) {
        HWND window = waitForWindow(args[0], false, timeout, status);
        return window ? printControls(window) : status;
    }
    if (command == L"reactivate" && args.size() == 1) {
        HWND window = waitForWindow(args[0], false, timeout, status);
        return window ? reactivate(window, timeout) : status;
    }
    return usage();
}
