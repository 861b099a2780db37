#include "sdk/resource/responses.h"

#include <string>

namespace sdk::resource {

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  w.WriteOwned(std::move(line));
}

void WriteJSON(ResponseWriter& w, std::string_view body) {
  w.header().Add("Content-Type", "application/json");
  w.Write(body);
}

void WriteJSONOwned(ResponseWriter& w, std::string body) {
  w.header().Add("Content-Type", "application/json");
  w.WriteOwned(std::move(body));
}

}  // namespace sdk::resource
