// The load generator of the load and fault suite and of the benchmark's
// probe: many non-blocking client connections on one epoll thread, each
// sending requests of weighted kinds and checking every answer, byte for
// byte against the one it must get, or by status and length where the
// server is another program.
//
// One call of run() owns its connections and its thread; several may run at
// once on different threads.
#ifndef TESTS_LOAD_LOAD_CLIENT_H
#define TESTS_LOAD_LOAD_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace load {

// How an exchange ends once the request is out.
enum class End {
    KeepAlive,     // the exact response, and the connection stays for the next
    ServerCloses,  // the exact response (perhaps none at all), then the server closes
    ClientCloses,  // nothing is awaited: the client closes right after sending
    AnswerOrNot,   // the exact response or none, then the server closes
};

// How an answer is checked.
enum class Match {
    Exact,            // byte for byte against `response`
    StatusAndLength,  // status 200 and a Content-Length and body of `body_length` bytes
};

struct Kind {
    std::string name;
    std::string request;
    std::string response;
    End end = End::KeepAlive;
    // The client shuts its side down right after the request.
    bool half_close = false;
    int weight = 1;
    Match match = Match::Exact;
    long long body_length = 0;
};

struct Plan {
    int port = 0;
    int connections = 1;
    // Exchanges to start in all; 0 for no limit.
    long long exchanges = 0;
    // No exchange starts after this; 0 for no limit.
    std::chrono::milliseconds duration{0};
    // A kept-alive connection is closed by the client after this many; 0
    // keeps it until the run ends.
    int per_connection = 0;
    // Connections come from 127.0.0.<first_source> and up, this many addresses.
    int source_addresses = 1;
    int first_source = 2;
    // The most connects in flight, so the server's listen backlog is not
    // overrun into SYN retries.
    int connects_in_flight = 64;
    std::chrono::milliseconds exchange_limit{10000};
    std::chrono::milliseconds connect_limit{60000};
    // Events are served between two first connects, so that a connect time
    // is the handshake's own and not the time taken to start the others.
    bool serve_while_opening = false;
    // Connections are closed with a reset: no TIME_WAIT is left on this side
    // for a later run from the same addresses to meet.
    bool abortive_close = false;
    // When set, every connection is made first and this runs once they all
    // are, before any request is sent: a loop busy with thousands of
    // clients accepts slowly, an idle one at once.
    std::function<void()> when_connected;
    // How many clients the server holds now, or -1 when it cannot be told.
    // The server takes one new client per round of events, and a connect
    // beyond its listen backlog waits seconds for its SYN or SYN-ACK to be
    // sent again. So new connects wait while this run holds `let_in_window`
    // more connections than the server has let in.
    std::function<long long()> let_in;
    int let_in_window = 5;
    std::vector<Kind> kinds;
    // Set from outside to stop starting exchanges.
    const std::atomic<bool>* stop = nullptr;
    uint64_t seed = 1;
};

struct Report {
    long long done = 0;  // exchanges that ended as their kind says
    long long wrong = 0;
    long long connect_errors = 0;
    long long cut_short = 0;  // the connection ended before the answer did
    long long timeouts = 0;
    long long connections_opened = 0;
    // Responses whose every byte arrived, whatever came after; connections
    // that got at least one; closes by the server seen after a whole one.
    long long responses_complete = 0;
    long long connections_answered = 0;
    long long server_closes = 0;
    // Connections or exchanges given up at their limit (also counted as
    // connect errors or time-outs).
    long long gave_up = 0;
    // Each completed connect's time from its start, in milliseconds.
    std::vector<double> connect_ms;
    std::map<std::string, long long> by_kind;
    std::string first_problem;
    double seconds = 0;
    double max_latency_ms = 0;
    // How long connections lived from their connect to the server's close.
    double min_life_ms = 0;
    double max_life_ms = 0;

    long long failures() const { return wrong + connect_errors + cut_short + timeouts; }
};

Report run(const Plan& plan);

// The exact response the server sends for a status and body.
std::string response(int status, const std::string& body, bool keep_alive);

}  // namespace load

#endif  // TESTS_LOAD_LOAD_CLIENT_H
