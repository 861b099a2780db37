/*
 * Drives the tracing library through its free functions and checks what comes out at the far end.
 * A test sets environment variables, calls Setup, which reads them, starts and ends spans, and
 * then inspects the spans, the captured log lines, the Stats counters or what a FakeCollector
 * received on loopback. Setup and Shutdown return an Error that tests true on failure, so
 * ASSERT_FALSE around them means success. Tracing state is shared by the whole process, so a test
 * that wants a running tracer configured differently calls Shutdown, changes the variables and
 * calls Setup again.
 */
#include "sdk/tracing/tracer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/log/logger.h"
#include "sdk/tracing/propagation.h"
#include "tests/tracing/fake_collector.h"

namespace sdk::tracing {
namespace {

using namespace std::chrono_literals;
using testing_otlp::AttributeOf;
using testing_otlp::FakeCollector;

// Cleared before and after a test, so neither the caller's shell nor an earlier test can influence
// Setup. A test that sets a further variable needs its name added here, or the value leaks into
// the tests that follow.
const char* const kEnv[] = {"GF_INSTANCE_OTLP_ADDRESS", "GF_INSTANCE_OTLP_PROPAGATION",
                            "GF_INSTANCE_OTLP_SAMPLER_TYPE", "GF_INSTANCE_OTLP_SAMPLER_PARAM",
                            "GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "GF_PLUGIN_VERSION"};

// A loopback port with nobody listening.
std::string ClosedAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads back which one it was. The socket is closed without listen, so a connection to that port
  // is refused rather than left hanging.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The last field of the header holds the flags: 01 marks the trace as sampled, 00 as not sampled.
// The result is dereferenced unchecked, so the literal has to stay a well-formed traceparent.
SpanContext RemoteParent(bool sampled) {
  auto ctx = ParseTraceparent(std::string("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-") +
                              (sampled ? "01" : "00"));
  return *ctx;
}

// Keeps tests apart although they share one process: it resets the environment, the tracer and the
// log sink around each of them.
class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnv) unsetenv(name);
    // The sink captures this, so it must be removed before the fixture is destroyed; TearDown does
    // that. The line is copied into a string because a view does not own its characters.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  // Tracing stops first, while the sink and the log buffer still exist to take whatever Shutdown
  // writes. The result is ignored because a test may have shut down already, and a zero limit is
  // allowed to leave spans unsent.
  void TearDown() override {
    (void)Shutdown(0ms);
    for (const char* name : kEnv) unsetenv(name);
    log::SetSink(nullptr);
  }

  // The final 1 makes setenv overwrite, which the table-driven tests depend on when they set the
  // same name for case after case. An empty value leaves the variable set to an empty string
  // instead of removing it.
  void Env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // Joins the lines without a separator, which is enough for the substring searches done on the
  // result. It returns a copy, so callers search it without holding the lock.
  std::string Logs() {
    std::lock_guard lock(logMu_);
    std::string all;
    for (auto& l : logs_) all += l;
    return all;
  }

  // Share of root spans sampled out of n.
  double RootShare(int n) {
    // No parent is passed, so the configured sampler decides for every span. The bool adds 0 or 1:
    // 500 recorded spans out of 2000 give a share of 0.25.
    int sampled = 0;
    for (int i = 0; i < n; ++i) {
      Span s = StartSpan("root", SpanKind::kServer);
      sampled += s.recording();
      // For a root span, recording and the sampled flag in its context must agree, otherwise the
      // next process would be told something different from what happened here.
      EXPECT_EQ(s.recording(), s.context().sampled());
    }
    return double(sampled) / n;
  }

  std::mutex logMu_;
  std::vector<std::string> logs_;  // guarded by logMu_
};

TEST_F(TracerTest, OffWithoutAddress) {
  // Settings that would be errors do not matter while tracing is off.
  Env("GF_INSTANCE_OTLP_PROPAGATION", "b3");
  Env("GF_INSTANCE_OTLP_SAMPLER_TYPE", "nonsense");
  // With no address set, the unknown propagation format and sampler type are not reported: Setup
  // succeeds and tracing stays off. SetupErrors shows that the same kind of values fail once an
  // address is present.
  ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0"));
  EXPECT_FALSE(Enabled());

  Span s = StartSpan("HTTP Outgoing Request", SpanKind::kClient);
  EXPECT_FALSE(s.recording());
  EXPECT_FALSE(s.context().valid());
  // Callers need not test whether tracing is on: a span that does not record still has to accept
  // attributes, errors and End.
  s.SetAttribute("http.url", "https://example.test/");
  s.SetError("error with HTTP status code 404");
  s.End();

  http::Header h;
  // The context passed in is valid and sampled, so the empty header shows that being off is what
  // suppresses the output.
  Inject(RemoteParent(true), h);
  EXPECT_TRUE(h.empty());

  // Incoming W3C context is still read; Jaeger is not.
  std::multimap<std::string, std::string> md{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  EXPECT_TRUE(Extract(md).valid());
  EXPECT_FALSE(Extract({{"uber-trace-id", "a3ce929d0e0e4736:f067aa0ba902b7:0:1"}}).valid());
  EXPECT_EQ(Logs().find("Tracing enabled"), std::string::npos);
}

// Each row has one bad setting, and an empty propagation or sampler type stands for the default.
// One unknown name spoils a whole list, as in "w3c,ottrace". A const sampler refuses 0.5, whereas
// text that is no number at all falls back to 1.0, as the next test shows. No Shutdown is needed
// between rows because a failed Setup leaves tracing off.
TEST_F(TracerTest, SetupErrors) {
  struct Case {
    const char* propagation;
    const char* samplerType;
    const char* samplerParam;
  } cases[] = {
      {"b3", "", "1"},
      {"w3c,ottrace", "", "1"},
      {"", "sometimes", "1"},
      {"", "const", "0.5"},
  };
  for (const auto& c : cases) {
    Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
    Env("GF_INSTANCE_OTLP_PROPAGATION", c.propagation);
    Env("GF_INSTANCE_OTLP_SAMPLER_TYPE", c.samplerType);
    Env("GF_INSTANCE_OTLP_SAMPLER_PARAM", c.samplerParam);
    Error err = tracing::Setup("my-plugin", "1.0.0");
    ASSERT_TRUE(err) << c.propagation << "/" << c.samplerType;
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(err.message().rfind("setup tracer: ", 0), 0u) << err.message();
    EXPECT_FALSE(Enabled());
  }
}

TEST_F(TracerTest, SamplerChoicesForRootSpans) {
  // The random samplers get a range instead of an exact share. With 2000 roots at 0.25 the
  // standard deviation is about 0.0097, so 0.18 to 0.32 lies some seven deviations either side and
  // chance failures are negligible. The range for "remote" at 0.5 is equally wide in those terms,
  // since that type falls back to sampling by probability.
  struct Case {
    const char* type;
    const char* param;
    double low, high;  // bounds of the share of sampled roots
  } cases[] = {
      {"", "1", 1, 1},
      {"const", "1", 1, 1},
      {"const", "0", 0, 0},
      {"const", "", 1, 1},      // no parameter: 1.0
      {"const", "abc", 1, 1},   // unparsable: 1.0 with a warning
      {"probabilistic", "0.25", 0.18, 0.32},
      {"probabilistic", "0", 0, 0},
      {"probabilistic", "1", 1, 1},
      {"remote", "0.5", 0.42, 0.58},
      {"rateLimiting", "0", 0, 0},
  };
  for (const auto& c : cases) {
    Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
    Env("GF_INSTANCE_OTLP_SAMPLER_TYPE", c.type);
    Env("GF_INSTANCE_OTLP_SAMPLER_PARAM", c.param);
    ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0")) << c.type << " " << c.param;
    ASSERT_TRUE(Enabled());
    const double share = RootShare(2000);
    EXPECT_GE(share, c.low) << c.type << " " << c.param;
    EXPECT_LE(share, c.high) << c.type << " " << c.param;
    (void)Shutdown(0ms);
  }
  // Log lines pile up over all rows, so the two warnings are looked for once, after the loop. They
  // come from the "abc" and the "remote" rows.
  EXPECT_NE(Logs().find("Invalid sampler parameter, using 1.0"), std::string::npos);
  EXPECT_NE(Logs().find("Remote sampling is not supported"), std::string::npos);
}

TEST_F(TracerTest, RateLimitingKeepsAboutTheRate) {
  Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
  Env("GF_INSTANCE_OTLP_SAMPLER_TYPE", "rateLimiting");
  Env("GF_INSTANCE_OTLP_SAMPLER_PARAM", "5");
  ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0"));
  // A burst far faster than 5 a second: the bucket of 5 plus what refills
  // while the burst runs.
  const auto start = std::chrono::steady_clock::now();
  const double share = RootShare(1000);
  // The clock starts before the burst and is read after it, so the measured time covers any
  // refill. For a burst of 0.2 seconds the upper bound is 5 + 5 * 0.2 + 1 = 7 spans, the last 1
  // being slack.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(share * 1000, 5);
  EXPECT_LE(share * 1000, 5 + 5 * secs + 1);
}

TEST_F(TracerTest, ParentDecidesForChildren) {
  Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
  Env("GF_INSTANCE_OTLP_SAMPLER_TYPE", "const");
  Env("GF_INSTANCE_OTLP_SAMPLER_PARAM", "0");
  ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0"));

  // The sampler is set to refuse all roots, so a recording child can only come from the parent's
  // sampled flag. The second half turns this round: the sampler accepts everything and the parent
  // says no.
  SpanContext parent = RemoteParent(true);
  parent.traceState = "vendor=abc";
  Span child = StartSpan("call", SpanKind::kServer, parent);
  EXPECT_TRUE(child.recording());
  EXPECT_EQ(child.context().traceId, parent.traceId);
  // The child joins the parent's trace but gets a span id of its own, while the vendor state is
  // handed on untouched.
  EXPECT_NE(child.context().spanId, parent.spanId);
  EXPECT_EQ(child.context().traceState, "vendor=abc");

  (void)Shutdown(0ms);
  // The new parameter takes effect at the following Setup, which is why Shutdown comes first. The
  // child span is still open across this switch and ends when the test returns.
  Env("GF_INSTANCE_OTLP_SAMPLER_PARAM", "1");
  ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0"));
  Span unsampled = StartSpan("call", SpanKind::kServer, RemoteParent(false));
  EXPECT_FALSE(unsampled.recording());
  // Not recorded, but its context still travels with the decision.
  EXPECT_TRUE(unsampled.context().valid());
  EXPECT_FALSE(unsampled.context().sampled());
  EXPECT_EQ(unsampled.context().traceId, RemoteParent(false).traceId);
}

TEST_F(TracerTest, InjectAndExtractInTheConfiguredFormats) {
  struct Case {
    const char* propagation;
    bool w3c, jaeger;
  } cases[] = {{"", true, false}, {"w3c", true, false}, {"jaeger", false, true},
               {"w3c,jaeger", true, true}};
  for (const auto& c : cases) {
    Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
    Env("GF_INSTANCE_OTLP_PROPAGATION", c.propagation);
    ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0"));

    Span span = StartSpan("HTTP Outgoing Request", SpanKind::kClient);
    SpanContext ctx = span.context();
    ASSERT_TRUE(ctx.valid());
    http::Header h;
    Inject(ctx, h);
    // A format that is not configured must leave its header out, which Get reports as an empty
    // string. An empty setting behaves like "w3c".
    EXPECT_EQ(h.Get("traceparent"), c.w3c ? FormatTraceparent(ctx) : "") << c.propagation;
    EXPECT_EQ(h.Has("tracestate"), false);
    EXPECT_EQ(h.Get("uber-trace-id"), c.jaeger ? FormatUberTraceId(ctx) : "") << c.propagation;

    // What one process writes, the next one reads (gRPC lower-cases keys).
    std::multimap<std::string, std::string> md;
    for (const auto& [name, values] : h.raw()) {
      std::string lower = name;
      // The cast matters because tolower has undefined behaviour for a negative char.
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      for (const auto& v : values) md.emplace(lower, v);
    }
    SpanContext back = Extract(md);
    // With both formats on, the two headers carry the same ids, so the check holds whichever of
    // them Extract prefers.
    EXPECT_EQ(back.traceId, ctx.traceId) << c.propagation;
    EXPECT_EQ(back.spanId, ctx.spanId) << c.propagation;
    EXPECT_TRUE(back.sampled());
    // Marks the context as having come from another process, unlike the one the local span
    // produced.
    EXPECT_TRUE(back.remote);
    (void)Shutdown(0ms);
  }
}

TEST_F(TracerTest, TraceStateTravelsWithW3C) {
  Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
  ASSERT_FALSE(tracing::Setup("my-plugin", "1.0.0"));
  std::multimap<std::string, std::string> md{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"tracestate", "a=1"},
      {"tracestate", "b=2"}};
  SpanContext in = Extract(md);
  // A multimap keeps equal keys in insertion order, so the two entries are joined as they arrived,
  // with a comma between them.
  EXPECT_EQ(in.traceState, "a=1,b=2");
  Span child = StartSpan("call", SpanKind::kServer, in);
  http::Header h;
  Inject(child.context(), h);
  EXPECT_EQ(h.Get("tracestate"), "a=1,b=2");

  // A trace state that could split a header line is dropped, the trace kept.
  md = {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
        {"tracestate", "a=1\r\nX-Evil: 1"}};
  // The carriage return and line feed would start a new header if Inject wrote the value out
  // again. The ids are unaffected, so the trace goes on with an empty state.
  SpanContext bad = Extract(md);
  EXPECT_TRUE(bad.valid());
  EXPECT_EQ(bad.traceState, "");
}

TEST_F(TracerTest, ExportsSpansWithResourceKindsAttributesAndStatus) {
  FakeCollector collector;
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  Env("GF_PLUGIN_VERSION", "9.9.9");  // only a fallback
  ASSERT_FALSE(tracing::Setup("my-plugin", "1.2.3"));
  EXPECT_NE(Logs().find("Tracing enabled"), std::string::npos);

  const SpanContext parent = RemoteParent(true);
  SpanContext serverCtx;
  {
    Span server = StartSpan("callResource", SpanKind::kServer, parent);
    serverCtx = server.context();
    // The server span is still open here, yet it does not become the parent: a span gets a parent
    // by being passed one. The check on parent_span_id below relies on this.
    Span hop = StartSpan("HTTP Outgoing Request", SpanKind::kClient);
    hop.SetAttribute("http.url", "https://api.example.test/query");
    hop.SetAttribute("http.method", "POST");
    hop.SetAttribute("http.status_code", int64_t(404));
    hop.SetAttribute("http.content_length", int64_t(18));
    hop.SetError("error with HTTP status code 404");
    hop.End();
    Span failed = StartSpan("HTTP Outgoing Request", SpanKind::kClient);
    // The first text goes into an "exception" event and the second becomes the status message;
    // both are checked separately below.
    failed.RecordError("connection refused", "request failed");
  }  // the rest end here

  ASSERT_FALSE(Shutdown(5s));
  EXPECT_FALSE(Enabled());
  auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 3u);
  // Spans arrive in the order they ended, not the order they started. The hop was ended by hand;
  // at the closing brace the locals are destroyed in reverse, so the failed span ends before the
  // server span.
  const auto& hop = spans[0];
  const auto& failed = spans[1];
  const auto& server = spans[2];

  EXPECT_EQ(server.name(), "callResource");
  EXPECT_EQ(server.kind(), testing_otlp::otlp::trace::v1::Span::SPAN_KIND_SERVER);
  // Ids travel as raw bytes, not as hex text, so the expected strings are built from the byte
  // arrays.
  EXPECT_EQ(server.trace_id(), std::string(parent.traceId.begin(), parent.traceId.end()));
  EXPECT_EQ(server.parent_span_id(), std::string(parent.spanId.begin(), parent.spanId.end()));
  EXPECT_EQ(server.span_id(), std::string(serverCtx.spanId.begin(), serverCtx.spanId.end()));
  // No error was set on this span, so the status is left out of the message altogether.
  EXPECT_FALSE(server.has_status());
  EXPECT_LE(server.start_time_unix_nano(), server.end_time_unix_nano());

  EXPECT_EQ(hop.name(), "HTTP Outgoing Request");
  EXPECT_EQ(hop.kind(), testing_otlp::otlp::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(hop.parent_span_id(), "");  // a trace of its own
  EXPECT_NE(hop.trace_id(), server.trace_id());
  EXPECT_EQ(AttributeOf(hop.attributes(), "http.url"), "https://api.example.test/query");
  EXPECT_EQ(AttributeOf(hop.attributes(), "http.method"), "POST");
  EXPECT_EQ(AttributeOf(hop.attributes(), "http.status_code"), "404");
  EXPECT_EQ(AttributeOf(hop.attributes(), "http.content_length"), "18");
  EXPECT_EQ(hop.status().code(), testing_otlp::otlp::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(hop.status().message(), "error with HTTP status code 404");

  EXPECT_EQ(failed.status().code(), testing_otlp::otlp::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(failed.status().message(), "request failed");
  ASSERT_EQ(failed.events_size(), 1);
  EXPECT_EQ(failed.events(0).name(), "exception");
  EXPECT_EQ(AttributeOf(failed.events(0).attributes(), "exception.message"), "connection refused");

  auto requests = collector.requests();
  ASSERT_FALSE(requests.empty());
  const auto& res = requests[0].resource_spans(0).resource();
  EXPECT_EQ(AttributeOf(res.attributes(), "service.name"), "my-plugin");
  EXPECT_EQ(AttributeOf(res.attributes(), "service.version"), "1.2.3");
}

TEST_F(TracerTest, ServiceVersionFallsBackToEnvironment) {
  FakeCollector collector;
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  Env("GF_PLUGIN_VERSION", "9.9.9");
  // The empty version argument is what brings GF_PLUGIN_VERSION into play; the export test above
  // passes "1.2.3" and the variable is ignored.
  ASSERT_FALSE(tracing::Setup("my-plugin", ""));
  StartSpan("x", SpanKind::kInternal).End();
  ASSERT_FALSE(Shutdown(5s));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(AttributeOf(requests[0].resource_spans(0).resource().attributes(), "service.version"),
            "9.9.9");
}

TEST_F(TracerTest, BatchesGoOutOnTheIntervalWithoutShutdown) {
  FakeCollector collector;
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  ExportOptions opts;
  opts.interval = 100ms;
  ASSERT_FALSE(tracing::Setup("my-plugin", "1", opts));
  for (int i = 0; i < 3; ++i) StartSpan("x", SpanKind::kInternal).End();
  EXPECT_TRUE(collector.WaitForSpans(3, 5s));
  // The collector has them; the exporter counts them once the answer is in.
  for (int i = 0; i < 500 && Stats().exported < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Stats().exported, 3u);
}

TEST_F(TracerTest, FullBatchGoesOutBeforeTheInterval) {
  FakeCollector collector;
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  ExportOptions opts;
  opts.batchSize = 10;
  // An hour rules out the timer, so anything that arrives was sent because a batch filled up. 25
  // spans make two full batches of 10; the other 5 stay queued, hence the wait for 20.
  opts.interval = std::chrono::hours(1);
  ASSERT_FALSE(tracing::Setup("my-plugin", "1", opts));
  for (int i = 0; i < 25; ++i) StartSpan("x", SpanKind::kInternal).End();
  EXPECT_TRUE(collector.WaitForSpans(20, 5s));
  for (const auto& r : collector.requests()) {
    EXPECT_LE(r.resource_spans(0).scope_spans(0).spans_size(), 10);
  }
}

TEST_F(TracerTest, FlushesEverythingWithinTheShutdownLimit) {
  FakeCollector collector;
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  ASSERT_FALSE(tracing::Setup("my-plugin", "1"));
  for (int i = 0; i < 1500; ++i) StartSpan("x", SpanKind::kInternal).End();
  const auto start = std::chrono::steady_clock::now();
  Error err = Shutdown(5s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Checks both ends: what the collector holds and what the exporter counted. The counters remain
  // readable after Shutdown, and zero drops means the default queue coped with the whole burst.
  EXPECT_EQ(collector.spans().size(), 1500u);
  EXPECT_EQ(Stats().exported, 1500u);
  EXPECT_EQ(Stats().dropped, 0u);
}

TEST_F(TracerTest, AbsentCollectorCountsEverySpanAsDroppedOrFailed) {
  Env("GF_INSTANCE_OTLP_ADDRESS", ClosedAddress());
  ExportOptions opts;
  opts.queueSize = 100;
  opts.batchSize = 10;
  opts.interval = 50ms;
  ASSERT_FALSE(tracing::Setup("my-plugin", "1", opts));
  constexpr int kSpans = 5000;
  for (int i = 0; i < kSpans; ++i) {
    Span s = StartSpan("x", SpanKind::kClient);
    s.SetAttribute("i", int64_t(i));
  }
  const auto start = std::chrono::steady_clock::now();
  // Whether anything is still queued at this point depends on timing; what
  // must hold is that no span went unaccounted.
  (void)Shutdown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const ExportStats stats = Stats();
  EXPECT_EQ(stats.exported, 0u);
  // A span is either dropped because the queue was full or failed because its batch could not be
  // sent. The split varies from run to run, but a sum below 5000 means a span was lost without
  // being counted, and a sum above it means one was counted twice.
  EXPECT_EQ(stats.dropped + stats.failed, uint64_t(kSpans));
  EXPECT_NE(Logs().find("Failed to export spans"), std::string::npos);
}

TEST_F(TracerTest, HungCollectorFillsTheQueueThenDropsWithoutBlocking) {
  // A listener that never accepts: connections hang in the handshake, so the
  // first export call waits and the queue cannot drain.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is the difference from ClosedAddress: the system completes the TCP connection from
  // the backlog without an accept, so the client is not refused and waits for an answer.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Env("GF_INSTANCE_OTLP_ADDRESS", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  ExportOptions opts;
  opts.queueSize = 100;
  opts.batchSize = 10;
  ASSERT_FALSE(tracing::Setup("my-plugin", "1", opts));
  constexpr int kSpans = 5000;
  for (int i = 0; i < kSpans; ++i) StartSpan("x", SpanKind::kClient).End();
  // At most the queue and the one batch in flight are held.
  EXPECT_GE(Stats().dropped, uint64_t(kSpans - 100 - 10));

  const auto start = std::chrono::steady_clock::now();
  Error err = Shutdown(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The listener has to stay open until Shutdown returns, since closing it would end the hang
  // being tested. It is closed ahead of the assertions, so that a failing one cannot leak the
  // descriptor.
  close(fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("spans not exported"), std::string::npos) << err.message();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(Stats().dropped + Stats().failed, uint64_t(kSpans));
}

TEST_F(TracerTest, SlowCollectorDoesNotHoldShutdownPastItsLimit) {
  FakeCollector collector(10s);
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  ExportOptions opts;
  opts.batchSize = 5;
  ASSERT_FALSE(tracing::Setup("my-plugin", "1", opts));
  for (int i = 0; i < 20; ++i) StartSpan("x", SpanKind::kInternal).End();
  // Let the first batch reach the collector, where it hangs.
  for (int i = 0; i < 200 && collector.calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Without a call in progress Shutdown would have nothing slow to wait for, so the test stops
  // here if none arrived within the 200 * 10 ms = 2 seconds of polling.
  ASSERT_GT(collector.calls(), 0);

  const auto start = std::chrono::steady_clock::now();
  Error err = Shutdown(500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err);
  EXPECT_LT(took, 3s);
  // The lower bound shows that Shutdown uses its time to wait for the call instead of giving up at
  // once; 400 ms leaves some room below the limit of 500 ms.
  EXPECT_GE(took, 400ms);
}

TEST_F(TracerTest, SpanEndedTwiceOrAfterShutdownIsHarmless) {
  FakeCollector collector;
  Env("GF_INSTANCE_OTLP_ADDRESS", collector.address());
  ASSERT_FALSE(tracing::Setup("my-plugin", "1"));
  // Left open on purpose until after Shutdown, so that its End meets a tracer that is gone.
  Span late = StartSpan("late", SpanKind::kInternal);
  Span once = StartSpan("once", SpanKind::kInternal);
  const SpanContext ctx = once.context();
  once.End();
  once.End();
  EXPECT_EQ(once.context().spanId, ctx.spanId);  // still readable after the end
  // Moving a span that has already ended must not make it count as open again; otherwise the next
  // End would export it a second time.
  Span moved = std::move(once);
  moved.End();
  ASSERT_FALSE(Shutdown(5s));
  late.SetAttribute("k", "v");
  late.End();  // tracing is off now: dropped, not crashed
  auto spans = collector.spans();
  // One span in total: the repeated End, the End on the moved object and the late span have added
  // nothing.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name(), "once");
}

}  // namespace
}  // namespace sdk::tracing
