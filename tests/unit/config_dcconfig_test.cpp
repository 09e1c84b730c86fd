// CDCConfig::Load against files written into a private temporary folder.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/DCConfig.h"
#include "framework/FilePath.h"
#include "support/ChineseFolder.h"
#include "support/TempDir.h"

using DuRezoviz::CDCConfig;
using DuRezoviz::ConfigLoadStatus;
using DuRezoviz::ConfigAtoi;
using dctest::TempDir;
namespace fs = std::filesystem;

namespace {

struct Expected {
    std::string loginUrl = CDCConfig::kDefaultLoginUrl;
    int32_t ncLogin = 5;
    int32_t port = 11111;
    int32_t heartbeat = 6;
    int32_t rcsLogin = 125;
    int32_t tcpConnect = 5;
    std::vector<std::string> domains;
};

void ExpectConfig(const CDCConfig& c, const Expected& e) {
    EXPECT_EQ(c.m_loginUrl, e.loginUrl);
    EXPECT_EQ(c.m_ncLoginInterval, e.ncLogin);
    EXPECT_EQ(c.m_businessPort, e.port);
    EXPECT_EQ(c.m_ncHeartbeatInterval, e.heartbeat);
    EXPECT_EQ(c.m_rcsLoginInterval, e.rcsLogin);
    EXPECT_EQ(c.m_ncTcpConnectInterval, e.tcpConnect);
    EXPECT_EQ(c.m_businessDomains, e.domains);
}

struct LoadCase {
    const char* name;
    std::string xml;
    Expected expected;
};

std::vector<LoadCase> LoadCases() {
    std::vector<LoadCase> cases;
    auto add = [&](const char* name, std::string xml, auto change) {
        Expected e;
        change(e);
        cases.push_back({name, std::move(xml), std::move(e)});
    };
    auto none = [](Expected&) {};

    add("only_root", "<root/>", none);
    add("no_root_element", "<config><LoginUrl>http://x/</LoginUrl><BusinessPort>1</BusinessPort></config>",
        none);
    add("declaration_and_every_key",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<root>\n"
        "  <LoginUrl>http://10.1.2.3:8080/index.php?module=interface&amp;action=getims</LoginUrl>\n"
        "  <NCLoginInterval>7</NCLoginInterval>\n"
        "  <BusinessDomains><Domain>a.example</Domain><Domain>b.example</Domain></BusinessDomains>\n"
        "  <BusinessPort>2345</BusinessPort>\n"
        "  <NCHeartbeatInterval>8</NCHeartbeatInterval>\n"
        "  <NCTcpConnectInterval>9</NCTcpConnectInterval>\n"
        "  <RCSLoginInterval>60</RCSLoginInterval>\n"
        "</root>\n",
        [](Expected& e) {
            e.loginUrl = "http://10.1.2.3:8080/index.php?module=interface&action=getims";
            e.ncLogin = 7;
            e.port = 2345;
            e.heartbeat = 8;
            e.tcpConnect = 9;
            e.rcsLogin = 60;
            e.domains = {"a.example", "b.example"};
        });
    add("element_order_does_not_matter",
        "<root><RCSLoginInterval>1</RCSLoginInterval><BusinessPort>2</BusinessPort>"
        "<LoginUrl>u</LoginUrl></root>",
        [](Expected& e) {
            e.rcsLogin = 1;
            e.port = 2;
            e.loginUrl = "u";
        });
    add("two_domains_in_file_order_duplicates_kept",
        "<root><BusinessDomains><Domain>z.example</Domain><Domain>a.example</Domain>"
        "<Domain>z.example</Domain></BusinessDomains></root>",
        [](Expected& e) { e.domains = {"z.example", "a.example", "z.example"}; });
    add("empty_domains_skipped",
        "<root><BusinessDomains><Domain>first</Domain><Domain></Domain><Domain/>"
        "<Domain><!-- none --></Domain><Domain>last</Domain></BusinessDomains></root>",
        [](Expected& e) { e.domains = {"first", "last"}; });
    add("other_children_of_domains_ignored",
        "<root><BusinessDomains><Host>h</Host><Domain>d1</Domain><Note>n</Note><Domain>d2</Domain>"
        "</BusinessDomains></root>",
        [](Expected& e) { e.domains = {"d1", "d2"}; });
    add("only_first_BusinessDomains_read",
        "<root><BusinessDomains><Domain>one</Domain></BusinessDomains>"
        "<BusinessDomains><Domain>two</Domain></BusinessDomains></root>",
        [](Expected& e) { e.domains = {"one"}; });
    add("trailing_text_gives_leading_number", "<root><NCLoginInterval>10s</NCLoginInterval></root>",
        [](Expected& e) { e.ncLogin = 10; });
    add("not_a_number_gives_zero", "<root><NCLoginInterval>abc</NCLoginInterval></root>",
        [](Expected& e) { e.ncLogin = 0; });
    add("negative_numbers_kept",
        "<root><NCHeartbeatInterval>-3</NCHeartbeatInterval><BusinessPort>-1</BusinessPort></root>",
        [](Expected& e) {
            e.heartbeat = -3;
            e.port = -1;
        });
    add("huge_numbers_clamped",
        "<root><BusinessPort>99999999999999999999999</BusinessPort>"
        "<RCSLoginInterval>-99999999999999999999999</RCSLoginInterval></root>",
        [](Expected& e) {
            e.port = INT32_MAX;
            e.rcsLogin = INT32_MIN;
        });
    add("blanks_around_a_number", "<root><NCTcpConnectInterval>\n  12 \n</NCTcpConnectInterval></root>",
        [](Expected& e) { e.tcpConnect = 12; });
    add("empty_element_keeps_default",
        "<root><NCLoginInterval></NCLoginInterval><BusinessPort/><LoginUrl></LoginUrl></root>", none);
    add("element_first_child_not_text_keeps_default",
        "<root><BusinessPort><!-- c -->7</BusinessPort><LoginUrl><b>x</b>y</LoginUrl></root>", none);
    add("LoginUrl_twice_first_wins",
        "<root><LoginUrl>http://first/</LoginUrl><LoginUrl>http://second/</LoginUrl></root>",
        [](Expected& e) { e.loginUrl = "http://first/"; });
    add("nested_keys_are_not_root_keys",
        "<root><group><BusinessPort>1</BusinessPort><Domain>x</Domain></group></root>", none);
    add("attributes_ignored", "<root version=\"2\"><BusinessPort value=\"9\">3</BusinessPort></root>",
        [](Expected& e) { e.port = 3; });
    add("whitespace_around_host_kept",
        "<root><BusinessDomains><Domain>  host.example\t\n</Domain></BusinessDomains>"
        "<LoginUrl> http://h/ </LoginUrl></root>",
        [](Expected& e) {
            e.domains = {"  host.example\t\n"};
            e.loginUrl = " http://h/ ";
        });
    add("entity_and_character_references_decoded",
        "<root><LoginUrl>http://h/i.php?a=1&amp;b=&lt;2&gt;&amp;c=&#51;&#x34;&quot;&apos;</LoginUrl>"
        "<BusinessDomains><Domain>&#104;ost</Domain></BusinessDomains></root>",
        [](Expected& e) {
            e.loginUrl = "http://h/i.php?a=1&b=<2>&c=34\"'";
            e.domains = {"host"};
        });
    add("cdata_text_taken_as_is", "<root><LoginUrl><![CDATA[http://h/?a=1&b=2]]></LoginUrl></root>",
        [](Expected& e) { e.loginUrl = "http://h/?a=1&b=2"; });
    add("first_root_only",
        "<root><BusinessPort>1</BusinessPort></root><root><BusinessPort>2</BusinessPort></root>",
        [](Expected& e) { e.port = 1; });
    add("utf8_text_byte_for_byte",
        "\xEF\xBB\xBF<root><BusinessDomains><Domain>\xE4\xB8\xAD.example</Domain></BusinessDomains></root>",
        [](Expected& e) { e.domains = {"\xE4\xB8\xAD.example"}; });
    return cases;
}

}  // namespace

TEST(ConfigDefaults, ConstructedObjectHoldsTheDefaults) {
    CDCConfig config;
    ExpectConfig(config, Expected{});
    EXPECT_EQ(std::string(CDCConfig::kDefaultLoginUrl),
              "http://127.0.0.1/index.php?module=interface&controller=soft&action=getims");
}

TEST(ConfigLoad, TableOfFiles) {
    TempDir dir;
    for (const LoadCase& c : LoadCases()) {
        SCOPED_TRACE(c.name);
        CDCConfig config;
        ASSERT_TRUE(config.Load(dir.Write(std::string(c.name) + ".xml", c.xml)));
        ExpectConfig(config, c.expected);
    }
}

// A failed load changes nothing: start from a loaded, non-default object so that a
// reset to defaults or an emptied domain list would show.
TEST(ConfigLoad, FailedLoadLeavesEveryMemberUntouched) {
    TempDir dir;
    const std::string good = dir.Write(
        "good.xml",
        "<root><LoginUrl>http://kept/</LoginUrl><NCLoginInterval>11</NCLoginInterval>"
        "<BusinessPort>22</BusinessPort><NCHeartbeatInterval>33</NCHeartbeatInterval>"
        "<NCTcpConnectInterval>44</NCTcpConnectInterval><RCSLoginInterval>55</RCSLoginInterval>"
        "<BusinessDomains><Domain>kept.example</Domain></BusinessDomains></root>");
    Expected loaded;
    loaded.loginUrl = "http://kept/";
    loaded.ncLogin = 11;
    loaded.port = 22;
    loaded.heartbeat = 33;
    loaded.tcpConnect = 44;
    loaded.rcsLogin = 55;
    loaded.domains = {"kept.example"};

    struct Bad {
        const char* name;
        const char* content;  // null: the file does not exist
        ConfigLoadStatus status;
        const char* problem;  // a part of the words the start-up prints
    } const bad[] = {
        {"missing_file", nullptr, ConfigLoadStatus::Missing, "does not exist"},
        {"not_xml", "this is not xml at all", ConfigLoadStatus::NotXml, "not well-formed XML"},
        {"empty_file", "", ConfigLoadStatus::Empty, "empty"},
        {"only_blanks", "  \n\t ", ConfigLoadStatus::Empty, "empty"},
        {"truncated", "<root><LoginUrl>http://new/</LoginUrl><BusinessDomains><Domain>x",
         ConfigLoadStatus::NotXml, "not well-formed XML"},
        {"mismatched_tags", "<root><BusinessPort>1</Port></root>", ConfigLoadStatus::NotXml, "(line 1: "},
        {"unclosed_comment", "<root><!-- <BusinessPort>1</BusinessPort></root>", ConfigLoadStatus::NotXml,
         "not well-formed XML"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        CDCConfig config;
        ASSERT_TRUE(config.Load(good));
        const std::string path =
            b.content ? dir.Write(std::string(b.name) + ".xml", b.content) : dir.PathOf("absent.xml");
        EXPECT_FALSE(config.Load(path));
        ExpectConfig(config, loaded);
        EXPECT_EQ(b.status, config.m_loadStatus);
        EXPECT_NE(std::string::npos, config.m_loadProblem.find(b.problem)) << config.m_loadProblem;
    }

    CDCConfig fresh;
    EXPECT_FALSE(fresh.Load(dir.PathOf("absent.xml")));
    ExpectConfig(fresh, Expected{});
}

// Well-formed files that still give no settings load (true, defaults) but say why, so that
// the start-up can refuse them; a good load after a bad one clears the problem.
TEST(ConfigLoad, StatusOfWellFormedFiles) {
    TempDir dir;
    struct {
        const char* name;
        const char* content;
        ConfigLoadStatus status;
        const char* problem;
    } const cases[] = {
        {"wrong_root", "<config><BusinessPort>1</BusinessPort></config>", ConfigLoadStatus::NoRoot,
         "the top-level element is <config>, not <root>"},
        {"declaration_only", "<?xml version=\"1.0\"?>\n", ConfigLoadStatus::Empty, "no XML element"},
        {"comment_only", "<!-- <root/> -->", ConfigLoadStatus::Empty, "no XML element"},
        {"root", "<root/>", ConfigLoadStatus::Loaded, ""},
        {"root_after_comment", "<!-- x --><root><BusinessPort>7</BusinessPort></root>", ConfigLoadStatus::Loaded,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDCConfig config;
        EXPECT_FALSE(config.Load(dir.PathOf("absent.xml")));
        EXPECT_TRUE(config.Load(dir.Write(std::string(c.name) + ".xml", c.content)));
        EXPECT_EQ(c.status, config.m_loadStatus);
        if (*c.problem) {
            EXPECT_NE(std::string::npos, config.m_loadProblem.find(c.problem)) << config.m_loadProblem;
        } else {
            EXPECT_EQ("", config.m_loadProblem);
        }
    }
}

// What a load ignores is named, one warning each, in document order, so that a misspelt
// key does not leave the defaults in place silently; what it reads is unchanged.
TEST(ConfigLoad, WarningsNameWhatIsIgnored) {
    TempDir dir;
    const std::string keys =
        "the keys are LoginUrl, NCLoginInterval, BusinessDomains, BusinessPort, NCHeartbeatInterval, "
        "NCTcpConnectInterval, RCSLoginInterval";
    struct {
        const char* name;
        const char* content;
        std::vector<std::string> warnings;
        size_t domains;
    } const cases[] = {
        {"clean", "<root><BusinessPort>7</BusinessPort><BusinessDomains><Domain>a</Domain></BusinessDomains></root>", {},
         1},
        {"misspelt domains",
         "<root>\n<BusinesDomains><Domain>a</Domain></BusinesDomains>\n</root>",
         {"unknown element <BusinesDomains> under <root> (line 2), ignored; " + keys}, 0},
        {"case matters", "<root><businessport>7</businessport></root>",
         {"unknown element <businessport> under <root> (line 1), ignored; " + keys}, 0},
        {"inside the domain list",
         "<root><BusinessDomains><Domian>a</Domian><Domain/><Domain>b</Domain></BusinessDomains></root>",
         {"unknown element <Domian> under <BusinessDomains> (line 1), ignored; a domain is a <Domain>",
          "<Domain> without text (line 1), skipped"},
         1},
        {"empty key and a key twice", "<root><BusinessPort/>\n<LoginUrl>x</LoginUrl><LoginUrl>y</LoginUrl></root>",
         {"<BusinessPort> without text (line 1), the default is kept",
          "<LoginUrl> given again (line 2), ignored: the first one is used"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDCConfig config;
        ASSERT_TRUE(config.Load(dir.Write(std::string(c.name) + ".xml", c.content)));
        EXPECT_EQ(ConfigLoadStatus::Loaded, config.m_loadStatus);
        EXPECT_EQ(c.warnings, config.m_warnings);
        EXPECT_EQ(c.domains, config.m_businessDomains.size());
    }
}

#ifndef _WIN32
// A folder in the file's place opens on Linux but cannot be read.
TEST(ConfigLoad, FolderInPlaceOfTheFileIsUnreadable) {
    TempDir dir;
    fs::create_directories(dir.PathOf("folder.xml"));
    CDCConfig config;
    EXPECT_FALSE(config.Load(dir.PathOf("folder.xml")));
    EXPECT_EQ(ConfigLoadStatus::Unreadable, config.m_loadStatus);
    EXPECT_NE("", config.m_loadProblem);
}
#endif

// A readable file replaces the domain list even when it has no "root": the list is the
// file's, never an accumulation over loads; the other members keep their values.
// The program's folder may be named in Chinese (with a blank): ZURaziRorodi.xml is read from
// there, and its Chinese text comes through as UTF-8.
TEST(ConfigLoad, LoadsFromAChineseFolder) {
    TempDir tmp;
    dctest::ChineseFolder folder{tmp};
    const std::string path = folder.Utf8Of("ZURaziRorodi.xml");
    std::FILE* f = DuRezoviz::OpenFile(path, "wb");
    ASSERT_TRUE(f);
    std::fputs("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><LoginUrl>http://127.0.0.1/登录</LoginUrl>"
               "<BusinessPort>2345</BusinessPort><BusinessDomains><Domain>拨号.example</Domain></BusinessDomains></root>\n",
               f);
    std::fclose(f);
    ASSERT_TRUE(fs::exists(folder.native / "ZURaziRorodi.xml"));

    CDCConfig config;
    ASSERT_TRUE(config.Load(path));
    EXPECT_EQ(config.m_loginUrl, "http://127.0.0.1/登录");
    EXPECT_EQ(config.m_businessPort, 2345);
    EXPECT_EQ(config.m_businessDomains, std::vector<std::string>{"拨号.example"});
    EXPECT_FALSE(config.Load(folder.Utf8Of("没有.xml")));
}

TEST(ConfigLoad, SuccessfulLoadReplacesDomainList) {
    TempDir dir;
    CDCConfig config;
    ASSERT_TRUE(config.Load(dir.Write(
        "a.xml", "<root><BusinessPort>5</BusinessPort><BusinessDomains><Domain>old</Domain>"
                 "</BusinessDomains></root>")));
    ASSERT_TRUE(config.Load(dir.Write(
        "b.xml", "<root><BusinessDomains><Domain>new</Domain></BusinessDomains></root>")));
    EXPECT_EQ(config.m_businessDomains, std::vector<std::string>{"new"});
    EXPECT_EQ(config.m_businessPort, 5);

    ASSERT_TRUE(config.Load(dir.Write("c.xml", "<settings/>")));
    EXPECT_TRUE(config.m_businessDomains.empty());
    EXPECT_EQ(config.m_businessPort, 5);
}

TEST(ConfigAtoi, ReadsLikeAtoiAndClampsOutOfRange) {
    struct {
        const char* text;
        int32_t value;
    } const cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {" \t\r\n\v\f17", 17},
        {"10s", 10},
        {"12 34", 12},
        {"3.9", 3},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-1", 0},
        {"- 1", 0},
        {"0x1A", 0},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"000000000000000000000000000099", 99},
        {"184467440737095516160000", INT32_MAX},
        {"-184467440737095516160000", INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ConfigAtoi(c.text), c.value);
    }
    EXPECT_EQ(ConfigAtoi(nullptr), 0);
}

TEST(ConfigSample, ShippedSampleLoads) {
    // The sample beside the sources must stay a valid configuration.
    const std::string source = __FILE__;
    fs::path sample = fs::path(source).parent_path().parent_path().parent_path() / "res" /
                      "ZURaziRorodi.xml";
#ifdef _WIN32
    // Under Wine the build tree's POSIX paths are reached through drive Z:.
    if (!fs::exists(sample) && !source.empty() && source[0] == '/') sample = fs::path("Z:" + sample.string());
#endif
    if (!fs::exists(sample)) GTEST_SKIP() << "sample not reachable from this build: " << sample;
    CDCConfig config;
    ASSERT_TRUE(config.Load(sample.string()));
    EXPECT_EQ(config.m_loginUrl, CDCConfig::kDefaultLoginUrl);
    EXPECT_FALSE(config.m_businessDomains.empty());
    EXPECT_EQ(config.m_warnings, std::vector<std::string>{}) << "the sample gives a warning";
}
