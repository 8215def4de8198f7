// Called once on the loop's thread, after the listening socket and the signal
// handlers are set up and before the loop runs: a manager that starts clients
// on READY=1 finds the port accepting (connections queue in the backlog until
// the loop runs), and one that stops the service at once finds SIGTERM handled.
#include "server/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

bool notify_ready() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    // A name longer than sun_path would be cut to another socket's name.
    if (length >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, name, length);
    // An abstract name is not a string: it starts with a NUL, and its length
    // is the address length, with no terminator counted.
    socklen_t addr_len = offsetof(sockaddr_un, sun_path) + length + 1;
    if (name[0] == '@') {
        addr.sun_path[0] = '\0';
        --addr_len;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    static const char kReady[] = "READY=1";
    const ssize_t sent = sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
    close(fd);
    return sent == static_cast<ssize_t>(sizeof kReady - 1);
}
