/*
 * Records sampled spans and passes them to the exporter, and carries trace contexts in and out
 * through headers. Setup reads the environment, builds a Tracer from formats, sampler and
 * exporter, and publishes it through an atomic pointer that StartSpan, Inject and Extract load
 * without a lock. A sampled span collects its data in a SpanImpl until End moves that data to
 * Exporter::Add. An unsampled one carries just its context, so that the decision still reaches
 * child spans. Setup, Shutdown and Stats take turns under one mutex.
 */
#include "sdk/tracing/tracer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "sdk/log/logger.h"
#include "sdk/tracing/exporter.h"
#include "sdk/tracing/propagation.h"
#include "sdk/tracing/sampler.h"
#include "sdk/tracing/span_data.h"

namespace sdk::tracing {

// The recording half of a sampled span. The exporter pointer and context are const and can be read
// without the lock; the data changes under mu_ until End takes it away.
class SpanImpl {
 public:
  // Members are initialised in declaration order, so context is copied out of data before data_
  // moves from it. Declaring data_ ahead of context would break this.
  SpanImpl(Exporter* exporter, SpanData data)
      : exporter(exporter), context(data.context), data_(std::move(data)) {}

  Exporter* const exporter;
  const SpanContext context;

  // Runs f on the span's data unless the span has ended.
  template <class F>
  void Update(F&& f) {
    std::lock_guard lock(mu_);
    if (!ended_) f(data_);
  }

  // The first call takes the data and later ones return at once, so a span is exported at most
  // once. Add runs after the lock is released, so the exporter's own locking never nests inside
  // mu_.
  void End() {
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      done = std::move(data_);
    }
    done.endUnixNano = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    exporter->Add(std::move(done));
  }

 private:
  std::mutex mu_;
  SpanData data_;      // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

namespace {

// Keeps a span's memory bounded whatever its callers do.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;

struct Tracer {
  std::vector<Format> formats;
  Sampler sampler;
  std::unique_ptr<Exporter> exporter;
};

// The tracer in use, null while tracing is off. Tracers are never freed
// (g_tracers keeps them), so spans started from a replaced tracer can still
// reach its (stopped) exporter safely.
std::atomic<Tracer*> g_tracer{nullptr};
// Serialises replacing, stopping and reading statistics. Starting spans and handling headers do
// not take it.
std::mutex g_setupMu;
// Guarded by g_setupMu; never destroyed, not even at exit.
auto* const g_tracers = new std::vector<std::unique_ptr<Tracer>>();
// Still set after Shutdown clears g_tracer, so Stats can report the final counts of the last
// tracer that was set up.
Tracer* g_last = nullptr;                        // guarded by g_setupMu

const std::vector<Format> kW3COnly{Format::kW3C};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One generator per thread avoids a lock for each id. The seed joins two 32-bit draws into 64
// bits.
uint64_t RandomWord() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }());
  return gen();
}

// Random non-zero ids (N is 8 or 16).
template <size_t N>
void FillRandom(std::array<uint8_t, N>& out) {
  static_assert(N % 8 == 0);
  // Collects the bits of the words drawn in this round. A 16-byte id may contain one zero word,
  // but if both are zero the round is repeated, since valid() would reject the id.
  uint64_t any = 0;
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t w = RandomWord();
      any |= w;
      std::memcpy(out.data() + i, &w, 8);
    }
  } while (any == 0);
}

uint64_t NowUnixNano() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Runs under the span's lock through Update. An existing key is overwritten even when the span is
// full; with 128 attributes present, a new key only raises the dropped count. The linear search is
// bounded by that same limit.
void SetAttr(SpanData& d, std::string_view key, std::variant<std::string, int64_t> value) {
  for (auto& a : d.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  if (d.attributes.size() >= kMaxAttributes) {
    ++d.droppedAttributes;
    return;
  }
  d.attributes.push_back({std::string(key), std::move(value)});
}

std::string FormatList(const std::vector<Format>& formats) {
  std::string out;
  for (Format f : formats) {
    if (!out.empty()) out += ',';
    out += FormatName(f);
  }
  return out;
}

}  // namespace

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // Ends the span being replaced before its impl_ is overwritten, so its data is handed over
    // with an end time first.
    End();
    impl_ = std::move(other.impl_);
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

Span::~Span() { End(); }

// A recording span answers from its impl_. Once ended, or when it was never sampled, it answers
// from ctx_.
SpanContext Span::context() const { return impl_ ? impl_->context : ctx_; }

void Span::SetAttribute(std::string_view key, std::string_view value) {
  if (impl_) impl_->Update([&](SpanData& d) { SetAttr(d, key, std::string(value)); });
}

void Span::SetAttribute(std::string_view key, int64_t value) {
  if (impl_) impl_->Update([&](SpanData& d) { SetAttr(d, key, value); });
}

void Span::RecordError(std::string_view error, std::string_view description) {
  if (!impl_) return;
  impl_->Update([&](SpanData& d) {
    if (d.events.size() < kMaxEvents) {
      SpanEvent ev{NowUnixNano(), "exception", {}};
      ev.attributes.push_back({"exception.message", std::string(error)});
      d.events.push_back(std::move(ev));
    } else {
      ++d.droppedEvents;
    }
    // The status is set even when the event limit was reached, so the span still shows as failed.
    // A later call replaces the message.
    d.status = SpanData::StatusCode::kError;
    d.statusMessage = description;
  });
}

void Span::SetError(std::string_view description) {
  if (!impl_) return;
  impl_->Update([&](SpanData& d) {
    d.status = SpanData::StatusCode::kError;
    d.statusMessage = description;
  });
}

// Copies the context before releasing impl_, because context() reads ctx_ from then on. A repeated
// call finds impl_ null and returns, which lets the destructor call this unconditionally.
void Span::End() {
  if (!impl_) return;
  impl_->End();
  // The context stays readable after the end; the span no longer records.
  ctx_ = impl_->context;
  impl_.reset();
}

// A parent with a zero trace or span id counts as none, and the span becomes a root with a fresh
// trace id. A child keeps the parent's trace id, trace state and sampling decision, and gets its
// own span id.
Span StartSpan(std::string_view name, SpanKind kind, const SpanContext& parent) {
  Tracer* t = g_tracer.load(std::memory_order_acquire);
  if (!t) return Span();
  SpanContext ctx;
  const bool child = parent.valid();
  if (child) {
    ctx.traceId = parent.traceId;
    ctx.traceState = parent.traceState;
  } else {
    FillRandom(ctx.traceId);
  }
  FillRandom(ctx.spanId);
  // The sampler is consulted for roots alone, so a child does not spend a rate-limit credit.
  const bool sampled = child ? parent.sampled() : t->sampler.SampleRoot(ctx.traceId);
  ctx.flags = sampled ? 1 : 0;
  // No SpanImpl is created, so setters on this span return early, yet its ids and cleared flag can
  // still be injected into outgoing requests.
  if (!sampled) return Span(std::move(ctx));

  SpanData d;
  d.context = std::move(ctx);
  if (child) d.parentSpanId = parent.spanId;
  d.name.assign(name);
  d.kind = int(kind);
  d.startUnixNano = NowUnixNano();
  return Span(std::make_shared<SpanImpl>(t->exporter.get(), std::move(d)));
}

void Inject(const SpanContext& ctx, http::Header& header) {
  Tracer* t = g_tracer.load(std::memory_order_acquire);
  // Unsampled contexts pass this test and are written with a cleared flag, so that a receiver can
  // follow the decision.
  if (!t || !ctx.valid()) return;
  for (Format f : t->formats) {
    if (f == Format::kW3C) {
      header.Set("traceparent", FormatTraceparent(ctx));
      if (!ctx.traceState.empty() && ValidTraceState(ctx.traceState)) {
        header.Set("tracestate", ctx.traceState);
      }
    } else {
      header.Set("uber-trace-id", FormatUberTraceId(ctx));
    }
  }
}

// With tracing off, W3C headers are still read, so a caller can obtain the incoming context. Keys
// are matched exactly, in lower case. A missing or malformed header leaves the result of an
// earlier format in place; if none parses, the returned context is invalid.
SpanContext Extract(const std::multimap<std::string, std::string>& metadata) {
  Tracer* t = g_tracer.load(std::memory_order_acquire);
  const auto& formats = t ? t->formats : kW3COnly;
  SpanContext result;
  // Formats are read in their configured order; a later one that is present
  // wins, as with a chain of propagators.
  for (Format f : formats) {
    if (f == Format::kW3C) {
      auto it = metadata.find("traceparent");
      if (it == metadata.end()) continue;
      auto ctx = ParseTraceparent(it->second);
      if (!ctx) continue;
      // The trace state may be spread over several entries, which are joined in order: "a=1" and
      // "b=2" give "a=1,b=2". If the joined text fails ValidTraceState it is dropped, while the
      // ids from traceparent are kept.
      auto [b, e] = metadata.equal_range("tracestate");
      std::string state;
      for (auto i = b; i != e; ++i) {
        if (i->second.empty()) continue;
        if (!state.empty()) state += ',';
        state += i->second;
      }
      if (ValidTraceState(state)) ctx->traceState = std::move(state);
      result = std::move(*ctx);
    } else {
      auto it = metadata.find("uber-trace-id");
      if (it == metadata.end()) continue;
      if (auto ctx = ParseUberTraceId(it->second)) result = std::move(*ctx);
    }
  }
  return result;
}

bool Enabled() noexcept { return g_tracer.load(std::memory_order_acquire) != nullptr; }

Error Setup(std::string_view pluginId, std::string_view version) {
  return Setup(pluginId, version, ExportOptions{});
}

// Stops the current tracer before reading the new settings, so an error below, or an empty
// address, leaves tracing off. An empty address is not an error.
Error Setup(std::string_view pluginId, std::string_view version, const ExportOptions& options) {
  std::lock_guard lock(g_setupMu);
  // Unpublishing comes first, so new spans no longer pick up this tracer while its exporter gets
  // up to one second to send its queue.
  if (Tracer* old = g_tracer.exchange(nullptr)) {
    (void)old->exporter->Shutdown(std::chrono::seconds(1));
  }

  const std::string address = Env("GF_INSTANCE_OTLP_ADDRESS");
  if (address.empty()) return {};

  auto formats = ParsePropagation(Env("GF_INSTANCE_OTLP_PROPAGATION"));
  if (!formats.ok()) return Error::Wrap("setup tracer: %w", formats.error());

  const std::string samplerType = Env("GF_INSTANCE_OTLP_SAMPLER_TYPE");
  const std::string paramText = Env("GF_INSTANCE_OTLP_SAMPLER_PARAM");
  bool parsed = false;
  const double param = Sampler::ParseParam(paramText, parsed);
  // An unset parameter also leaves parsed false, but it takes the 1.0 default without a warning.
  if (!parsed && !paramText.empty()) {
    log::Default().Warn("Invalid sampler parameter, using 1.0",
                        {"samplerParam", paramText, "samplerType", samplerType});
  }
  auto sampler = Sampler::Make(samplerType, param);
  if (!sampler.ok()) return Error::Wrap("setup tracer: %w", sampler.error());
  if (samplerType == "remote") {
    log::Default().Warn(
        "Remote sampling is not supported, sampling with the sampler parameter as a fixed ratio",
        {"remoteUrl", Env("GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL"), "sampler",
         sampler->Describe()});
  }

  std::string serviceVersion(version);
  if (serviceVersion.empty()) serviceVersion = Env("GF_PLUGIN_VERSION");

  // formats and sampler are moved from here, which is why the log call below reads them through
  // tracer. Creating the Exporter starts its thread.
  auto tracer = std::make_unique<Tracer>(Tracer{
      std::move(*formats), std::move(*sampler),
      std::make_unique<Exporter>(address, Resource{std::string(pluginId), serviceVersion},
                                 options)});
  log::Default().Info("Tracing enabled",
                      {"address", address, "propagation", FormatList(tracer->formats),
                       "sampler", tracer->sampler.Describe(), "serviceName", pluginId,
                       "serviceVersion", serviceVersion});
  g_last = tracer.get();
  // The release store pairs with the acquire loads in StartSpan, Inject and Extract, so a thread
  // that sees the pointer also sees the finished Tracer.
  g_tracer.store(tracer.get(), std::memory_order_release);
  // Growing the vector moves the owning pointers, not the Tracer objects, so the raw pointers
  // stored above stay valid.
  g_tracers->push_back(std::move(tracer));
  return {};
}

// Clears the pointer before draining, so new spans stop first. Spans still open keep their
// exporter pointer, and Add drops them once it has stopped. A second call finds null and returns
// no error. The mutex is held for the whole wait, so Setup and Stats block meanwhile.
Error Shutdown(std::chrono::milliseconds wait) {
  std::lock_guard lock(g_setupMu);
  Tracer* t = g_tracer.exchange(nullptr);
  if (!t) return {};
  return t->exporter->Shutdown(wait);
}

ExportStats Stats() {
  std::lock_guard lock(g_setupMu);
  return g_last ? g_last->exporter->Stats() : ExportStats{};
}

}  // namespace sdk::tracing
