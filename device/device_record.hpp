// The device record (`DeviceInfo`): a JSON object whose key order is part of its
// format. Built here from the device listing alone, and classified by connection.
#pragma once

#include "device/adb.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zx::device {

// The listed record, or the previous record with the new state word.
boost::json::object build_listed_device_info(const AdbDeviceEntry& entry, std::optional<boost::json::object> previous,
                                             std::uint64_t index);

// "usb", "wifi" or "otg".
std::string_view classify_connection(std::string_view serial, const boost::json::array& interfaces);

// A strict dotted quad (four numbers 0-255, no leading zeros, at most 15 characters),
// as a host-order number.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);
std::string format_dotted_quad(std::uint32_t address);

}  // namespace zx::device
