// A service manager's side of the readiness protocol, for tests: the
// datagram socket that $NOTIFY_SOCKET names while it lives.
#ifndef TESTS_SERVER_NOTIFY_SOCKET_H
#define TESTS_SERVER_NOTIFY_SOCKET_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// A datagram socket bound to `name` (a path, or '@' and an abstract name) as
// a manager would bind it, with NOTIFY_SOCKET naming it while it lives.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
        if (name[0] == '@') addr.sun_path[0] = '\0';
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    // The next datagram within `limit`, or empty.
    std::string Receive(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, n) : "";
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

#endif  // TESTS_SERVER_NOTIFY_SOCKET_H
