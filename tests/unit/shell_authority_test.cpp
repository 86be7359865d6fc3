// Which page may call which command: the URL patterns and globs of the grants, and the
// application's own tables.
#include "app/src/context.hpp"
#include "shell/authority.hpp"

#include <gtest/gtest.h>

using namespace zx::shell;

namespace {

TEST(UrlPattern, MatchesAsTheDashboardPatternShould) {
  auto pattern = UrlPattern::compile("https://app.zorvadex.io/*");
  ASSERT_TRUE(pattern);
  const std::pair<const char*, bool> cases[] = {
      {"https://app.zorvadex.io/", true},
      {"https://app.zorvadex.io", true},
      {"https://app.zorvadex.io/devices/a?x=1#top", true},
      {"https://APP.Zorvadex.io/x", true},      // hosts compare in their normal, lower-case form
      {"https://app.zorvadex.io:443/x", true},  // the default port is no port
      {"https://user:pw@app.zorvadex.io/x", true},
      {"http://app.zorvadex.io/", false},
      {"https://app.zorvadex.io:8443/", false},
      {"https://app.zorvadex.io.evil.example/", false},
      {"https://evil.example/https://app.zorvadex.io/", false},
      {"wss://app.zorvadex.io/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (auto [url, matches] : cases) EXPECT_EQ(pattern->matches(url), matches) << url;

  auto exact = UrlPattern::compile("http://127.0.0.1:8080/app");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->matches("http://127.0.0.1:8080/app?x"));
  EXPECT_FALSE(exact->matches("http://127.0.0.1:8080/app/x"));
  EXPECT_FALSE(UrlPattern::compile("not a pattern"));
  EXPECT_FALSE(UrlPattern::compile("https://a/*x"));
}

TEST(GlobPattern, Labels) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false}, {"m*", "main", true},
      {"*", "", true},        {"ma?n", "main", true},  {"*n*x", "main", false},  {"a*b*c", "aXbYbc", true},
      // A star in the label is an ordinary character; the pattern's star still matches runs.
      {"*", "**", true},      {"a*", "a*b", true},     {"*b", "**b", true},      {"a*?", "a*", true},
      {"**", "*", true},      {"a*b", "a*", false},    {"*?*?*", "a", false},    {"a*a", "a", false},
      {"?", "", false},       {"*ab*ab*", "abab", true}, {"*aab", "aaab", true},  {"*ab*ab*", "aba", false},
  };
  for (auto [glob, label, matches] : cases) EXPECT_EQ(GlobPattern(glob).matches(label), matches) << glob << " " << label;
}

// A deny rule with a star must hold for labels that contain stars themselves.
TEST(GlobPattern, DenyRuleHoldsForLabelsWithStars) {
  zx::shell::CommandGrantTable grants;
  grants.allowed["bridge_status"] = {zx::shell::CommandGrant{.windows = {GlobPattern("*")}}};
  grants.denied["bridge_status"] = {zx::shell::CommandGrant{.windows = {GlobPattern("x*")}}};
  const zx::shell::CommandAuthority authority({}, std::move(grants));
  const zx::shell::PageOrigin origin{.local = true};
  EXPECT_TRUE(authority.check("bridge_status", "x*y", "x*y", origin));
  EXPECT_TRUE(authority.check("bridge_status", "x**", "x**", origin));
  EXPECT_FALSE(authority.check("bridge_status", "main", "main", origin));
}

TEST(AppPermissions, TablesInTheirOrder) {
  auto table = zx::app::build_permission_table();
  ASSERT_EQ(table.begin()->first, "__app-acl__");
  const auto& app = table.begin()->second.permissions;
  ASSERT_EQ(app.size(), 44u);
  EXPECT_EQ(app.begin()->first, "allow-bridge-adb");
  EXPECT_EQ(std::prev(app.end())->first, "deny-desktop-update-status");
  auto google = app.find("allow-desktop-google-login");
  EXPECT_EQ(std::next(google)->first, "allow-desktop-google-login-cancel");
  EXPECT_EQ(app.at("allow-bridge-push").allowed_commands, std::vector<std::string>{"bridge_push"});
  EXPECT_EQ(app.at("deny-bridge-push").denied_commands, std::vector<std::string>{"bridge_push"});
  EXPECT_EQ(table.size(), 13u);

  auto grants = zx::app::build_grant_table();
  ASSERT_EQ(grants.allowed.size(), 22u);
  EXPECT_EQ(grants.allowed.begin()->first, "bridge_adb");
  EXPECT_EQ(std::prev(grants.allowed.end())->first, "desktop_update_status");
  EXPECT_TRUE(grants.denied.empty());
  for (const auto& [command, list] : grants.allowed) {
    ASSERT_EQ(list.size(), 2u) << command;
    EXPECT_FALSE(list[0].remote);
    ASSERT_TRUE(list[1].remote);
    EXPECT_EQ(list[1].remote->text().size(), 25u);
  }
}

TEST(AppPermissions, OnlyTheMainWindowOfTheDashboardMayCall) {
  auto context = zx::app::generate_shell_context();
  const auto& authority = context.authority;
  PageOrigin dashboard{false, "https://app.zorvadex.io/devices"};
  struct Case {
    const char* command;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"bridge_status", "main", dashboard, true},
      {"desktop_update_status", "main", dashboard, true},
      {"bridge_status", "main", {true, ""}, true},  // the shell's own content
      {"bridge_status", "main", {false, "http://app.zorvadex.io/"}, false},
      {"bridge_status", "main", {false, "http://localhost:5173/app"}, false},
      {"bridge_status", "other", dashboard, false},
      {"Bridge_status", "main", dashboard, false},
      {"plugin:dialog|message", "main", dashboard, false},
      {"plugin:updater|check", "main", dashboard, false},
  };
  for (const auto& c : cases) {
    auto refusal = authority.check(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(!refusal, c.allowed) << c.command << " " << c.origin.url;
    if (refusal) EXPECT_EQ(*refusal, "Command " + std::string(c.command) + " not allowed by ACL");
  }
  EXPECT_EQ(context.package.version, "0.1.8");
  EXPECT_EQ(context.package.description, "Zorvadex Desktop: app.zorvadex.io + phones plugged into this computer.");
  EXPECT_EQ(context.config.identifier, "io.zorvadex.desktop");
}

TEST(AppContext, PackageVersionMustBeSemantic) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.8", true}, {"10.20.30", true}, {"0.1", false},     {"0.1.8.1", false}, {"01.1.8", false},
      {"0.1.x", false}, {"", false},       {"0..8", false},    {"0.1.8-rc1", false}, {"v0.1.8", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(zx::app::is_semantic_version(text), valid) << text;
}

}  // namespace
