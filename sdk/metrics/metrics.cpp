#include "sdk/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "sdk/metrics/process_collector.h"
#include "sdk/metrics/registry.h"

namespace sdk::metrics {
namespace {

struct RequestChildren {
  prometheus::Counter* total;
  prometheus::Histogram* duration;
};

class RequestMetrics {
 public:
  explicit RequestMetrics(prometheus::Registry& registry)
      : total_(prometheus::BuildCounter()
                   .Name("grafana_plugin_request_total")
                   .Help("The total amount of plugin requests")
                   .Register(registry)),
        duration_(prometheus::BuildHistogram()
                      .Name("grafana_plugin_request_duration_seconds")
                      .Help("Plugin request duration in seconds")
                      .Register(registry)) {}

  void Observe(std::string_view endpoint, std::string_view status, std::string_view source,
               double seconds) {
    RequestChildren c = Children(endpoint, status, source);
    c.total->Increment();
    c.duration->Observe(seconds);
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  using KeyView = std::tuple<std::string_view, std::string_view, std::string_view>;
  // Looks keys up by views, so that finding a known child copies nothing.
  struct KeyLess {
    using is_transparent = void;
    static KeyView View(const Key& k) { return {std::get<0>(k), std::get<1>(k), std::get<2>(k)}; }
    static const KeyView& View(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return View(a) < View(b);
    }
  };

  RequestChildren Children(std::string_view endpoint, std::string_view status,
                           std::string_view source) {
    const KeyView key{endpoint, status, source};
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return it->second;
    const std::map<std::string, std::string> labels{
        {"endpoint", std::string(endpoint)},
        {"status", std::string(status)},
        {"status_source", std::string(source)}};
    RequestChildren c{&total_.Add(labels), &duration_.Add(labels, Buckets())};
    children_.emplace(Key{endpoint, status, source}, c);
    return c;
  }

  static const prometheus::Histogram::BucketBoundaries& Buckets() {
    static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};
    return b;
  }

  prometheus::Family<prometheus::Counter>& total_;
  prometheus::Family<prometheus::Histogram>& duration_;
  std::shared_mutex mu_;
  // Children already added to the families, by label values; guarded by mu_.
  // The registry keeps the children alive for the life of the process.
  std::map<Key, RequestChildren, KeyLess> children_;
};

struct State {
  prometheus::Registry registry;
  RequestMetrics requests{registry};
  prometheus::Gauge& activeInstances = prometheus::BuildGauge()
                                           .Name("plugins_active_instances")
                                           .Help("The number of active plugin instances")
                                           .Register(registry)
                                           .Add({});
  ProcessCollector process;
  std::mutex sourceMu;
  std::function<int64_t()> activeSource;  // guarded by sourceMu
};

State& GetState() {
  static State* state = new State();  // never destroyed: used until exit
  return *state;
}

}  // namespace

prometheus::Registry& DefaultRegistry() { return GetState().registry; }

void ObserveRequest(std::string_view endpoint, std::string_view status,
                    std::string_view statusSource, std::chrono::nanoseconds duration) {
  GetState().requests.Observe(endpoint, status, statusSource,
                              std::chrono::duration<double>(duration).count());
}

void SetActiveInstances(int64_t count) { GetState().activeInstances.Set(double(count)); }

void SetActiveInstancesSource(std::function<int64_t()> source) {
  State& s = GetState();
  std::lock_guard lock(s.sourceMu);
  s.activeSource = std::move(source);
}

std::string Gather() {
  State& s = GetState();
  {
    std::lock_guard lock(s.sourceMu);
    if (s.activeSource) s.activeInstances.Set(double(s.activeSource()));
  }
  auto families = s.registry.Collect();
  auto process = s.process.Collect();
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace sdk::metrics
