// The page-call transport of the WebKitGTK backend.
//
// The page sees one function, `window.__ZORVADEX_INVOKE__(command, args, options)`, in
// the main world of every frame. It hands the call, as an event on the frame's own
// window, to a relay script that runs in an isolated script world of the same frame.
// The relay adds the URL of its frame, read from its own world, where the page cannot
// reach, and posts the call to a message handler that exists only in that world; the
// answer travels back the same way. So the URL a call carries is the calling frame's,
// whatever the page does to its own globals.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <string>

typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;

namespace zx::shell::gtk_ipc {

inline constexpr const char* kHandlerName = "zorvadex_ipc";
inline constexpr const char* kWorldName = "zorvadex-ipc";

// Runs in the main world of every frame, at document start.
extern const char* const kPageScript;
// Runs in the isolated world of every frame, at document start.
extern const char* const kRelayScript;

struct ReceivedCall {
  std::string command;
  InvokeArgs args;
  std::string url;  // of the calling frame
};

// Reads a message of the relay script.
std::expected<ReceivedCall, std::string> read_message(JSCValue* message);

// The relay's form of an answer, created in `context`; the caller owns the value.
JSCValue* answer_value(JSCContext* context, const Answer& answer);

}  // namespace zx::shell::gtk_ipc
