// The HTTP client's share of a process: a program that links only the utility library,
// sets the HTTP client up, posts once to a loopback server of its own (mode "post"; "init"
// stops after the set-up), and then prints what the process holds:
//   rss_kib=N libs=N main_ms=X openssl=0|1
// (VmRSS, shared objects mapped, the time from main to that point, whether libssl is
// loaded). The time to start the process itself (the dynamic loading before main) is
// measured from outside by http_footprint.py, which runs this program many times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "durezoviz/HttpClient.h"

namespace {

long RssKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

// Shared objects mapped, and whether one of them is libssl.
size_t SharedObjects(bool& ssl) {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        const std::string::size_type slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) files.insert(path);
    }
    ssl = false;
    for (const auto& f : files) ssl = ssl || f.find("libssl") != std::string::npos;
    return files.size();
}

// Answers one request on 127.0.0.1 with a small JSON body; gives up after 5 s.
void ServeOnce(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) != 1) break;
        const ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const std::string::size_type end = in.find("\r\n\r\n");
        if (end != std::string::npos && in.size() >= end + 4 + 3) break;  // body "a=b"
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"status\":\"success\"}";
    send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
    close(c);
}

}  // namespace

int main(int argc, char** argv) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool post = argc > 1 && std::strcmp(argv[1], "post") == 0;
    if (!DuRezoviz::CURLClient::Initialize()) return 2;
    int rc = 0;
    if (post) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return 2;
        std::thread server(ServeOnce, listener);
        DuRezoviz::CHttpClient client;
        std::string answer;
        rc = client.Post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/login", "a=b", answer);
        server.join();
        close(listener);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    bool ssl = false;
    const size_t libs = SharedObjects(ssl);
    std::printf("rss_kib=%ld libs=%zu main_ms=%.2f openssl=%d post_rc=%d\n", RssKib(), libs, ms, ssl ? 1 : 0, rc);
    DuRezoviz::CURLClient::CleanUp();
    return rc == 0 ? 0 : 1;
}
