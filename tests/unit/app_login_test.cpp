// Google sign-in: the callback request's reading, and whole logins with a browser
// script that follows the sign-in address with curl through a loopback stand-in of the
// dashboard's /desktop-login page.
#include "app/src/login.hpp"
#include "tests/support/fixture_process.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <fstream>
#include <sstream>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zx::app;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Login, QueryDecoding) {
  struct Case {
    std::string query;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {{"", ""}}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a&=x&&b=", {{"a", ""}, {"", "x"}, {"", ""}, {"b", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"x=%41%4a%4A+y", {{"x", "AJJ y"}}},
      {"bad=%4&good=1", {{"good", "1"}}},
      {"bad=%+A&good=1", {{"good", "1"}}},
      {"bad=%zz&%=1&good=%C3%A9", {{"good", "é"}}},
      {"bad=%FF&good=2", {{"good", "2"}}},  // not UTF-8
      {"state=1&state=2", {{"state", "1"}, {"state", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_pairs(c.query), c.pairs) << c.query;
  EXPECT_EQ(percent_decode_component("%"), std::nullopt);
  EXPECT_EQ(percent_decode_component("a%2"), std::nullopt);
  EXPECT_EQ(percent_decode_component("%2f+"), std::optional<std::string>("/ "));
}

TEST(Login, CallbackVerdicts) {
  const std::string state = "0123456789abcdef0123456789abcdef";
  const std::string code2048(2048, 'a');
  struct Case {
    std::string request;
    std::optional<CallbackVerdict> verdict;
  };
  using enum CallbackOutcome;
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  const Case cases[] = {
      {get("/google?state=" + state + "&code=4/0Ab-._~z"), CallbackVerdict{done, "4/0Ab-._~z"}},
      {get("/google?code=" + code2048 + "&state=" + state), CallbackVerdict{done, code2048}},
      {get("/google?state=" + state + "&code=" + code2048 + "a"), CallbackVerdict{denied, "unknown"}},
      {get("/google?state=" + state + "&code="), CallbackVerdict{denied, "unknown"}},
      {get("/google?state=" + state + "&code=a+b"), CallbackVerdict{denied, "unknown"}},
      {get("/google?state=" + state + "&code=&code=later"), CallbackVerdict{denied, "unknown"}},
      {get("/google?state=" + state + "&error=access_denied"), CallbackVerdict{denied, "access_denied"}},
      {get("/google?state=" + state + "&error=a%20b-c!d_e"), CallbackVerdict{denied, "abcd_e"}},
      {get("/google?state=" + state + "&error=" + std::string(70, 'x')), CallbackVerdict{denied, std::string(64, 'x')}},
      {get("/google?state=" + state + "&error=-!-"), CallbackVerdict{denied, "unknown"}},
      {get("/google?code=abc"), CallbackVerdict{expired, ""}},
      {get("/google?state=" + state.substr(1) + "&code=abc"), CallbackVerdict{expired, ""}},
      {get("/google?state=X" + state.substr(1) + "&code=abc"), CallbackVerdict{expired, ""}},
      {get("/google?state=nope&state=" + state + "&code=abc"), CallbackVerdict{expired, ""}},
      {get("/google/?state=" + state + "&code=abc"), CallbackVerdict{not_found, ""}},
      {get("/favicon.ico"), CallbackVerdict{not_found, ""}},
      {"POST /google?state=" + state + "&code=abc HTTP/1.1\r\n\r\n", CallbackVerdict{not_found, ""}},
      {"GET\r\n\r\n", CallbackVerdict{not_found, ""}},
      {"GET /google?state=" + state + "&code=abc", CallbackVerdict{done, "abc"}},  // no head end: the peer closed
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto verdict = judge_callback(c.request, state);
    ASSERT_EQ(verdict.has_value(), c.verdict.has_value()) << c.request.substr(0, 80);
    if (!verdict) continue;
    EXPECT_EQ(verdict->outcome, c.verdict->outcome) << c.request.substr(0, 80);
    EXPECT_EQ(verdict->value, c.verdict->value) << c.request.substr(0, 80);
  }
}

TEST(Login, CallbackAnswers) {
  EXPECT_EQ(callback_answer(CallbackOutcome::done, "https://app.zorvadex.io//"),
            "HTTP/1.1 302 Found\r\nLocation: https://app.zorvadex.io/desktop-login?status=done\r\nCache-Control: "
            "no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_NE(callback_answer(CallbackOutcome::expired, "o").find("status=expired"), std::string::npos);
  EXPECT_EQ(callback_answer(CallbackOutcome::not_found, "o"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The system browser is a script: xdg-open without a desktop hands the address to
// $BROWSER, which follows it and its redirects with curl.
class LoginBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = folder.path() / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << (folder.path() / "opened").string()
                          << "'\nexec curl -s -L --max-time 20 -o /dev/null \"$1\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) ::unsetenv(name);
    ::setenv("BROWSER", script.c_str(), 1);
  }

  zx::test::TempFolder folder;
};

TEST_F(LoginBrowser, CallbackOutcomes) {
  zx::test::FixtureProcess stub("dashboard_stub.py", {folder.path().string()}, folder.path());
  const std::string origin = "http://127.0.0.1:" + std::to_string(stub.port());
  struct Case {
    std::string query;  // what the stand-in sends the browser back with
    std::expected<std::string, std::string> result;
    std::string statuses;  // what the listener told the page
  };
  const Case cases[] = {
      {"state={state}&code=4/0AbC-d.e_f~g", "4/0AbC-d.e_f~g", "done\n"},
      {"state={state}&error=access_denied", std::unexpected("google:access_denied"), "denied\n"},
      {"state={state}", std::unexpected("google:unknown"), "denied\n"},
      // A wrong state is turned away and the login goes on waiting, here until its deadline.
      {"state=00000000000000000000000000000000&code=abc", std::unexpected("timeout"), "expired\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(folder.path() / "login-query") << c.query;
    std::filesystem::remove(folder.path() / "login-statuses");
    LoginState login(origin + "/");
    login.deadline = std::chrono::seconds(4);
    auto result = zx::test::run(run_google_login(login));
    EXPECT_EQ(result, c.result) << c.query;
    // The browser follows the listener's answer to the page after the login has ended.
    std::string statuses;
    for (int i = 0; i < 500 && statuses.empty(); ++i) {
      statuses = read_text(folder.path() / "login-statuses");
      if (statuses.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(statuses, c.statuses) << c.query;
  }
  // The browser was sent to the page with the listener's port and a fresh 32-digit state.
  std::istringstream opened(read_text(folder.path() / "opened"));
  std::set<std::string> states;
  for (std::string line; std::getline(opened, line);) {
    auto url = boost::urls::parse_absolute_uri(line);
    ASSERT_TRUE(url) << line;
    EXPECT_TRUE(line.starts_with(origin + "/desktop-login?port=")) << line;
    auto params = url->params();
    ASSERT_EQ(params.size(), 2u);
    auto state = std::string((*std::next(params.begin())).value);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    states.insert(state);
  }
  EXPECT_EQ(states.size(), std::size(cases));
}

// ---- the page's own browser stand-ins, for what a browser script cannot time

asio::awaitable<std::expected<void, std::string>> browser_that_fails(std::string) {
  co_return std::unexpected(std::string("exit code: 3"));
}

asio::awaitable<std::expected<void, std::string>> browser_that_waits(std::string) { co_return std::expected<void, std::string>{}; }

// A browser that first opens a connection and says nothing, then, on a second
// connection, comes back with a code. The listener serves one connection at a time, so
// the code arrives only once the silent one has been given up.
struct SilentThenCode {
  static asio::awaitable<std::expected<void, std::string>> open(std::string url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    auto params = parsed->params();
    const std::string port((*params.begin()).value);
    const std::string state((*std::next(params.begin())).value);
    auto ex = co_await asio::this_coro::executor;
    const tcp::endpoint listener(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port)));
    tcp::socket silent(ex), speaking(ex);
    co_await silent.async_connect(listener, asio::use_awaitable);
    co_await speaking.async_connect(listener, asio::use_awaitable);
    const std::string request = "GET /google?state=" + state + "&code=xyz HTTP/1.1\r\n\r\n";
    co_await asio::async_write(speaking, asio::buffer(request), asio::use_awaitable);
    // Held open until the login ends.
    asio::steady_timer hold(ex, std::chrono::seconds(30));
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::expected<void, std::string>{};
  }
};

TEST(Login, BrowserFailure) {
  LoginState login("https://app.zorvadex.io");
  login.open_browser = browser_that_fails;
  EXPECT_EQ(zx::test::run(run_google_login(login)), std::unexpected(std::string("browser")));
}

TEST(Login, SilentConnectionIsClosedAndTheNextOneIsServed) {
  LoginState login("https://app.zorvadex.io");
  login.open_browser = SilentThenCode::open;
  using Result = std::expected<std::string, std::string>;
  EXPECT_EQ(zx::test::run(run_google_login(login)), Result("xyz"));
}

TEST(Login, CancelAndNewerLogin) {
  LoginState login("https://app.zorvadex.io");
  login.open_browser = browser_that_waits;
  // Cancel with nothing running changes nothing.
  cancel_google_login(login);

  asio::io_context io;
  std::vector<std::expected<std::string, std::string>> ends(2);
  zx::spawn(io.get_executor(), run_google_login(login),
            [&](std::exception_ptr, std::expected<std::string, std::string> r) { ends[0] = std::move(r); });
  io.run_for(std::chrono::milliseconds(200));
  // A newer login cancels the older one; a cancel then ends the newer.
  zx::spawn(io.get_executor(), run_google_login(login),
            [&](std::exception_ptr, std::expected<std::string, std::string> r) { ends[1] = std::move(r); });
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ends[0], std::unexpected(std::string("cancelled")));
  using Result = std::expected<std::string, std::string>;
  EXPECT_EQ(ends[1], Result(""));  // still waiting
  cancel_google_login(login);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ends[1], std::unexpected(std::string("cancelled")));
  EXPECT_FALSE(login.slot.has_value());
}

}  // namespace
