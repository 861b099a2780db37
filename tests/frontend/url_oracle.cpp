// The backend's reading of a configured domain, for the front end's parity
// test: reads domains (one per line, hex-encoded UTF-8) and prints per line
//   OK <login URL> <GraphQL URL> <login host as looked up>
// or ERR <the error the backend logs>.
#include <iostream>
#include <string>

#include "sdk/url/join.h"
#include "sdk/url/url.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string domain;
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      domain += char(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    auto login = sdk::url::JoinPath("https://auth." + domain,
                                    "frontegg/identity/resources/auth/v2/api-token");
    if (!login.ok()) {
      std::cout << "ERR failed to construct login URL: " << login.error().message() << "\n";
      continue;
    }
    auto graphql = sdk::url::JoinPath("https://api." + domain, "query");
    if (!graphql.ok()) {
      std::cout << "ERR failed to construct GraphQL URL: " << graphql.error().message() << "\n";
      continue;
    }
    auto parsed = sdk::url::Parse(*login);
    std::cout << "OK " << *login << " " << *graphql << " " << (parsed.ok() ? parsed->asciiHost : "?")
              << "\n";
  }
}
