// Who may run the connection test, and how often: organisation
// administrators only, one test per organisation at a time and one start
// per 2 seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/check_route/check_world.h"

namespace check_test {
namespace {

using namespace std::chrono_literals;

std::string Settings(const std::string& clientId) {
  return R"({"vantrelDomain":"example.test","vantrelClientId":")" + clientId + "\"}";
}

const std::map<std::string, std::string> kSecure = {{"vantrelSecret", kSecret}};

TEST(CheckAccess, OnlyOrganisationAdministrators) {
  World world(Route::kProxy);
  struct Caller {
    const char* name;
    std::string login;
    std::string role;
  };
  const Caller callers[] = {
      {"Editor", "ed", "Editor"},       {"Viewer", "vi", "Viewer"}, {"None", "no", "None"},
      {"no role", "someone", ""},       {"no user", "", ""},        {"lower case", "ad", "admin"},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    auto call = World::AdminCall(3, Settings("client-ok"), kSecure);
    call.userLogin = c.login;
    call.userRole = c.role;
    auto answer = world.Check(call);
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.code(), 403);
    EXPECT_EQ(answer.headers()["Content-Type"], "application/json");
    EXPECT_EQ(answer.body(),
              R"({"message":"only an organisation administrator may test the connection"})");
  }
  EXPECT_EQ(world.upstream().requestCount(), 0u);

  // Another method is refused before anything else, as on the other routes.
  auto get = world.plugin().CallResource(World::AdminCall(3, Settings("client-ok"), kSecure),
                                         "GET", "check");
  EXPECT_EQ(get.code(), 405);
  EXPECT_EQ(get.body(), "method not allowed\n");
  EXPECT_EQ(get.headers()["Content-Type"], "text/plain; charset=utf-8");

  // The refused callers did not hold the organisation back.
  EXPECT_EQ(world.Check(World::AdminCall(3, Settings("client-ok"), kSecure)).code(), 200);
  ASSERT_TRUE(world.plugin().Shutdown().ok());
  EXPECT_EQ(world.LogEntries("Connection test").size(), 1u);
}

// The number of seconds in "try again in N s", checked against Retry-After.
int RetryAfter(const sdk::hostclient::ResourceAnswer& answer, const std::string& says) {
  auto headers = answer.headers();
  const std::string wait = headers["Retry-After"];
  EXPECT_FALSE(wait.empty());
  const std::string expected = R"({"message":"a connection test )" + says +
                               "; try again in " + wait + R"( s"})";
  EXPECT_EQ(answer.body(), expected);
  EXPECT_EQ(headers["Content-Type"], "application/json");
  return wait.empty() ? 0 : std::stoi(wait);
}

TEST(CheckAccess, OneAtATimeAndOneStartPerTwoSecondsPerOrganisation) {
  World world(Route::kProxy);
  const auto slow = World::AdminCall(5, Settings("client-slow"), kSecure);
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return world.Check(slow); });
  // Running once its login has reached the upstream (which takes 700 ms).
  while (world.upstream().requestCount() == 0) std::this_thread::sleep_for(5ms);

  auto during = world.Check(slow);
  EXPECT_EQ(during.code(), 429);
  const int duringWait = RetryAfter(during, "is already running");
  EXPECT_GE(duringWait, 1);
  EXPECT_LE(duringWait, 2);

  // Another organisation is not held back.
  EXPECT_EQ(world.Check(World::AdminCall(6, Settings("client-ok"), kSecure)).code(), 200);

  auto done = first.get();
  ASSERT_EQ(done.code(), 200);
  EXPECT_NE(done.body().find(R"("result":"success")"), std::string::npos) << done.body();

  if (std::chrono::steady_clock::now() - start > 1800ms) {
    GTEST_SKIP() << "the first test took too long on this machine to try one within 2 s";
  }
  auto soon = world.Check(slow);
  EXPECT_EQ(soon.code(), 429);
  const int soonWait = RetryAfter(soon, "ran less than 2 seconds ago");
  EXPECT_GE(soonWait, 1);
  EXPECT_LE(soonWait, 2);

  // Retry-After is enough: after it the next test runs.
  std::this_thread::sleep_for(std::chrono::seconds(soonWait));
  EXPECT_EQ(world.Check(slow).code(), 200);
  // The refused calls ran no test and logged none.
  ASSERT_TRUE(world.plugin().Shutdown().ok());
  EXPECT_EQ(world.LogEntries("Connection test").size(), 3u);
}

}  // namespace
}  // namespace check_test
