// The bench page and its three scripts, stored in the program and served byte for byte
// by the stream server in bench mode.
#pragma once

#include <string_view>

namespace zx::stream {

std::string_view bench_page_html();
std::string_view bench_protocol_js();
std::string_view bench_client_js();
std::string_view bench_worker_js();

}  // namespace zx::stream
