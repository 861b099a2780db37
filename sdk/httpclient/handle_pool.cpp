#include "sdk/httpclient/handle_pool.h"

#include <poll.h>

#include <cstdlib>

namespace sdk::httpclient {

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

namespace {

// An idle HTTP/1.1 connection has nothing to read; anything there means the
// server closed it or broke the protocol.
bool Stale(curl_socket_t sock) {
  if (sock == CURL_SOCKET_BAD) return false;  // unknown: libcurl checks it
  pollfd p{sock, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

std::unique_ptr<PooledHandle> HandlePool::Checkout(const std::string& key) {
  std::vector<std::unique_ptr<PooledHandle>> stale;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      auto h = std::move(it->second.back());
      it->second.pop_back();
      if (!Stale(h->sock)) return h;
      stale.push_back(std::move(h));
    }
  }
  auto h = std::make_unique<PooledHandle>(share_);
  h->key = key;
  return h;
}

void HandlePool::Return(std::unique_ptr<PooledHandle> handle) {
  std::unique_ptr<PooledHandle> surplus;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[handle->key];
    if (list.size() < maxIdlePerKey_) {
      list.push_back(std::move(handle));
    } else {
      surplus = std::move(handle);
    }
  }
  // Closed outside the lock: a TLS close_notify is a write.
}

size_t HandlePool::IdleCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace sdk::httpclient
