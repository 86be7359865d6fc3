// The command authority's window and web-view globs ('*' any run, '?' one character,
// case-sensitive). Input: a pattern, a line feed, a label. Every glob matches its own
// text and any text made from it by filling its wildcards; on any label it answers as
// the plain dynamic-programming matcher over characters does.
#include "common/text.hpp"
#include "shell/authority.hpp"
#include "tests/fuzz/check.hpp"

#include <string>
#include <vector>

namespace {

// Characters of valid UTF-8, else single bytes.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  const bool utf8 = zx::is_valid_utf8(text);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    if (utf8) {
      const auto lead = static_cast<unsigned char>(text[i]);
      n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

bool reference_match(std::string_view pattern_text, std::string_view label_text) {
  const auto pattern = characters(pattern_text);
  const auto label = characters(label_text);
  // row[j]: the pattern so far matches the first j characters of the label.
  std::vector<char> row(label.size() + 1, 0);
  row[0] = 1;
  for (const auto& p : pattern) {
    std::vector<char> next(label.size() + 1, 0);
    if (p == "*") next[0] = row[0];
    for (std::size_t j = 1; j <= label.size(); ++j) {
      if (p == "*") {
        next[j] = row[j] || next[j - 1];
      } else {
        next[j] = row[j - 1] && (p == "?" || p == label[j - 1]);
      }
    }
    row = std::move(next);
  }
  return row[label.size()];
}

// The pattern with each '*' filled by `fill` and each '?' by its first character.
std::string filled(std::string_view pattern, std::string_view fill) {
  const auto fill_chars = characters(fill);
  const std::string_view one = fill_chars.empty() ? std::string_view("?") : fill_chars.front();
  std::string out;
  for (const auto& c : characters(pattern)) out += c == "*" ? std::string(fill) : c == "?" ? std::string(one) : std::string(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  if (size > 512) return 0;  // the reference matcher is quadratic
  const std::string_view text = zx::fuzz::as_text(data, size);
  const auto newline = text.find('\n');
  const std::string_view pattern = text.substr(0, newline);
  const std::string_view label = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  const zx::shell::GlobPattern glob{std::string(pattern)};

  check(glob.matches(pattern), "a glob matches its own text", pattern);
  check(glob.matches(filled(pattern, label)), "a glob matches its text with the wildcards filled in", pattern);
  check(glob.matches(label) == reference_match(pattern, label), "a glob matches as the reference matcher does",
        std::string(pattern) + " | " + std::string(label));
  if (pattern.find_first_of("*?") == std::string_view::npos)
    check(glob.matches(label) == (label == pattern), "a glob without wildcards matches only its own text");
  return 0;
}
