/*
 * Turns a share's file listing into messages for the hub and reduces that listing to a digest. The
 * index messages split the files into parts of kMediaIndexPartFiles, each carrying the share's
 * key, name and path, its part number and whether it is the last. The fingerprint is a SHA-256, in
 * lowercase hex, over every file's rel, size, mtime and caption, in list order.
 */
#include "bridge/src/library/index.hpp"

#include "common/text.hpp"

#include <boost/json/array.hpp>

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace zx::bridge {

namespace json = boost::json;

namespace {

// The caption member is present only when the caption is not empty.
json::object file_object(const MediaFile& file) {
  json::object o;
  o.reserve(4);
  o.emplace("rel", file.rel);
  o.emplace("size", file.size);
  o.emplace("mtime", file.mtime);
  if (!file.caption.empty()) o.emplace("caption", file.caption);
  return o;
}

}  // namespace

std::vector<json::object> build_media_index_messages(const Share& share, std::span<const MediaFile> files) {
  // For example, 2500 files give 3 parts (1000, 1000, 500). An empty listing still gives one part,
  // with no files and "last" true, so an emptied folder is still reported.
  const std::size_t parts = files.empty() ? 1 : (files.size() + kMediaIndexPartFiles - 1) / kMediaIndexPartFiles;
  const std::string path = utf8_lossy(share.path.string());
  std::vector<json::object> messages;
  messages.reserve(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    // The min keeps the final part short instead of reading past the end of the span.
    const auto piece = files.subspan(part * kMediaIndexPartFiles,
                                     std::min(kMediaIndexPartFiles, files.size() - part * kMediaIndexPartFiles));
    json::array list;
    list.reserve(piece.size());
    for (const auto& file : piece) list.push_back(file_object(file));
    json::object o;
    o.reserve(7);
    o.emplace("type", "media_index");
    o.emplace("key", share.key);
    o.emplace("name", share.name);
    o.emplace("path", path);
    o.emplace("files", std::move(list));
    o.emplace("part", static_cast<std::uint64_t>(part));
    o.emplace("last", part + 1 == parts);
    messages.push_back(std::move(o));
  }
  return messages;
}

json::object build_media_unshare_message(std::string_view key) {
  json::object o;
  o.emplace("type", "media_unshare");
  o.emplace("key", key);
  return o;
}

std::string media_listing_fingerprint(std::span<const MediaFile> files) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Any digest failure ends the process: there is no other fingerprint to fall back on.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::terminate();
  auto feed = [&](const void* data, std::size_t size) {
    if (size && EVP_DigestUpdate(ctx.get(), data, size) != 1) std::terminate();
  };
  for (const auto& file : files) {
    feed(file.rel.data(), file.rel.size());
    // Size and mtime go in as 8 low-byte-first bytes each, so the digest does not depend on the
    // machine's byte order.
    std::array<unsigned char, 16> numbers{};
    const auto mtime = static_cast<std::uint64_t>(file.mtime);
    for (int i = 0; i < 8; ++i) {
      numbers[i] = static_cast<unsigned char>(file.size >> (8 * i));
      numbers[8 + i] = static_cast<unsigned char>(mtime >> (8 * i));
    }
    feed(numbers.data(), numbers.size());
    feed(file.caption.data(), file.caption.size());
    // A zero byte ends each file's record.
    const unsigned char end = 0;
    feed(&end, 1);
  }
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) std::terminate();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte becomes two hex digits, high half first: 64 characters.
  for (const unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace zx::bridge
