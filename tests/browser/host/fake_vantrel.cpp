#include "tests/browser/host/fake_vantrel.h"

#include <boost/json.hpp>

namespace browser_host {

namespace {

constexpr char kToken[] = "browser-test-token";

}  // namespace

FakeVantrel::FakeVantrel(FakeVantrelOptions options) : options_(std::move(options)) {
  server_ = std::make_unique<fixtures::FakeServer>(
      ca_, std::vector<std::string>{"auth." + options_.domain, "api." + options_.domain});
  server_->On("/frontegg/identity/resources/auth/v2/api-token",
              [this](const httplib::Request& req, httplib::Response& res) {
                boost::system::error_code ec;
                auto body = boost::json::parse(req.body, ec);
                const auto* o = ec ? nullptr : body.if_object();
                const auto* id = o ? o->if_contains("clientId") : nullptr;
                const auto* secret = o ? o->if_contains("secret") : nullptr;
                if (id && secret && id->is_string() && secret->is_string() &&
                    id->as_string() == options_.clientId &&
                    secret->as_string() == options_.secret) {
                  res.set_content(std::string(R"({"access_token":")") + kToken +
                                      R"(","expiresIn":3600})",
                                  "application/json");
                  return;
                }
                res.status = 401;
                res.set_content(R"({"message":"Unauthorized"})", "application/json");
              });
  server_->On("/query", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
      res.status = 401;
      res.set_content(R"({"errors":[{"message":"not authenticated"}]})", "application/json");
      return;
    }
    if (req.body.find("brokenField") != std::string::npos) {
      res.status = 400;
      res.set_content(R"({"errors":[{"message":"Cannot query field \"brokenField\" on type \"Query\"."}]})",
                      "application/json");
      return;
    }
    if (req.body.find("__typename") != std::string::npos) {
      res.set_content(R"({"data":{"__typename":"Query"}})", "application/json");
      return;
    }
    res.set_content(R"({"data":{"viewer":{"id":"42","name":"Browser Test"}}})",
                    "application/json");
  });
  server_->Start();
  proxy_.Map("auth." + options_.domain, server_->port());
  proxy_.Map("api." + options_.domain, server_->port());
  proxy_.Start();
}

FakeVantrel::~FakeVantrel() {
  proxy_.Stop();
  server_->Stop();
}

int FakeVantrel::logins() const {
  int n = 0;
  for (const auto& r : server_->requests()) n += r.path != "/query";
  return n;
}

int FakeVantrel::queries() const {
  int n = 0;
  for (const auto& r : server_->requests()) n += r.path == "/query";
  return n;
}

}  // namespace browser_host
