// The Python module's table of live clients: the ids that Python holds and
// the QelClient each names. Ids are drawn from a counter: non-zero, within a
// signed 32-bit int, unique among the live clients (an id still in use is
// skipped after the counter wraps); 0 never names a client.
//
// Ownership: the table owns the clients entered in it; remove() hands one
// back to the caller. Thread-safety: none of its own; the module calls it
// only under the interpreter lock, and its exit hook after the interpreter
// has finished.
//
// Fork: in a child process the clients entered by the parent are inherited
// (QelClient::inherited): their ids name no client here, and the table lets
// go of them without stopping or destroying anything.
#ifndef PY_QEL_CLIENT_TABLE_H_
#define PY_QEL_CLIENT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <map>

namespace py_qel {

class QelClient;

class Client_Table {
 public:
  Client_Table() = default;
  // Deletes the clients still entered (delete_all).
  ~Client_Table();
  Client_Table(const Client_Table &) = delete;
  Client_Table &operator=(const Client_Table &) = delete;

  // Enters `client` under a new id and returns the id; 0 (and the client is
  // not entered) when the table cannot grow.
  // Requires: `client` is not null and not entered yet.
  int32_t insert(QelClient *client);
  // The client named by `id`, or null (also for an inherited client).
  QelClient *find(int32_t id) const;
  // Takes the client named by `id` out of the table and returns it (the
  // caller owns it now), or null when `id` names none. An inherited client
  // is only taken out.
  QelClient *remove(int32_t id);
  // Deletes all clients together (QelClient::delete_together): they are
  // stopped at once and share one pause. Inherited clients are only taken
  // out.
  void delete_all();
  std::size_t size() const { return clients_.size(); }

  // The process-wide table of the module; never destroyed, so that nothing
  // of it goes while connection threads may still run at exit.
  static Client_Table &instance();

  // For tests only: the id that the counter gave last.
  void set_last_id_for_test(int32_t id) { last_id_ = id; }

 private:
  std::map<int32_t, QelClient *> clients_;  // owned
  int32_t last_id_ = 0;                     // the id given last
};

}  // namespace py_qel

#endif  // PY_QEL_CLIENT_TABLE_H_
