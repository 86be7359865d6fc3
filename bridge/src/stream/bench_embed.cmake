# Writes OUT, a C++ source defining the bench files' accessors, each returning the exact
# bytes of its file in SRC. Run as a build step: cmake -DSRC=... -DOUT=... -P bench_embed.cmake
cmake_minimum_required(VERSION 3.25)

set(body "// Generated from bridge/src/stream/bench/ at build time; do not edit.\n")
string(APPEND body "#include \"bridge/src/stream/bench_files.hpp\"\n\nnamespace zx::stream {\nnamespace {\n\n")
set(accessors "")
foreach(pair "index.html:bench_page_html" "protocol.js:bench_protocol_js" "client.js:bench_client_js"
             "worker.js:bench_worker_js")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 fn)
  file(READ "${SRC}/${file}" hex HEX)
  # 32 bytes a line, then each byte as 0xNN.
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # A trailing zero keeps the array non-empty; it is not part of the view.
  string(APPEND body "const unsigned char ${fn}_bytes[] = {\n${hex}0x00};\n\n")
  string(APPEND accessors "std::string_view ${fn}() {\n"
         "  return {reinterpret_cast<const char*>(${fn}_bytes), sizeof ${fn}_bytes - 1};\n}\n\n")
endforeach()
string(APPEND body "}  // namespace\n\n${accessors}}  // namespace zx::stream\n")
file(WRITE "${OUT}" "${body}")
