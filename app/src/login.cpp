#include "app/src/login.hpp"

#include "app/src/window.hpp"
#include "common/guard.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <variant>

namespace zx::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The limits bound one callback request: 5 s to read it, 8192 bytes of it, a code of 2048
// characters and 64 kept characters of an error.
constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kRequestBytes = 8192;
constexpr std::size_t kCodeMax = 2048;
constexpr std::size_t kErrorMax = 64;

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The characters accepted in an authorization code: ASCII letters, digits and "-._~/".
bool is_code_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trimmed_origin(std::string origin) {
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

// Looks at every byte, so the time taken does not tell how much of a guess was right.
bool same_state(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

// Only the first pair with a key counts, so later duplicates of "state" or "code" are ignored.
const std::string* first_value(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// Reads one request: until the blank line after the head, the peer's end, or 8192
// bytes. A read error gives nothing.
asio::awaitable<std::optional<std::string>> read_request(tcp::socket& socket) {
  std::string buffer;
  char chunk[kReadChunk];
  // The limit is checked before each read, so the buffer can end up to one chunk past 8192 bytes.
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() < kRequestBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // When the peer ends the stream, whatever was read so far is still judged.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    buffer.append(chunk, n);
  }
  co_return buffer;
}

// Serves callback connections one at a time until one brings a code or a refusal.
asio::awaitable<CallbackVerdict> callback_loop(tcp::acceptor& acceptor, const std::string& state,
                                               const std::string& origin) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) {
      // Only cancellation ends the loop, and it does so by throwing. Any other accept error waits
      // 200 ms and tries again, so a persistent failure does not spin.
      if (accept_error == asio::error::operation_aborted) throw boost::system::system_error(accept_error);
      asio::steady_timer pause(ex, kAcceptPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // The outer optional is empty on timeout and the inner one on a read error, and either drops
    // the connection unanswered.
    auto request = co_await run_with_timeout(read_request(socket), kRequestLimit);
    if (!request || !*request) continue;  // closed without an answer
    auto verdict = judge_callback(**request, state);
    // An empty request gets no reply at all.
    if (!verdict) continue;
    const auto answer = callback_answer(verdict->outcome, origin);
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    // Expired and not_found requests are answered but keep the listener open, so a stray request
    // such as a favicon fetch does not end the login.
    if (verdict->outcome == CallbackOutcome::done || verdict->outcome == CallbackOutcome::denied)
      co_return std::move(*verdict);
  }
}

// Completes only when the browser could not be opened; an opener that succeeds leaves
// the login waiting for the callback.
asio::awaitable<std::string> browser_failure(BrowserOpener open, std::string url) {
  auto opened = co_await open(std::move(url));
  if (!opened) co_return std::move(opened.error());
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return std::string();
}

using LoginEnd = std::variant<CallbackVerdict, std::string>;  // the callback, or the browser's failure

asio::awaitable<LoginEnd> wait_callback_or_browser(tcp::acceptor& acceptor, std::string state, std::string origin,
                                                   BrowserOpener open, std::string url) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one finishes on the first task to complete and cancels the other; order[0] is the
  // index of the winner.
  auto [order, loop_error, verdict, browser_error, failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, callback_loop(acceptor, state, origin), asio::deferred),
          asio::co_spawn(ex, browser_failure(std::move(open), std::move(url)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (loop_error) std::rethrow_exception(loop_error);
    co_return LoginEnd(std::move(verdict));
  }
  if (browser_error) std::rethrow_exception(browser_error);
  co_return LoginEnd(std::move(failure));
}

}  // namespace

LoginState::LoginState(std::string web_origin) : origin(std::move(web_origin)), open_browser(open_in_browser) {}

// The token is taken out under the lock but cancelled after the lock is released, and an empty
// slot makes this do nothing.
void cancel_google_login(LoginState& state) {
  std::optional<CancelToken> token;
  {
    std::lock_guard lock(state.slot_lock);
    token.swap(state.slot);
  }
  if (token) token->cancel();
}

asio::awaitable<std::expected<std::string, std::string>> run_google_login(LoginState& login) {
  using Result = std::expected<std::string, std::string>;
  CancelToken cancel;
  {
    // The new token goes into the slot and the one it replaces is cancelled, so only the latest
    // login stays alive.
    std::optional<CancelToken> older(cancel);
    {
      std::lock_guard lock(login.slot_lock);
      older.swap(login.slot);
    }
    if (older) older->cancel();
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system pick a free loopback port, which is then read back for the URL.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "[zorvadex] google login: listen: %s\n", ec.message().c_str());
    co_return Result(std::unexpect, "listen");
  }
  const auto port = acceptor.local_endpoint(ec).port();
  if (ec) co_return Result(std::unexpect, "listen");

  const std::string state = random_hex(16);
  const std::string origin = trimmed_origin(login.origin);
  std::string url = origin + "/desktop-login?port=" + std::to_string(port) + "&state=" + state;

  const Deadline deadline = Clock::now() + login.deadline;
  auto wait = wait_callback_or_browser(acceptor, state, origin, login.open_browser, url);
  auto ended = co_await run_guarded(std::move(wait), cancel, deadline);
  // The acceptor is closed on every ending, so no further callbacks are accepted.
  acceptor.close(ec);
  if (!ended) co_return Result(std::unexpect, ended.error() == GuardEnd::cancelled ? "cancelled" : "timeout");
  if (auto* failure = std::get_if<std::string>(&*ended)) {
    std::fprintf(stderr, "[zorvadex] google login: open browser: %s\n", failure->c_str());
    co_return Result(std::unexpect, "browser");
  }
  auto& verdict = std::get<CallbackVerdict>(*ended);
  if (verdict.outcome == CallbackOutcome::done) co_return Result(std::move(verdict.value));
  // A denied callback reports Google's filtered error text, for example "google:access_denied".
  co_return Result(std::unexpect, "google:" + verdict.value);
}

// '+' becomes a space, and each '%' needs two hex digits after it. "%4" at the end fails because 2
// >= 2, while "%41" decodes. The decoded bytes must also be valid UTF-8.
std::optional<std::string> percent_decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// A piece that fails to decode drops only that pair. Empty pieces are kept, so "a=1&&b" gives
// ("a","1"), ("","") and ("b",""), and an empty query gives one empty pair.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = piece.find('=');
    auto key = percent_decode_component(piece.substr(0, eq));
    auto value = percent_decode_component(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::optional<CallbackVerdict> judge_callback(std::string_view request, std::string_view state) {
  // Invalid bytes are replaced rather than rejected, so the request line can always be split.
  const std::string text = utf8_lossy(request);
  if (text.empty()) return std::nullopt;
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);

  const auto words = split_ws(line);
  // Anything other than "GET /google" gets not_found. A missing or different state gets expired.
  if (words.size() < 2 || words[0] != "GET") return CallbackVerdict{CallbackOutcome::not_found, {}};
  const auto target = words[1];
  const auto mark = target.find('?');
  const auto path = target.substr(0, mark);
  const auto query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path != "/google") return CallbackVerdict{CallbackOutcome::not_found, {}};

  const auto pairs = parse_query_pairs(query);
  const std::string* got_state = first_value(pairs, "state");
  if (!same_state(got_state ? std::string_view(*got_state) : std::string_view(), state))
    return CallbackVerdict{CallbackOutcome::expired, {}};

  if (const std::string* code = first_value(pairs, "code");
      code && !code->empty() && code->size() <= kCodeMax && std::ranges::all_of(*code, is_code_char))
    return CallbackVerdict{CallbackOutcome::done, *code};

  // When the state matches but there is no acceptable code, the verdict is denied. The error keeps
  // only letters, digits and '_', up to 64 of them, and falls back to "unknown" when none remain.
  std::string retained;
  if (const std::string* error = first_value(pairs, "error")) {
    for (char c : *error) {
      if (retained.size() == kErrorMax) break;
      if (is_ascii_alnum(c) || c == '_') retained += c;
    }
  }
  if (retained.empty()) retained = "unknown";
  return CallbackVerdict{CallbackOutcome::denied, std::move(retained)};
}

// Not found gets an empty 404. Every other outcome redirects the browser to the dashboard's
// /desktop-login page with the status, and asks that the response not be cached and that no
// referrer be sent.
std::string callback_answer(CallbackOutcome outcome, std::string_view origin) {
  std::string_view status;
  switch (outcome) {
    case CallbackOutcome::done: status = "done"; break;
    case CallbackOutcome::denied: status = "denied"; break;
    case CallbackOutcome::expired: status = "expired"; break;
    case CallbackOutcome::not_found: return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return "HTTP/1.1 302 Found\r\nLocation: " + trimmed_origin(std::string(origin)) + "/desktop-login?status=" +
         std::string(status) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace zx::app
