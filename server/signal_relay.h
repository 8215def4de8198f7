// The signal relay: a signal handler that turns each signal into one byte on
// a socket pair, and the loop's side that reads those bytes between events,
// so that every reaction to a signal runs on the loop thread.
//
// The handler may run on any thread; it reaches nothing but the pair's write
// end. Everything else here is the loop thread's.
#ifndef SERVER_SIGNAL_RELAY_H
#define SERVER_SIGNAL_RELAY_H

inline constexpr int SIGNAL_BUF_SIZE = 1024;

// What one receive from the pair asked of the loop.
struct relayed_signals {
    bool alarm = false;   // SIGALRM: run the timer list
    bool reopen = false;  // SIGHUP or SIGUSR1: reopen the log
    int stop = 0;         // SIGTERM or SIGINT, whichever came last; 0 for none
};

void sig_handler(int sig);

class signal_relay {
  public:
    signal_relay() = default;
    // The handler is pointed away from the pair before it is closed.
    ~signal_relay();
    signal_relay(const signal_relay&) = delete;
    signal_relay& operator=(const signal_relay&) = delete;

    // Makes the pair and points the handler at it; false, with errno, when
    // the pair cannot be made. One relay per loop may be open, each of them
    // sent every signal.
    bool Open();
    // Installs sig_handler for `sig`; a failure stops the program.
    static void addsig(int sig);
    // Every signal the loop relays.
    static void InstallAll();

    int ReadEnd() const { return pair_[0]; }
    // One receive of up to SIGNAL_BUF_SIZE bytes; later bytes wait for the
    // next event. False when the receive failed.
    bool Take(relayed_signals& got);

  private:
    int pair_[2] = {-1, -1};
    // Where the handler finds this relay's write end.
    int slot_ = -1;
};

#endif  // SERVER_SIGNAL_RELAY_H
