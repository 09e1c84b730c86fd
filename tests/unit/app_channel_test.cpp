// The Linux command channel: the private runtime folder, the names of the socket and the
// lock file, and the client side of one request.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/CommandChannel.h"
#include "support/Net.h"

namespace {

// Sets an environment variable for one scope and then restores it. Only the name's pointer is
// kept, so the name must outlive the object; the tests pass literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // The old value is copied before setenv, which may invalidate getenv's pointer. m_had
        // tells a variable that was unset from one that was empty.
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/dc-channel-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
    }
    void TearDown() override { (void)!system(("rm -rf '" + base + "'").c_str()); }
    std::string base;
};

TEST_F(Channel, RuntimeFolderIsCreatedPrivate) {
    const std::string dir = base + "/run";
    ScopedEnv env("DIALCLIENT_RUNTIME_DIR", dir);
    std::string got, error;
    ASSERT_TRUE(app::RuntimeDir(true, got, error)) << error;
    EXPECT_EQ(dir, got);
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    // Without create an existing private folder is accepted as it is.
    EXPECT_TRUE(app::RuntimeDir(false, got, error)) << error;
}

TEST_F(Channel, UnsafeRuntimeFoldersAreRefused) {
    // Each path exists before RuntimeDir is called, so asking it to create the folder must not get
    // round the check. The second row needs chmod because mkdir applies the umask: under 022, mode
    // 0703 would become 0701 and others could not write.
    struct Row {
        const char* name;
        void (*make)(const std::string& path, const std::string& base);
    } rows[] = {
        {"group and others may enter", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0755); }},
        {"others may write", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0703); }},
        {"a symlink to a private folder",
         [](const std::string& p, const std::string& b) {
             // The link's target is private itself, so the link is the only ground for refusal.
             mkdir((b + "/real").c_str(), 0700);
             (void)!symlink((b + "/real").c_str(), p.c_str());
         }},
        {"a plain file", [](const std::string& p, const std::string&) { close(creat(p.c_str(), 0600)); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The row's index names its path, which works only while r is a reference into rows.
        const std::string path = base + "/" + std::to_string(&r - rows);
        r.make(path, base);
        ScopedEnv env("DIALCLIENT_RUNTIME_DIR", path);
        std::string got, error;
        EXPECT_FALSE(app::RuntimeDir(true, got, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(Channel, DefaultFolderFollowsXdgRuntimeDir) {
    // Cleared so that the folder is chosen from XDG_RUNTIME_DIR.
    unsetenv("DIALCLIENT_RUNTIME_DIR");
    ScopedEnv xdg("XDG_RUNTIME_DIR", base);
    std::string got, error;
    ASSERT_TRUE(app::RuntimeDir(true, got, error)) << error;
    EXPECT_EQ(base + "/dialclient", got);
}

TEST(ChannelNames, SocketAndLockAreNamedAfterWindowAndMutex) {
    EXPECT_EQ("/r/ZURAZIRORODIWNDCLASS.qvdialclientwindow", app::SocketPath("/r"));
    EXPECT_EQ("/r/1AE10684-2C02-4862-AB5C-DA5C4F5FE287.lock", app::LockPath("/r"));
}

TEST_F(Channel, NoListenerMeansNoClient) {
    const std::string dir = base + "/run";
    ScopedEnv env("DIALCLIENT_RUNTIME_DIR", dir);
    std::string got, error;
    ASSERT_TRUE(app::RuntimeDir(true, got, error));
    // 7 is a marker: a failed request must leave result as it was. The folder exists here, but
    // nothing listens in it.
    int32_t result = 7;
    EXPECT_FALSE(app::SendRequest(app::kKindCopyData, 1, "a#b", 3, result, 1000, error));
    EXPECT_NE(std::string::npos, error.find("no dial client"));
    EXPECT_EQ(7, result);
}

// A listener that reads the request and answers only if told to: the client gets the
// result, or gives up after its time-out instead of hanging.
TEST_F(Channel, RequestIsFramedAndTheAnswerBounded) {
    const std::string dir = base + "/run";
    ScopedEnv env("DIALCLIENT_RUNTIME_DIR", dir);
    std::string got, error;
    ASSERT_TRUE(app::RuntimeDir(true, got, error));
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, app::SocketPath(dir).c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // Listening starts before the server thread and the client do, so an early connect waits in
    // the backlog instead of failing.
    ASSERT_EQ(0, listen(listener, 2));

    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        std::string seen;
        std::thread server([&] {
            // Every step waits a bounded time: a client that never comes or never
            // closes ends the thread all the same.
            if (!dctest::WaitReady(listener, 5000)) return;
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            // Three 32-bit words come before the payload: kind, code and payload length. This
            // request sends 1, 2 and 9, then the 9 bytes of "id#secret".
            uint32_t head[3];
            if (app::ReadAll(c, head, sizeof head, 2000)) {
                std::string payload(head[2], '\0');
                app::ReadAll(c, &payload[0], head[2], 2000);
                seen = std::to_string(head[0]) + "/" + std::to_string(head[1]) + "/" + payload;
                if (answer) {
                    int32_t r = 1;
                    app::WriteAll(c, &r, sizeof r);
                }
                // Keeps the connection open, so in the round without an answer the client meets
                // silence rather than a closed socket and has to time out.
                char drain;
                app::ReadAll(c, &drain, 1, 2000);  // until the client closes
            }
            close(c);
        });
        // -5 shows whether result was written. The client's limit of 300 ms is well below the
        // server's 2000 ms, so the client gives up first.
        int32_t result = -5;
        bool ok = app::SendRequest(app::kKindCopyData, 2, "id#secret", 9, result, 300, error);
        // The thread writes seen without a lock; it may be read only after the join.
        server.join();
        EXPECT_EQ("1/2/id#secret", seen);
        EXPECT_EQ(answer, ok);
        EXPECT_EQ(answer ? 1 : -5, result);
    }
    close(listener);
}

}  // namespace

#else

TEST(Channel, LinuxOnly) { GTEST_SKIP() << "the Windows build uses the real window"; }

#endif
