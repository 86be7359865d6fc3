// The command authority: which page may call which command. The shell checks every
// call against it before the application's invoke handler sees the call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::shell {

// Where a call comes from: content the shell counts as its own (local), or a page with
// this URL. `url` is the URL of the frame that made the call, not of the top page.
struct PageOrigin {
  bool local = false;
  std::string url;
};

// Shell-style wildcard over a label: '*' any run, '?' one character; case-sensitive.
class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

// A URL pattern of the form "scheme://host[:port]/path" where the path may end in '*'.
// Matches as a URL pattern built from that string does: scheme and host exactly (the
// URL's host is compared in its normalised, lower-case form), the port exactly (absent
// means the scheme's default), the path as a prefix when it ends in '*', else exactly;
// user info, query and fragment are free.
class UrlPattern {
 public:
  // Refuses texts outside that form.
  static std::optional<UrlPattern> compile(std::string_view text);
  [[nodiscard]] bool matches(std::string_view url) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;  // empty: the scheme's default
  std::string path_;  // without the trailing '*'
  bool path_prefix_ = false;
};

// One grant of one command: the page it is for (local content, or pages matching a
// URL pattern) and the windows or web views that may use it.
struct CommandGrant {
  std::shared_ptr<const UrlPattern> remote;  // null: local content
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
};

struct CommandGrantTable {
  // Looked up by a view of the called name, without copying it.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  // The application has a permission manifest of its own: its commands are checked for
  // every page, local content included.
  bool app_manifest = true;
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionManifest {
  std::map<std::string, CommandPermission> permissions;  // ordered by the key's bytes
};

// Manifest name -> manifest, ordered by the name's bytes.
using PermissionTable = std::map<std::string, PermissionManifest>;

class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(PermissionTable permissions, CommandGrantTable grants)
      : permissions_(std::move(permissions)), grants_(std::move(grants)) {}

  // Nothing when the call may go on, else the refusal text "Command {} not allowed by ACL".
  [[nodiscard]] std::optional<std::string> check(std::string_view command, std::string_view window,
                                                 std::string_view webview, const PageOrigin& origin) const;

  [[nodiscard]] const PermissionTable& permissions() const { return permissions_; }
  [[nodiscard]] const CommandGrantTable& grants() const { return grants_; }

 private:
  PermissionTable permissions_;
  CommandGrantTable grants_;
};

}  // namespace zx::shell
