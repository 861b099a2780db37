// One request/response on one pooled handle: sends the request, waits for
// the response headers, then hands the body out as the caller reads it.
//
// The transfer is driven by the caller through the handle's multi interface
// (libcurl's socket interface: libcurl says which sockets to wait on and
// when to call it again): nothing runs in the background, the body is pulled
// from the socket only as fast as it is read (so a large body is never held
// in memory whole), and the exchange's deadline is checked while reading
// too. A caller on a plain thread waits in poll(); a caller on a fiber is
// suspended while it waits and goes on on the event thread, so a waiting
// exchange holds no thread (after a wait of at most 500 µs on the thread
// that started it, for answers that come that fast; see WaitInline).
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/async/event_loop.h"

#include "sdk/core/result.h"
#include "sdk/http/header.h"
#include "sdk/httpclient/errors.h"
#include "sdk/httpclient/handle_pool.h"
#include "sdk/httpclient/trust_store.h"
#include "sdk/url/url.h"

namespace sdk::httpclient {

using Clock = std::chrono::steady_clock;

struct HopRequest {
  std::string method;
  std::string url;     // as given, for error texts and spans
  url::URL target;     // url as read once; libcurl gets these parts
  http::Header header;  // exactly what goes on the wire, besides Host/Content-Length
  std::shared_ptr<const std::string> body;  // null: no body
  std::string proxy;  // "" for a direct connection
  bool decodeGzip = false;  // we asked for gzip, so we decode it
};

class Transfer {
 public:
  Transfer(std::shared_ptr<HandlePool> pool, std::unique_ptr<PooledHandle> handle,
           Clock::time_point deadline, int64_t responseLimit);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends and waits for the final response headers. The error holds the
  // reason only; the caller adds method and URL. When the deadline passes
  // while a name is looked up, the error has the field "step" (e.g.
  // "resolving api.example.com").
  Error Start(HopRequest request, TrustStore& trust);

  int statusCode() const { return code_; }
  const std::string& status() const { return statusText_; }
  http::Header& header() { return header_; }
  int64_t contentLength() const { return contentLength_; }
  // The response limit as it applies to this body (never to a 101).
  int64_t sizeLimit() const { return code_ == 101 ? 0 : limit_; }

  // Up to `max` bytes of the (decoded) body; 0 at its end. A failure is
  // returned again by every later call.
  Result<size_t> Read(char* buf, size_t max);
  // Reads and drops the body when it ends within `max` bytes (keeping the
  // connection), then releases the handle.
  void Drain(size_t max);
  // Back to the pool when the body was read to its end; closed otherwise.
  void Release();

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static int OnPrereq(void* self, char* connIp, char* localIp, int connPort, int localPort);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnResolverStart(void* resolver, void* reserved, void* self);
  static int OnSocketWanted(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int OnTimerWanted(CURLM* multi, long timeoutMs, void* self);
  // Waits until a socket libcurl watches is ready or `until` comes; the
  // sockets found ready go to fired_.
  void Wait(Clock::time_point until);
  // A short wait in poll() on the fiber's own thread; true when a socket
  // became ready within it.
  bool WaitInline(Clock::time_point until);
  // poll() on the watched sockets until `until`, at most capMs (< 0: no cap).
  void Poll(Clock::time_point until, int capMs);
  bool Deliver(const char* p, size_t len);
  bool Inflate(const char* p, size_t len);
  void Put(const char* p, size_t len);
  // Runs libcurl until `ready` holds, the transfer ends or the deadline
  // passes (then: an error whose reason ends with `timeoutNote`).
  Error Drive(const std::function<bool()>& ready, const char* timeoutNote);
  Error SetTarget(const url::URL& u);
  std::string FailureReason() const;
  Failure FailureKind() const;

  std::shared_ptr<HandlePool> pool_;
  std::unique_ptr<PooledHandle> handle_;
  const Clock::time_point deadline_;
  const int64_t limit_;
  std::shared_ptr<const std::string> body_;  // kept while libcurl may still send it
  const bool onFiber_;          // counted among the exchanges on fibers (see WaitInline)
  int attempts_ = 0;            // requests libcurl got ready to send (a resend makes 2)
  bool refusedResend_ = false;  // a resend of a written request was refused
  bool proxied_ = false;        // the request goes through a proxy
  // A name look-up is under way: started and no socket opened since.
  bool resolving_ = false;
  std::string lookupHost_;  // the name libcurl looks up: the proxy's or the target's
  curl_slist* wireHeaders_ = nullptr;
  CURLU* curlu_ = nullptr;  // the URL handed to libcurl, alive while it runs
  bool attached_ = false;
  // What libcurl asked to be told about: the sockets to watch (events as
  // for epoll/poll) and when to call it again without a socket event.
  std::vector<async::SocketEvents> watch_;
  std::vector<async::SocketEvents> fired_;
  bool timerSet_ = false;
  Clock::time_point timerDue_{};
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Response head.
  bool headersDone_ = false;
  int code_ = 0;
  std::string statusText_;
  http::Header header_;
  int64_t contentLength_ = -1;
  bool decodeGzip_ = false;

  // Body: bytes go straight into the reader's buffer while it waits
  // (dst_), the surplus of one libcurl round into pending_.
  char* dst_ = nullptr;
  size_t dstCap_ = 0;
  size_t dstLen_ = 0;
  std::string pending_;
  size_t pendingPos_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool eof_ = false;  // the reader has seen the end
  Error readErr_;     // sticky

  bool gzip_ = false;
  bool zInit_ = false;
  bool zEnd_ = false;
  z_stream zs_{};
  std::string zErr_;

  int64_t delivered_ = 0;
  bool limitHit_ = false;
};

}  // namespace sdk::httpclient
