// Connection_Handle names one connection of the process by its id and reaches
// it only through the Connection_Table, so a handle stays safe to use after
// its connection is gone. Connection_Info is the by-value record of one
// connection's identity, state and traffic. Statistics, date and date2 make
// the text report of the registered connections.
//
// All are plain values owned by whoever holds them; a handle is read without
// a lock, and a record or a report snapshot belongs to the caller.
#ifndef QEL_SRC_CONNECTION_HANDLE_H_
#define QEL_SRC_CONNECTION_HANDLE_H_

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

namespace qel {

class IPC_Message;

// Traffic of one direction of a connection. The bytes transferred are
// mbytes * 1,000,000 + bytes; bytes stays below 1,000,000.
struct Traffic_Counters {
  uint32_t msgs = 0;    // messages transferred
  uint32_t bytes = 0;   // bytes beyond the whole millions
  uint32_t mbytes = 0;  // whole millions of bytes
  time_t last_time = 0;  // time of the last transfer; 0 = none
};

// A snapshot of one connection. Copies are independent (strings included).
struct Connection_Info {
  // The record of no connection: not valid, id 0, no queues, zero counters,
  // state INIT, every string "unknown".
  Connection_Info();

  // Writes a multi-line description of the record as one INFO line. The
  // peer's strings are data, never a format.
  void print() const;

  bool valid;              // false in a record that names no connection
  uint32_t id;             // the connection's id in the Connection_Table
  int32_t SQ;              // send queue length when copied out; -1 = none
  int32_t PQ;              // processor queue length when copied out; -1 = none
  Traffic_Counters sent;
  Traffic_Counters recv;
  int32_t state;           // 0 INIT, 1 OPEN, 2 BROKEN, 3 STOPPED
  time_t start_time;       // when the connection object was created
  time_t stop_time;        // last break or stop; 0 = never
  uint32_t generation;     // breaks accepted so far
  int32_t reconnections;   // successful reopenings after a break
  int32_t pid;             // the peer's process id
  std::string remote_version;
  std::string remote_name;
  std::string remote_prog_version;
  std::string remote_exe;
  int32_t local_port;
  int32_t remote_port;
  std::string remote_host;
};

// A connection id; 0 names no connection. Copyable on purpose: a message
// carries the handle of the connection it arrived on.
class Connection_Handle {
 public:
  Connection_Handle() : id(0) {}
  // The handle of connection `conn_id`, as the Connection_Table gives it out.
  explicit Connection_Handle(uint32_t conn_id) : id(conn_id) {}

  bool valid() const { return id != 0; }
  bool operator<(const Connection_Handle &other) const { return id < other.id; }

  // Sends through the connection at once: -5 when the handle is 0 or names
  // no registered connection, else the connection's result.
  int send_now(const IPC_Message &msg, double timeout) const;
  // Sends through the connection's queue when it has a sender thread; -5 as
  // for send_now.
  int send(const IPC_Message &msg, double timeout) const;
  // Sends an answer through the connection's queue: it waits for room in a
  // full queue only while the connection drains (IPC_Connection::
  // send_answer), and at most `timeout`; -5 as for send_now.
  int send_answer(const IPC_Message &msg, double timeout) const;
  // Stops the connection; nothing for an unregistered id.
  void stop() const;
  void stop(bool block) const;
  // The connection's record; the default record for an unregistered id.
  Connection_Info info() const;

  uint32_t id;
};

// The local time of `time` as "mm/dd/yyyy hh:mm:ss" (19 characters); 0 means
// now. A time without a local form, or whose year needs more than four
// digits, gives "--/--/---- --:--:--".
std::string date(time_t time);
// The local time of `time` as "mm/dd hh:mm:ss" (14 characters); 0 means now.
// A time without a local form gives "--/-- --:--:--".
std::string date2(time_t time);

// A text report of connections: a snapshot of their records, taken once when
// the object is built and never refreshed. The report reads only the snapshot
// and the library identity; each thread uses its own object.
class Statistics {
 public:
  // Snapshot of every connection registered in the Connection_Table, in id
  // order; creates the table when there is none yet.
  Statistics();
  // Snapshot of the given records, in list order: a report of records that a
  // program already holds, and the seam the tests use.
  explicit Statistics(const std::list<Connection_Info> &records);

  // The report: title and date, the library and program identity, then two
  // lines per record, or "No connections" when there is none.
  std::string report() const;

 private:
  std::list<Connection_Info> _list;  // set at construction, never changed
};

}  // namespace qel

#endif  // QEL_SRC_CONNECTION_HANDLE_H_
