/*
 * Puts the settings file's fields on screen and lets the user save them, test the connections,
 * preview or run a copy, and set up the nightly run. Keys and clicks pass through runSetupLoop()
 * to onMessage() and onCommand(), which picks the method. Long work goes to m_background or
 * m_schedule; what it finds comes back as functions that a posted message makes the window's
 * thread run, so the work itself touches no control. Runs and the nightly schedule need the values
 * on screen to be saved first, while the connection test takes them as typed. The caller
 * constructs the window, calls show(), then runs the loop.
 */
#include "app/win32/setupwindow.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "app/schedule.h"
#include "db/text.h"
#include "sync/check/setupcheck.h"
#include "sync/run/report.h"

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
    kPreviewId = 106,
    kCopyId = 107,
    kStopId = 108,
    kAllowId = 109,
    kMessageId = 110,
    kStatusId = 111,
    kResultsId = 112,
    kProgressId = 113,
    kCountsId = 114,
    kLastRunsId = 115,
    kLastRunsLabelId = 116,
    kScheduleSetId = 121,
    kScheduleRemoveId = 122,
    kScheduleStateId = 123,
    kScheduleLabelId = 124,
    kScheduleTimeId = 125,
    kNightlyGroupId = 126,
    kSelectAllId = 120,   // Ctrl+A, from the accelerator table
    kFieldId = 2000,
    // Each base is 500 below the next from here on, and 500 above the fields' base, which is the
    // most fields the numbering can hold before a field's id would read as a chooser's.
    kBrowseId = 2500,
    kLabelId = 3000,
    kGroupId = 3500,
};

// The work's news, posted by Background's wake, and the scheduler's.
constexpr UINT kDeliver = WM_APP + 1;
// Kept apart from kDeliver so that onMessage() knows which object to ask: this one goes to
// m_schedule, the other to m_background.
constexpr UINT kDeliverSchedule = WM_APP + 2;

std::wstring wide(const std::string &s)
{
    return text::toWide(s);
}

// Reads a control's whole text as UTF-8. The buffer has one character more than the text, because
// GetWindowTextW also writes the closing null: "02:00" has length 5, takes a buffer of 6, and is
// cut back to 5 before the conversion.
std::string textOf(HWND control)
{
    const int length = GetWindowTextLengthW(control);
    std::wstring out(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(control, out.data(), length + 1);
    out.resize(static_cast<std::size_t>(length));
    return text::fromWide(out);
}

// Gives the name the class was registered under, whatever case it was created with: a control made
// as L"COMBOBOX" answers "ComboBox" and one made as L"EDIT" answers "Edit". The callers compare
// case by case, so they must use those spellings.
std::wstring className(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// Registers the window class once per process. The flag is set only after success, so a call that
// threw can be tried again.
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
    // The system reads the structure's size to know its layout; without it the call fails and the
    // stock font below is used.
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        return CreateFontIndirectW(&metrics.lfMessageFont);
    // A stock font belongs to the system, and the DeleteObject in the destructor has no effect on
    // it.
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

// Makes every control at size zero in a window that stays hidden until show(). Values and states
// are set next, and layout() comes last, because it measures texts and skips hidden buttons.
SetupWindow::SetupWindow(SetupForm form, const std::string &title, WindowRunSettings runs)
    : m_form(std::move(form)), m_runs(std::move(runs))
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    registerClass(instance);
    // Loads the progress bar's window class, which must be there before the bar is created further
    // down.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    m_font = dialogFont();
    // The last argument carries this object to WM_NCCREATE, where windowProc() ties it to the
    // window. The control-parent style lets the dialog manager move the focus among the children.
    m_window = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, wide(title + " setup").c_str(),
                               WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1000, 860,
                               nullptr, nullptr, instance, this);
    if (!m_window)
        throw std::runtime_error(render(msg::kWindowNotCreated));
    SendMessageW(m_window, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);

    m_message = child(L"STATIC", wide(m_form.message()), SS_LEFT | SS_NOPREFIX, kMessageId);
    // The fields in reading order: the order Tab follows, and the order in
    // which a label's accelerator finds the control after it.
    std::string section;
    // Each Field keeps the address of its FormField, so the entries of setupFields() must stay in
    // place for as long as the window lives.
    for (const FormField &f : setupFields()) {
        // A change of section opens a new group box, so the fields of one section must stand
        // together in setupFields(). layout() walks groups and fields under the same assumption.
        if (f.section != section) {
            section = f.section;
            // A section whose name begins with "db" also shows that name: dbplova gives its title
            // followed by " [dbplova]", while the copy section gives its title alone.
            const std::string heading =
                sectionTitle(f.section) + (f.section.rfind("db", 0) == 0 ? " [" + f.section + "]" : "");
            m_groups.push_back(child(L"BUTTON", wide(heading), BS_GROUPBOX, kGroupId + int(m_groups.size())));
        }
        // Taken before the push_back below, so it is the field's place in m_fields. Field 3 gets
        // the ids 2003 for its control, 2503 for its chooser and 3003 for its label.
        const int index = int(m_fields.size());
        Field field{&f};
        field.label = child(L"STATIC", wide(f.label), SS_LEFT, kLabelId + index);
        using Kind = FormField::Kind;
        // A Choice can only be picked from its list; an Editable also takes typed text, which
        // setValues() has to treat differently.
        if (f.kind == Kind::Choice || f.kind == Kind::Editable) {
            field.control = child(L"COMBOBOX", L"",
                                  WS_TABSTOP | WS_VSCROLL | (f.kind == Kind::Choice ? CBS_DROPDOWNLIST : CBS_DROPDOWN)
                                      | CBS_AUTOHSCROLL,
                                  kFieldId + index);
            for (const std::string &choice : f.choices)
                SendMessageW(field.control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(choice).c_str()));
        } else {
            // Created directly because child() has no parameter for the extended style that draws
            // the sunken edge. The font must then be sent by hand, as for the other edged controls
            // below.
            field.control = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL
                                                | (f.kind == Kind::Password ? ES_PASSWORD : 0),
                                            0, 0, 0, 0, m_window,
                                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFieldId + index)), instance,
                                            nullptr);
            SendMessageW(field.control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
            // Only file fields get a chooser. For the rest browse stays null, which layout() and
            // setEditable() test before using it.
            if (f.kind == Kind::File)
                field.browse = child(L"BUTTON", L"...", WS_TABSTOP | BS_PUSHBUTTON, kBrowseId + index);
        }
        m_fields.push_back(field);
    }
    // The order here is both the Tab order and the order from top to bottom in which layout()
    // stacks the buttons.
    for (const auto &[id, text] : std::initializer_list<std::pair<int, const wchar_t *>>{
             {kSaveId, L"Save (Ctrl+S)"},
             {kTestId, L"&Test connections"},
             {kPreviewId, L"&Preview"},
             {kCopyId, L"&Copy now"},
             {kStopId, L"&Stop"},
             {kAllowId, L"Allow these removals once"},
             {kEditId, L"Open in editor"},
             {kHelpId, L"Help (F1)"},
             {kCloseId, L"Close (Esc)"}})
        m_buttons.push_back(child(L"BUTTON", text, WS_TABSTOP | BS_PUSHBUTTON, id));
    // The nightly run: its state, and the time it is set up at.
    m_nightly = child(L"BUTTON", L"Nightly run", BS_GROUPBOX, kNightlyGroupId);
    // This text stands until the first answer to refreshSchedule() arrives and replaces it.
    m_scheduleState = child(L"STATIC", L"Looking up the nightly run...", SS_LEFT | SS_NOPREFIX, kScheduleStateId);
    m_scheduleLabel = child(L"STATIC", L"Sc&hedule at", SS_LEFT, kScheduleLabelId);
    m_scheduleTime = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"02:00", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                                     0, 0, 0, 0, m_window,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(kScheduleTimeId)), instance, nullptr);
    SendMessageW(m_scheduleTime, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    m_scheduleSet = child(L"BUTTON", L"Set up", WS_TABSTOP | BS_PUSHBUTTON, kScheduleSetId);
    m_scheduleRemove = child(L"BUTTON", L"Remove", WS_TABSTOP | BS_PUSHBUTTON, kScheduleRemoveId);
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
    m_counts = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kCountsId);
    m_lastRunsLabel = child(L"STATIC", L"Last runs", SS_LEFT | SS_NOPREFIX, kLastRunsLabelId);
    // The last runs, a row each, its cells at tab stops.
    m_lastRuns = CreateWindowExW(WS_EX_CLIENTEDGE, L"LISTBOX", L"",
                                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | LBS_NOINTEGRALHEIGHT
                                     | LBS_USETABSTOPS | LBS_NOTIFY,
                                 0, 0, 0, 0, m_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kLastRunsId)),
                                 instance, nullptr);
    SendMessageW(m_lastRuns, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);

    // PostMessageW only queues the message and may be called from any thread. The function holds
    // the window's handle and not this object, so a late wake reaches no member.
    m_background = std::make_unique<Background>([window = m_window] { PostMessageW(window, kDeliver, 0, 0); });
    m_schedule = std::make_unique<Detached>([window = m_window] { PostMessageW(window, kDeliverSchedule, 0, 0); });

    setValues(m_form.values());
    // A broken file cannot be edited here: its fields and actions are disabled and the button that
    // opens it in an editor is shown. For any other state that button is hidden.
    const bool broken = m_form.state() == SetupForm::State::Broken;
    ShowWindow(GetDlgItem(m_window, kEditId), broken ? SW_SHOW : SW_HIDE);
    ShowWindow(GetDlgItem(m_window, kAllowId), SW_HIDE);
    EnableWindow(GetDlgItem(m_window, kStopId), FALSE);
    setEditable(!broken);
    refreshLastRuns();
    // Needs m_schedule, made above, and returns before the answer is known.
    refreshSchedule();
    layout();
}

SetupWindow::~SetupWindow()
{
    // The scheduler's call may never end: it tells the window nothing more.
    m_schedule.reset();
    // The work in m_background holds a pointer to this object, so it is asked to stop and then
    // waited for before anything it uses goes.
    m_background->stop();
    m_background->wait();
    if (IsWindow(m_window)) {
        // With the pointer cleared, the messages DestroyWindow sends go to DefWindowProcW and not
        // to an object already being destroyed. For the same reason no quit message is posted from
        // here.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    // Last, because the controls draw with this font until their window is gone.
    DeleteObject(m_font);
}

// Needs m_window and m_font to be set. The id travels in the menu parameter, as Windows expects
// for a child; GetDlgItem() and WM_COMMAND find the control by it.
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
    // Only a maximised start is followed; every other show command, a minimised one included,
    // opens the window at its normal size.
    ShowWindow(m_window, showCommand == SW_SHOWMAXIMIZED ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(m_window);
    // In a broken form the fields are disabled and could not take the focus, so it goes to the
    // editor button. Otherwise there must be at least one field.
    m_lastFocus = m_form.state() == SetupForm::State::Broken ? GetDlgItem(m_window, kEditId) : m_fields.front().control;
    SetFocus(m_lastFocus);
}

// Places every control from the font's measurements and the client size. It has to run again
// whenever a control that takes up room is shown, hidden or emptied, which is why startRun(),
// runEnded() and save() call it.
void SetupWindow::layout()
{
    HDC dc = GetDC(m_window);
    const HGDIOBJ old = SelectObject(dc, m_font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // The columns share the width of the widest label. The '&' is left out of the measure, since
    // it only underlines the next letter and takes no room.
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

    // An example: with a height of 15 and an average width of 6, the margin is 8, a row 27, an
    // edit 23 and its width 144. A widest label of 100 becomes 108 with its margin, a group is 108
    // + 144 + 24 = 276 wide, and the columns start at 8, 292 and 576.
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
    // The moves in this method do not repaint; the InvalidateRect at the end draws the window once
    // for all of them.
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
    // i is not reset between groups: each group takes the run of fields that share its section and
    // leaves i at the first field of the next.
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
        const std::string &section = m_fields[i].field->section;
        // Any section that is neither of the two databases goes to the third column, under the
        // groups already there.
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
            // With an edit height of 23 and a text height of 15, a list gets 23 + 120 = 143, of
            // which only the closed part shows until it drops down.
            MoveWindow(f.control, x + m + labelWidth, rowY, controlWidth, list ? editH + 8 * h : editH, FALSE);
            if (f.browse)
                MoveWindow(f.browse, x + m + labelWidth + controlWidth + 4, rowY, browseWidth, editH, FALSE);
            rowY += rowH;
        }
        // The box is placed after its rows because its height depends on how many there were.
        const int groupHeight = rowY - gy + m / 2;
        MoveWindow(m_groups[g], x, gy, groupWidth, groupHeight, FALSE);
        columnY[column] = gy + groupHeight + m;
        bottom = std::max(bottom, columnY[column]);
    }
    // The buttons follow the third column only, while bottom keeps the lowest end of all three for
    // what spans the window's width.
    int by = columnY[2];
    for (HWND button : m_buttons) {
        const int id = GetDlgCtrlID(button);
        // Looks at the button's own style because IsWindowVisible() is false for every child while
        // the window itself is hidden, as it is when the constructor calls this. A hidden button
        // leaves no gap.
        if ((id == kEditId || id == kAllowId) && !(GetWindowLongW(button, GWL_STYLE) & WS_VISIBLE))
            continue;
        MoveWindow(button, columns[2], by, groupWidth, editH + 4, FALSE);
        by += editH + 4 + m / 2;
    }
    // The nightly run under the actions.
    {
        const int x = columns[2];
        const int groupTop = by + m / 2;
        int ny = groupTop + h + m / 2;
        MoveWindow(m_scheduleState, x + m, ny, groupWidth - 2 * m, 4 * h, FALSE);
        ny += 4 * h + m / 2;
        MoveWindow(m_scheduleLabel, x + m, ny + (editH - h) / 2, labelWidth, h + 2, FALSE);
        MoveWindow(m_scheduleTime, x + m + labelWidth, ny, groupWidth - 3 * m - labelWidth, editH, FALSE);
        ny += rowH;
        // Two buttons with three margins around them: a group of 276 and a margin of 8 give (276 -
        // 24) / 2 = 126 each.
        const int half = (groupWidth - 3 * m) / 2;
        MoveWindow(m_scheduleSet, x + m, ny, half, editH + 4, FALSE);
        MoveWindow(m_scheduleRemove, x + 2 * m + half, ny, half, editH + 4, FALSE);
        ny += editH + 4 + m;
        MoveWindow(m_nightly, x, groupTop, groupWidth, ny - groupTop, FALSE);
        by = ny;
    }
    bottom = std::max(bottom, by + m);

    MoveWindow(m_progress, m, bottom, client.right - 2 * m, h, FALSE);
    bottom += h + m / 2;
    MoveWindow(m_status, m, bottom, client.right - 2 * m, 3 * h, FALSE);
    bottom += 3 * h + m / 2;
    MoveWindow(m_counts, m, bottom, client.right - 2 * m, 2 * h, FALSE);
    bottom += 2 * h + m / 2;
    // The list of lines takes what the last runs leave.
    const int runsHeight = 8 * h;
    // With a client height of 800, bottom at 500, a margin of 8 and a text height of 15, this
    // gives 800 - 500 - 8 - 120 - 15 - 8 = 149. It never goes under four text heights, here 60.
    const int resultsHeight = std::max(int(client.bottom) - bottom - m - runsHeight - h - m, 4 * h);
    MoveWindow(m_results, m, bottom, client.right - 2 * m, resultsHeight, FALSE);
    bottom += resultsHeight + m / 2;
    MoveWindow(m_lastRunsLabel, m, bottom, client.right - 2 * m, h + 2, FALSE);
    bottom += h + 4;
    MoveWindow(m_lastRuns, m, bottom, client.right - 2 * m, runsHeight, FALSE);
    // The last runs' cells at these tab stops, in dialog units (a quarter
    // of an average character): the date and time, then ten narrow cells.
    INT stops[10];
    // The stops come out as 88, 144, 200 and so on up to 592, so the first cell has 22 characters
    // and each later one 14. refreshLastRuns() puts a tab between cells to reach them.
    int at = 4 * 22;
    for (int &stop : stops) {
        stop = at;
        at += 4 * 14;
    }
    SendMessageW(m_lastRuns, LB_SETTABSTOPS, std::size(stops), reinterpret_cast<LPARAM>(stops));
    InvalidateRect(m_window, nullptr, TRUE);
}

// What is on screen now, keyed by field id such as "copy.Role". Comparing it with m_form.values()
// is how startRun() and setUpSchedule() notice unsaved changes.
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
        // Edits and editable lists take any text directly; only a list one can just pick from goes
        // on to look the value up.
        if (className(f.control) != L"ComboBox" || f.field->kind == FormField::Kind::Editable) {
            SetWindowTextW(f.control, value.c_str());
            continue;
        }
        // A value the list does not have (TRUE for true) shows as written.
        LRESULT index = SendMessageW(f.control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                     reinterpret_cast<LPARAM>(value.c_str()));
        if (index == CB_ERR && !value.empty())
            index = SendMessageW(f.control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(value.c_str()));
        // An empty value the list does not have leaves index at CB_ERR, which is -1, and selecting
        // -1 clears the selection.
        SendMessageW(f.control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
}

// Stop, Help, Close and the editor button are left alone, so they can still be used when the rest
// is disabled.
void SetupWindow::setEditable(bool editable)
{
    for (const Field &f : m_fields) {
        EnableWindow(f.control, editable);
        if (f.browse)
            EnableWindow(f.browse, editable);
    }
    for (const int id : {kSaveId, kTestId, kPreviewId, kCopyId, kAllowId})
        EnableWindow(GetDlgItem(m_window, id), editable);
}

// Switches the window between idle and working. startRun() must set m_copying before it calls
// this, because the state of the Test button depends on it.
void SetupWindow::setBusy(bool on)
{
    // The control that has the focus when the work starts (the action's
    // button), to have it back when the work ends.
    HWND focus = GetFocus();
    if (on)
        m_focusBefore = focus;
    setEditable(!on);
    // Comes after setEditable(), which has just disabled the button. It is enabled again during a
    // test or a preview, where pressing it stops the work, but stays off during a copy.
    EnableWindow(GetDlgItem(m_window, kTestId), !on || !m_copying);
    EnableWindow(GetDlgItem(m_window, kStopId), on);
    if (!on)
        m_copying = false;
    // A control disabled while it has the focus leaves the window without
    // one, and the keys (Escape, Alt+S) would then reach nothing.
    focus = GetFocus();
    if (!focus || !IsWindowEnabled(focus)) {
        HWND next = on ? GetDlgItem(m_window, kStopId) : m_focusBefore;
        // The control that had the focus may be hidden or disabled by now. Help is the last resort
        // because nothing here disables or hides it.
        if (!next || !IsWindowEnabled(next) || !IsWindowVisible(next))
            next = GetDlgItem(m_window, kHelpId);
        SetFocus(next);
    }
}

void SetupWindow::runLines(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        appendResult(line);
}

void SetupWindow::runProgress(const RunProgress &progress)
{
    ShowWindow(m_progress, SW_SHOW);
    // The progress counts in thousandths, so 350 fills 35 percent of the bar.
    SendMessageW(m_progress, PBM_SETRANGE32, 0, 1000);
    SendMessageW(m_progress, PBM_SETPOS, static_cast<WPARAM>(progress.permille()), 0);
    say(progress.text());
}

// Starts a copy or a preview and returns at once; runEnded() finishes the job when the outcome
// arrives. A call while other work is going on does nothing.
void SetupWindow::startRun(RunRequest request)
{
    if (busy() || m_form.state() == SetupForm::State::Broken)
        return;
    // A run reads the saved file, as the nightly one does.
    if (m_form.state() != SetupForm::State::Loaded || values() != m_form.values()) {
        say(render(msg::kSetupSaveFirst), true);
        return;
    }
    const bool previewing = request.mode == RunRequest::Mode::Preview;
    // Read by setBusy() below and by close(), which asks before it stops a copy but not before it
    // stops a preview.
    m_copying = !previewing;
    SetWindowTextW(m_results, L"");
    SetWindowTextW(m_counts, L"");
    // The ids of the previous run's held removals end here. When allowHeldRemovals() made this
    // request, it already carries its own copy of them.
    m_held.clear();
    ShowWindow(GetDlgItem(m_window, kAllowId), SW_HIDE);
    SendMessageW(m_progress, PBM_SETPOS, 0, 0);
    ShowWindow(m_progress, SW_SHOW);
    // The Allow button may just have gone, and the controls below it move up.
    layout();
    say(previewing ? "Previewing..." : "Copying...");
    setBusy(true);
    // The function runs away from the window's thread, so it takes copies of the request and the
    // run settings and reaches the window only through tell.
    m_background->start([this, request, settings = m_runs](const std::atomic<bool> &stopFlag,
                                                           const Background::Tell &tell) {
        // The captured request is const inside the function, so the stop flag is set on a copy.
        RunRequest asked = request;
        asked.stop = &stopFlag;
        WindowRunObserver observer(*this, tell, asked.mode == RunRequest::Mode::Preview);
        std::vector<std::string> warnings;
        const RunOutcome outcome = windowRun(settings, asked, observer, &warnings);
        // Outcome and warnings are captured by value because this part runs later, on the window's
        // thread, when the variables of the work may be gone.
        tell([this, outcome, warnings] {
            runEnded(outcome);
            // What could not be told of it (a mail not sent), after it.
            for (const std::string &warning : warnings)
                appendResult(warning);
        });
    });
}

// Shows the result and gives the window back. The order of the last steps matters: setBusy(false)
// enables the Allow button, layout() makes room for it, and only then can it take the focus.
void SetupWindow::runEnded(const RunOutcome &outcome)
{
    for (const std::string &line : endLines(outcome))
        appendResult(line);
    std::string counts;
    // A comma goes before every pair but the first, so A with 3 and B with 0 read "A: 3, B: 0".
    for (const auto &[label, n] : outcomeCounts(outcome))
        counts += (counts.empty() ? "" : ", ") + label + ": " + std::to_string(n);
    SetWindowTextW(m_counts, wide(counts).c_str());
    const std::string message = outcomeMessage(outcome);
    // An outcome with a message of its own is shown as a problem; without one the plain summary is
    // shown.
    say(message.empty() ? summaryOf(outcome) : message, !message.empty());
    const std::vector<LeaverEntry> held = heldRemovals(outcome);
    HWND allow = GetDlgItem(m_window, kAllowId);
    if (!held.empty() && outcome.leavers) {
        appendResult("Held back (" + std::to_string(held.size()) + "):");
        for (const LeaverEntry &e : held) {
            // Kept for allowHeldRemovals(). startRun() emptied the list, so it holds only what
            // this run held back.
            m_held.push_back(e.id);
            appendResult("  " + RunReport::leaverLine(*outcome.leavers, e));
        }
        SetWindowTextW(allow, (L"Allow these " + std::to_wstring(held.size()) + L" removals once").c_str());
        ShowWindow(allow, SW_SHOW);
    }
    ShowWindow(m_progress, SW_HIDE);
    setBusy(false);
    layout();
    if (IsWindowVisible(allow))
        SetFocus(allow);
    // Reads the log again, so that the list can take in the run that has just ended.
    refreshLastRuns();
}

void SetupWindow::stop()
{
    // As Ctrl+C stops korvaden.com --copy: at the end of the unit in flight.
    if (!busy())
        return;
    // This only asks. The window stays busy until the work's last function has been delivered and
    // has called setBusy(false).
    m_background->stop();
    say("Stopping at the end of the students being written...");
}

void SetupWindow::allowHeldRemovals()
{
    if (m_held.empty() || busy())
        return;
    const std::wstring question = wide(render(msg::kSetupAllowConfirm, {std::to_string(m_held.size())}));
    wchar_t title[256] = {};
    GetWindowTextW(m_window, title, 256);
    // No is the default button, so Enter pressed without reading removes nothing.
    if (MessageBoxW(m_window, question.c_str(), title, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    RunRequest request;
    // Copied, since startRun() clears m_held. The mode is left at its default, which makes this a
    // copy and not a preview.
    request.allowOnly = m_held;
    startRun(request);
}

// The one way to the scheduler for looking up, setting up and removing. An empty work means only
// look up; in every case the current state comes back and is shown.
void SetupWindow::scheduleWork(std::function<std::string()> work)
{
    // Both buttons stay off until the answer arrives, so a second request cannot be clicked
    // meanwhile.
    EnableWindow(m_scheduleSet, FALSE);
    EnableWindow(m_scheduleRemove, FALSE);
    m_schedule->start([this, work = std::move(work), runs = m_runs](const Background::Tell &tell) {
        const ScheduleWorkDone done = doScheduleWork(runs, work);
        tell([this, done] {
            const auto &[said, failed, state, stateText] = done;
            m_schedule->ended();
            SetWindowTextW(m_scheduleState, wide(stateText).c_str());
            // The time box follows the scheduler only when a run is set with a known time;
            // otherwise what was typed stays.
            if (state.set && !state.time.empty())
                SetWindowTextW(m_scheduleTime, wide(state.time).c_str());
            if (!said.empty())
                say(said, failed);
            EnableWindow(m_scheduleSet, TRUE);
            // Remove can be pressed only when there is a nightly run to remove.
            EnableWindow(m_scheduleRemove, state.set);
        });
    });
}

void SetupWindow::refreshSchedule()
{
    scheduleWork({});
}

void SetupWindow::setUpSchedule()
{
    // Needed although the button is disabled during such work, because Enter in the time box posts
    // the same command without going through the button.
    if (m_schedule->running())
        return;
    int hour = 0, minute = 0;
    const std::string time(text::trimmed(textOf(m_scheduleTime)));
    if (!parseScheduleTime(time, hour, minute)) {
        say(render(msg::kSetupScheduleBadTime, {time}), true);
        SetFocus(m_scheduleTime);
        // Selects the refused text, so that typing replaces it.
        SendMessageW(m_scheduleTime, EM_SETSEL, 0, -1);
        return;
    }
    // The nightly run reads the saved file, as a copy does.
    if (m_form.state() != SetupForm::State::Loaded || values() != m_form.values()) {
        say(render(msg::kSetupSaveFirst), true);
        return;
    }
    const ScheduleRequest request = scheduleRequestOf(m_runs, hour, minute);
    scheduleWork([request] { return installSchedule(request); });
}

void SetupWindow::removeSchedule()
{
    if (m_schedule->running())
        return;
    // A copy of the path, so that the work needs nothing of this object.
    const std::string file = m_runs.settingsFile;
    scheduleWork([file] {
        // The qualified name reaches the free function; unqualified, it would mean this method,
        // which takes no argument.
        korvaden::removeSchedule(file);
        return render(msg::kScheduleRemoved, {file});
    });
}

void SetupWindow::refreshLastRuns()
{
    SendMessageW(m_lastRuns, LB_RESETCONTENT, 0, 0);
    // Joins the cells with tabs, which the list box expands to the stops set in layout().
    const auto row = [this](const std::vector<std::string> &cells) {
        std::string line;
        for (const std::string &c : cells)
            line += (line.empty() ? "" : "\t") + c;
        SendMessageW(m_lastRuns, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(line).c_str()));
    };
    // The headings are an ordinary first row of the list, so they scroll away with the others.
    row(lastRunHeadings());
    const LastRuns last = lastRuns(m_runs.logFile, 10);
    for (const RunRecord &r : last.runs)
        row(lastRunCells(r));
    // A log that cannot be read is said so; the window goes on.
    if (!last.failure.empty())
        SendMessageW(m_lastRuns, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(last.failure).c_str()));
}

void SetupWindow::say(const std::string &text, bool problem)
{
    // Set before the text changes, because WM_CTLCOLORSTATIC reads it when the status line is
    // painted.
    m_problem = problem;
    SetWindowTextW(m_status, wide(text).c_str());
    InvalidateRect(m_status, nullptr, TRUE);
}

// Tells what is wrong and takes the user to the field. A text field gets its content selected; a
// list only gets the focus. If no field has the error's id, the message alone is shown.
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
        // When this throws, the lines after it are skipped: the note at the top stays, and so does
        // everything typed in the fields.
        m_form.save(values());
        SetWindowTextW(m_message, L"");
        // The emptied note no longer takes three lines, so the fields move up.
        layout();
        say(render(msg::kSetupSaved, {m_form.file()}));
    } catch (const FieldError &error) {
        refuse(error);
    } catch (const std::exception &error) {
        say(errorMessage(error), true);
    }
}

// Puts the caret at the end and replaces the empty selection there with the line. This works on a
// read-only edit, which refuses only the user's typing. The control needs both characters of the
// line end to break the line.
void SetupWindow::appendResult(const std::string &line)
{
    const std::wstring text = wide(line) + L"\r\n";
    const int end = GetWindowTextLengthW(m_results);
    SendMessageW(m_results, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(m_results, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

// One button with two meanings: it starts a test when nothing runs and asks the work to stop
// otherwise.
void SetupWindow::testConnections()
{
    HWND button = GetDlgItem(m_window, kTestId);
    if (m_background->running()) {
        // The same button cancels: told when the test gets to its next step.
        // (Its button stays enabled: disabled with the focus, it would
        // leave the window without one. Pressed again, it does nothing.)
        m_background->stop();
        say("Cancelling the test at its next step...");
        return;
    }
    Settings settings;
    try {
        // Checks the values on screen without saving them, so a change can be tried before it is
        // written. A value it refuses stops here, before any control changes.
        settings = m_form.check(values());
    } catch (const FieldError &error) {
        refuse(error);
        return;
    }
    SetWindowTextW(m_results, L"");
    SetWindowTextW(m_counts, L"");
    say("Testing the connections...");
    // The label stays so until the report arrives and the last function below puts the first one
    // back.
    SetWindowTextW(button, L"Cancel the &test");
    setBusy(true);
    EnableWindow(button, TRUE);
    m_background->start([this, settings](const std::atomic<bool> &stop, const Background::Tell &tell) {
        // What the test finds, as it finds it; the functions run on the
        // window's thread.
        class Told : public CheckObserver {
        public:
            Told(SetupWindow &window, const Background::Tell &tell) : m_window(window), m_tell(tell) {}
            void section(const std::string &title) override
            {
                // The title and the window's pointer are captured by value, because the function
                // may run when this observer no longer exists.
                m_tell([w = &m_window, title] { w->appendResult(title); });
            }
            void item(const CheckItem &found) override
            {
                m_tell([w = &m_window, found] {
                    // Problems begin with "! " and the rest with two spaces, so the texts line up;
                    // details are set in by four.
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
            // Finds the role's list by its id and not by a fixed place. setupFields() must contain
            // copy.Role, since the result is used as an index without a test.
            const int index = int(std::find_if(m_fields.begin(), m_fields.end(),
                                               [](const Field &f) { return f.field->id() == "copy.Role"; })
                                  - m_fields.begin());
            HWND roles = m_fields[std::size_t(index)].control;
            // Saved first, because CB_RESETCONTENT empties the text part along with the list. It
            // is written back after the site's roles are in, so the test never changes the chosen
            // role.
            const std::string role = textOf(roles);
            SendMessageW(roles, CB_RESETCONTENT, 0, 0);
            for (const std::string &key : report.siteRoles)
                SendMessageW(roles, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(key).c_str()));
            SetWindowTextW(roles, wide(role).c_str());
            say(report.verdict(), !report.ready());
            SetWindowTextW(GetDlgItem(m_window, kTestId), L"&Test connections");
            setBusy(false);
        });
    });
}

void SetupWindow::browse(const Field &field)
{
    wchar_t file[MAX_PATH * 4] = {};
    const std::wstring current = wide(textOf(field.control));
    // The chooser opens on the current path. At most 1039 of the buffer's 1040 characters are
    // filled, and the rest is zero, so the text always ends in a null.
    current.copy(file, std::min<std::size_t>(current.size(), MAX_PATH * 4 - 1));
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = m_window;
    chooser.lpstrFile = file;
    chooser.nMaxFile = MAX_PATH * 4;
    // A named variable, since the chooser reads the pointer while it is open.
    const std::wstring title = wide(field.field->key);
    chooser.lpstrTitle = title.c_str();
    // The chooser would otherwise change the process's current directory, and relative paths would
    // then mean something else.
    chooser.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    // False when the user cancels, which leaves the field as it was.
    if (GetOpenFileNameW(&chooser))
        SetWindowTextW(field.control, file);
}

void SetupWindow::openGuide()
{
    const std::string guide = guideFile();
    if (!guide.empty()) {
        const auto done = reinterpret_cast<INT_PTR>(
            ShellExecuteW(m_window, L"open", wide(guide).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW reports success with a value above 32. Anything else falls through to the
        // message, as a missing guide does.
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
    // The quotes keep paths with spaces in one argument. The string is not const because
    // CreateProcessW may write into the command line it is given.
    std::wstring commandLine = L"\"" + program + L"\" --edit-settings --settings \"" + wide(m_form.file()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        say(render(msg::kSetupNoEditor), true);
        return;
    }
    // Closing the handles does not end the new process; this window neither waits for it nor
    // follows it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void SetupWindow::close()
{
    // A copy is asked about first, then stopped as Stop stops it; a test
    // or a preview stops at its next step. The window goes at once; the
    // work settles behind it.
    if (m_copying && busy()) {
        wchar_t title[256] = {};
        GetWindowTextW(m_window, title, 256);
        // As with the removals, Enter answers No, and the copy goes on.
        if (MessageBoxW(m_window, wide(render(msg::kSetupCloseDuringRun)).c_str(), title,
                        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2)
            != IDYES)
            return;
    }
    m_background->stop();
    ShowWindow(m_window, SW_HIDE);
    // The window may be destroyed only after this: WM_DESTROY ends the message loop, and then the
    // caller's window object goes, which the work still uses.
    m_background->wait();
    DestroyWindow(m_window);
}

void SetupWindow::onCommand(int id, int code)
{
    // Turns the id back into a place in m_fields: 2503 is the chooser of field 3. The test on the
    // code lets only a click open it.
    if (id >= kBrowseId && id < kLabelId && code == BN_CLICKED) {
        browse(m_fields[std::size_t(id - kBrowseId)]);
        return;
    }
    // The notification code is not looked at, so a key from the accelerator table, which arrives
    // with code 1, takes the same path as a click, which has code 0.
    switch (id) {
    case kSaveId: save(); break;
    case kTestId: testConnections(); break;
    case kPreviewId: {
        RunRequest request;
        request.mode = RunRequest::Mode::Preview;
        startRun(request);
        break;
    }
    case kCopyId: startRun(RunRequest{}); break;
    case kScheduleSetId: setUpSchedule(); break;
    case kScheduleRemoveId: removeSchedule(); break;
    case kStopId: stop(); break;
    case kAllowId: allowHeldRemovals(); break;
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
        // CreateWindowExW has not returned yet, so the constructor could not have set this.
        // Without it the messages sent during creation would fail the test below.
        static_cast<SetupWindow *>(create->lpCreateParams)->m_window = window;
    }
    auto *self = reinterpret_cast<SetupWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages come before WM_NCCREATE, when no object is stored, and the destructor clears
    // the pointer again; both go to the default procedure.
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
    case kDeliverSchedule:
        m_schedule->deliver();
        return 0;
    case WM_SIZE:
        // Sizes can arrive while the constructor is still running and the controls do not exist.
        if (m_results)
            layout();
        return 0;
    case WM_GETMINMAXINFO: {
        auto *info = reinterpret_cast<MINMAXINFO *>(lParam);
        // The smallest size, in pixels, to which the window can be dragged.
        info->ptMinTrackSize = POINT{800, 600};
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        if (reinterpret_cast<HWND>(lParam) == m_status && m_problem) {
            const HDC dc = reinterpret_cast<HDC>(wParam);
            // Paints a problem in dark red. The text's background and the returned brush have the
            // same colour as the window, so no box shows around the line.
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
            // A text field reached by Tab gets its content selected, as in a dialog box; one
            // reached through a label's accelerator does not.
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
            // Focus on anything but one of this window's controls is not remembered.
            if (focus && IsChild(m_window, focus))
                m_lastFocus = focus;
        } else if (!HIWORD(wParam)) {
            // Only when the window is not minimised. The default procedure would give the focus to
            // the window itself, so the message ends here.
            SetFocus(m_lastFocus ? m_lastFocus : m_window);
        }
        return 0;
    case WM_CLOSE:
        // Kept from the default procedure, which would destroy the window at once; close() may ask
        // first and leave it open.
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

// Runs until WM_DESTROY has posted the quit message, and returns 0 in every case. Each message is
// offered first to the accelerators, then to the time box's Enter, then to the dialog manager, and
// only then dispatched.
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
        // Messages may still be in the queue after the window was destroyed, so its handle is
        // checked each time before use.
        if (IsWindow(window.handle()) && TranslateAcceleratorW(window.handle(), table, &msg))
            continue;
        // Enter in the nightly run's time sets it up.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && msg.hwnd == window.scheduleTime()) {
            // Must come before IsDialogMessageW, which would take Enter for the default button.
            // Posting the button's own command gives both ways the same path through
            // setUpSchedule().
            PostMessageW(window.handle(), WM_COMMAND, MAKEWPARAM(kScheduleSetId, BN_CLICKED), 0);
            continue;
        }
        if (IsWindow(window.handle()) && IsDialogMessageW(window.handle(), &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyAcceleratorTable(table);
    return 0;
}
