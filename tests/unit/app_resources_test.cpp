// The resources of the Windows program as the desktop application and Windows see them:
// title and class strings, icons, the Chinese menu and the accelerators. The program is
// loaded as a data file from its place in the build tree (src/app beside tests/), so this
// also proves the .rc survived windres with its UTF-8 texts, and that the string table the
// window takes its class and title from says what app/WindowIds.h says.
#include <gtest/gtest.h>

#include "app/WindowIds.h"

// The bytes the desktop application looks for; a change to the header must fail here.
TEST(WindowIds, FixedNamesAndCodes) {
    EXPECT_STREQ("ZURAZIRORODIWNDCLASS", app::kWindowClass);
    EXPECT_STREQ("qvdialclientwindow", app::kWindowTitle);
    EXPECT_STREQ("1AE10684-2C02-4862-AB5C-DA5C4F5FE287", app::kInstanceMutex);
    EXPECT_EQ(1u, app::kCommandLogin);
    EXPECT_EQ(2u, app::kCommandLogout);
    EXPECT_EQ(105u, app::kCommandExit);
    struct Id {
        int value, fixed;
    } ids[] = {{IDS_APP_TITLE, 103}, {IDM_ABOUT, 104}, {IDM_EXIT, 105},        {IDI_ZURAZIRORODI, 107},
               {IDI_SMALL, 108},     {IDC_ZURAZIRORODI, 109}, {ID_LOGIN_TEST, 32773}, {ID_LOGOUT_TEST, 32775}};
    for (const Id& id : ids) EXPECT_EQ(id.fixed, id.value);
}

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring ProgramPath() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir = dir.substr(0, dir.find_last_of(L"\\/"));            // <build>/tests
    dir = dir.substr(0, dir.find_last_of(L"\\/"));            // <build>
    return dir + L"\\src\\app\\ZURaziRorodi.exe";
}

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryExW(ProgramPath().c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(nullptr, module) << "cannot load the program as a data file; error " << GetLastError();
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
    }
    std::wstring String(UINT id) {
        wchar_t buf[100] = {};
        int n = LoadStringW(module, id, buf, 100);
        return std::wstring(buf, n > 0 ? n : 0);
    }
    HMODULE module = nullptr;
};

// What the window registers and creates itself with (Entry_win.cpp loads both strings).
TEST_F(Resources, StringTableAgreesWithWindowIds) {
    struct Entry {
        UINT id;
        const wchar_t* header;
    } table[] = {{IDS_APP_TITLE, L"" DC_WINDOW_TITLE}, {IDC_ZURAZIRORODI, L"" DC_WINDOW_CLASS}};
    for (const Entry& e : table) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(e.header, String(e.id));
    }
}

TEST_F(Resources, IconsInSimplifiedChinese) {
    const WORD lang = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    for (int id : {IDI_ZURAZIRORODI, IDI_SMALL}) {
        SCOPED_TRACE(id);
        EXPECT_NE(nullptr, FindResourceExW(module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
                                           MAKEINTRESOURCEW(id), lang));
    }
    EXPECT_NE(nullptr, FindResourceExW(module, MAKEINTRESOURCEW(4) /* RT_MENU */,
                                       MAKEINTRESOURCEW(IDC_ZURAZIRORODI), lang));
}

TEST_F(Resources, MenuWithItsChineseTexts) {
    HMENU menu = LoadMenuW(module, MAKEINTRESOURCEW(IDC_ZURAZIRORODI));
    ASSERT_NE(nullptr, menu);
    auto text = [](HMENU m, UINT pos) {
        wchar_t buf[64] = {};
        int n = GetMenuStringW(m, pos, buf, 64, MF_BYPOSITION);
        return std::wstring(buf, n > 0 ? n : 0);
    };
    ASSERT_EQ(2, GetMenuItemCount(menu));
    EXPECT_EQ(L"文件(&F)", text(menu, 0));
    EXPECT_EQ(L"帮助(&H)", text(menu, 1));

    HMENU file = GetSubMenu(menu, 0);
    ASSERT_EQ(1, GetMenuItemCount(file));
    EXPECT_EQ(static_cast<UINT>(IDM_EXIT), GetMenuItemID(file, 0));
    EXPECT_EQ(L"退出(&X)", text(file, 0));

    struct Item {
        UINT id;
        const wchar_t* text;
    } help[] = {{IDM_ABOUT, L"关于(&A) ..."}, {ID_LOGIN_TEST, L"登录测试"}, {ID_LOGOUT_TEST, L"登出测试"}};
    HMENU helpMenu = GetSubMenu(menu, 1);
    ASSERT_EQ(3, GetMenuItemCount(helpMenu));
    for (UINT i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(help[i].id, GetMenuItemID(helpMenu, static_cast<int>(i)));
        EXPECT_EQ(help[i].text, text(helpMenu, i));
    }
    DestroyMenu(menu);
}

TEST_F(Resources, AltQuestionMarkAndAltSlashOpenAbout) {
    HACCEL table = LoadAcceleratorsW(module, MAKEINTRESOURCEW(IDC_ZURAZIRORODI));
    ASSERT_NE(nullptr, table);
    std::vector<ACCEL> entries(static_cast<size_t>(CopyAcceleratorTableW(table, nullptr, 0)));
    ASSERT_EQ(2u, entries.size());
    CopyAcceleratorTableW(table, entries.data(), static_cast<int>(entries.size()));
    EXPECT_EQ('?', entries[0].key);
    EXPECT_EQ('/', entries[1].key);
    for (const ACCEL& a : entries) {
        EXPECT_EQ(IDM_ABOUT, a.cmd);
        EXPECT_TRUE(a.fVirt & FALT);
        EXPECT_FALSE(a.fVirt & FVIRTKEY);  // character accelerators
    }
    DestroyAcceleratorTable(table);
}

}  // namespace

#else

TEST(Resources, WindowsOnly) { GTEST_SKIP() << "the resources belong to the Windows program"; }

#endif
