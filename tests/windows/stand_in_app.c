/* A stand-in for zorvell.exe in the installer's check without a cross-built program: a window
 * with the program's title, so that the check can see the installed program open. */
#include <windows.h>

static LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show)
{
    (void)previous;
    (void)command_line;
    WNDCLASSW window_class = { 0 };
    window_class.lpfnWndProc = on_message;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"zorvell-stand-in";
    RegisterClassW(&window_class);
    HWND window = CreateWindowW(L"zorvell-stand-in",
        L"Ostrika\u89c6\u9891\u6279\u91cf\u4e0b\u8f7d\u5de5\u5177 (stand-in)", WS_OVERLAPPEDWINDOW,
        CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, NULL, NULL, instance, NULL);
    ShowWindow(window, show);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
