// Catches the requests real clients send, to seed the fuzz corpus: listens
// on a loopback port, writes each request's bytes (header and any body it
// announces) to PREFIX-N, answers a tiny keep-alive-free response, and stops
// after COUNT requests. It prints its port first, so a script can start
// the clients against it.
//
//   seed_catcher PREFIX COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PREFIX COUNT\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (int n = 0; n < count;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        // One connection may carry several requests (wrk keeps it alive).
        std::string got;
        char buf[4096];
        for (;;) {
            const size_t end = got.find("\r\n\r\n");
            size_t whole = std::string::npos;
            if (end != std::string::npos) {
                const size_t at = lower(got.substr(0, end)).find("\r\ncontent-length:");
                const size_t body = at == std::string::npos ? 0 : std::atol(got.c_str() + at + 17);
                if (got.size() >= end + 4 + body) whole = end + 4 + body;
            }
            if (whole != std::string::npos) {
                const std::string name = std::string(argv[1]) + "-" + std::to_string(n++);
                if (FILE* f = std::fopen(name.c_str(), "wb")) {
                    std::fwrite(got.data(), 1, whole, f);
                    std::fclose(f);
                }
                got.erase(0, whole);
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                if (write(c, reply, sizeof reply - 1) < 0 || n >= count) break;
                continue;
            }
            const ssize_t k = read(c, buf, sizeof buf);
            if (k <= 0) break;
            got.append(buf, static_cast<size_t>(k));
        }
        close(c);
    }
    return 0;
}
