// The hub's copy of each shared folder: media_index messages of at most 1000 files,
// media_unshare for a folder no longer shared, and the fingerprint by which an
// unchanged listing is not sent again.
#pragma once

#include "bridge/src/library/library.hpp"

#include <boost/json/object.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx::bridge {

inline constexpr std::size_t kMediaIndexPartFiles = 1000;

std::vector<boost::json::object> build_media_index_messages(const Share& share, std::span<const MediaFile> files);
boost::json::object build_media_unshare_message(std::string_view key);
std::string media_listing_fingerprint(std::span<const MediaFile> files);

}  // namespace zx::bridge
