// The loop's state per descriptor number: four tables indexed by descriptor,
// holding each client's connection record, its client data (with its idle
// timer), the batch in which the loop last closed or accepted it, and when
// its current request began. Loop thread only; no lock.
#ifndef SERVER_CLIENT_TABLE_H
#define SERVER_CLIENT_TABLE_H

#include <ctime>

#include "http/httpconn.h"
#include "server/timer_list.h"

// `count` closed records in zero-filled memory that the kernel maps only
// where a record is first written. Throws std::bad_alloc when there is no
// address space for it.
http_conn* new_conn_table(int count);
// Gives back what new_conn_table took; the records' sockets stay as they are.
void release_conn_table(http_conn* table, int count);

class client_table {
  public:
    // The connection records stay the caller's; the other three tables are
    // this object's. Throws std::bad_alloc like new_conn_table.
    client_table(http_conn* conns, int count);
    ~client_table();
    client_table(const client_table&) = delete;
    client_table& operator=(const client_table&) = delete;

    // True for a descriptor number that has an entry in every table.
    bool Has(int fd) const { return fd >= 0 && fd < count_; }

    http_conn& Conn(int fd) { return conns_[fd]; }
    c_data& Client(int fd) { return clients_[fd]; }
    unsigned long& TouchedInBatch(int fd) { return touched_in_batch_[fd]; }
    time_t& RequestStarted(int fd) { return request_started_[fd]; }

  private:
    http_conn* conns_;
    int count_;
    c_data* clients_;
    unsigned long* touched_in_batch_;
    time_t* request_started_;
};

#endif  // SERVER_CLIENT_TABLE_H
