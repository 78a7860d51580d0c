/*
 * Implements the shared tables, each guarded by its own shared_mutex, held shared for lookups and
 * exclusively for changes, and only for one operation. Lookups return copies, and removals and
 * replacements return the old value, so handles and sending ends are destroyed by the caller after
 * the lock is released. PeerTable keeps, per peer, the connection in use and weak references to
 * the sessions that know the peer; insert, forget and leave keep `in_use_` in step with the
 * entries that have a connection in use. ReconnectLoops counts loops per peer through Running
 * objects whose destruction takes them off the count.
 */
#include "transport/tables.h"

#include <mutex>
#include <utility>

namespace vardimont::transport {

namespace {

// Removes the entry at `it` (if any) from `map` and hands its value back, so
// that the caller drops it after the table's lock is released.
template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, typename Map::iterator it) {
  // An end iterator yields nothing, so a caller can pass find()'s result straight in, as
  // RoutingTable::erase does for a missing name.
  if (it == map.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> value(std::move(it->second));
  map.erase(it);
  return value;
}

}  // namespace

// --- PeerTable

std::optional<PeerHandle> PeerTable::find(const NodeId& peer) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second.in_use;
}

PeerTable::TryFind PeerTable::try_find(const NodeId& peer) const {
  std::shared_lock lock(mutex_, std::try_to_lock);
  // Returns at once with `busy` instead of waiting when the shared lock cannot be taken
  // immediately.
  if (!lock.owns_lock()) return {.busy = true, .handle = std::nullopt};
  auto it = peers_.find(peer);
  // No entry: not busy and no handle, the same answer find() gives as nullopt.
  if (it == peers_.end()) return {};
  return {.busy = false, .handle = it->second.in_use};
}

bool PeerTable::contains(const NodeId& peer) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(peer);
  // An entry can exist only for sessions that know the peer (refused or replaced ones), so the key
  // alone does not mean the peer is connected.
  return it != peers_.end() && it->second.in_use;
}

std::size_t PeerTable::size() const {
  std::shared_lock lock(mutex_);
  return in_use_;
}

bool PeerTable::holds(const PeerHandle& handle) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(handle.id());
  // A matching id is not enough: the handle must be for the same connection as the one in use.
  return it != peers_.end() && it->second.in_use && it->second.in_use->same_connection(handle);
}

std::size_t PeerTable::known(const NodeId& peer) const {
  std::shared_lock lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.sessions.size();
}

PeerTable::Inserted PeerTable::insert(const PeerHandle& handle, bool replace,
                                      const std::function<void()>& before_insert, std::weak_ptr<Session> session,
                                      bool keep_if_refused) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(handle.id());
  const bool taken = it != peers_.end() && it->second.in_use;
  const bool inserted = !taken || replace;
  // Refused and not kept: returns before any entry is created. Example: taken, replace false,
  // keep_if_refused true and a live session, so it goes on, records the session and returns
  // inserted false.
  if (!inserted && !(keep_if_refused && !session.expired())) return {};
  if (it == peers_.end()) it = peers_.try_emplace(handle.id()).first;
  Entry& entry = it->second;
  // An expired session is never recorded.
  if (!session.expired() && (inserted || keep_if_refused)) entry.sessions.push_back(std::move(session));
  if (!inserted) return {};
  // Runs under the write lock before the handle is visible, so nothing can find the handle before
  // this step (dialling's Handshake put) is done.
  if (before_insert) before_insert();
  if (!taken) {
    entry.in_use.emplace(handle);
    // Only a newly filled slot adds to the count; a replacement leaves it unchanged.
    ++in_use_;
    return {.inserted = true, .replaced = std::nullopt};
  }
  // The old handle goes back to the caller, to be dropped after the lock is released.
  return {.inserted = true, .replaced = std::exchange(*entry.in_use, handle)};
}

PeerTable::Forgotten PeerTable::forget(const NodeId& peer) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  Forgotten gone{std::move(it->second.in_use), std::move(it->second.sessions)};
  if (gone.removed) --in_use_;
  peers_.erase(it);
  return gone;
}

std::optional<PeerHandle> PeerTable::leave(const NodeId& peer, const std::weak_ptr<Session>& session,
                                           const PeerHandle* connection) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  Entry& entry = it->second;
  std::optional<PeerHandle> removed;
  // Only the session whose connection is in use removes it; a replaced session leaving leaves the
  // newer handle in place.
  if (connection && entry.in_use && entry.in_use->same_connection(*connection)) {
    removed = std::exchange(entry.in_use, std::nullopt);
    --in_use_;
  }
  // Sessions are told apart by their control blocks (no session is locked,
  // let alone destroyed, under the table's lock); those already gone leave
  // with this one.
  std::erase_if(entry.sessions, [&session](const std::weak_ptr<Session>& s) {
    // Two weak_ptrs share a control block when neither is owner_before the other.
    return s.expired() || (!s.owner_before(session) && !session.owner_before(s));
  });
  // The entry goes once it has neither a connection in use nor a session, so the map does not keep
  // dead peers.
  if (!entry.in_use && entry.sessions.empty()) peers_.erase(it);
  return removed;
}

// --- DesiredPeers

void DesiredPeers::insert(const NodeId& peer) {
  std::unique_lock lock(mutex_);
  peers_.insert(peer);
}

bool DesiredPeers::erase(const NodeId& peer) {
  std::unique_lock lock(mutex_);
  return peers_.erase(peer) != 0;
}

bool DesiredPeers::contains(const NodeId& peer) const {
  std::shared_lock lock(mutex_);
  return peers_.contains(peer);
}

std::vector<NodeId> DesiredPeers::snapshot() const {
  std::shared_lock lock(mutex_);
  return {peers_.begin(), peers_.end()};
}

// --- ReconnectLoops

ReconnectLoops::Running ReconnectLoops::start(std::shared_ptr<ReconnectLoops> table, const NodeId& peer) {
  {
    std::unique_lock lock(table->mutex_);
    ++table->loops_[peer];
  }
  return Running(std::move(table), peer);
}

std::optional<ReconnectLoops::Running> ReconnectLoops::start_first(std::shared_ptr<ReconnectLoops> table,
                                                                   const NodeId& peer) {
  {
    std::unique_lock lock(table->mutex_);
    // try_emplace fails when the peer has a count; stop() erases a count at zero, so a present key
    // means at least one loop runs.
    if (!table->loops_.try_emplace(peer, 1).second) return std::nullopt;
  }
  return Running(std::move(table), peer);
}

ReconnectLoops::Running::~Running() {
  if (table_) table_->stop(peer_);  // a moved-from Running counts nothing
}

std::size_t ReconnectLoops::running(const NodeId& peer) const {
  std::shared_lock lock(mutex_);
  auto it = loops_.find(peer);
  return it == loops_.end() ? 0 : it->second;
}

void ReconnectLoops::stop(const NodeId& peer) {
  std::unique_lock lock(mutex_);
  auto it = loops_.find(peer);
  // Erasing at zero is what lets start_first treat a present key as a running loop.
  if (it != loops_.end() && --it->second == 0) loops_.erase(it);
}

// --- RoutingTable

std::optional<MailboxSender> RoutingTable::find(std::string_view name, std::uint64_t* version) const {
  std::shared_lock lock(mutex_);
  if (version) *version = version_.load(std::memory_order_relaxed);  // stable under the lock
  auto it = actors_.find(name);
  if (it == actors_.end()) return std::nullopt;
  return it->second;
}

std::optional<MailboxSender> RoutingTable::insert(std::string name, MailboxSender mailbox) {
  std::unique_lock lock(mutex_);
  // Both a new name and a replacement move the version, under the same lock as the change.
  version_.fetch_add(1, std::memory_order_release);
  auto it = actors_.find(name);
  if (it == actors_.end()) {
    actors_.emplace(std::move(name), std::move(mailbox));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(mailbox));
}

std::optional<MailboxSender> RoutingTable::erase(std::string_view name) {
  std::unique_lock lock(mutex_);
  version_.fetch_add(1, std::memory_order_release);
  // The version moves even when the name was not registered.
  return take(actors_, actors_.find(name));
}

}  // namespace vardimont::transport
