#include "app/win32/fprincipal.h"

#include "app/boxtexts.h"
#include "db/text.h"
#include "sync/query/statements.h"
#include "sync/run/press.h"
#include "sync/run/runlog.h"

#include <exception>
#include <stdexcept>

using namespace korvaden;

TForm1 *Form1 = nullptr;

namespace {

constexpr wchar_t kWindowClass[] = L"TForm1";
constexpr int kButton1Id = 101;

// The window's layout as designed, at 96 pixels per inch.
constexpr int kDesignDpi = 96;
constexpr int kDesignFontHeight = 11;   // pixels: 8 point at 96 dpi
constexpr int kDesignZeroHeight = 13;   // height of "0" in that font
constexpr SIZE kClientSize{942, 621};
constexpr RECT kButtonRect{320, 360, 320 + 75, 360 + 25};
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

void registerClass(HINSTANCE instance)
{
    static bool registered = false;
    if (registered)
        return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = TForm1::windowProc;
    wc.hInstance = instance;
    // The executable's main icon, for the caption and the taskbar button.
    wc.hIcon = LoadIconW(instance, L"IDI_ICON1");
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));   // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc))
        throw std::runtime_error(render(msg::kWindowClassNotRegistered));
    registered = true;
}

HFONT createFont(int height)
{
    return CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// Height of the text "0" in `font`, in pixels.
int zeroHeight(HFONT font)
{
    HDC dc = GetDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, L"0", 1, &size);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return size.cy;
}

int screenDpi()
{
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    return dpi;
}

}  // namespace

TForm1::TForm1(const Settings &settings) : logFile(defaultLogFile()), m_settingsFile(settings.file)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    registerClass(instance);

    // The classic density rule: the font follows the screen's density, and
    // when the height of "0" in it is no longer 13 pixels, the layout
    // follows the font. At 96 dpi nothing changes.
    const int dpi = screenDpi();
    const bool designDpi = dpi == kDesignDpi;
    m_font = createFont(designDpi ? kDesignFontHeight : MulDiv(kDesignFontHeight, dpi, kDesignDpi));
    const int scaleBy = designDpi ? kDesignZeroHeight : zeroHeight(m_font);
    const auto scale = [scaleBy](LONG v) { return MulDiv(v, scaleBy, kDesignZeroHeight); };

    RECT frame{0, 0, scale(kClientSize.cx), scale(kClientSize.cy)};
    AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
    m_window = CreateWindowExW(0, kWindowClass, L"Form1", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                               frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                               instance, this);
    if (!m_window) {
        DeleteObject(m_font);
        throw std::runtime_error(render(msg::kWindowNotCreated));
    }
    Button1 = CreateWindowExW(0, L"BUTTON", L"Button1",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                              scale(kButtonRect.left), scale(kButtonRect.top),
                              scale(kButtonRect.right - kButtonRect.left),
                              scale(kButtonRect.bottom - kButtonRect.top), m_window,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButton1Id)), instance, nullptr);
    SendMessageW(m_window, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    SendMessageW(Button1, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);

    try {
        dbplova = std::make_unique<Connection>(settings.dbplova);
        dbkorvaden = std::make_unique<Connection>(settings.dbkorvaden);
        qalumnos = makeQalumnos(*dbplova);
        qesta = makeQesta(*dbkorvaden);
        qinsertar = makeQinsertar(*dbkorvaden);
        // Finishing the connections opens them: the school's, then the site's.
        dbplova->open();
        dbkorvaden->open();
        // Then the site's engines and the configured role, once for every press.
        m_site = checkSite(*dbkorvaden, settings.copy.role);
        m_site.recordWritten = settings.updates.has_value();
    } catch (...) {
        release();
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
        DeleteObject(m_font);
        throw;
    }
}

TForm1::~TForm1()
{
    release();
    if (IsWindow(m_window)) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    DeleteObject(m_font);
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::release()
{
    qinsertar.reset();
    qesta.reset();
    qalumnos.reset();
    dbkorvaden.reset();
    dbplova.reset();
}

void TForm1::show(int showCommand)
{
    switch (showCommand) {
    case SW_SHOWMAXIMIZED:
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE:
        break;
    default:
        showCommand = SW_SHOWNORMAL;
    }
    m_quitOnDestroy = true;
    ShowWindow(m_window, showCommand);
    UpdateWindow(m_window);
    focusButton();
}

void TForm1::focusButton()
{
    // The only control holds the focus, and a focused push button is the
    // default one: drawn so, and pressed by Enter as well as Space.
    SetFocus(Button1);
    SendMessageW(Button1, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

void TForm1::Button1Click(TForm1 *sender)
{
    (void)sender;
    loggedPress(logFile, m_settingsFile, *qalumnos, *qesta, *qinsertar, m_site);
}

void TForm1::pressed()
{
    try {
        Button1Click(this);
    } catch (const std::exception &error) {
        // The event box: owned by the active window, captioned with the
        // application's title; its owner is disabled while it shows.
        const std::wstring text = text::toWide(eventErrorText(errorMessage(error)));
        const std::wstring title = text::toWide(applicationTitle(executablePath()));
        HWND owner = GetActiveWindow();
        MessageBoxW(owner ? owner : m_window, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
    }
}

LRESULT CALLBACK TForm1::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *form = reinterpret_cast<TForm1 *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form && form->m_window == window)
        return form->onMessage(message, wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT TForm1::onMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == kButton1Id && HIWORD(wParam) == BN_CLICKED) {
            pressed();
            return 0;
        }
        break;   // Escape's IDCANCEL and the rest do nothing
    case DM_GETDEFID:
        return MAKELRESULT(kButton1Id, DC_HASDEFID);
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) {
            focusButton();
            return 0;
        }
        break;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wParam) {
            // The session ends and the process with it, right after this
            // message: close as a normal close does, now, and end with 0.
            release();
            ExitProcess(0);
        }
        return 0;
    case WM_CLOSE:
        DestroyWindow(m_window);
        return 0;
    case WM_DESTROY:
        if (m_quitOnDestroy)
            PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}

int runMessageLoop(TForm1 &form)
{
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1)
            break;
        // The dialog manager's keyboard: Enter presses the default (focused)
        // button, Space the focused one, Tab and the arrows move the focus
        // among the controls, of which there is one.
        if (IsDialogMessageW(form.handle(), &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return got == 0 ? static_cast<int>(msg.wParam) : 0;
}
