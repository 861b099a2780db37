#include "sdk/httpclient/handle_pool.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>

namespace sdk::httpclient {
namespace {

// An idle HTTP/1.1 connection has nothing to read; anything there (the
// server's close, a TLS close_notify) means the server closed it or broke
// the protocol. A reset or error shows as well.
constexpr short kStale = POLLIN;

}  // namespace

PooledHandle::PooledHandle(CURLSH* share) : easy(curl_easy_init()), multi(curl_multi_init()) {
  if (!easy || !multi) std::abort();  // out of memory
  // One transfer at a time uses this multi; one connection is all it keeps.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  // Kept by curl_easy_reset.
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
}

PooledHandle::~PooledHandle() {
  // The connection cache belongs to the multi; cleaning it closes the
  // connection. The easy handle is never attached at this point.
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
}

HandlePool::HandlePool(size_t maxIdlePerKey) : maxIdlePerKey_(maxIdlePerKey), share_(curl_share_init()) {
  // Without a share handle every handle keeps its own sessions, as before.
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HandlePool::~HandlePool() {
  idle_.clear();  // every handle detaches from the share
  if (share_) curl_share_cleanup(share_);
}

void HandlePool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HandlePool*>(self)->shareMu_[data].lock();
}

void HandlePool::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<HandlePool*>(self)->shareMu_[data].unlock();
}

std::unique_ptr<PooledHandle> HandlePool::Checkout(const std::string& key) {
  std::vector<std::unique_ptr<PooledHandle>> closed;
  std::unique_ptr<PooledHandle> h;
  {
    std::lock_guard lock(mu_);
    SweepLocked(closed);
    if (auto it = idle_.find(key); it != idle_.end()) {
      h = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
    }
  }
  closed.clear();  // outside the lock: a TLS close_notify is a write
  if (h) return h;
  h = std::make_unique<PooledHandle>(share_);
  h->key = key;
  return h;
}

void HandlePool::Return(std::unique_ptr<PooledHandle> handle) {
  std::vector<std::unique_ptr<PooledHandle>> closed;
  {
    std::lock_guard lock(mu_);
    // A connection the server closed after its answer is found by the next
    // Checkout's sweep, before anyone could reuse it: one poll per exchange
    // instead of three.
    const bool open = handle->sock != CURL_SOCKET_BAD;
    auto& list = idle_[handle->key];
    if (open && list.size() < maxIdlePerKey_) {
      list.push_back(std::move(handle));
    } else {
      closed.push_back(std::move(handle));
      if (list.empty()) idle_.erase(closed.back()->key);
    }
  }
  // Closed outside the lock: a TLS close_notify is a write.
}

void HandlePool::SweepLocked(std::vector<std::unique_ptr<PooledHandle>>& closed) {
  std::vector<pollfd> fds;
  for (const auto& [key, list] : idle_) {
    for (const auto& h : list) fds.push_back({h->sock, kStale, 0});
  }
  if (fds.empty()) return;
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return;
  size_t i = 0;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](std::unique_ptr<PooledHandle>& h) {
      if (fds[i++].revents == 0) return false;
      closed.push_back(std::move(h));
      return true;
    });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

size_t HandlePool::IdleCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

size_t HandlePool::KeyCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace sdk::httpclient
