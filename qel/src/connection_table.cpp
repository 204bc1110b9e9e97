#include "qel/src/connection_table.h"

#include <ace/Guard_T.h>
#include <ace/Singleton.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qel/src/ipc_connection.h"
#include "qel/src/ipc_message.h"
#include "qel/src/trace.h"

namespace qel {

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Table_Guard;
typedef ACE_Singleton<Connection_Table, ACE_Recursive_Thread_Mutex> Table_Singleton;

// The table once instance() has built it, for the fork handlers, which must
// not build it; null before.
std::atomic<Connection_Table *> built_table(nullptr);

// The last id given, process-wide; changed under the table lock.
std::atomic<uint32_t> _last_id(0);

// ACE's "%x" reads 32 bits: the low half of an address.
unsigned ptr_text(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Holds a reference to a connection for the length of one forwarded call.
class Conn_Ref {
 public:
  explicit Conn_Ref(IPC_Connection *con) : _con(con) {}
  ~Conn_Ref() {
    if (_con != nullptr) _con->down();
  }
  Conn_Ref(const Conn_Ref &) = delete;
  Conn_Ref &operator=(const Conn_Ref &) = delete;
  IPC_Connection *operator->() const { return _con; }
  explicit operator bool() const { return _con != nullptr; }

 private:
  IPC_Connection *_con;
};

}  // namespace

Connection_Table::Connection_Table() {
  QEL_TRACE("Connection_Table()");
  QEL_PRINT(1, "Created Connection Table");
}

Connection_Table::~Connection_Table() {
  QEL_TRACE("~Connection_Table()");
  Table_Guard guard(_lock);
  QEL_PRINT(1, "Delete Connection Table");
  // In a forked child, the parent's connections are copies whose threads
  // run only in the parent and whose locks may be held there: they are let
  // go without a stop, a join or a shutdown of their sockets.
  for (Conn_Map::iterator it = _map.begin(); it != _map.end();) {
    if (it->second->inherited()) {
      it = _map.erase(it);
    } else {
      ++it;
    }
  }
  for (Conn_Map::const_iterator it = _map.begin(); it != _map.end(); ++it) {
    QEL_PRINT(1, "Connection is still in the MAP - ID=%u  ptr=%x - stop it", unsigned(it->first),
              ptr_text(it->second));
    it->second->mark();
  }
  while (!_map.empty()) {
    Conn_Map::iterator it = _map.begin();
    IPC_Connection *con = it->second;
    QEL_PRINT(1, "Connection is still in the MAP - ID=%u  ptr=%x - delete it", unsigned(it->first),
              ptr_text(con));
    // The stop waits for the connection's locks, and a thread holding one of
    // them may be waiting for this lock (a receiver reporting a bad header
    // asks the table for the connection's record): the lock is released
    // around the stop and the destroy, and a reference keeps the connection.
    con->up();
    guard.release();
    con->stop();
    con->destroy();
    con->down();
    guard.acquire();
  }
}

Connection_Table *Connection_Table::instance() {
  // ACE_Singleton reads its pointer without a lock on its fast path: the
  // first creation goes through call_once, so every later reader sees the
  // finished table even when the first connections are built in several
  // threads at once.
  static std::once_flag once;
  std::call_once(once, [] { built_table.store(Table_Singleton::instance()); });
  return Table_Singleton::instance();
}

void Connection_Table::fork_prepare() {
  Connection_Table *table = built_table.load();
  if (table != nullptr) table->_lock.acquire();
}

void Connection_Table::fork_parent() {
  Connection_Table *table = built_table.load();
  if (table != nullptr) table->_lock.release();
}

void Connection_Table::fork_child() {
  Connection_Table *table = built_table.load();
  if (table != nullptr) new (&table->_lock) ACE_Recursive_Thread_Mutex();
}

uint32_t Connection_Table::register_conn(IPC_Connection *con) {
  QEL_TRACE("Connection_Table::register_conn(IPC_Connection *con)");
  Table_Guard guard(_lock);
  Id_Map::const_iterator known = _ids.find(con);
  if (known != _ids.end()) {
    QEL_PRINT(1, "Connection was already in the MAP - ID=%u  ptr=%x", unsigned(known->second), ptr_text(con));
    return known->second;
  }
  uint32_t id = _last_id.load() + 1;
  if (id == 0) id = 1;  // 0 is the invalid handle, also after a wrap
  _last_id.store(id);
  _map[id] = con;
  _ids[con] = id;
  con->up();
  QEL_PRINT(1, "Connection added to the MAP - ID=%u  ptr=%x", unsigned(id), ptr_text(con));
  return id;
}

void Connection_Table::unregister_conn(IPC_Connection *con) {
  QEL_TRACE("Connection_Table::unregister_conn(IPC_Connection *con)");
  Table_Guard guard(_lock);
  Id_Map::iterator known = _ids.find(con);
  if (known == _ids.end()) return;
  const uint32_t id = known->second;
  QEL_PRINT(1, "Connection deleted from the MAP - ID=%u  ptr=%x", unsigned(id), ptr_text(con));
  _ids.erase(known);
  _map.erase(id);
  con->down();
}

IPC_Connection *Connection_Table::acquire(uint32_t id) const {
  Table_Guard guard(_lock);
  Conn_Map::const_iterator it = _map.find(id);
  if (it == _map.end()) return nullptr;
  it->second->up();
  return it->second;
}

int Connection_Table::send_now(uint32_t id, const IPC_Message &msg, double timeout) {
  QEL_TRACE("Connection_Table::send_now(unsigned id, const IPC_Message &msg, double timeout)");
  Conn_Ref con(acquire(id));
  if (!con) return -5;
  return con->send_now(msg, timeout);
}

int Connection_Table::send(uint32_t id, const IPC_Message &msg, double timeout) {
  QEL_TRACE("Connection_Table::send(unsigned id, const IPC_Message &msg, double timeout)");
  Conn_Ref con(acquire(id));
  if (!con) return -5;
  return con->send(msg, timeout);
}

int Connection_Table::send_answer(uint32_t id, const IPC_Message &msg, double timeout) {
  // Traced as the send it is, as the handle's.
  QEL_TRACE("Connection_Table::send(unsigned id, const IPC_Message &msg, double timeout)");
  Conn_Ref con(acquire(id));
  if (!con) return -5;
  return con->send_answer(msg, timeout);
}

void Connection_Table::stop(uint32_t id) {
  QEL_TRACE("Connection_Table::stop(unsigned id)");
  Conn_Ref con(acquire(id));
  if (con) con->stop();
}

void Connection_Table::stop(uint32_t id, bool block) {
  QEL_TRACE("Connection_Table::stop(unsigned id, bool block)");
  Conn_Ref con(acquire(id));
  if (con) con->stop(block);
}

Connection_Info Connection_Table::info(uint32_t id) const {
  QEL_TRACE("Connection_Table::info(unsigned id) const");
  Conn_Ref con(acquire(id));
  if (!con) return Connection_Info();
  return con->info();
}

void Connection_Table::info(std::list<Connection_Info> &I_list) const {
  QEL_TRACE("Connection_Table::info(std::list<Connection_Info> &I_list) const");
  std::vector<IPC_Connection *> cons;
  {
    Table_Guard guard(_lock);
    cons.reserve(_map.size());
    for (Conn_Map::const_iterator it = _map.begin(); it != _map.end(); ++it) {
      it->second->up();
      cons.push_back(it->second);
    }
  }
  for (IPC_Connection *con : cons) {
    Conn_Ref ref(con);
    I_list.push_back(con->info());
  }
}

}  // namespace qel
