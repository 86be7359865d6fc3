#include "bridge/src/stream/bench_files.hpp"

namespace zx::stream {

// Placeholders until the files are embedded from bridge/src/stream/bench/.
std::string_view bench_page_html() { return "<!doctype html><title>bench</title>\n"; }
std::string_view bench_protocol_js() { return "export const HEADER = 16;\n"; }
std::string_view bench_client_js() { return "export {};\n"; }
std::string_view bench_worker_js() { return "export {};\n"; }

}  // namespace zx::stream
