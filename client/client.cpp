// One-shot test client: connects to the given IPv4 address and port, sends
// six bytes, prints one line and ends. It reads nothing back and examines no
// result, so it shares no code with the server and meets it only over TCP;
// its single trace line therefore lives here and not in the server's header.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#ifndef TRACE_ON
#define TRACE_ON 1
#endif

namespace {

constexpr bool TRACE_ENABLED = TRACE_ON;
constexpr char TXT_CONNECTING[] = "连接中";
constexpr char PAYLOAD[] = "aaaaaa";
constexpr size_t PAYLOAD_SIZE = sizeof PAYLOAD - 1;  // no terminator on the wire
constexpr int EXIT_USAGE = 2;

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argc > 0 ? argv[0] : "client");
        return EXIT_USAGE;
    }

    const int fd = socket(AF_INET, SOCK_STREAM, 0);

    sockaddr_in server_addr;
    std::memset(&server_addr, 0, sizeof server_addr);
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = inet_addr(argv[1]);
    // Only the low 16 bits count: 65536 becomes 0 and a negative number wraps.
    server_addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2]) & 0xFFFF));

    (void)connect(fd, reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr);

    // After a refused connect the socket is closed, and a plain send would
    // raise SIGPIPE and end the process before its line; failures stay silent.
    (void)send(fd, PAYLOAD, PAYLOAD_SIZE, MSG_NOSIGNAL);

    if constexpr (TRACE_ENABLED) {
        std::cout << TXT_CONNECTING << std::endl;
    }
    // The socket is left to the end of the process, which closes the connection.
    return 0;
}
