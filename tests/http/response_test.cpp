// Building and sending responses: exact bytes, the re-arms that hand the
// record back and forth, and writes the socket takes only in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/http/conn_fixture.h"
#include "tests/http/syscall_seams.h"

namespace conn_test {
namespace {

// The bits are EPOLLET (0x80000000), EPOLLONESHOT (0x40000000) and EPOLLRDHUP (0x2000), with
// EPOLLIN (0x1) here and EPOLLOUT (0x4) below. One-shot is why the tests check them so often:
// after one delivered event the descriptor stays silent until it is armed again, so a forgotten or
// wrong re-arm would leave the connection hanging.
constexpr unsigned ARMED_IN = 0xC0002001;
constexpr unsigned ARMED_OUT = 0xC0002004;

// The tests play the server's part by hand: Feed supplies request bytes, process() parses them and
// prepares a response, write() sends it. After process() the descriptor is armed for output if a
// response waits and for input if more bytes are needed. A true result from write() means the
// connection stays open, false means the caller has to close it. Serve runs the whole sequence and
// leaves that result in last_write_.
class ResponseTest : public ConnTest {
  protected:
    void SetUp() override {
        ConnTest::SetUp();
        // The design's bytes on the wire.
        UseDesignProfile();
        MakeFile(Root("ten.png"), "0123456789");
        // The owner may read this file but others may not, so the 403 it gets comes from the mode
        // bits and not from a failed open.
        MakeFile(Root("secret"), "no", 0640);
        MakeFile(Root("empty"), "");
    }
    void TearDown() override {
        // Scripts for writev are set per descriptor number, and a later test may be given the same
        // number, so they are dropped before the base class tears down.
        seams::Reset();
        ConnTest::TearDown();
    }

    // Runs process() alone, without the write that Serve adds, so that a test can look at the
    // prepared response. The standard output is kept in trace_ for comparison; gtest allows one
    // capture at a time, so this must not be called inside another one.
    void Process() {
        testing::internal::CaptureStdout();
        conn_->process();
        trace_ = testing::internal::GetCapturedStdout();
    }
};

TEST_F(ResponseTest, ResponsesAreByteExact) {
    struct Case {
        const char* name;
        std::string request;
        std::string response;
    };
    const std::string ka = "Connection: keep-alive\r\n";
    // Content-Length counts the body's final newline. The two 400 rows without a length header
    // come from different causes, a method other than GET and a target that is a directory, and
    // still share one page. The empty file gets a head that ends at the blank line, with nothing
    // after it.
    const Case cases[] = {
        {"404", "GET /missing HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 49\r\nContent-Type:text/html\r\n"
         "Connection: close\r\n\r\nThe requested file was not found on this server.\n"},
        {"404 kept alive", "GET /missing HTTP/1.1\r\n" + ka + "\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 49\r\nContent-Type:text/html\r\n"
         "Connection: keep-alive\r\n\r\nThe requested file was not found on this server.\n"},
        {"400", "POST /ten.png HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 68\r\nContent-Type:text/html\r\n"
         "Connection: close\r\n\r\n"
         "Your request has bad syntax or is inherently impossible to satisfy.\n"},
        {"400 kept alive", "GET / HTTP/1.1\r\n" + ka + "\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 68\r\nContent-Type:text/html\r\n"
         "Connection: keep-alive\r\n\r\n"
         "Your request has bad syntax or is inherently impossible to satisfy.\n"},
        {"403", "GET /secret HTTP/1.1\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 57\r\nContent-Type:text/html\r\n"
         "Connection: close\r\n\r\n"
         "You do not have permission to get file from this server.\n"},
        {"403 kept alive", "GET /.. HTTP/1.1\r\n" + ka + "\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 57\r\nContent-Type:text/html\r\n"
         "Connection: keep-alive\r\n\r\n"
         "You do not have permission to get file from this server.\n"},
        {"200", "GET /ten.png HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type:text/html\r\n"
         "Connection: close\r\n\r\n0123456789"},
        {"200 kept alive", "GET /ten.png HTTP/1.1\r\n" + ka + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type:text/html\r\n"
         "Connection: keep-alive\r\n\r\n0123456789"},
        {"200 empty file", "GET /empty HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type:text/html\r\n"
         "Connection: close\r\n\r\n"},
        {"400 for an impossible length", "GET /ten.png HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 68\r\nContent-Type:text/html\r\n"
         "Connection: close\r\n\r\n"
         "Your request has bad syntax or is inherently impossible to satisfy.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row without keep-alive leaves a connection that is due to be closed, so each row
        // starts on a fresh one.
        Open();
        EXPECT_EQ(Serve(c.request), c.response);
        // Compares just the start of the trace. Should IfTraced give an empty text, both sides are
        // empty and the check holds.
        EXPECT_EQ(trace_.substr(0, IfTraced("解析HTTP\n").size()), IfTraced("解析HTTP\n"));
        const bool kept = c.request.find(ka) != std::string::npos;
        // Without keep-alive the loop closes the connection after the last byte.
        EXPECT_EQ(last_write_, kept);
        // A finished response gives up its mapping and arms for input even when write() returns
        // false: closing is left to the caller, which makes the re-arm harmless.
        EXPECT_EQ(conn_->m_map, nullptr);
        EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
    }
}

TEST_F(ResponseTest, ErrorPagesHaveTheDocumentedLengths) {
    // The head takes 24 + 20 + 24 + 19 + 2 = 89 bytes and the page 49, which makes 138.
    // "keep-alive" is five letters longer than "close", hence 143 below.
    EXPECT_EQ(Serve("GET /missing HTTP/1.1\r\n\r\n").size(), 138u);
    Open();
    EXPECT_EQ(Serve("GET /missing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n").size(), 143u);
}

TEST_F(ResponseTest, ServerFaultIsAnswered500) {
    Feed("GET /ten.png HTTP/1.1\r\n\r\n");
    // Process() cannot be used here, because gtest needs descriptors of its own both to begin a
    // capture and to read it back. The capture therefore starts before the descriptors run out and
    // is read after the inner scope has ended.
    testing::internal::CaptureStdout();
    {
        // No descriptor left to open the file with.
        NoFreeDescriptors none;
        conn_->process();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_OUT);
    EXPECT_FALSE(conn_->write());
    EXPECT_EQ(Received(),
              "HTTP/1.1 500 Internal Error\r\nContent-Length: 57\r\nContent-Type:text/html\r\n"
              "Connection: close\r\n\r\n"
              "There was an unusual problem serving the requested file.\n");
}

TEST_F(ResponseTest, ProcessHandsBackForOutputWhenAResponseIsReady) {
    Feed("GET /ten.png HTTP/1.1\r\n\r\n");
    Process();
    // The second line is the blank one that ends the headers, so its text is empty.
    EXPECT_EQ(trace_, IfTraced("解析HTTP\ngot 1 http line: GET /ten.png HTTP/1.1\n"
                               "got 1 http line: \n"));
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_OUT);
    epoll_event ev{};
    ASSERT_EQ(epoll_wait(epfd_, &ev, 1, 1000), 1);
    EXPECT_EQ(ev.data.fd, fd_);
    // The kernel reports just the readiness bit; the edge-triggered and one-shot flags belong to
    // the registration and do not come back in the event.
    EXPECT_EQ(ev.events, static_cast<uint32_t>(EPOLLOUT));
    // Prepared, not sent: the loop thread writes.
    EXPECT_EQ(Received(SIZE_MAX, 0ms), "");
    // One part is the head, the other the mapped file. For ten.png the head is 82 bytes, so 82 +
    // 10 = 92 bytes are pending.
    EXPECT_EQ(conn_->GetVector().m_vec_count, 2);
    EXPECT_EQ(conn_->GetVector().m_pending, conn_->GetHead().m_out_len + 10);
    EXPECT_EQ(conn_->GetVector().m_sent, 0);
}

TEST_F(ResponseTest, ProcessHandsBackForInputWhileTheRequestIsIncomplete) {
    // The request line is whole but the blank line that ends the headers has not come, so there is
    // nothing to answer yet. Parser state has to survive until the next call, since the second
    // feed below carries two bytes and not the request again.
    Feed("GET /ten.png HTTP/1.1\r\n");
    Process();
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
    EXPECT_EQ(conn_->GetVector().m_pending, 0);
    EXPECT_EQ(Received(SIZE_MAX, 0ms), "");
    // The rest arrives: the request goes on where it stopped.
    EXPECT_EQ(Serve("\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type:text/html\r\n"
              "Connection: close\r\n\r\n0123456789");
}

// When the page does not fit, process() must not send a head without its body. It closes the
// connection itself, as no write() will follow that could tell the caller to do so.
TEST_F(ResponseTest, ResponseThatCannotBeBuiltClosesTheConnection) {
    const int users = loop_.clients();
    Feed("GET /missing HTTP/1.1\r\n\r\n");
    // An error page too long for the head's buffer.
    const std::string too_long(2000, 'p');
    // The page text is a global pointer shared with the other tests. It is put back right after
    // Process(), before any check, and too_long has to live until then.
    const char* const saved = error_404_form;
    error_404_form = too_long.c_str();
    Process();
    error_404_form = saved;
    EXPECT_EQ(conn_->m_fd, -1);
    EXPECT_EQ(loop_.clients(), users - 1);
    EXPECT_FALSE(is_open(fd_));
    // The client sees the end of the stream with no bytes before it, so no half-built head leaked
    // out.
    EXPECT_EQ(support::recv_for(client_, 1s), "");
}

TEST_F(ResponseTest, ProcessWriteRefusesCodesWithoutAResponse) {
    // The first two codes are stages of parsing and not outcomes; 42 stands for a value outside
    // the ones handled. A refusal must leave the head and the pending count at zero, or a later
    // write() would send a fragment.
    for (Code code : {REQUEST_INCOMPLETE, REQUEST_COMPLETE, static_cast<Code>(42)}) {
        SCOPED_TRACE(code);
        conn_->init();
        EXPECT_FALSE(conn_->process_write(code));
        EXPECT_EQ(conn_->GetHead().m_out_len, 0);
        EXPECT_EQ(conn_->GetVector().m_pending, 0);
    }
}

TEST(ResponseHeadTest, AddResponseKeepsOneByteFreeAndCountsOnlyWholeTexts) {
    struct Case {
        const char* name;
        int start;
        const char* text;
        bool fits;
    };
    // A text is taken while the resulting length stays below 1023: 1021 + 1 = 1022 passes, 1022 +
    // 1 = 1023 is refused. A start of 1024 is refused even for an empty text, so the room left
    // must be tested before anything is formatted.
    const Case cases[] = {
        {"empty buffer", 0, "abc", true},
        {"last byte kept free", 1021, "x", true},
        {"would fill the last byte", 1022, "x", false},
        {"does not fit whole", 1000, "this text is longer than the twenty-three bytes left", false},
        {"buffer already full", 1024, "", false},
    };
    response_head head;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        head.clear();
        head.m_out_len = c.start;
        EXPECT_EQ(head.add_response("%s", c.text), c.fits);
        // A refused text leaves the length as it was. Bytes cut off half-way may lie in the buffer
        // beyond it, but they are not counted and so not sent.
        EXPECT_EQ(head.m_out_len,
                  c.fits ? c.start + static_cast<int>(std::strlen(c.text)) : c.start);
    }
    head.clear();
    head.add_status_line(404, "Not Found");
    head.add_headers(49, false);
    EXPECT_EQ(std::string(head.m_outbuf, head.m_out_len),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 49\r\nContent-Type:text/html\r\n"
              "Connection: close\r\n\r\n");
    head.clear();
    head.add_linger(true);
    EXPECT_EQ(std::string(head.m_outbuf, head.m_out_len), "Connection: keep-alive\r\n");
}

// With nothing pending, write() treats the response as finished: it resets the record and waits
// for the next request. The eight bytes of the unfinished request are dropped in the process, so
// it must not be called while a request is still being read.
TEST_F(ResponseTest, WriteWithNothingPendingRearmsForInputAndResets) {
    Feed("GET /ten");
    ASSERT_EQ(conn_->m_in_len, 8);
    EXPECT_TRUE(conn_->write());
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
    EXPECT_EQ(conn_->m_in_len, 0);
    EXPECT_EQ(conn_->GetInput()[0], '\0');
    EXPECT_EQ(Received(SIZE_MAX, 0ms), "");
}

TEST_F(ResponseTest, KeptAliveConnectionAnswersASecondRequestLikeTheFirst) {
    const std::string request = "GET /ten.png HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    const std::string first = Serve(request);
    EXPECT_TRUE(last_write_);
    EXPECT_EQ(conn_->m_fd, fd_);
    // The reset has to reach both the input length and the parser stage. A leftover in either
    // would make the second request continue the first one.
    EXPECT_EQ(conn_->m_in_len, 0);
    EXPECT_EQ(conn_->GetRequest().m_stage, STAGE_REQUEST_LINE);
    const std::string second = Serve(request);
    EXPECT_TRUE(last_write_);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second,
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type:text/html\r\n"
              "Connection: keep-alive\r\n\r\n0123456789");
    // A third without keep-alive ends the connection after its response.
    EXPECT_EQ(Serve("GET /missing HTTP/1.1\r\n\r\n").size(), 138u);
    EXPECT_FALSE(last_write_);
}

TEST_F(ResponseTest, HeaderSplitOverSeveralWritesResumesExactly) {
    std::string file(300, '\0');
    // The alphabet repeats every 26 bytes, so a resume at a slightly wrong offset shows up as
    // different text.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
    MakeFile(Root("page.html"), file);
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: 300\r\nContent-Type:text/html\r\n"
        "Connection: close\r\n\r\n" +
        file;
    const size_t header = expected.size() - file.size();

    Feed("GET /page.html HTTP/1.1\r\n\r\n");
    Process();
    // Header in three pieces over two writability events, then the rest of
    // the header with part of the file, then a piece of the file alone.
    const std::vector<long> script = {
        10, 25, seams::WOULD_BLOCK, 30, static_cast<long>(header - 65 + 100), seams::WOULD_BLOCK,
        7};
    // The header is 83 bytes and the response 383. The first write() sends 10 + 25 and blocks, the
    // second 30 + 118 and blocks at 183 bytes, which is the header and 100 bytes of the file. The
    // third sends 7, and an unscripted call takes the last 193.
    seams::ScriptWritev(fd_, script);
    int calls_of_write = 0;
    bool result = true;
    // The limit of 20 keeps a write() that makes no progress from looping forever.
    while (result && conn_->GetVector().m_pending > 0 && calls_of_write < 20) {
        result = conn_->write();
        ++calls_of_write;
        if (result && conn_->GetVector().m_pending > 0) {
            EXPECT_EQ(Armed(epfd_, fd_), ARMED_OUT);
        }
    }
    // False because the request did not ask for keep-alive, not because a write failed.
    EXPECT_FALSE(result);
    EXPECT_EQ(calls_of_write, 3);

    const auto& calls = seams::WritevCalls();
    ASSERT_EQ(calls.size(), script.size() + 1);
    // Each call offered exactly what was left, starting at the first unsent
    // byte: the accepted pieces put together are the response.
    std::string sent;
    // A blocked call accepts nothing, so the next must offer the same bytes again: calls 2 and 3
    // both offer 383 - 35 = 348.
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("writev call " + std::to_string(i));
        EXPECT_EQ(calls[i].offered, expected.size() - sent.size());
        EXPECT_EQ(calls[i].accepted, expected.substr(sent.size(), calls[i].accepted.size()));
        sent += calls[i].accepted;
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Received(), expected);
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
}

TEST_F(ResponseTest, FileResumesAcrossAFullSocketWithATinySendBuffer) {
    std::string file(64 * 1024, '\0');
    // The fixed seed gives the same bytes on each run. They include zeros, so the file cannot be
    // handled as text.
    std::mt19937 rng(7);
    for (char& ch : file) ch = static_cast<char>(rng());
    MakeFile(Root("blob.bin"), file);
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\nContent-Type:text/html\r\n"
        "Connection: keep-alive\r\n\r\n";
    // The kernel raises so small a value to its own minimum, which is still far below 64 KiB, so
    // one write() cannot take the whole response.
    int small = 1;
    ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    Feed("GET /blob.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    Process();
    ASSERT_TRUE(conn_->write());
    // The header and part of the file went; the rest waits for the socket.
    const response_vector& out = conn_->GetVector();
    EXPECT_GT(out.m_sent, static_cast<int64_t>(header.size()));
    EXPECT_GT(out.m_pending, 0);
    // Sent and pending always add up to the whole response, here 90 + 65536 = 65626 bytes.
    EXPECT_EQ(out.m_sent + out.m_pending, static_cast<int64_t>(header.size() + file.size()));
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_OUT);

    std::string got;
    int rounds = 0;
    for (int spin = 0; out.m_pending > 0 && spin < 1000000; ++spin) {
        // Drain a little, as a slow reader would, then let the loop resume.
        got += Received(1500, 0ms);
        epoll_event ev{};
        // Delivery uses up the one-shot arming, so another round can come only if write() armed
        // for output again. The spin limit ends the test if it did not.
        if (epoll_wait(epfd_, &ev, 1, 0) == 1) {
            EXPECT_EQ(ev.events, static_cast<uint32_t>(EPOLLOUT));
            ASSERT_TRUE(conn_->write());
            ++rounds;
        }
    }
    got += Received(SIZE_MAX, 0ms);
    EXPECT_GT(rounds, 3);
    EXPECT_EQ(got.size(), header.size() + file.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 64 KiB of binary data.
    EXPECT_TRUE(got == header + file) << "the bytes received differ from the file";
    // Kept alive: reset for the next request and waiting for input.
    EXPECT_EQ(out.m_pending, 0);
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
}

TEST_F(ResponseTest, WriteErrorReleasesTheMappingAndLogs) {
    MakeFile(Root("page.html"), std::string(1000, 'w'));
    // Keep-alive is requested so that the false result below can come only from the failed write
    // and not from a normal end of the connection.
    Feed("GET /page.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    Process();
    ASSERT_NE(conn_->m_map, nullptr);
    const std::string before = LogText();
    close(client_);
    // The number may be handed out again once closed, so it must not be kept as the client's.
    client_ = -1;
    EXPECT_FALSE(conn_->write());
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_FALSE(Mapped(Root("page.html")));
    EXPECT_NE(LogText()
                  .substr(before.size())
                  .find("[error]: To Client [" + std::to_string(fd_) + "] write error\n"),
              std::string::npos);
}

TEST_F(ResponseTest, FileOfThreeGigabytesIsDescribedAndSentWithSixtyFourBitCounts) {
    const std::string path = Root("big.html");
    // 3221225472 bytes, above the signed 32-bit limit of 2147483647; held in an int the size would
    // turn into -1073741824.
    const int64_t size = int64_t{3} << 30;
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extending by ftruncate leaves a hole that reads as zeros, so on file systems with sparse
        // files this takes hardly any disk space. The two marks show later whether the offsets are
        // right.
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, "BEGIN", 5, 0), 5);
        ASSERT_EQ(pwrite(fd, "LATER", 5, 1 << 20), 5);
        close(fd);
    }
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\nContent-Type:text/html\r\n"
        "Connection: close\r\n\r\n";
    Feed("GET /big.html HTTP/1.1\r\n\r\n");
    Process();
    ASSERT_EQ(std::string(conn_->GetHead().m_outbuf, conn_->GetHead().m_out_len), header);
    EXPECT_EQ(conn_->GetVector().m_pending, static_cast<int64_t>(header.size()) + size);

    // The first 2 MiB: the header, then the file from its first byte.
    const size_t want = header.size() + (2 << 20);
    std::string got;
    for (int round = 0; round < 10000 && got.size() < want; ++round) {
        ASSERT_TRUE(conn_->write());
        // Reads no more than is still wanted, so the bulk of the file is never transferred.
        got += Received(want - got.size(), 0ms);
    }
    ASSERT_GE(got.size(), want);
    EXPECT_EQ(got.substr(0, header.size()), header);
    EXPECT_EQ(got.substr(header.size(), 5), "BEGIN");
    EXPECT_EQ(got.substr(header.size() + (1 << 20), 5), "LATER");
    // Between the marks there must be zeros alone: the first other byte after BEGIN is the L of
    // LATER, exactly 1 MiB into the file.
    EXPECT_EQ(got.find_first_not_of('\0', header.size() + 5), header.size() + (1 << 20));
    EXPECT_EQ(conn_->GetVector().m_sent + conn_->GetVector().m_pending,
              static_cast<int64_t>(header.size()) + size);
    // Closed half-way: the 3 GiB mapping goes with the connection.
    Close();
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_FALSE(Mapped(path));
}

}  // namespace
}  // namespace conn_test
