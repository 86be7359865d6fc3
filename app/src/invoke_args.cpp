// Decoding of a page call's arguments, kept apart from the command table so that what
// reads outside input can be built and fuzzed without the commands behind it.
#include "app/src/invoke.hpp"

#include "common/json.hpp"

namespace zx::app {

namespace json = boost::json;
using shell::InvokeArgs;

// For example, key serial, command bridge_adb and detail x give "invalid args `serial` for command
// `bridge_adb`: x".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

const json::object& json_args(const InvokeArgs& args) {
  // A shared empty object, so a raw body still yields a valid reference with no keys, and every
  // required argument reads as missing.
  static const json::object none;
  const auto* object = std::get_if<json::object>(&args);
  return object ? *object : none;
}

std::expected<std::string, std::string> arg_string(const InvokeArgs& args, std::string_view command,
                                                   std::string_view key) {
  const json::value* value = json_args(args).if_contains(key);
  // In the missing-key wording, the detail repeats the key after the prefix.
  if (!value) return std::unexpected(invalid_args_text(command, key, "missing required key " + std::string(key)));
  auto text = json_to_string(*value);
  if (!text) return std::unexpected(invalid_args_text(command, key, text.error()));
  return text;
}

std::expected<std::optional<double>, std::string> arg_optional_number(const InvokeArgs& args, std::string_view command,
                                                                      std::string_view key) {
  const json::value* value = json_args(args).if_contains(key);
  // Missing and null both give none, not an error.
  if (!value || value->is_null()) return std::optional<double>();
  if (const auto* d = value->if_double()) return std::optional<double>(*d);
  // Integers are converted to double, so values beyond 2^53 may be rounded.
  if (const auto* i = value->if_int64()) return std::optional<double>(static_cast<double>(*i));
  if (const auto* u = value->if_uint64()) return std::optional<double>(static_cast<double>(*u));
  return std::unexpected(invalid_args_text(command, key, json_invalid_type(*value, "f64")));
}

}  // namespace zx::app
