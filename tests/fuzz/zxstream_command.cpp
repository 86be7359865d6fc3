// The reader of viewer commands and the control packet check: a command read from any
// text, written back in the viewer's form, reads as the same command; the check and the
// size and display-power readers agree on every packet and never read past its end.
#include "bridge/src/stream/protocol.hpp"
#include "tests/fuzz/check.hpp"

#include <vector>

using namespace zx::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zx::fuzz::check;
  const std::string_view text = zx::fuzz::as_text(data, size);
  if (const auto cmd = parse_cmd(text)) {
    const std::string written = write_cmd(*cmd);
    check(parse_cmd(written) == cmd, "a command written back reads as the same command", written);
  }

  // The same bytes as a binary message: copied so that reading past the end shows.
  const std::vector<std::uint8_t> message(data, data + size);
  const auto control = split_control_message(message);
  check(control.has_value() == (size >= 5), "messages of 5 bytes and more carry an id and a packet");
  if (!control) return 0;
  const auto kind = check_control_packet(control->packet);
  const auto target = control_target_size(control->packet);
  check(target.has_value() == (kind == ControlKind::touch || kind == ControlKind::scroll),
        "touch and scroll packets, and only they, carry a screen size");
  if (target) check(target->width != 0 && target->height != 0, "a carried screen size is never 0");
  check(display_power_off(control->packet).has_value() == (kind == ControlKind::display_power),
        "only display-power packets set the display");
  return 0;
}
