#include "app/win32/setupwindow.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "db/text.h"
#include "sync/check/setupcheck.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <stdexcept>

using namespace korvaden;

namespace {

constexpr wchar_t kWindowClass[] = L"KorvadenSetup";

// Controls; a field's are kFieldId + its index, its chooser kBrowseId + it.
enum : int {
    kSaveId = 101,
    kTestId = 102,
    kEditId = 103,
    kHelpId = 104,
    kCloseId = 105,
    kMessageId = 110,
    kStatusId = 111,
    kResultsId = 112,
    kProgressId = 113,
    kSelectAllId = 120,   // Ctrl+A, from the accelerator table
    kFieldId = 2000,
    kBrowseId = 2500,
    kLabelId = 3000,
    kGroupId = 3500,
};

// The work's news, posted by Background's wake.
constexpr UINT kDeliver = WM_APP + 1;

std::wstring wide(const std::string &s)
{
    return text::toWide(s);
}

std::string textOf(HWND control)
{
    const int length = GetWindowTextLengthW(control);
    std::wstring out(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(control, out.data(), length + 1);
    out.resize(static_cast<std::size_t>(length));
    return text::fromWide(out);
}

std::wstring className(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

void registerClass(HINSTANCE instance)
{
    static bool registered = false;
    if (registered)
        return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = SetupWindow::windowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, L"IDI_ICON1");
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));   // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc))
        throw std::runtime_error(render(msg::kWindowClassNotRegistered));
    registered = true;
}

// The font of the system's dialogs (its message font).
HFONT dialogFont()
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        return CreateFontIndirectW(&metrics.lfMessageFont);
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

SetupWindow::SetupWindow(SetupForm form, const std::string &title) : m_form(std::move(form))
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    registerClass(instance);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    m_font = dialogFont();
    m_window = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, wide(title + " setup").c_str(),
                               WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1000, 720,
                               nullptr, nullptr, instance, this);
    if (!m_window)
        throw std::runtime_error(render(msg::kWindowNotCreated));
    SendMessageW(m_window, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);

    m_message = child(L"STATIC", wide(m_form.message()), SS_LEFT | SS_NOPREFIX, kMessageId);
    // The fields in reading order: the order Tab follows, and the order in
    // which a label's accelerator finds the control after it.
    std::string section;
    for (const FormField &f : setupFields()) {
        if (f.section != section) {
            section = f.section;
            const std::string heading =
                sectionTitle(f.section) + (f.section.rfind("db", 0) == 0 ? " [" + f.section + "]" : "");
            m_groups.push_back(child(L"BUTTON", wide(heading), BS_GROUPBOX, kGroupId + int(m_groups.size())));
        }
        const int index = int(m_fields.size());
        Field field{&f};
        field.label = child(L"STATIC", wide(f.label), SS_LEFT, kLabelId + index);
        using Kind = FormField::Kind;
        if (f.kind == Kind::Choice || f.kind == Kind::Editable) {
            field.control = child(L"COMBOBOX", L"",
                                  WS_TABSTOP | WS_VSCROLL | (f.kind == Kind::Choice ? CBS_DROPDOWNLIST : CBS_DROPDOWN)
                                      | CBS_AUTOHSCROLL,
                                  kFieldId + index);
            for (const std::string &choice : f.choices)
                SendMessageW(field.control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(choice).c_str()));
        } else {
            field.control = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL
                                                | (f.kind == Kind::Password ? ES_PASSWORD : 0),
                                            0, 0, 0, 0, m_window,
                                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFieldId + index)), instance,
                                            nullptr);
            SendMessageW(field.control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
            if (f.kind == Kind::File)
                field.browse = child(L"BUTTON", L"...", WS_TABSTOP | BS_PUSHBUTTON, kBrowseId + index);
        }
        m_fields.push_back(field);
    }
    for (const auto &[id, text] : std::initializer_list<std::pair<int, const wchar_t *>>{
             {kSaveId, L"Save (Ctrl+S)"},
             {kTestId, L"&Test connections"},
             {kEditId, L"Open in editor"},
             {kHelpId, L"Help (F1)"},
             {kCloseId, L"Close (Esc)"}})
        m_buttons.push_back(child(L"BUTTON", text, WS_TABSTOP | BS_PUSHBUTTON, id));
    m_progress = child(PROGRESS_CLASSW, L"", 0, kProgressId);
    ShowWindow(m_progress, SW_HIDE);
    m_status = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kStatusId);
    // A read-only text: a GRANT statement in it can be selected and copied.
    m_results = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE
                                    | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                                0, 0, 0, 0, m_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kResultsId)),
                                instance, nullptr);
    SendMessageW(m_results, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);

    m_background = std::make_unique<Background>([window = m_window] { PostMessageW(window, kDeliver, 0, 0); });

    setValues(m_form.values());
    const bool broken = m_form.state() == SetupForm::State::Broken;
    ShowWindow(GetDlgItem(m_window, kEditId), broken ? SW_SHOW : SW_HIDE);
    setEditable(!broken);
    layout();
}

SetupWindow::~SetupWindow()
{
    m_background->stop();
    m_background->wait();
    if (IsWindow(m_window)) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    DeleteObject(m_font);
}

HWND SetupWindow::child(const wchar_t *kind, const std::wstring &text, DWORD style, int id)
{
    HWND control = CreateWindowExW(0, kind, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, m_window,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                                   nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    return control;
}

void SetupWindow::show(int showCommand)
{
    ShowWindow(m_window, showCommand == SW_SHOWMAXIMIZED ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(m_window);
    m_lastFocus = m_form.state() == SetupForm::State::Broken ? GetDlgItem(m_window, kEditId) : m_fields.front().control;
    SetFocus(m_lastFocus);
}

void SetupWindow::layout()
{
    HDC dc = GetDC(m_window);
    const HGDIOBJ old = SelectObject(dc, m_font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    int labelWidth = 0;
    for (const Field &f : m_fields) {
        std::wstring label;
        for (const wchar_t c : wide(f.field->label))
            if (c != L'&')
                label += c;
        SIZE size{};
        GetTextExtentPoint32W(dc, label.c_str(), int(label.size()), &size);
        labelWidth = std::max(labelWidth, int(size.cx));
    }
    SelectObject(dc, old);
    ReleaseDC(m_window, dc);

    const int h = tm.tmHeight;
    const int m = tm.tmAveCharWidth + 2;   // margin
    const int rowH = h + 12;
    const int editH = h + 8;
    labelWidth += m;
    const int editWidth = 24 * tm.tmAveCharWidth;
    const int browseWidth = 3 * tm.tmAveCharWidth + 8;
    const int groupWidth = labelWidth + editWidth + 3 * m;
    RECT client{};
    GetClientRect(m_window, &client);

    int y = m;
    const bool message = GetWindowTextLengthW(m_message) > 0;
    MoveWindow(m_message, m, y, client.right - 2 * m, message ? 3 * h : 0, FALSE);
    ShowWindow(m_message, message ? SW_SHOW : SW_HIDE);
    if (message)
        y += 3 * h + m;
    const int top = y;

    // Three columns: the school's fields, the site's, then the copy's and
    // the leavers' with the actions under them.
    const int columns[] = {m, m + groupWidth + m, m + 2 * (groupWidth + m)};
    int columnY[] = {top, top, top};
    std::size_t i = 0;
    int bottom = top;
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
        const std::string &section = m_fields[i].field->section;
        const int column = section == "dbplova" ? 0 : section == "dbkorvaden" ? 1 : 2;
        const int x = columns[column];
        int gy = columnY[column];
        int rowY = gy + h + m / 2;
        for (; i < m_fields.size() && m_fields[i].field->section == section; ++i) {
            const Field &f = m_fields[i];
            MoveWindow(f.label, x + m, rowY + (editH - h) / 2, labelWidth, h + 2, FALSE);
            const int controlWidth = f.browse ? editWidth - browseWidth - 4 : editWidth;
            // A list's height includes its drop-down part.
            const bool list = className(f.control) == L"ComboBox";
            MoveWindow(f.control, x + m + labelWidth, rowY, controlWidth, list ? editH + 8 * h : editH, FALSE);
            if (f.browse)
                MoveWindow(f.browse, x + m + labelWidth + controlWidth + 4, rowY, browseWidth, editH, FALSE);
            rowY += rowH;
        }
        const int groupHeight = rowY - gy + m / 2;
        MoveWindow(m_groups[g], x, gy, groupWidth, groupHeight, FALSE);
        columnY[column] = gy + groupHeight + m;
        bottom = std::max(bottom, columnY[column]);
    }
    int by = columnY[2];
    for (HWND button : m_buttons) {
        if (!IsWindowVisible(button) && GetDlgCtrlID(button) == kEditId)
            continue;
        MoveWindow(button, columns[2], by, groupWidth, editH + 4, FALSE);
        by += editH + 4 + m / 2;
    }
    bottom = std::max(bottom, by + m);

    MoveWindow(m_progress, m, bottom, client.right - 2 * m, h, FALSE);
    bottom += h + m / 2;
    MoveWindow(m_status, m, bottom, client.right - 2 * m, 3 * h, FALSE);
    bottom += 3 * h + m / 2;
    MoveWindow(m_results, m, bottom, client.right - 2 * m, std::max(int(client.bottom) - bottom - m, 4 * h), FALSE);
    InvalidateRect(m_window, nullptr, TRUE);
}

FormValues SetupWindow::values() const
{
    FormValues out;
    for (const Field &f : m_fields)
        out[f.field->id()] = textOf(f.control);
    return out;
}

void SetupWindow::setValues(const FormValues &values)
{
    for (const Field &f : m_fields) {
        const auto it = values.find(f.field->id());
        const std::wstring value = wide(it == values.end() ? std::string() : it->second);
        if (className(f.control) != L"ComboBox" || f.field->kind == FormField::Kind::Editable) {
            SetWindowTextW(f.control, value.c_str());
            continue;
        }
        // A value the list does not have (TRUE for true) shows as written.
        LRESULT index = SendMessageW(f.control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                     reinterpret_cast<LPARAM>(value.c_str()));
        if (index == CB_ERR && !value.empty())
            index = SendMessageW(f.control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(value.c_str()));
        SendMessageW(f.control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
}

void SetupWindow::setEditable(bool editable)
{
    for (const Field &f : m_fields) {
        EnableWindow(f.control, editable);
        if (f.browse)
            EnableWindow(f.browse, editable);
    }
    EnableWindow(GetDlgItem(m_window, kSaveId), editable);
    EnableWindow(GetDlgItem(m_window, kTestId), editable);
}

void SetupWindow::say(const std::string &text, bool problem)
{
    m_problem = problem;
    SetWindowTextW(m_status, wide(text).c_str());
    InvalidateRect(m_status, nullptr, TRUE);
}

void SetupWindow::refuse(const FieldError &error)
{
    say(error.message(), true);
    for (const Field &f : m_fields)
        if (f.field->id() == error.field()) {
            SetFocus(f.control);
            if (className(f.control) == L"Edit")
                SendMessageW(f.control, EM_SETSEL, 0, -1);
        }
}

void SetupWindow::save()
{
    if (m_form.state() == SetupForm::State::Broken)
        return;
    try {
        m_form.save(values());
        SetWindowTextW(m_message, L"");
        layout();
        say(render(msg::kSetupSaved, {m_form.file()}));
    } catch (const FieldError &error) {
        refuse(error);
    } catch (const std::exception &error) {
        say(errorMessage(error), true);
    }
}

void SetupWindow::appendResult(const std::string &line)
{
    const std::wstring text = wide(line) + L"\r\n";
    const int end = GetWindowTextLengthW(m_results);
    SendMessageW(m_results, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(m_results, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void SetupWindow::testConnections()
{
    HWND button = GetDlgItem(m_window, kTestId);
    if (m_background->running()) {
        // The same button cancels: told when the test gets to its next step.
        m_background->stop();
        EnableWindow(button, FALSE);
        return;
    }
    Settings settings;
    try {
        settings = m_form.check(values());
    } catch (const FieldError &error) {
        refuse(error);
        return;
    }
    SetWindowTextW(m_results, L"");
    say("Testing the connections...");
    SetWindowTextW(button, L"Cancel the &test");
    m_background->start([this, settings](const std::atomic<bool> &stop, const Background::Tell &tell) {
        // What the test finds, as it finds it; the functions run on the
        // window's thread.
        class Told : public CheckObserver {
        public:
            Told(SetupWindow &window, const Background::Tell &tell) : m_window(window), m_tell(tell) {}
            void section(const std::string &title) override
            {
                m_tell([w = &m_window, title] { w->appendResult(title); });
            }
            void item(const CheckItem &found) override
            {
                m_tell([w = &m_window, found] {
                    w->appendResult((found.problem ? "! " : "  ") + found.text);
                    for (const std::string &detail : found.details)
                        w->appendResult("    " + detail);
                });
            }

        private:
            SetupWindow &m_window;
            const Background::Tell &m_tell;
        } told(*this, tell);
        const SetupReport report = checkSetup(settings, &told, &stop);
        tell([this, report] {
            const int index = int(std::find_if(m_fields.begin(), m_fields.end(),
                                               [](const Field &f) { return f.field->id() == "copy.Role"; })
                                  - m_fields.begin());
            HWND roles = m_fields[std::size_t(index)].control;
            const std::string role = textOf(roles);
            SendMessageW(roles, CB_RESETCONTENT, 0, 0);
            for (const std::string &key : report.siteRoles)
                SendMessageW(roles, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(key).c_str()));
            SetWindowTextW(roles, wide(role).c_str());
            say(report.verdict(), !report.ready());
            HWND test = GetDlgItem(m_window, kTestId);
            SetWindowTextW(test, L"&Test connections");
            EnableWindow(test, TRUE);
        });
    });
}

void SetupWindow::browse(const Field &field)
{
    wchar_t file[MAX_PATH * 4] = {};
    const std::wstring current = wide(textOf(field.control));
    current.copy(file, std::min<std::size_t>(current.size(), MAX_PATH * 4 - 1));
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = m_window;
    chooser.lpstrFile = file;
    chooser.nMaxFile = MAX_PATH * 4;
    const std::wstring title = wide(field.field->key);
    chooser.lpstrTitle = title.c_str();
    chooser.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (GetOpenFileNameW(&chooser))
        SetWindowTextW(field.control, file);
}

void SetupWindow::openGuide()
{
    const std::string guide = guideFile();
    if (!guide.empty()) {
        const auto done = reinterpret_cast<INT_PTR>(
            ShellExecuteW(m_window, L"open", wide(guide).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (done > 32)
            return;
    }
    say(render(msg::kSetupNoGuide, {guide.empty() ? guideFileOf(executablePath()) : guide}), true);
}

void SetupWindow::openInEditor()
{
    // The program itself, as --edit-settings: it makes nothing over a file
    // that exists, and opens it in Notepad.
    const std::wstring program = wide(executablePath());
    std::wstring commandLine = L"\"" + program + L"\" --edit-settings --settings \"" + wide(m_form.file()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        say(render(msg::kSetupNoEditor), true);
        return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void SetupWindow::close()
{
    // A test still running stops at its next step; the window goes now.
    m_background->stop();
    ShowWindow(m_window, SW_HIDE);
    m_background->wait();
    DestroyWindow(m_window);
}

void SetupWindow::onCommand(int id, int code)
{
    if (id >= kBrowseId && id < kLabelId && code == BN_CLICKED) {
        browse(m_fields[std::size_t(id - kBrowseId)]);
        return;
    }
    switch (id) {
    case kSaveId: save(); break;
    case kTestId: testConnections(); break;
    case kEditId: openInEditor(); break;
    case kHelpId: openGuide(); break;
    case kCloseId:
    case IDCANCEL: close(); break;   // Escape, through the dialog manager
    case kSelectAllId: {
        // Ctrl+A in a text field (an editable list's too): its whole text.
        HWND focus = GetFocus();
        if (focus && className(focus) == L"Edit")
            SendMessageW(focus, EM_SETSEL, 0, -1);
        break;
    }
    default: break;
    }
}

LRESULT CALLBACK SetupWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<SetupWindow *>(create->lpCreateParams)->m_window = window;
    }
    auto *self = reinterpret_cast<SetupWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && self->m_window == window)
        return self->onMessage(message, wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT SetupWindow::onMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        onCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case kDeliver:
        m_background->deliver();
        return 0;
    case WM_SIZE:
        if (m_results)
            layout();
        return 0;
    case WM_GETMINMAXINFO: {
        auto *info = reinterpret_cast<MINMAXINFO *>(lParam);
        info->ptMinTrackSize = POINT{800, 600};
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        if (reinterpret_cast<HWND>(lParam) == m_status && m_problem) {
            const HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, RGB(139, 0, 0));
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
    case WM_NEXTDLGCTL: {
        // What the dialog manager sends for a label's accelerator: the
        // label, then the control after it. A dialog box's own procedure
        // does this; this window's must.
        HWND target = lParam ? reinterpret_cast<HWND>(wParam)
                             : GetNextDlgTabItem(m_window, GetFocus(), wParam != 0);
        if (target) {
            SetFocus(target);
            if (!lParam && className(target) == L"Edit")
                SendMessageW(target, EM_SETSEL, 0, -1);
        }
        return 0;
    }
    case WM_ACTIVATE:
        // As a dialog box does: the focus where it was when the window
        // was left.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(m_window, focus))
                m_lastFocus = focus;
        } else if (!HIWORD(wParam)) {
            SetFocus(m_lastFocus ? m_lastFocus : m_window);
        }
        return 0;
    case WM_CLOSE:
        close();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}

int runSetupLoop(SetupWindow &window)
{
    // Ctrl+S saves, F1 opens the guide, Ctrl+A selects a text field's
    // whole text (which a Windows text field does not do by itself).
    ACCEL keys[] = {
        {FCONTROL | FVIRTKEY, 'S', kSaveId},
        {FCONTROL | FVIRTKEY, 'A', kSelectAllId},
        {FVIRTKEY, VK_F1, kHelpId},
    };
    const HACCEL table = CreateAcceleratorTableW(keys, int(std::size(keys)));
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1)
            break;
        if (IsWindow(window.handle()) && TranslateAcceleratorW(window.handle(), table, &msg))
            continue;
        if (IsWindow(window.handle()) && IsDialogMessageW(window.handle(), &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyAcceleratorTable(table);
    return 0;
}
