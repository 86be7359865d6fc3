// Which page may call which command: the URL patterns and globs of the grants, and the
// application's own tables.
#include "app/src/context.hpp"
#include "shell/authority.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zx::shell;

namespace {

// Each case pairs a URL with whether the dashboard pattern accepts it. Scheme, host and effective
// port must all be equal, so a host that only begins with the pattern's host, another port,
// another scheme, or the pattern's URL placed inside a path is refused. User info, query and
// fragment play no part, and non-hierarchical URLs and the empty string never match.
TEST(UrlPattern, MatchesAsTheDashboardPatternShould) {
  auto pattern = UrlPattern::compile("https://app.zorvadex.io/*");
  // ASSERT rather than EXPECT, so a failed compile stops the test before the empty result is
  // dereferenced.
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
  // The URL is streamed after the check so a failure names the case that broke.
  for (auto [url, matches] : cases) EXPECT_EQ(pattern->matches(url), matches) << url;

  // Without a trailing star the path must equal the pattern's path: a query is still ignored, but
  // a further path segment is refused.
  auto exact = UrlPattern::compile("http://127.0.0.1:8080/app");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->matches("http://127.0.0.1:8080/app?x"));
  EXPECT_FALSE(exact->matches("http://127.0.0.1:8080/app/x"));
  EXPECT_FALSE(UrlPattern::compile("not a pattern"));
  // A star is accepted only as the whole last segment of the path; a star followed by more
  // characters makes compile fail.
  EXPECT_FALSE(UrlPattern::compile("https://a/*x"));

  // A host that only starts with a dotted quad is not that address with a path.
  auto wide = UrlPattern::compile("https://1.2.3.4/*");
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->matches("https://1.2.3.4/x"));
  EXPECT_FALSE(wide->matches("https://1.2.3.4.evil.example/"));
  // A letter where the port's colon should be is refused both when compiling a pattern and when
  // matching a URL against an exact one.
  EXPECT_FALSE(UrlPattern::compile("http://127.0.0.1t8080"));
  EXPECT_FALSE(exact->matches("http://127.0.0.1t8080/app"));
}

// Matching is case-sensitive and covers the whole label: a star takes any run including the empty
// one, and a question mark takes exactly one character. The matcher must backtrack to find the
// right split, as "a*b*c" against "aXbYbc" and "*aab" against "aaab" show.
TEST(GlobPattern, Labels) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false}, {"m*", "main", true},
      {"*", "", true},        {"ma?n", "main", true},  {"*n*x", "main", false},  {"a*b*c", "aXbYbc", true},
      // A star in the label is an ordinary character; the pattern's star still matches runs.
      {"*", "**", true},      {"a*", "a*b", true},     {"*b", "**b", true},      {"a*?", "a*", true},
      {"**", "*", true},      {"a*b", "a*", false},    {"*?*?*", "a", false},    {"a*a", "a", false},
      {"?", "", false},       {"*ab*ab*", "abab", true}, {"*aab", "aaab", true},  {"*ab*ab*", "aba", false},
      // '?' is one character, however many bytes it takes.
      {"ma?n", "ma\xC3\xBAn", true}, {"m?", "m\xF0\x9F\x98\x80", true}, {"m??", "m\xC3\xBA", false},
      {"*\xC3\xBA", "a\xC3\xBA", true}, {"?", "\xFF", true}, {"\xFF", "\xFE", false},
      // Where either is not UTF-8, both go byte by byte.
      {"(\xDE*", "(\xDE\x9F\xD5", true}, {"?\x9F", "\xDE\x9F", true}, {"*\xB1", "\xC3\xB1", true},
  };
  // A GlobPattern is built from the raw glob text for each case.
  for (auto [glob, label, matches] : cases) EXPECT_EQ(GlobPattern(glob).matches(label), matches) << glob << " " << label;
}

// A deny rule with a star must hold for labels that contain stars themselves.
TEST(GlobPattern, DenyRuleHoldsForLabelsWithStars) {
  // Grants are set up by hand: every window may call the command, and windows whose label starts
  // with x are denied.
  zx::shell::CommandGrantTable grants;
  grants.allowed["bridge_status"] = {zx::shell::CommandGrant{.windows = {GlobPattern("*")}}};
  grants.denied["bridge_status"] = {zx::shell::CommandGrant{.windows = {GlobPattern("x*")}}};
  const zx::shell::CommandAuthority authority({}, std::move(grants));
  const zx::shell::PageOrigin origin{.local = true};
  // check returns a refusal that is engaged when the call is refused, so true means the deny rule
  // won. Both labels start with x, and a star inside the label must not keep "x*" from matching
  // them; "main" passes the allow-all rule and meets no deny rule.
  EXPECT_TRUE(authority.check("bridge_status", "x*y", "x*y", origin));
  EXPECT_TRUE(authority.check("bridge_status", "x**", "x**", origin));
  EXPECT_FALSE(authority.check("bridge_status", "main", "main", origin));
}

// Each page command has its two named permissions, and is granted to the window "main"
// for the shell's own pages and for the dashboard's pages; a look-alike origin is not the
// dashboard.
TEST(AppPermissions, EveryPageCommandIsNamedAndGrantedToTheDashboard) {
  // The names are in sorted order. The comparison below takes the grant table's keys in the order
  // the table iterates them, so a new command must go in at its sorted place.
  const std::vector<std::string> page_commands = {
      "bridge_adb",           "bridge_media_add",      "bridge_media_list",          "bridge_media_remove",
      "bridge_net_cancel",    "bridge_net_forget",     "bridge_net_ranges",          "bridge_net_scan",
      "bridge_net_status",    "bridge_net_tcpip",      "bridge_pair",                "bridge_push",
      "bridge_screencap",     "bridge_status",         "bridge_unpair",              "desktop_google_login",
      "desktop_google_login_cancel", "desktop_save_file", "desktop_update_check",    "desktop_update_install",
      "desktop_update_later", "desktop_update_status"};
  const auto table = zx::app::build_permission_table();
  // at throws if the application's own entry is missing, which fails the test instead of reading a
  // default.
  const auto& app = table.at("__app-acl__").permissions;
  EXPECT_EQ(app.at("allow-desktop-google-login-cancel").allowed_commands,
            std::vector<std::string>{"desktop_google_login_cancel"});
  EXPECT_EQ(app.at("allow-bridge-push").allowed_commands, std::vector<std::string>{"bridge_push"});
  // Each command has one allow- and one deny- permission, and each names only that command.
  EXPECT_EQ(app.at("deny-bridge-push").denied_commands, std::vector<std::string>{"bridge_push"});
  // The shell's own modules and plug-ins are known, and grant nothing.
  for (const char* stock : {"core", "core:window", "dialog", "updater"}) {
    ASSERT_TRUE(table.contains(stock)) << stock;
    EXPECT_TRUE(table.at(stock).permissions.empty()) << stock;
  }

  const auto grants = zx::app::build_grant_table();
  // The application grants only, with no deny rules, and the allowed keys must be exactly the page
  // commands.
  EXPECT_TRUE(grants.denied.empty());
  std::vector<std::string> granted;
  for (const auto& [command, list] : grants.allowed) granted.push_back(command);
  EXPECT_EQ(granted, page_commands);
  for (const auto& command : page_commands) {
    SCOPED_TRACE(command);
    std::string name = command;
    // Permission names use dashes where command names use underscores, so bridge_net_scan gives
    // allow-bridge-net-scan and deny-bridge-net-scan.
    std::ranges::replace(name, '_', '-');
    EXPECT_TRUE(app.contains("allow-" + name));
    EXPECT_TRUE(app.contains("deny-" + name));
    const auto& list = grants.allowed.at(command);
    // Each command has two grants: first one with no remote pattern, then one whose remote pattern
    // is the dashboard's.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].remote);  // the shell's own pages
    ASSERT_TRUE(list[1].remote);
    EXPECT_TRUE(list[1].remote->matches("https://app.zorvadex.io/devices"));
    EXPECT_TRUE(list[1].remote->matches("https://app.zorvadex.io/"));
    EXPECT_FALSE(list[1].remote->matches("https://app.zorvadex.io.example.com/"));
    // A sibling subdomain is a different host, so it does not match.
    EXPECT_FALSE(list[1].remote->matches("https://evil.zorvadex.io/"));
    EXPECT_FALSE(list[1].remote->matches("http://app.zorvadex.io/"));
  }
}

TEST(AppPermissions, OnlyTheMainWindowOfTheDashboardMayCall) {
  auto context = zx::app::generate_shell_context();
  const auto& authority = context.authority;
  // PageOrigin is built positionally: the local flag first, then the page URL.
  PageOrigin dashboard{false, "https://app.zorvadex.io/devices"};
  struct Case {
    const char* command;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  // Refusals come from a wrong window, a plain-http or dev-server origin, a command differing only
  // in case, and stock plug-in commands, whose modules grant nothing.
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
    // The window label is passed for both of check's window arguments.
    auto refusal = authority.check(c.command, c.window, c.window, c.origin);
    // An empty refusal means allowed, so its negation is compared with the expected outcome.
    EXPECT_EQ(!refusal, c.allowed) << c.command << " " << c.origin.url;
    if (refusal) {
      // The refusal text names the command as it was asked for, e.g. "Command Bridge_status not
      // allowed by ACL".
      EXPECT_EQ(*refusal, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(context.package.version, "0.1.8");
  EXPECT_EQ(context.package.description, "Zorvadex Desktop: app.zorvadex.io + phones plugged into this computer.");
  EXPECT_EQ(context.config.identifier, "io.zorvadex.desktop");
}

// A valid version has exactly three dot-separated numeric parts with no leading zero, prefix or
// suffix, so 10.20.30 passes while 01.1.8, 0..8, 0.1.8-rc1 and v0.1.8 fail.
TEST(AppContext, PackageVersionMustBeSemantic) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.8", true}, {"10.20.30", true}, {"0.1", false},     {"0.1.8.1", false}, {"01.1.8", false},
      {"0.1.x", false}, {"", false},       {"0..8", false},    {"0.1.8-rc1", false}, {"v0.1.8", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(zx::app::is_semantic_version(text), valid) << text;
}

}  // namespace
