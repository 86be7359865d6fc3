/*
 * Table-driven tests for the request-head helpers used when forwarding. parse_http_request_head
 * turns raw bytes into an HttpRequestHead holding a method, a target and ordered header pairs.
 * match_bundle_request, is_hub_join_upgrade, query_param and passes_header_filter each judge such
 * a head or a single header. Each case builds its expected value with head_of and compares it with
 * the result, printing the input on failure so the failing case can be named.
 */
#include "bridge/src/forward/heads.hpp"

#include <gtest/gtest.h>

using namespace zx::bridge;

namespace {

// Sixty-four hex digits, the digest length the bundle matcher accepts; cases drop or add one digit
// to probe both sides of that length.
const std::string kHex(64, 'a');
// Prefix shared by every bundle target; a case appends the digest, ".zip" and sometimes a query.
const std::string kBundle = "/v1/device-hub/runner/bundle/";

// Argument order follows HttpRequestHead's aggregate order (method, target, headers), so the
// expected heads compare field by field with parsed ones.
HttpRequestHead head_of(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpRequestHead{std::move(method), std::move(target), std::move(headers)};
}

// Parsing stops at the blank line, so bytes after it are never checked, even invalid ones. Extra
// words after the version are tolerated and an empty method is accepted. A double space, a version
// other than 1.0 or 1.1, a target without a leading '/', a missing blank line, or a non-ASCII or
// control byte refuses the whole head. Header names are trimmed and lower-cased and values
// trimmed. Lines without a colon are dropped, repeats kept in order, and a bare LF stays inside a
// value.
TEST(ForwardHeads, ParsesOnlyWellFormedRequestLines) {
  struct Case {
    std::string bytes;
    std::optional<HttpRequestHead> head;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", head_of("GET", "/a")},
      {"GET /a HTTP/1.1 extra\r\n\r\nbody \xff", head_of("GET", "/a")},
      {" /a HTTP/1.0\r\n\r\n", head_of("", "/a")},
      {"GET  /a HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /a HTTP/2\r\n\r\n", std::nullopt},
      {"GET /a HTTP/1\r\n\r\n", std::nullopt},
      {"GET a HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /a HTTP/1.1\r\n", std::nullopt},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", std::nullopt},       // non-ASCII target
      {"GET /a\x01 HTTP/1.1\r\n\r\n", std::nullopt},          // control byte in the target
      {"GET /a\tb HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /a HTTP/1.1\r\nX: \xff\r\n\r\n", std::nullopt},  // not UTF-8
      {"GET /a HTTP/1.1\r\n  Upgrade :  WebSocket \r\nno colon\r\n: empty\r\nX-A: 1\r\nx-a: 2\nz\r\n\r\n",
       head_of("GET", "/a", {{"upgrade", "WebSocket"}, {"", "empty"}, {"x-a", "1"}, {"x-a", "2\nz"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_request_head(c.bytes), c.head) << c.bytes;
}

// Only the exact, case-sensitive method "GET" with 64 hex digits of either case and a lower-case
// ".zip" yields the digest. A query after ".zip" is ignored even when it holds '/', but a further
// path segment is not.
TEST(ForwardHeads, RecognisesBundleRequests) {
  struct Case {
    std::string method, target;
    std::optional<std::string> sha;
  };
  // Upper-case letters and digits show the digest comes back in the case it was sent, not
  // normalised.
  const std::string upper = std::string(32, 'A') + std::string(32, '0');
  const Case cases[] = {
      {"GET", kBundle + kHex + ".zip", kHex},
      {"GET", kBundle + kHex + ".zip?x=1/", kHex},
      {"GET", kBundle + upper + ".zip", upper},
      {"GET", kBundle + kHex.substr(1) + ".zip", std::nullopt},
      {"GET", kBundle + kHex + "a.zip", std::nullopt},
      {"GET", kBundle + kHex.substr(1) + "g.zip", std::nullopt},
      {"GET", kBundle + kHex + ".ZIP", std::nullopt},
      {"GET", kBundle + kHex + ".zip/", std::nullopt},
      {"HEAD", kBundle + kHex + ".zip", std::nullopt},
      {"get", kBundle + kHex + ".zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_bundle_request(head_of(c.method, c.target)), c.sha) << c.target;
}

// A join needs GET, the exact path without a trailing slash, and an upgrade value of websocket in
// any letter case; two upgrade headers refuse it even if one says websocket. query_param ignores
// those checks and returns the first occurrence undecoded: "" for "phone=", nullopt for a bare
// "phone" or no query.
TEST(ForwardHeads, RecognisesJoinUpgradesAndTheirPhone) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool join;
    std::optional<std::string> phone;
  };
  const Case cases[] = {
      {"/v1/device-hub/join?phone=abc", {{"upgrade", "WeBsOcKeT"}}, true, "abc"},
      {"/v1/device-hub/join?x=1&phone=&phone=b", {{"upgrade", "websocket"}}, true, ""},
      {"/v1/device-hub/join?phone", {{"upgrade", "websocket"}}, true, std::nullopt},
      {"/v1/device-hub/join?phone=%41", {{"upgrade", "websocket"}}, true, "%41"},
      {"/v1/device-hub/join", {{"upgrade", "websocket"}}, true, std::nullopt},
      {"/v1/device-hub/join/?phone=a", {{"upgrade", "websocket"}}, false, "a"},
      {"/v1/device-hub/join?phone=a", {{"upgrade", "h2c"}, {"upgrade", "websocket"}}, false, "a"},
      {"/v1/device-hub/join?phone=a", {}, false, "a"},
  };
  for (const auto& c : cases) {
    const auto head = head_of("GET", c.target, c.headers);
    EXPECT_EQ(is_hub_join_upgrade(head), c.join) << c.target;
    EXPECT_EQ(query_param(head, "phone"), c.phone) << c.target;
  }
  // Same target and header as the first case, so the method alone decides the result.
  EXPECT_FALSE(is_hub_join_upgrade(head_of("POST", "/v1/device-hub/join?phone=a", {{"upgrade", "websocket"}})));
}

// Names pass only as authorization, user-agent or an x- prefix, and only without spaces or colons.
// Values may be empty or hold a tab, but CR, NUL and DEL refuse them. Cookie, origin and
// sec-websocket-key never pass.
TEST(ForwardHeads, OnlySafeAuthorizationAgentAndXHeadersPassTheFilter) {
  struct Case {
    std::string name, value;
    bool passes;
  };
  // The NUL case is built with an explicit length of 3, because a plain literal would end at the
  // NUL and test "a" instead.
  const Case cases[] = {
      {"authorization", "Bearer t", true},   {"user-agent", "a\tb", true}, {"x-device", "", true},
      {"x-device", "a\rb", false},           {"x-device", std::string("a\0b", 3), false},
      {"x-device", "a\x7f", false},          {"x-dev ice", "a", false},    {"x-a:b", "a", false},
      {"cookie", "a", false},                {"origin", "a", false},       {"sec-websocket-key", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_header_filter(c.name, c.value), c.passes) << c.name << c.value;
}

}  // namespace
