// libcurl's URL handle, owned, and the one way to read a part of it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace zx {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The part as libcurl reads it, or nothing when the address has none.
inline std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace zx
