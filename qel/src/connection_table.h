// Connection_Table: the process-wide register of all live connections. Each
// IPC_Connection enters itself on construction and gets its id here; handles
// reach their connection by id through the table, which keeps the connection
// alive while a forwarded call runs and, at process exit, stops and destroys
// every connection still registered.
//
// Ownership: one instance, held by an ACE_Singleton over a recursive mutex,
// created on first use and deleted by ACE's object manager at exit. The table
// holds one reference to every registered connection.
// Thread-safety: any thread may call. The table lock (recursive) guards the
// map; it is held only for lookups and reference changes, never while a
// connection's own operation runs, so it comes before a connection's REF lock
// and never waits for its STATE, RECV or SEND lock.
#ifndef QEL_SRC_CONNECTION_TABLE_H_
#define QEL_SRC_CONNECTION_TABLE_H_

#include <ace/Recursive_Thread_Mutex.h>

#include <cstdint>
#include <list>
#include <map>

#include "qel/src/connection_handle.h"

namespace qel {

class IPC_Connection;
class IPC_Message;

class Connection_Table {
 public:
  // An empty table. Public for ACE_Singleton; the process uses instance().
  Connection_Table();
  // Stops and destroys every connection still registered, lowest id first;
  // in a forked child it lets the parent's connections go untouched.
  ~Connection_Table();
  Connection_Table(const Connection_Table &) = delete;
  Connection_Table &operator=(const Connection_Table &) = delete;

  // The process's table, created on first use.
  static Connection_Table *instance();

  // For the fork handlers only (fork_locks.h), each a no-op before the table
  // exists: fork_prepare() takes the table lock before a fork; fork_parent()
  // gives it back in the parent; fork_child() makes a fresh one in the
  // child, whose thread cannot give back a recursive lock taken before the
  // fork (its thread id is new).
  static void fork_prepare();
  static void fork_parent();
  static void fork_child();

  // Registers `con` under a new id (ids count from 1 and are never given
  // twice) and takes the table's reference; the id it already has when it is
  // registered.
  uint32_t register_conn(IPC_Connection *con);
  // Takes `con` out and drops the table's reference; nothing when absent.
  void unregister_conn(IPC_Connection *con);

  // The connection's send_now / send, or -5 for an unknown id.
  int send_now(uint32_t id, const IPC_Message &msg, double timeout);
  int send(uint32_t id, const IPC_Message &msg, double timeout);
  // The connection's send_answer, or -5 for an unknown id.
  int send_answer(uint32_t id, const IPC_Message &msg, double timeout);
  // The connection's stop() / stop(block); nothing for an unknown id.
  void stop(uint32_t id);
  void stop(uint32_t id, bool block);
  // A copy of the connection's record, or a default record for an unknown id.
  Connection_Info info(uint32_t id) const;
  // Appends the record of every registered connection, in ascending id order.
  void info(std::list<Connection_Info> &I_list) const;

 private:
  typedef std::map<uint32_t, IPC_Connection *> Conn_Map;
  typedef std::map<const IPC_Connection *, uint32_t> Id_Map;

  // The connection of `id` with a reference taken for the caller, or null.
  IPC_Connection *acquire(uint32_t id) const;

  // Guards _map and _ids; recursive, since a connection's destroy re-enters
  // it while the table is being destroyed.
  mutable ACE_Recursive_Thread_Mutex _lock;
  Conn_Map _map;  // pointers are never null
  // The same entries by connection, so that registering and unregistering
  // find a connection without walking the map.
  Id_Map _ids;
};

}  // namespace qel

#endif  // QEL_SRC_CONNECTION_TABLE_H_
