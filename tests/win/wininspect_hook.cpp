// The part of wininspect that runs inside the inspected program.
//
// Some facts of a window cannot be read from another process: its font and
// its class's background brush are handles of the program's own (Wine does
// not even pass WM_GETFONT between processes), and which system icon a
// message box shows is only known by comparing handles inside the program.
// wininspect hooks the window's thread with this library (WH_CALLWNDPROC),
// so Windows loads it into the program, and sends the window the message
// "wininspect.query" with its own window in wParam. The hook answers with
// WM_COPYDATA: UTF-16 text of "key: value" lines.
#include <windows.h>

#include <string>

namespace {

UINT queryMessage()
{
    static const UINT message = RegisterWindowMessageW(L"wininspect.query");
    return message;
}

std::wstring hexColour(COLORREF c)
{
    wchar_t buffer[16];
    wsprintfW(buffer, L"%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
    return buffer;
}

bool isClass(HWND window, const wchar_t *name)
{
    wchar_t buffer[64] = {};
    GetClassNameW(window, buffer, 64);
    return lstrcmpiW(buffer, name) == 0;
}

void fontFacts(HWND control, const std::wstring &prefix, std::wstring &out)
{
    const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    if (!font) {
        out += prefix + L"font: none (the system font)\n";
        return;
    }
    LOGFONTW lf{};
    if (GetObjectW(font, sizeof lf, &lf) != sizeof lf) {
        out += prefix + L"font: not a font\n";
        return;
    }
    out += prefix + L"font: " + lf.lfFaceName + L"\n";
    out += prefix + L"font-height: " + std::to_wstring(lf.lfHeight) + L"\n";
    out += prefix + L"font-weight: " + std::to_wstring(lf.lfWeight) + L"\n";
    // The face the text is actually drawn with.
    HDC dc = GetDC(control);
    const HGDIOBJ old = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    out += prefix + L"font-drawn-with: " + face + L"\n";
    out += prefix + L"font-pixel-height: " + std::to_wstring(metrics.tmHeight - metrics.tmInternalLeading) + L"\n";
}

std::wstring facts(HWND window)
{
    std::wstring out;
    // The class's background: a system colour (index + 1) or a brush.
    const auto brush = static_cast<ULONG_PTR>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
    if (!brush) {
        out += L"background: none\n";
    } else if (brush <= COLOR_MENUBAR + 1) {
        const int index = static_cast<int>(brush) - 1;
        out += L"background: system colour " + std::to_wstring(index)
               + (index == COLOR_BTNFACE ? L" (COLOR_BTNFACE)" : L"") + L"\n";
        out += L"background-colour: " + hexColour(GetSysColor(index)) + L"\n";
    } else {
        LOGBRUSH lb{};
        if (GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof lb, &lb) == sizeof lb)
            out += L"background: brush\nbackground-colour: " + hexColour(lb.lbColor) + L"\n";
        else
            out += L"background: not a brush\n";
    }
    // The class's icon, for the caption and the taskbar button: the
    // program's own, not the system's default one.
    const auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON));
    out += std::wstring(L"class-icon: ")
           + (!icon ? L"none" : icon == LoadIconW(nullptr, IDI_APPLICATION) ? L"the system's" : L"its own")
           + L"\n";
    fontFacts(window, L"window-", out);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (isClass(child, L"Button")) {
            fontFacts(child, L"button-", out);
        } else if (isClass(child, L"Static") && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            // A message box's icon: which of the system icons it is.
            const auto shown = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
            const struct {
                LPCWSTR id;
                const wchar_t *name;
            } kinds[] = {{IDI_HAND, L"error"}, {IDI_EXCLAMATION, L"warning"}, {IDI_ASTERISK, L"information"},
                         {IDI_QUESTION, L"question"}};
            const wchar_t *kind = shown ? L"unknown" : L"none";
            for (const auto &k : kinds)
                if (shown && LoadIconW(nullptr, k.id) == shown)
                    kind = k.name;
            out += std::wstring(L"icon: ") + kind + L"\n";
        }
    }
    return out;
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK wininspectCallWndProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION) {
        const auto *call = reinterpret_cast<const CWPSTRUCT *>(lParam);
        if (call->message == queryMessage() && call->wParam) {
            const std::wstring text = facts(call->hwnd);
            COPYDATASTRUCT data{};
            data.dwData = 0x77696e73;   // "wins"
            data.cbData = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
            data.lpData = const_cast<wchar_t *>(text.c_str());
            SendMessageW(reinterpret_cast<HWND>(call->wParam), WM_COPYDATA,
                         reinterpret_cast<WPARAM>(call->hwnd), reinterpret_cast<LPARAM>(&data));
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
