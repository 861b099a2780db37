#include "sdk/httpclient/transfer.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <atomic>
#include <cstring>

#include "sdk/async/fiber.h"
#include "sdk/async/poll.h"
#include "sdk/httpclient/errors.h"
#include "sdk/log/logger.h"

namespace sdk::httpclient {
namespace {

constexpr const char* kHeadersTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Keep-alive probes with the platform's timing: libcurl's own option would
// also set idle and interval times.
int OnSocket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

const Error& ErrResponseTooLarge() {
  static const Error err = Error::New("http: response body too large");
  return err;
}

namespace {
// Exchanges run by fibers, from their start to their end.
std::atomic<int> gFiberExchanges{0};
}  // namespace

Transfer::Transfer(std::shared_ptr<HandlePool> pool, std::unique_ptr<PooledHandle> handle,
                   Clock::time_point deadline, int64_t responseLimit)
    : pool_(std::move(pool)),
      handle_(std::move(handle)),
      deadline_(deadline),
      limit_(responseLimit),
      onFiber_(async::Current() != nullptr) {
  if (onFiber_) gFiberExchanges.fetch_add(1, std::memory_order_relaxed);
}

Transfer::~Transfer() {
  Release();
  if (zInit_) inflateEnd(&zs_);
  if (onFiber_) gFiberExchanges.fetch_sub(1, std::memory_order_relaxed);
}

Error Transfer::Start(HopRequest req, TrustStore& trust) {
  CURL* e = handle_->easy;
  body_ = std::move(req.body);
  decodeGzip_ = req.decodeGzip;
  proxied_ = !req.proxy.empty();

  // Every option is set anew: the handle may come from another exchange.
  curl_easy_reset(e);
  if (Error err = SetTarget(req.target)) return err;
  curl_easy_setopt(e, CURLOPT_CURLU, curlu_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  trust.Apply(e);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  attempts_ = 0;
  refusedResend_ = false;
  resolving_ = false;
  lookupHost_ = req.target.asciiHost;
  if (!req.proxy.empty()) {
    url::URL proxy;
    if (url::ParseInto(req.proxy, proxy).empty()) lookupHost_ = proxy.asciiHost;
  }
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Transfer::OnResolverStart);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  // The proxy decision is ours; an empty no-proxy list keeps libcurl from
  // consulting NO_PROXY itself.
  curl_easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Idle connections are kept until the server closes them (libcurl would
  // otherwise drop them after two minutes of rest).
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 1L << 30);
  if (!req.proxy.empty() && req.target.scheme == "https") {
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !body_) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (body_ && !body_->empty()) {
      // The body is handed over as a buffer (not copied; body_ keeps it),
      // so that libcurl writes a body of up to 64 KiB together with the
      // request head, in one TLS record and one system call. libcurl would
      // send such a request again on a fresh connection when a reused one
      // dies before the answer, even after writing it; OnOpenSocket refuses
      // that second connection once bytes of the request were written (a
      // POST the server may have acted on is not repeated). A request that
      // wrote nothing is still retried once.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    } else if (req.method == "POST" || body_) {
      // A POST without a body still declares Content-Length: 0.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // libcurl adds Accept, a form Content-Type for POST and Expect for large
  // bodies on its own; an empty "Name:" entry suppresses each unless the
  // request sets it.
  std::string line;
  for (const auto& [name, values] : req.header.raw()) {
    for (const auto& v : values) {
      line.assign(name);
      if (v.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += v;
      }
      wireHeaders_ = curl_slist_append(wireHeaders_, line.c_str());
    }
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.header.Has(name)) wireHeaders_ = curl_slist_append(wireHeaders_, (std::string(name) + ":").c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, wireHeaders_);

  CURLM* m = handle_->multi;
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Transfer::OnSocketWanted);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Transfer::OnTimerWanted);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  watch_.clear();
  fired_.clear();
  timerSet_ = false;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return Error::New("cannot start the transfer");
  }
  attached_ = true;
  if (auto err = Drive([this] { return headersDone_; }, kHeadersTimeout)) {
    return resolving_ ? err.WithField("step", "resolving " + lookupHost_) : err;
  }
  if (!headersDone_) return WithFailure(FailureReason(), FailureKind());

  if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && ptr == cl.data() + cl.size() && n >= 0) contentLength_ = n;
  }
  if (gzip_) {
    header_.Del("Content-Encoding");
    header_.Del("Content-Length");
    contentLength_ = -1;
  }
  return {};
}

// libcurl gets the URL as we read it: our canonical text (every byte that
// may not stand raw escaped, the host in its ASCII (IDNA) form, no
// fragment), and each part it then reads back must be the part we read.
// Where two parsers disagree a request would go to another host than the
// one named in errors and spans; such a URL fails here instead. (Setting
// the parts one by one is no better: libcurl then rewrites escapes in the
// path and query to lower case.)
Error Transfer::SetTarget(const url::URL& u) {
  if (!curlu_) curlu_ = curl_url();
  if (!curlu_) return Error::New("out of memory");
  const std::string path = u.path.starts_with('/') ? u.path : "/" + u.path;
  std::string text = u.scheme + "://";
  if (u.hasUserinfo) {
    text += u.EscapedUser();
    if (u.hasPassword) text += ':' + u.EscapedPassword();
    text += '@';
  }
  text += u.asciiHost;
  if (!u.port.empty()) text += ':' + u.port;
  text += path;
  if (!u.rawQuery.empty()) text += '?' + u.rawQuery;
  if (CURLUcode rc = curl_url_set(curlu_, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS)) {
    return Error::New(std::string("invalid URL: ") + curl_url_strerror(rc));
  }

  struct Part {
    CURLUPart part;
    const char* name;
    std::string want;  // empty: none
  };
  const Part parts[] = {
      {CURLUPART_HOST, "host", u.asciiHost},
      {CURLUPART_PORT, "port", u.port},
      {CURLUPART_PATH, "path", path},
      {CURLUPART_QUERY, "query", u.rawQuery},
      {CURLUPART_USER, "user", u.hasUserinfo ? u.EscapedUser() : std::string()},
      {CURLUPART_PASSWORD, "password", u.hasUserinfo && u.hasPassword ? u.EscapedPassword() : std::string()},
  };
  for (const auto& p : parts) {
    char* got = nullptr;
    const CURLUcode rc = curl_url_get(curlu_, p.part, &got, 0);
    const std::string value = rc == CURLUE_OK && got ? got : "";
    curl_free(got);
    if (value != p.want) {
      return Error::New(std::string("ambiguous URL: its ") + p.name + " reads as another " +
                        p.name + " once written for sending");
    }
  }
  return {};
}

// What kind of failure ended the transfer, from libcurl's result and what
// it knows of the proxy's answer and the certificate check.
Failure Transfer::FailureKind() const {
  if (refusedResend_ || !done_ || result_ == CURLE_OK || !handle_) return Failure::kOther;
  CURL* e = handle_->easy;
  if (proxied_) {
    long connectCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300) return Failure::kProxyRefused;
  }
  switch (result_) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kNameNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kProxyNameNotFound;
    case CURLE_COULDNT_CONNECT:
      return proxied_ ? Failure::kProxyConnectionRefused : Failure::kConnectionRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // OpenSSL verifies the chain during the handshake and libcurl words
      // its refusal "SSL certificate problem: <OpenSSL's reason>"; a chain
      // that verified is then checked against the host name by libcurl
      // itself, whose refusal has other words and leaves no verdict of
      // OpenSSL's to read.
      long verify = X509_V_OK;
      curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return Failure::kCertificateNameMismatch;
      }
      return std::string_view(errbuf_).starts_with("SSL certificate problem")
                 ? Failure::kCertificateUntrusted
                 : Failure::kCertificateNameMismatch;
    }
    default:
      return Failure::kOther;
  }
}

int Transfer::OnPrereq(void* self, char*, char*, int, int) {
  ++static_cast<Transfer*>(self)->attempts_;
  return CURL_PREREQFUNC_OK;
}

// A socket opened after a request went out on a reused connection is
// libcurl's resend on a fresh one. Allowed only when nothing of the request
// was written: the request size counts what was sent, and a reused
// connection (a proxy tunnel too) sends no proxy request of its own first.
int Transfer::OnResolverStart(void*, void*, void* self) {
  static_cast<Transfer*>(self)->resolving_ = true;
  return 0;
}

curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(self);
  t->resolving_ = false;
  if (t->attempts_ > 0) {
    long sent = 0;
    curl_easy_getinfo(t->handle_->easy, CURLINFO_REQUEST_SIZE, &sent);
    if (sent > 0) {
      t->refusedResend_ = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::string Transfer::FailureReason() const {
  if (refusedResend_ || (done_ && result_ == CURLE_SEND_FAIL_REWIND)) {
    return "connection closed by the server after the request was sent; not sent again";
  }
  if (errbuf_[0]) return errbuf_;
  if (done_ && result_ != CURLE_OK) return curl_easy_strerror(result_);
  return "malformed HTTP response";
}

Error Transfer::Drive(const std::function<bool()>& ready, const char* timeoutNote) {
  CURLM* m = handle_->multi;
  for (;;) {
    int running = 0;
    CURLMcode mc = CURLM_OK;
    // libcurl's timer is one-shot: once acted on, it is set again only when
    // libcurl asks for it.
    if (timerSet_ && Clock::now() >= timerDue_) {
      timerSet_ = false;
      mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    for (size_t i = 0; i < fired_.size() && mc == CURLM_OK; ++i) {
      int mask = 0;
      if (fired_[i].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
      if (fired_[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (fired_[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
      mc = curl_multi_socket_action(m, fired_[i].fd, mask, &running);
    }
    fired_.clear();
    if (mc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return {};
    const auto now = Clock::now();
    if (now >= deadline_) return WithFailure(timeoutNote, Failure::kTimedOut);
    const auto until = timerSet_ ? std::min(timerDue_, deadline_) : deadline_;
    if (until > now) Wait(until);
  }
}

void Transfer::Wait(Clock::time_point until) {
  if (async::Current()) {
    if (async::EventLoop* loop = async::EventLoop::Default()) {
      if (!loop->OnLoopThread() && WaitInline(until)) return;
      loop->WaitFor(watch_, until, fired_);
      return;
    }
  }
  Poll(until, 1000);
}

// A fiber on a thread other than the event thread (the serving thread that
// started the call) first waits there, briefly: an upstream that answers
// within kInlineWait finishes the call on that thread, without waking the
// event thread and without gRPC handing the call's finish to its executor
// (both cross-thread wake-ups). One caller at a time waits so; the others,
// and a wait that outlasts kInlineWait, go to the event thread.
//
// An upstream farther away than that (one across a network answers in
// milliseconds) would have every such wait run out and hold a serving
// thread for nothing. So kInlineMisses waits in a row that run out turn
// them off for kInlineRest; the first wait after that tries again. (A
// single one running out says little: a busy machine delays a wake-up now
// and then.)
//
// With more than kInlineMaxExchanges exchanges under way there is a queue
// of calls for the serving threads to take in, the host's own (Shutdown)
// among them, and a wait there would hold them up: a burst of 300 calls
// making new connections, each waiting in turn for its proxy and TLS
// steps, held the host's Shutdown back by up to 350 ms.
constexpr auto kInlineWait = std::chrono::microseconds(500);
constexpr auto kInlineRest = std::chrono::milliseconds(100);
constexpr int kInlineMisses = 3;
constexpr int kInlineMaxExchanges = 16;

bool Transfer::WaitInline(Clock::time_point until) {
  if (gFiberExchanges.load(std::memory_order_relaxed) > kInlineMaxExchanges) return false;
  static std::atomic<bool> busy{false};
  static std::atomic<int> misses{0};
  static std::atomic<Clock::rep> restUntil{0};
  const auto now = Clock::now();
  if (now.time_since_epoch().count() < restUntil.load(std::memory_order_relaxed)) return false;
  if (busy.exchange(true, std::memory_order_acquire)) return false;
  const auto end = std::min(until, now + kInlineWait);
  Poll(end, -1);
  const bool ready = !fired_.empty();
  if (ready) {
    misses.store(0, std::memory_order_relaxed);
  } else if (end < until && misses.fetch_add(1, std::memory_order_relaxed) + 1 >= kInlineMisses) {
    restUntil.store((Clock::now() + kInlineRest).time_since_epoch().count(),
                    std::memory_order_relaxed);
  }
  busy.store(false, std::memory_order_release);
  return ready;
}

void Transfer::Poll(Clock::time_point until, int capMs) {
  auto wait = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now());
  if (capMs >= 0) wait = std::min<std::chrono::microseconds>(wait, std::chrono::milliseconds(capMs));
  async::PollSockets(watch_, wait, fired_);
}

int Transfer::OnSocketWanted(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* t = static_cast<Transfer*>(self);
  if (!t) return 0;
  auto it = std::find_if(t->watch_.begin(), t->watch_.end(),
                         [s](const async::SocketEvents& w) { return w.fd == s; });
  if (what == CURL_POLL_REMOVE) {
    if (it != t->watch_.end()) t->watch_.erase(it);
    return 0;
  }
  uint32_t ev = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev |= EPOLLOUT;
  if (it != t->watch_.end()) {
    it->events = ev;
  } else {
    t->watch_.push_back({s, ev});
  }
  return 0;
}

int Transfer::OnTimerWanted(CURLM*, long timeoutMs, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (!t) return 0;
  if (timeoutMs < 0) {
    t->timerSet_ = false;
  } else {
    t->timerSet_ = true;
    t->timerDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

size_t Transfer::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (an interim 1xx may come before the final one).
    t->header_ = {};
    const auto sp = line.find(' ');
    t->statusText_ = sp == std::string_view::npos ? "" : std::string(TrimOws(line.substr(sp + 1)));
    int code = 0;
    std::from_chars(t->statusText_.data(), t->statusText_.data() + t->statusText_.size(), code);
    t->code_ = code;
  } else if (line.empty()) {
    if (t->code_ >= 200 || t->code_ == 101) {
      t->headersDone_ = true;
      if (t->decodeGzip_ && EqualFold(t->header_.Get("Content-Encoding"), "gzip")) t->gzip_ = true;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->header_.Add(TrimOws(line.substr(0, colon)), std::string(TrimOws(line.substr(colon + 1))));
  }
  return len;
}

size_t Transfer::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  const bool ok = t->gzip_ ? t->Inflate(p, len) : t->Deliver(p, len);
  return ok ? len : 0;  // 0 ends the transfer
}

bool Transfer::Inflate(const char* p, size_t len) {
  if (!zInit_) {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
      zErr_ = "gzip: cannot initialise decoder";
      return false;
    }
    zInit_ = true;
  }
  if (zEnd_) return true;  // bytes after the gzip member are ignored
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  zs_.avail_in = static_cast<uInt>(len);
  char out[32 * 1024];
  while (zs_.avail_in > 0 && !zEnd_) {
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = sizeof out;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      zEnd_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      zErr_ = std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data");
      return false;
    }
    const size_t got = sizeof out - zs_.avail_out;
    if (got > 0 && !Deliver(out, got)) return false;
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
  return true;
}

bool Transfer::Deliver(const char* p, size_t len) {
  if (sizeLimit() > 0) {
    const auto room = static_cast<size_t>(std::max<int64_t>(0, limit_ - delivered_));
    if (len > room) {
      Put(p, room);
      delivered_ += static_cast<int64_t>(room);
      limitHit_ = true;
      return false;
    }
  }
  Put(p, len);
  delivered_ += static_cast<int64_t>(len);
  return true;
}

void Transfer::Put(const char* p, size_t len) {
  if (dst_ && dstLen_ < dstCap_) {
    const size_t n = std::min(len, dstCap_ - dstLen_);
    std::memcpy(dst_ + dstLen_, p, n);
    dstLen_ += n;
    p += n;
    len -= n;
  }
  if (len > 0) pending_.append(p, len);
}

Result<size_t> Transfer::Read(char* buf, size_t max) {
  for (;;) {
    if (readErr_) return readErr_;
    if (pendingPos_ < pending_.size()) {
      const size_t n = std::min(max, pending_.size() - pendingPos_);
      std::memcpy(buf, pending_.data() + pendingPos_, n);
      pendingPos_ += n;
      if (pendingPos_ == pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
      }
      return n;
    }
    if (max == 0) return size_t{0};
    if (limitHit_) {
      readErr_ = Error::Wrap("error: %w, response limit is set to: " + std::to_string(limit_),
                             ErrResponseTooLarge());
      log::Default().Warn("downstream response body exceeded limit",
                          {"datasource_uid", "", "datasource_name", "", "limit_bytes", limit_});
      Release();
      return readErr_;
    }
    if (!zErr_.empty()) {
      readErr_ = Error::New(zErr_);
      Release();
      return readErr_;
    }
    if (done_) {
      if (result_ == CURLE_OK && !(gzip_ && zInit_ && !zEnd_)) {
        eof_ = true;
        Release();  // the connection is clean: back to the pool at once
        return size_t{0};
      }
      readErr_ = result_ == CURLE_OK ? Error::New("unexpected EOF")
                                     : WithFailure(FailureReason(), FailureKind());
      Release();
      return readErr_;
    }
    if (!handle_) {
      readErr_ = Error::New("http: read on closed response body");
      return readErr_;
    }
    dst_ = buf;
    dstCap_ = max;
    dstLen_ = 0;
    Error err = Drive([this] { return dstLen_ > 0; }, kBodyTimeout);
    dst_ = nullptr;
    if (dstLen_ > 0) return dstLen_;
    if (err) {
      readErr_ = err;
      Release();
      return readErr_;
    }
  }
}

void Transfer::Drain(size_t max) {
  char buf[2048];
  size_t total = 0;
  while (handle_ && total <= max) {
    auto n = Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  Release();
}

void Transfer::Release() {
  if (!handle_) return;
  const bool keep = eof_ && done_ && result_ == CURLE_OK;
  if (keep && attached_) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle_->easy, CURLINFO_ACTIVESOCKET, &sock);
    handle_->sock = sock;
  }
  if (attached_) {
    curl_multi_remove_handle(handle_->multi, handle_->easy);
    attached_ = false;
  }
  // The multi stays with the handle; its callbacks must not reach this
  // transfer once it is gone.
  curl_multi_setopt(handle_->multi, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(handle_->multi, CURLMOPT_TIMERDATA, nullptr);
  curl_easy_setopt(handle_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(wireHeaders_);
  wireHeaders_ = nullptr;
  curl_easy_setopt(handle_->easy, CURLOPT_CURLU, nullptr);
  curl_url_cleanup(curlu_);
  curlu_ = nullptr;
  if (keep) {
    pool_->Return(std::move(handle_));
  } else {
    handle_.reset();  // closes its connection
  }
}

}  // namespace sdk::httpclient
