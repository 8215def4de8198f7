// The server's connection table: 65536 closed records that cost memory only
// once their descriptor is used.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "server/client_table.h"
#include "server/settings.h"
#include "tests/support/support.h"

namespace {

// Kilobytes of the mapping that starts at `start` that are backed by pages
// of their own (the shared zero page behind a read of untouched memory is
// not counted), or -1 when there is no such mapping.
long ResidentKib(const void* start) {
    char head[32];
    std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
    std::istringstream smaps(support::read_file("/proc/self/smaps"));
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind(head, 0) == 0) {
            inside = true;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return -1;
}

TEST(ConnTableTest, NeverUsedRecordsAreClosedAndTakeNoMemory) {
    http_conn* table = new_conn_table(MAX_CLIENTS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ResidentKib(table), 0);

    for (int fd = 0; fd < MAX_CLIENTS; fd += 997) {
        SCOPED_TRACE(fd);
        http_conn& record = table[fd];
        EXPECT_EQ(record.m_fd, -1);
        EXPECT_EQ(record.GetFd(), -1);
        EXPECT_EQ(record.m_map, nullptr);
        EXPECT_EQ(record.m_map_entry, nullptr);
        EXPECT_EQ(record.m_worker_holds.load(), 0);
        // No loop's client: nothing of a loop is read to close it.
        EXPECT_TRUE(record.accepted_by(nullptr));
        record.close_con();
    }
    // Looked at, even closed again, the records are still nobody's memory.
    EXPECT_EQ(ResidentKib(table), 0);

    // A client costs the pages of its own record and no more.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_LT(sv[0], MAX_CLIENTS);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    loop_context loop;
    testing::internal::CaptureStdout();
    table[sv[0]].init(sv[0], peer, &loop);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(table[sv[0]].m_fd, sv[0]);
    const long record_kib = static_cast<long>(sizeof(http_conn) / 1024) + 1;
    const long used = ResidentKib(table);
    EXPECT_GT(used, 0);
    EXPECT_LE(used, record_kib + 4);
    table[sv[0]].close_con();
    EXPECT_EQ(table[sv[0]].m_fd, -1);
    close(sv[1]);
}

}  // namespace
