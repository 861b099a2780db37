// One "/query" through the real executable: the host's call, the login and
// the GraphQL hop, as the collector and the upstream see them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sdk/hostclient/plugin_process.h"
#include "sdk/tracing/propagation.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/test_pki.h"
#include "tests/tracing/fake_collector.h"

namespace {

using namespace std::chrono_literals;
using testing_otlp::AttributeOf;
using testing_otlp::FakeCollector;
namespace otlp = testing_otlp::otlp;

constexpr char kHostTraceparent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr char kHostUberTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1";
constexpr char kLoginUrl[] =
    "https://auth.example.test/frontegg/identity/resources/auth/v2/api-token";
constexpr char kQueryUrl[] = "https://api.example.test/query";
constexpr char kAnswer[] = R"({"data":{"me":{"id":"42"}}})";

std::string Bytes(const std::array<uint8_t, 16>& a) { return std::string(a.begin(), a.end()); }
std::string Bytes(const std::array<uint8_t, 8>& a) { return std::string(a.begin(), a.end()); }

class QueryTracing : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<fixtures::FakeServer>(
        ca_, std::vector<std::string>{"auth.example.test", "api.example.test"});
    upstream_->On(".*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/query") {
        res.set_content(kAnswer, "application/json");
      } else {
        res.set_content(R"({"access_token":"tok"})", "application/json");
      }
    });
    upstream_->Start();
    proxy_.Map("auth.example.test", upstream_->port());
    proxy_.Map("api.example.test", upstream_->port());
    proxy_.Start();
  }

  using Env = std::vector<std::pair<std::string, std::string>>;

  Env BaseEnv() { return {{"HTTPS_PROXY", proxy_.Url()}, {"SSL_CERT_FILE", ca_.caFile()}}; }

  // Starts the plugin, sends one POST "query" with the given incoming trace
  // metadata, stops the plugin as the host does. Returns the answer body.
  std::string RunQuery(const Env& env,
                       const std::vector<std::pair<std::string, std::string>>& metadata,
                       std::string* metrics = nullptr) {
    sdk::hostclient::StartOptions start;
    start.executable = PLUGIN_EXECUTABLE;
    start.env = env;
    // Nothing of the test runner's environment may reach the plugin's
    // configuration (names the test sets itself excepted: the host library
    // applies the removals last).
    for (const char* name :
         {"GF_INSTANCE_OTLP_ADDRESS", "GF_INSTANCE_OTLP_PROPAGATION",
          "GF_INSTANCE_OTLP_SAMPLER_TYPE", "GF_INSTANCE_OTLP_SAMPLER_PARAM",
          "GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "GF_PLUGIN_VERSION", "HTTP_PROXY",
          "http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR",
          "GF_DATAPROXY_RESPONSE_LIMIT"}) {
      bool set = false;
      for (const auto& [k, v] : env) set |= k == name;
      if (!set) start.unsetEnv.push_back(name);
    }
    auto plugin = sdk::hostclient::PluginProcess::Start(start);
    if (!plugin.ok()) {
      ADD_FAILURE() << plugin.error().message();
      return "";
    }
    sdk::hostclient::CallOptions call;
    call.settingsJson = R"({"vantrelDomain":"example.test","vantrelClientId":"cid"})";
    call.secure = {{"vantrelSecret", "s3cret"}};
    call.metadata = metadata;
    auto answer = (*plugin)->CallResource(call, "POST", "query", R"({"query":"{ me { id } }"})");
    EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.code(), 200) << answer.body() << "\n" << (*plugin)->StderrText();
    if (metrics) {
      grpc::Status st = (*plugin)->CollectMetrics(call, metrics);
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    auto exit = (*plugin)->Shutdown(std::chrono::seconds(15));
    EXPECT_TRUE(exit.ok() && *exit == 0) << (*plugin)->StderrText();
    stderr_ = (*plugin)->StderrText();
    return answer.body();
  }

  fixtures::TestCa ca_;
  std::unique_ptr<fixtures::FakeServer> upstream_;
  fixtures::ConnectProxy proxy_;
  std::string stderr_;
};

TEST_F(QueryTracing, SpansAndUpstreamHeadersMatchInEachPropagationFormat) {
  struct Case {
    const char* propagation;
    const char* header;    // what the upstream must see
    const char* absent;    // what it must not see
    const char* incomingKey;
    const char* incomingValue;
  } cases[] = {
      {"", "traceparent", "uber-trace-id", "traceparent", kHostTraceparent},
      {"jaeger", "uber-trace-id", "traceparent", "uber-trace-id", kHostUberTraceId},
  };
  const auto host = *sdk::tracing::ParseTraceparent(kHostTraceparent);

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("propagation \"") + c.propagation + "\"");
    FakeCollector collector;
    upstream_->Reset();
    Env env = BaseEnv();
    env.emplace_back("GF_INSTANCE_OTLP_ADDRESS", collector.address());
    env.emplace_back("GF_INSTANCE_OTLP_PROPAGATION", c.propagation);
    env.emplace_back("GF_INSTANCE_OTLP_SAMPLER_TYPE", "const");
    env.emplace_back("GF_INSTANCE_OTLP_SAMPLER_PARAM", "1.000000");
    EXPECT_EQ(RunQuery(env, {{c.incomingKey, c.incomingValue}}), kAnswer);
    EXPECT_NE(stderr_.find("Tracing enabled"), std::string::npos) << stderr_;

    // The flush at shutdown has delivered everything by the time the
    // process exited.
    ASSERT_TRUE(collector.WaitForSpans(3, 10s)) << stderr_;
    std::vector<otlp::trace::v1::Span> server, hops;
    for (auto& s : collector.spans()) {
      if (s.name() == "HTTP Outgoing Request") hops.push_back(s);
      if (s.kind() == otlp::trace::v1::Span::SPAN_KIND_SERVER) server.push_back(s);
    }

    // The host call continues the host's trace.
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0].trace_id(), Bytes(host.traceId));
    EXPECT_EQ(server[0].parent_span_id(), Bytes(host.spanId));

    // One client span per hop, each a trace of its own, matching the
    // header the upstream received.
    auto requests = upstream_->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(hops.size(), 2u);
    std::map<std::string, const otlp::trace::v1::Span*> hopByUrl;
    for (const auto& h : hops) {
      EXPECT_EQ(h.kind(), otlp::trace::v1::Span::SPAN_KIND_CLIENT);
      EXPECT_EQ(h.parent_span_id(), "");
      EXPECT_NE(h.trace_id(), server[0].trace_id());
      EXPECT_EQ(AttributeOf(h.attributes(), "http.method"), "POST");
      EXPECT_EQ(AttributeOf(h.attributes(), "http.status_code"), "200");
      EXPECT_NE(h.status().code(), otlp::trace::v1::Status::STATUS_CODE_ERROR);
      hopByUrl[AttributeOf(h.attributes(), "http.url")] = &h;
    }
    ASSERT_TRUE(hopByUrl.count(kLoginUrl) && hopByUrl.count(kQueryUrl));
    EXPECT_NE(hops[0].trace_id(), hops[1].trace_id());

    for (const auto& r : requests) {
      const std::string url = r.path == "/query" ? kQueryUrl : kLoginUrl;
      EXPECT_FALSE(r.Has(c.absent)) << url;
      const std::string value = r.Header(c.header);
      auto ctx = std::string(c.header) == "traceparent"
                     ? sdk::tracing::ParseTraceparent(value)
                     : sdk::tracing::ParseUberTraceId(value);
      ASSERT_TRUE(ctx) << url << ": \"" << value << "\"";
      EXPECT_TRUE(ctx->sampled());
      EXPECT_EQ(Bytes(ctx->traceId), hopByUrl[url]->trace_id()) << url;
      EXPECT_EQ(Bytes(ctx->spanId), hopByUrl[url]->span_id()) << url;
    }

    auto exports = collector.requests();
    ASSERT_FALSE(exports.empty());
    const auto& resource = exports[0].resource_spans(0).resource();
    EXPECT_EQ(AttributeOf(resource.attributes(), "service.name"), "holmvik-vantrel-app");
    EXPECT_EQ(AttributeOf(resource.attributes(), "service.version"), "1.1.8");
  }
}

TEST_F(QueryTracing, NoTraceHeadersUpstreamWhenTracingIsOff) {
  std::string metrics;
  EXPECT_EQ(RunQuery(BaseEnv(), {{"traceparent", kHostTraceparent}}, &metrics), kAnswer);
  // The call was counted, and the collection carries the process metrics.
  EXPECT_NE(metrics.find("grafana_plugin_request_total{endpoint=\"callResource\",status=\"ok\","
                         "status_source=\"plugin\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\nprocess_resident_memory_bytes "), std::string::npos) << metrics;

  auto requests = upstream_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    for (const char* h : {"traceparent", "tracestate", "uber-trace-id", "baggage"}) {
      EXPECT_FALSE(r.Has(h)) << r.path << " carries " << h;
    }
  }
  EXPECT_EQ(stderr_.find("Tracing enabled"), std::string::npos);
}

}  // namespace
