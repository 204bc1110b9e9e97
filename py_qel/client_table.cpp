/*
 * Maps ids to clients and treats inherited ones apart at every exit. find() hides them, while
 * remove() and delete_all() drop their entries without destroying them. insert() moves last_id_ on
 * only once the entry is in.
 */
#include "py_qel/client_table.h"

#include <climits>
#include <new>
#include <vector>

#include "py_qel/qel_client.h"

namespace py_qel {

Client_Table::~Client_Table() { delete_all(); }

int32_t Client_Table::insert(QelClient *client) {
  // At most INT32_MAX ids exist, so the search ends; in practice at once.
  if (clients_.size() >= static_cast<std::size_t>(INT32_MAX)) return 0;
  int32_t id = last_id_;
  do {
    // INT32_MAX is followed by 1, so the increment cannot overflow and 0 is never given.
    id = id >= INT32_MAX || id < 1 ? 1 : id + 1;
  } while (clients_.count(id) != 0);
  try {
    clients_.emplace(id, client);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  last_id_ = id;
  return id;
}

QelClient *Client_Table::find(int32_t id) const {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second->inherited()) return nullptr;
  return it->second;
}

QelClient *Client_Table::remove(int32_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return nullptr;
  QelClient *client = it->second;
  clients_.erase(it);
  // The parent's copy stays the parent's: it is dropped, never destroyed.
  return client->inherited() ? nullptr : client;
}

void Client_Table::delete_all() {
  std::vector<QelClient *> own;
  // Reserved before clients_ changes, so a failed allocation leaves the entries in place.
  own.reserve(clients_.size());
  for (auto &entry : clients_) {
    if (!entry.second->inherited()) own.push_back(entry.second);
  }
  // Emptied first, so no entry points to a client being deleted.
  clients_.clear();
  QelClient::delete_together(own);
}

Client_Table &Client_Table::instance() {
  static Client_Table *table = new Client_Table;
  return *table;
}

}  // namespace py_qel
