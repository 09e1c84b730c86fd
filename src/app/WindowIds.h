#pragma once
// The names and numbers of the command window, in one place: the process entry of both
// platforms, the resource script, qvdialctl and the tests take them from here.
//
// Class, title and mutex name are what the desktop application looks for: never change
// their bytes. The window loads class and title from its string table at start-up (the
// resource script puts these same macros there), so the table and this header cannot
// drift apart.
//
// Plain #defines at the top, because windres reads this file too (it preprocesses the .rc
// with the C preprocessor, defines RC_INVOKED and understands nothing but #define); the
// C++ names below are for the code.

#define DC_WINDOW_CLASS "ZURAZIRORODIWNDCLASS"
#define DC_WINDOW_TITLE "qvdialclientwindow"
#define DC_INSTANCE_MUTEX "1AE10684-2C02-4862-AB5C-DA5C4F5FE287"

// WM_COPYDATA dwData: the commands of the desktop application (payload "callid#callsecret").
#define DC_COPYDATA_LOGIN 1
#define DC_COPYDATA_LOGOUT 2
// The status query (qvdialctl status; see app/CommandChannel.h): an unlikely number, so that
// no command a desktop application sends by mistake reads as one.
#define DC_COPYDATA_STATUS 0x51565354

// Resources: the string table's entries, icons, menu and accelerators (all under 109),
// and the menu's WM_COMMAND ids.
#define IDS_APP_TITLE 103    // string: the window title
#define IDC_ZURAZIRORODI 109 // string: the window class; also the menu and accelerators
#define IDR_MAINFRAME 109
#define IDI_ZURAZIRORODI 107
#define IDI_SMALL 108
#define IDM_ABOUT 104
#define IDM_EXIT 105         // File/Exit: destroys the window (qvdialctl exit sends it)
#define ID_LOGIN_TEST 32773
#define ID_LOGOUT_TEST 32775

#ifndef RC_INVOKED
#include <cstdint>

namespace app {

constexpr const char kWindowClass[] = DC_WINDOW_CLASS;
constexpr const char kWindowTitle[] = DC_WINDOW_TITLE;
constexpr const char kInstanceMutex[] = DC_INSTANCE_MUTEX;

constexpr uint32_t kCommandLogin = DC_COPYDATA_LOGIN;
constexpr uint32_t kCommandLogout = DC_COPYDATA_LOGOUT;
constexpr uint32_t kCommandExit = IDM_EXIT;
constexpr uint32_t kCommandStatus = DC_COPYDATA_STATUS;

}  // namespace app
#endif
