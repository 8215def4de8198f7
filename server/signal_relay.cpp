// The signal relay: the handler's one byte per signal, and the loop's reading
// of those bytes. The handler runs on any thread; the rest on the loop thread.
#include "server/signal_relay.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "check/invariant.h"
#include "net/epoll_helpers.h"
#include "server/settings.h"

namespace {

// The handler can reach nothing but static state: the write ends of the
// open relays' pairs, one slot per loop, -1 where none is open. Lock-free,
// so safe in a handler.
std::atomic<int> relay_write_ends[MAX_LOOPS];
static_assert(std::atomic<int>::is_always_lock_free);
// Slots up to here have been used; the handler looks no further.
std::atomic<int> relay_slots_used{0};
constexpr int CLAIMED = -2;

}  // namespace

void sig_handler(int sig) {
    const int saved_errno = errno;
    const char byte = static_cast<char>(sig);
    // Every loop gets every signal. A full pair loses the byte; nothing in
    // a handler could do better.
    const int used = relay_slots_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const int fd = relay_write_ends[i].load(std::memory_order_relaxed);
        if (fd >= 0) send(fd, &byte, 1, 0);
    }
    errno = saved_errno;
}

signal_relay::~signal_relay() {
    if (pair_[0] < 0) return;
    relay_write_ends[slot_].store(-1);
    close(pair_[0]);
    close(pair_[1]);
}

bool signal_relay::Open() {
    // A slot is free while it holds 0 (never used; the handler reads no
    // slot past those used) or -1 (given back), and -2 once claimed until
    // the write end is in it.
    int slot = 0;
    for (; slot < MAX_LOOPS; ++slot) {
        int expected = 0;
        if (relay_write_ends[slot].compare_exchange_strong(expected, CLAIMED)) break;
        expected = -1;
        if (relay_write_ends[slot].compare_exchange_strong(expected, CLAIMED)) break;
    }
    INVARIANT(slot < MAX_LOOPS);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) < 0) {
        pair_[0] = pair_[1] = -1;
        relay_write_ends[slot].store(-1);
        return false;
    }
    slot_ = slot;
    // A handler must never block, least of all on the loop that reads.
    setnonblocking(pair_[1]);
    int used = relay_slots_used.load();
    while (used <= slot && !relay_slots_used.compare_exchange_weak(used, slot + 1)) {
    }
    relay_write_ends[slot].store(pair_[1]);
    return true;
}

void signal_relay::addsig(int sig) {
    struct sigaction ac;
    memset(&ac, 0, sizeof ac);
    ac.sa_handler = sig_handler;
    ac.sa_flags = SA_RESTART;
    sigfillset(&ac.sa_mask);
    // The expression's spelling is the failure message.
    // clang-format off
    INVARIANT(sigaction(sig,&ac,NULL)!=-1);
    // clang-format on
}

void signal_relay::InstallAll() {
    addsig(SIGALRM);
    addsig(SIGTERM);
    // An interactive stop ends the server as SIGTERM does, its log drained.
    addsig(SIGINT);
    // An operator's log rotation: the log is opened again under its name.
    addsig(SIGHUP);
    addsig(SIGUSR1);
}

bool signal_relay::Take(relayed_signals& got) {
    char signals[SIGNAL_BUF_SIZE];
    const ssize_t k = recv(pair_[0], signals, sizeof signals, 0);
    if (k == -1) return false;
    for (ssize_t i = 0; i < k; ++i) {
        switch (static_cast<signed char>(signals[i])) {
            case SIGALRM:
                got.alarm = true;
                break;
            case SIGTERM:
            case SIGINT:
                got.stop = signals[i];
                break;
            case SIGHUP:
            case SIGUSR1:
                got.reopen = true;
                break;
            default:
                break;
        }
    }
    return true;
}
