#pragma once
// Resource identifiers of the command window.
#define IDS_APP_TITLE 103
#define IDR_MAINFRAME 109
#define IDC_ZURAZIRORODI 109
#define IDI_ZURAZIRORODI 107
#define IDI_SMALL 108
#define IDM_ABOUT 104
#define IDM_EXIT 105
#define ID_LOGIN_TEST 32773
#define ID_LOGOUT_TEST 32775
