// Soak: the plugin under ten minutes of mixed load, its resident memory,
// threads and open descriptors sampled every few seconds.
//
//   vantrel_soak [--seconds 600] [--interval 5] [--warmup 60] [--callers 8] [--csv FILE]
//
// Load: "/ping", "/echo" and "/query" (with logins) from --callers threads
// across ten organisations that stay and a few that appear and go (a new one
// every 30 seconds, each used for a minute), while one organisation's
// settings are saved again every 3 seconds. The upstream is a local HTTPS
// server behind a CONNECT proxy, as in the fault tests.
//
// After the warm-up none of the three figures may grow by more than 5 %:
// the highest value of the last minute against the highest of the first
// minute after the warm-up (open descriptors swing with the connections in
// use from one sample to the next; growth is a rising top). The exit
// status is 1 when one grows, or when a call got a wrong answer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/upstream_world.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 600;
  int interval = 5;
  int warmup = 60;
  int callers = 8;
  std::string csv;
};

size_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

struct Sample {
  double t;
  size_t rssKiB, threads, fds, calls, failures;
};

// Organisations in use: 1..10 always, and 100+k for k from (now-60s)/30s
// to now/30s.
std::vector<int> ActiveOrgs(double elapsed) {
  std::vector<int> orgs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const int newest = int(elapsed / 30);
  for (int k = std::max(0, newest - 1); k <= newest; ++k) orgs.push_back(100 + k);
  return orgs;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") o.seconds = std::atoi(argv[i + 1]);
    else if (a == "--interval") o.interval = std::atoi(argv[i + 1]);
    else if (a == "--warmup") o.warmup = std::atoi(argv[i + 1]);
    else if (a == "--callers") o.callers = std::atoi(argv[i + 1]);
    else if (a == "--csv") o.csv = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  faults::UpstreamWorld world({"example.test"});
  auto plugin = world.StartPlugin();
  if (!plugin) {
    std::fprintf(stderr, "the plugin did not start\n");
    return 2;
  }
  const pid_t pid = plugin->pid();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  std::mutex mu;
  std::map<int, int64_t> saved;  // org -> lastUpdatedMS; guarded by mu
  std::atomic<size_t> calls{0}, failures{0};
  std::atomic<bool> stop{false};
  std::string firstFailure;  // guarded by mu

  auto caller = [&](int id) {
    std::mt19937 rng(id);
    while (!stop) {
      const auto orgs = ActiveOrgs(elapsed());
      const int org = orgs[rng() % orgs.size()];
      auto call = faults::OrgCall(org, "example.test");
      {
        std::lock_guard lock(mu);
        call.lastUpdatedMS = saved.try_emplace(org, 1).first->second;
      }
      const int kind = int(rng() % 4);
      sdk::hostclient::ResourceAnswer a;
      bool right = false;
      if (kind < 2) {
        a = plugin->CallResource(call, "POST", "/query", R"({"query":"{ me }"})");
        right = a.code() == 200 &&
                a.body().find("Bearer tok-client-" + std::to_string(org) + "-") != std::string::npos;
      } else if (kind == 2) {
        a = plugin->CallResource(call, "GET", "/ping");
        right = a.code() == 200;
      } else {
        const std::string msg = R"({"message":"soak )" + std::to_string(org) + "\"}";
        a = plugin->CallResource(call, "POST", "/echo", msg);
        right = a.code() == 200 && a.body() == msg + "\n";
      }
      ++calls;
      if (!a.status.ok() || !right) {
        ++failures;
        std::lock_guard lock(mu);
        if (firstFailure.empty()) {
          firstFailure = a.status.ok() ? std::to_string(a.code()) + " " + a.body()
                                       : a.status.error_message();
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.callers; ++i) threads.emplace_back(caller, i + 1);
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (!stop) {
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
      const auto orgs = ActiveOrgs(elapsed());
      std::lock_guard lock(mu);
      ++saved.try_emplace(orgs[rng() % orgs.size()], 1).first->second;
    }
  });

  std::vector<Sample> samples;
  std::FILE* csv = o.csv.empty() ? nullptr : std::fopen(o.csv.c_str(), "w");
  if (csv) std::fprintf(csv, "seconds,rss_kib,threads,fds,calls,failures\n");
  std::printf("%8s %10s %8s %6s %9s %8s\n", "seconds", "rss_KiB", "threads", "fds", "calls",
              "failures");
  for (auto next = start; next < end;) {
    next += std::chrono::seconds(o.interval);
    std::this_thread::sleep_until(std::min(next, end));
    Sample s{elapsed(), ResidentKiB(pid), faults::ThreadCount(pid), faults::OpenFdCount(pid),
             calls.load(), failures.load()};
    samples.push_back(s);
    std::printf("%8.0f %10zu %8zu %6zu %9zu %8zu\n", s.t, s.rssKiB, s.threads, s.fds, s.calls,
                s.failures);
    std::fflush(stdout);
    if (csv) {
      std::fprintf(csv, "%.1f,%zu,%zu,%zu,%zu,%zu\n", s.t, s.rssKiB, s.threads, s.fds, s.calls,
                   s.failures);
      std::fflush(csv);
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  if (csv) std::fclose(csv);
  auto status = plugin->Shutdown(2s);

  // Growth after the warm-up, over the first sample after it.
  bool ok = failures == 0 && status.ok() && *status == 0;
  auto first = std::find_if(samples.begin(), samples.end(),
                            [&](const Sample& s) { return s.t >= o.warmup; });
  if (first == samples.end()) {
    std::printf("no sample after the warm-up\n");
    return 1;
  }
  struct Figure {
    const char* name;
    size_t Sample::*field;
  } figures[] = {{"resident KiB", &Sample::rssKiB},
                 {"threads", &Sample::threads},
                 {"open descriptors", &Sample::fds}};
  std::printf("\nafter the %d s warm-up (%zu samples):\n", o.warmup, size_t(samples.end() - first));
  const double lastT = samples.back().t;
  for (const auto& f : figures) {
    size_t hi = 0, lo = SIZE_MAX, firstTop = 0, lastTop = 0;
    for (auto it = first; it != samples.end(); ++it) {
      const size_t v = (*it).*f.field;
      hi = std::max(hi, v);
      lo = std::min(lo, v);
      if (it->t < o.warmup + 60) firstTop = std::max(firstTop, v);
      if (it->t > lastT - 60) lastTop = std::max(lastTop, v);
    }
    const double growth =
        firstTop > 0 ? (double(lastTop) - double(firstTop)) / double(firstTop) * 100 : 0;
    const bool pass = growth <= 5.0;
    ok = ok && pass;
    std::printf("  %-17s first %8zu  min %8zu  max %8zu  top of first minute %8zu, of last %8zu"
                "  growth %+6.2f %%  %s\n",
                f.name, (*first).*f.field, lo, hi, firstTop, lastTop, growth, pass ? "ok" : "GREW");
  }
  std::printf("calls %zu, wrong answers or failures %zu%s%s\n", calls.load(), failures.load(),
              firstFailure.empty() ? "" : ", first: ", firstFailure.c_str());
  std::printf("shutdown: %s\n", status.ok() ? ("exit status " + std::to_string(*status)).c_str()
                                            : status.error().message().c_str());
  std::printf("logins %zu\n", world.logins());
  return ok ? 0 : 1;
}
