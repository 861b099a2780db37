// vantrel-host: starts a plugin executable the way the host does, makes the
// calls named on the command line, prints the answers and shuts it down.
//
//   vantrel-host --plugin <exe> [--settings '<json>'] [--secure key=value]...
//                [--org <id>] [--last-updated <ms>] [--tenant <id>] [--user <login>]
//                [--role <Admin|Editor|Viewer>] [--log] <call>...
//
// Calls: health, metrics, query, subscribe:<path>, interrupt,
//        resource:<METHOD>:<path>[:<body>]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "sdk/hostclient/plugin_process.h"

namespace {

int Usage() {
  std::cerr << "usage: vantrel-host --plugin <exe> [--settings <json>] [--secure key=value]...\n"
               "                    [--org <id>] [--last-updated <ms>] [--tenant <id>]\n"
               "                    [--user <login>] [--role <role>] [--log] <call>...\n"
               "calls: health | metrics | query | subscribe:<path> | interrupt |\n"
               "       resource:<METHOD>:<path>[:<body>]\n";
  return 2;
}

void PrintStatus(const grpc::Status& s) {
  std::cout << "  grpc status: " << s.error_code();
  if (!s.error_message().empty()) std::cout << " " << s.error_message();
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  sdk::hostclient::StartOptions start;
  sdk::hostclient::CallOptions call;
  std::vector<std::string> calls;
  bool showLog = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(Usage());
      }
      return argv[++i];
    };
    if (a == "--plugin") {
      start.executable = value();
    } else if (a == "--settings") {
      call.settingsJson = value();
    } else if (a == "--secure") {
      std::string kv = value();
      auto eq = kv.find('=');
      if (eq == std::string::npos) return Usage();
      call.secure[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--org") {
      call.orgId = std::stoll(value());
    } else if (a == "--last-updated") {
      call.lastUpdatedMS = std::stoll(value());
    } else if (a == "--tenant") {
      call.metadata.emplace_back("tenantid", value());
    } else if (a == "--user") {
      call.userLogin = value();
    } else if (a == "--role") {
      call.userRole = value();
    } else if (a == "--log") {
      showLog = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "unknown option " << a << "\n";
      return Usage();
    } else {
      calls.push_back(a);
    }
  }
  if (start.executable.empty() || calls.empty()) return Usage();
  if (showLog) start.onStderrLine = [](std::string_view line) { std::cerr << line << "\n"; };

  auto started = sdk::hostclient::PluginProcess::Start(start);
  if (!started.ok()) {
    std::cerr << "start: " << started.error().message() << "\n";
    return 1;
  }
  auto& plugin = *started.value();
  std::cout << "plugin started, pid " << plugin.pid() << ", " << plugin.handshake().network << " "
            << plugin.handshake().address << "\n";

  int failures = 0;
  for (const std::string& c : calls) {
    if (c == "health") {
      pluginv2::CheckHealthResponse resp;
      auto s = plugin.CheckHealth(call, &resp);
      std::cout << "health:\n";
      PrintStatus(s);
      if (s.ok()) {
        std::cout << "  status: " << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status())
                  << "\n  message: " << resp.message() << "\n";
        if (!resp.jsondetails().empty()) std::cout << "  details: " << resp.jsondetails() << "\n";
      }
      failures += !s.ok();
    } else if (c == "metrics") {
      std::string text;
      auto s = plugin.CollectMetrics(call, &text);
      std::cout << "metrics:\n";
      PrintStatus(s);
      std::cout << text;
      failures += !s.ok();
    } else if (c == "query") {
      pluginv2::QueryDataResponse resp;
      auto s = plugin.QueryData(call, &resp);
      std::cout << "query:\n";
      PrintStatus(s);
    } else if (c.rfind("subscribe:", 0) == 0) {
      pluginv2::SubscribeStreamResponse resp;
      auto s = plugin.SubscribeStream(call, c.substr(10), &resp);
      std::cout << c << ":\n";
      PrintStatus(s);
    } else if (c == "interrupt") {
      plugin.Interrupt();
      std::cout << "interrupt sent\n";
    } else if (c.rfind("resource:", 0) == 0) {
      std::string rest = c.substr(9);
      auto colon = rest.find(':');
      if (colon == std::string::npos) return Usage();
      std::string method = rest.substr(0, colon);
      std::string path = rest.substr(colon + 1), body;
      if (auto b = path.find(':'); b != std::string::npos) {
        body = path.substr(b + 1);
        path.resize(b);
      }
      auto answer = plugin.CallResource(call, method, path, body);
      std::cout << "resource " << method << " " << path << ":\n";
      PrintStatus(answer.status);
      if (!answer.messages.empty()) {
        std::cout << "  status: " << answer.code() << "\n";
        for (const auto& [name, v] : answer.headers()) {
          std::cout << "  header: " << name << ": " << v << "\n";
        }
        std::cout << "  body: " << answer.body() << "\n";
      }
      failures += !answer.status.ok();
    } else {
      std::cerr << "unknown call " << c << "\n";
      return Usage();
    }
  }

  auto exit = plugin.Shutdown();
  if (!exit.ok()) {
    std::cerr << "shutdown: " << exit.error().message() << "\n";
    return 1;
  }
  std::cout << "plugin exited with status " << *exit << "\n";
  return failures == 0 && *exit == 0 ? 0 : 1;
}
