// Process entry and hidden command window (Windows).
#include <windows.h>

#include "app/CommandProtocol.h"
#include "app/MainModule.h"
#include "app/WindowIds.h"
#include "caas/Power.h"
#include "durezoviz/Logger.h"

using DuRezoviz::CQvLogger;

namespace {

constexpr int kMaxLoadString = 100;
WCHAR g_title[kMaxLoadString];
WCHAR g_windowClass[kMaxLoadString];
const wchar_t kInstanceMutex[] = L"" DC_INSTANCE_MUTEX;

LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COPYDATA: {
        const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!cds) return 0;
        return app::HandleCommand(static_cast<uint32_t>(cds->dwData), cds->lpData, cds->cbData);
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDM_EXIT:
            DestroyWindow(hWnd);
            return 0;
        case ID_LOGIN_TEST:
        case ID_LOGOUT_TEST:
            return 0;
        default:
            return DefWindowProcW(hWnd, message, wParam, lParam);
        }
    case WM_POWERBROADCAST:
        // Back from sleep: the voice account may be gone at its registrar, a call may have
        // ended meanwhile.
        if (wParam == PBT_APMRESUMEAUTOMATIC) caas::SystemResumed();
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

void RegisterWindowClass(HINSTANCE instance) {
    WNDCLASSEXW wcex = {};
    wcex.cbSize = sizeof(WNDCLASSEXW);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = WndProc;
    wcex.hInstance = instance;
    wcex.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_ZURAZIRORODI));
    wcex.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wcex.lpszMenuName = MAKEINTRESOURCEW(IDC_ZURAZIRORODI);
    wcex.lpszClassName = g_windowClass;
    wcex.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SMALL));
    RegisterClassExW(&wcex);
}

void Shutdown(HANDLE mutex) {
    CMainModule::Instance()->Uninitialize();
    CMainModule::DestroyInstance();
    CloseHandle(mutex);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    if (!mutex) return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 0;
    }

    if (!CMainModule::Instance()->Initialize()) {
        CQvLogger::Error("MainModule 初始化失败");
        Shutdown(mutex);
        return 0;
    }
    CQvLogger::Info("MainModule 初始化成功");

    LoadStringW(instance, IDS_APP_TITLE, g_title, kMaxLoadString);
    LoadStringW(instance, IDC_ZURAZIRORODI, g_windowClass, kMaxLoadString);
    RegisterWindowClass(instance);

    HWND hWnd = CreateWindowExW(0, g_windowClass, g_title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                nullptr, nullptr, instance, nullptr);
    if (!hWnd) {
        CQvLogger::Error("执行应用程序初始化失败");
        Shutdown(mutex);
        return 0;
    }

    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDC_ZURAZIRORODI));
    MSG msg = {};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    Shutdown(mutex);
    CQvLogger::Info("程序正常退出");
    CQvLogger::shutdown();
    return static_cast<int>(msg.wParam);
}
