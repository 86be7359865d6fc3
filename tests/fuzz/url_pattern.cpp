// The command authority's URL patterns ("scheme://host[:port]/path", the path maybe
// ending in '*'). Every pattern that compiles matches its own text (without the '*'),
// and keeps matching with user info, a query, a fragment, an upper-case host, or, for a
// prefix, anything after the prefix. Input: a pattern, a line feed, a tail.
#include "shell/authority.hpp"
#include "tests/fuzz/check.hpp"

#include <algorithm>
#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const std::string_view text = zx::fuzz::as_text(data, size);
  const auto newline = text.find('\n');
  const std::string_view source = text.substr(0, newline);
  const std::string_view tail = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  const auto pattern = zx::shell::UrlPattern::compile(source);
  if (!pattern) return 0;
  check(pattern->text() == source, "a pattern keeps its text");
  // A '*' ends the path when there is one; elsewhere it is an ordinary character.
  const auto authority = source.find("://") + 3;
  const bool prefix = source.ends_with('*') && source.find('/', authority) != std::string_view::npos;
  const std::string own(prefix ? source.substr(0, source.size() - 1) : source);

  check(pattern->matches(own), "a pattern matches its own text", source);
  check(pattern->matches(own + "?q=1#top"), "a query and a fragment are free", source);
  check(pattern->matches(own.substr(0, authority) + "user:pw@" + own.substr(authority)), "user info is free", source);
  std::string upper = own;
  const auto host_end = std::min(upper.find_first_of("/:", authority), upper.size());
  std::transform(upper.begin() + static_cast<std::ptrdiff_t>(authority),
                 upper.begin() + static_cast<std::ptrdiff_t>(host_end), upper.begin() + static_cast<std::ptrdiff_t>(authority),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  check(pattern->matches(upper), "a host matches in any case", source);

  if (prefix) {
    // Only path characters in the tail, so that it stays in the path.
    std::string more;
    for (char c : tail)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '.' || c == '_') more += c;
    check(pattern->matches(own + more), "a prefix pattern matches any longer path", source);
  }
  return 0;
}
