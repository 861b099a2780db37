#include "sdk/profiling/debug_pages.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace sdk::profiling {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The state letter of a task's stat line: the field after the last ')'.
std::string StateOf(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  return stat.substr(close + 2, 1);
}

}  // namespace

std::string IndexPage() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>/debug/pprof/</p>\n"
         "<p>This process is native code: take CPU and heap profiles with perf or a "
         "debugger attached to its process id. What it can show itself:</p>\n<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
         "<li><a href=\"status\">status</a>: memory, threads and limits as the kernel sees "
         "them</li>\n"
         "<li><a href=\"threads\">threads</a>: every thread with its name and state</li>\n"
         "<li><a href=\"metrics\">metrics</a>: the process metrics in the Prometheus text "
         "format</li>\n"
         "</ul>\n</body></html>\n";
}

std::string CmdlinePage(const std::string& procRoot) {
  std::string s = ReadFile(procRoot + "/cmdline");
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string StatusPage(const std::string& procRoot) { return ReadFile(procRoot + "/status"); }

std::string ThreadsPage(const std::string& procRoot) {
  std::vector<long> ids;
  if (DIR* dir = opendir((procRoot + "/task").c_str())) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long id = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0') ids.push_back(id);
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  std::string out = "threads: " + std::to_string(ids.size()) + "\n";
  for (long id : ids) {
    const std::string task = procRoot + "/task/" + std::to_string(id);
    out += std::to_string(id) + " " + Trim(ReadFile(task + "/comm")) + " " +
           StateOf(ReadFile(task + "/stat")) + "\n";
  }
  return out;
}

}  // namespace sdk::profiling
