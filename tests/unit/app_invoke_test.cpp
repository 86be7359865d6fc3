// The command table and the reading of command arguments.
#include "app/src/context.hpp"
#include "app/src/invoke.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace json = boost::json;
using zx::app::arg_optional_number;
using zx::app::arg_string;

namespace {

// The handler's table and the permissions granted to the page must name the same
// commands: a name in one but not the other is a command the page can never reach.
TEST(AppInvoke, TableNamesTheGrantedCommands) {
  // The count check also catches a command added to both lists without this test being updated.
  const auto names = zx::app::command_names();
  const std::set<std::string_view> table(names.begin(), names.end());
  const std::set<std::string_view> granted(zx::app::kCommands.begin(), zx::app::kCommands.end());
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(table, granted);
}

TEST(AppInvoke, StringArguments) {
  struct Case {
    const char* args;
    std::expected<std::string, std::string> read;
  };
  // Keys are case-sensitive and an empty string is accepted. Every error names the key and the
  // command, then the reason.
  const Case cases[] = {
      {R"({"serial":"R58M"})", "R58M"},
      {R"({"serial":""})", ""},
      {R"({})", std::unexpected("invalid args `serial` for command `bridge_adb`: missing required key serial")},
      {R"({"Serial":"R58M"})", std::unexpected("invalid args `serial` for command `bridge_adb`: missing required key serial")},
      {R"({"serial":null})", std::unexpected("invalid args `serial` for command `bridge_adb`: invalid type: null, expected a string")},
      {R"({"serial":5})", std::unexpected("invalid args `serial` for command `bridge_adb`: invalid type: integer `5`, expected a string")},
      {R"({"serial":["a"]})", std::unexpected("invalid args `serial` for command `bridge_adb`: invalid type: sequence, expected a string")},
  };
  for (const auto& c : cases) {
    // as_object requires an object, and every case text is one.
    const zx::shell::InvokeArgs args = json::parse(c.args).as_object();
    EXPECT_EQ(arg_string(args, "bridge_adb", "serial"), c.read) << c.args;
  }
  // A raw body carries no JSON keys.
  const zx::shell::InvokeArgs raw = zx::shell::RawBody{{1, 2, 3}, {}};
  EXPECT_EQ(arg_string(raw, "desktop_save_file", "name"),
            std::unexpected(std::string("invalid args `name` for command `desktop_save_file`: missing required key name")));
}

TEST(AppInvoke, OptionalNumberArguments) {
  struct Case {
    const char* args;
    std::expected<std::optional<double>, std::string> read;
  };
  // Absent and null both read as an empty optional. Integers are widened to double, even the
  // 64-bit maximum, while strings and booleans are refused rather than converted.
  const Case cases[] = {
      {R"({})", std::optional<double>()},
      {R"({"timeout":null})", std::optional<double>()},
      {R"({"timeout":2.5})", 2.5},
      {R"({"timeout":-5})", -5.0},
      {R"({"timeout":18446744073709551615})", 18446744073709551615.0},
      {R"({"timeout":"5"})", std::unexpected("invalid args `timeout` for command `bridge_adb`: invalid type: string, expected f64")},
      {R"({"timeout":true})", std::unexpected("invalid args `timeout` for command `bridge_adb`: invalid type: boolean `true`, expected f64")},
  };
  for (const auto& c : cases) {
    const zx::shell::InvokeArgs args = json::parse(c.args).as_object();
    EXPECT_EQ(arg_optional_number(args, "bridge_adb", "timeout"), c.read) << c.args;
  }
}

}  // namespace
