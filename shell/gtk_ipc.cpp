/*
 * Turns between the relay script's messages and native calls and answers. `read_message` takes the
 * object the relay posts (the frame URL, the call as JSON text, and for raw calls a base64 body)
 * and checks its shape. It yields a command with either JSON arguments or bytes plus headers.
 * `answer_value` builds the object the relay hands back to the page: a failure text, JSON text the
 * page parses, or base64 the relay turns back into a Uint8Array. Bytes cross the native boundary
 * as base64 in both directions.
 */
#include "shell/gtk_ipc.hpp"

#include "common/json.hpp"

#include <boost/json/serialize.hpp>

#include <jsc/jsc.h>

#include <memory>
#include <optional>

namespace zx::shell::gtk_ipc {

// The page's side. Everything it uses is taken at document start, before the page's own
// scripts can replace it; that keeps the function working on pages that patch globals.
// It is no guard: what a call may do is decided from the relay's URL alone.
const char* const kPageScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ZORVADEX_INVOKE__')) return;
  const CALL = 'zorvadex:invoke', ANSWER = 'zorvadex:answer';
  const stringify = JSON.stringify, parse = JSON.parse, isView = ArrayBuffer.isView;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const PromiseType = Promise, Custom = CustomEvent, Bytes = Uint8Array, Buffer = ArrayBuffer;
  const sliceBuffer = ArrayBuffer.prototype.slice;
  const pending = new Map();
  const get = Map.prototype.get, set = Map.prototype.set, remove = Map.prototype.delete;
  const text = String;
  let next = 0;
  listen.call(window, ANSWER, function (event) {
    const answer = event.detail;
    if (answer === null || typeof answer !== 'object') return;
    const call = get.call(pending, answer.id);
    if (call === undefined) return;
    remove.call(pending, answer.id);
    if (answer.ok !== true) { call.reject(text(answer.error)); return; }
    if (typeof answer.json === 'string') {
      let value;
      try { value = parse(answer.json); } catch (e) { call.reject(text(e)); return; }
      call.resolve(value);
    } else {
      call.resolve(answer.bytes);
    }
  });
  function invoke(command, args, options) {
    return new PromiseType(function (resolve, reject) {
      const id = ++next;
      const detail = { id: id };
      try {
        if (args instanceof Buffer || isView(args)) {
          const buffer = args instanceof Buffer ? args : args.buffer;
          const start = args instanceof Buffer ? 0 : args.byteOffset;
          detail.body = new Bytes(sliceBuffer.call(buffer, start, start + args.byteLength));
          const headers = options !== null && typeof options === 'object' && options.headers ? options.headers : {};
          detail.call = stringify({ command: command, headers: headers });
        } else {
          detail.call = stringify({ command: command, args: args === undefined ? {} : args });
        }
      } catch (e) {
        reject(text(e));
        return;
      }
      set.call(pending, id, { resolve: resolve, reject: reject });
      dispatch.call(window, new Custom(CALL, { detail: detail }));
    });
  }
  Object.defineProperty(window, '__ZORVADEX_INVOKE__',
                        { value: invoke, writable: false, configurable: false, enumerable: false });
})();)JS";

// The relay, in its own world: the page can neither see nor change anything here, and
// the message handler exists in this world only.
const char* const kRelayScript = R"JS((function () {
  'use strict';
  const CALL = 'zorvadex:invoke', ANSWER = 'zorvadex:answer';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvadex_ipc;
  if (!channel) return;
  // Typed arrays do not survive the trip between the page and the native side (they
  // arrive as plain objects); base64 text does.
  const toBase64 = function (bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return btoa(text);
  };
  const fromBase64 = function (text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let at = 0; at < raw.length; ++at) bytes[at] = raw.charCodeAt(at);
    return bytes;
  };
  window.addEventListener(CALL, function (event) {
    const call = event.detail;
    if (call === null || typeof call !== 'object' || typeof call.id !== 'number' || typeof call.call !== 'string')
      return;
    const id = call.id;
    const message = { url: location.href, call: call.call };
    if (call.body instanceof Uint8Array) message.body = toBase64(call.body);
    const answer = function (detail) {
      if (typeof detail.base64 === 'string') detail = { ok: true, bytes: fromBase64(detail.base64) };
      detail.id = id;
      window.dispatchEvent(new CustomEvent(ANSWER, { detail: detail }));
    };
    channel.postMessage(message).then(answer, function (e) {
      answer({ ok: false, error: String(e && e.message !== undefined ? e.message : e) });
    });
  }, true);
})();)JS";

namespace {

// Deleter for `ValuePtr`; `unique_ptr` never calls it with null, so each non-null value held gets
// exactly one unref.
struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using ValuePtr = std::unique_ptr<JSCValue, Unref>;

// Wraps the reference the getter returns, so every property read below is released when its
// `ValuePtr` goes out of scope.
ValuePtr property(JSCValue* object, const char* name) {
  return ValuePtr(jsc_value_object_get_property(object, name));
}

// Only a JavaScript string yields text; a number, object, undefined or null value gives nothing,
// so callers treat a wrong type like a missing field.
std::optional<std::string> string_of(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return std::nullopt;
  // The converted text is a fresh allocation, copied into `out` and then freed.
  char* text = jsc_value_to_string(value);
  std::string out(text ? text : "");
  g_free(text);
  return out;
}

// Reverses the relay's `toBase64`; a body that is not a string gives nothing and the caller
// reports the message as malformed.
std::optional<Bytes> bytes_of(JSCValue* value) {
  auto text = string_of(value);
  if (!text) return std::nullopt;
  gsize size = 0;
  guchar* data = g_base64_decode(text->c_str(), &size);
  Bytes out(data, data + size);
  g_free(data);
  return out;
}

}  // namespace

// A structural fault (non-object message, missing or non-string `url` or `call`, unparsable call
// JSON) gets the generic "malformed page call" text. A bad command name, headers or args gets a
// text naming the problem.
std::expected<ReceivedCall, std::string> read_message(JSCValue* message) {
  const std::string malformed = "malformed page call";
  if (!message || !jsc_value_is_object(message)) return std::unexpected(malformed);
  auto url = string_of(property(message, "url").get());
  auto call_text = string_of(property(message, "call").get());
  if (!url || !call_text) return std::unexpected(malformed);
  auto parsed = read_json(*call_text);
  if (!parsed || !parsed->is_object()) return std::unexpected(malformed);
  const auto& call = parsed->as_object();
  const auto* command = call.if_contains("command");
  if (!command || !command->is_string())
    return std::unexpected(std::string("the command name must be a string"));

  // Arguments start as an empty JSON object, so a call with neither a body nor `args` still
  // carries an object.
  ReceivedCall received{std::string(command->as_string()), boost::json::object{}, std::move(*url)};
  // When a body is present the call is a raw one: any `args` field in the call JSON is ignored and
  // only `headers` is read.
  auto body_value = property(message, "body");
  if (body_value && !jsc_value_is_undefined(body_value.get())) {
    auto body = bytes_of(body_value.get());
    if (!body) return std::unexpected(malformed);
    RawBody raw{std::move(*body), {}};
    if (const auto* headers = call.if_contains("headers")) {
      if (!headers->is_object()) return std::unexpected(std::string("headers must be an object of strings"));
      // Header names collapse without regard to case. For example, `{"Accept":"a","accept":"b"}`
      // leaves one entry: the key stays `Accept` from the first insert and the value becomes `b`
      // from the later assignment.
      for (const auto& [name, value] : headers->as_object()) {
        if (!value.is_string()) return std::unexpected(std::string("headers must be an object of strings"));
        raw.headers.insert_or_assign(std::string(name), std::string(value.as_string()));
      }
    }
    received.args = std::move(raw);
    return received;
  }
  // The page script sends `{}` for undefined args, but a page passing `null`, an array or a number
  // arrives here as a non-object and is refused with the command named.
  if (const auto* args = call.if_contains("args")) {
    if (!args->is_object())
      return std::unexpected("invalid args for command " + received.command + ": expected an object");
    received.args = args->as_object();
  }
  return received;
}

// The three answer kinds map to `{ok:false,error}`, `{ok:true,base64}` and `{ok:true,json}`. The
// relay replaces the `base64` form with `{ok:true,bytes}`, and the page then either rejects or
// resolves accordingly.
JSCValue* answer_value(JSCContext* context, const Answer& answer) {
  JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
  // Each freshly created value is released right after the property is set, so only the object
  // holds it and the returned object is the caller's single reference.
  auto put = [object](const char* name, JSCValue* value) {
    jsc_value_object_set_property(object, name, value);
    g_object_unref(value);
  };
  if (const auto* error = std::get_if<AnswerError>(&answer)) {
    put("ok", jsc_value_new_boolean(context, FALSE));
    put("error", jsc_value_new_string(context, error->text.c_str()));
  } else if (const auto* bytes = std::get_if<Bytes>(&answer)) {
    put("ok", jsc_value_new_boolean(context, TRUE));
    // Bytes go as base64 because typed arrays reach the relay as plain objects; an empty vector
    // encodes to an empty string.
    char* text = g_base64_encode(bytes->data(), bytes->size());
    put("base64", jsc_value_new_string(context, text));
    g_free(text);
  } else {
    put("ok", jsc_value_new_boolean(context, TRUE));
    // The value is sent as text rather than as a JavaScript object, and the page's listener parses
    // it. A parse failure there rejects the call with the parser's message.
    auto text = boost::json::serialize(std::get<boost::json::value>(answer));
    put("json", jsc_value_new_string(context, text.c_str()));  // serialized JSON holds no NUL
  }
  return object;
}

}  // namespace zx::shell::gtk_ipc
