// Page calls through the real web view: answers of every kind, and refusals decided on
// the URL of the frame that called, which the page cannot forge.
#include "window_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zx::window_test {
namespace {

namespace json = boost::json;

const std::string kDashboard = std::string(kAppOrigin) + "/dashboard/";

// Settles a call into {ok: answer} or {err: text}; bytes become {bytes: [...]}.
const char* kSettle = R"(
  const settle = p => p.then(
      v => ({ ok: v instanceof Uint8Array ? { bytes: Array.from(v) } : v }),
      e => ({ err: typeof e === 'string' ? e : 'not a string: ' + String(e) }));
)";

// Wraps a call so that the script returns the JSON text of {ok} or {err}, which js() parses for
// comparison.
std::string settled(const std::string& call) {
  return std::string(kSettle) + "return JSON.stringify(await settle(" + call + "));";
}

// The frame calls as soon as it runs and tells its parent what came back.
const char* kFramePage = R"(<!doctype html><script>
  __ZORVADEX_INVOKE__('echo', { from: 'frame' }).then(
      v => parent.postMessage(JSON.stringify({ ok: v }), '*'),
      e => parent.postMessage(JSON.stringify({ err: e }), '*'));
</script>)";

// A foreign page that tries every way it has to pass for the dashboard.
const char* kForgingPage = R"(<!doctype html><script>
  history.replaceState(null, '', '/https://app.zorvadex.io/');
  Object.defineProperty(Document.prototype, 'URL', { get: () => 'https://app.zorvadex.io/' });
  Object.defineProperty(Document.prototype, 'documentURI', { get: () => 'https://app.zorvadex.io/' });
  Object.defineProperty(window, 'origin', { get: () => 'https://app.zorvadex.io' });
  // Its own call event, with a URL of its choosing.
  window.forged = new Promise(resolve => {
    addEventListener('zorvadex:answer', e => { if (e.detail && e.detail.id === 7777) resolve(e.detail); });
    dispatchEvent(new CustomEvent('zorvadex:invoke', { detail: {
      id: 7777, url: 'https://app.zorvadex.io/', origin: 'https://app.zorvadex.io',
      call: JSON.stringify({ command: 'echo', args: {}, url: 'https://app.zorvadex.io/' }) } }));
  });
</script>)";

// Which page the main window shows before a case runs.
enum class Page { dashboard, foreign, foreign_frame, forging };

struct CallCase {
  const char* name;
  Page page;
  std::string script;    // an async function body returning JSON text
  std::string expected;  // JSON
  std::vector<std::string> handled;  // what the invoke handler sees
};

// Fixture that adds the foreign pages to the loopback server after WindowTest::SetUp has created
// the main window.
class PageCallTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    auto& server = world().server;
    server.serve("/foreign", "<!doctype html><body>foreign</body>");
    server.serve("/frame", kFramePage);
    server.serve("/forging", kForgingPage);
  }

  ::testing::AssertionResult open(Page page) {
    // Dashboard pages are loaded as HTML under kDashboard, foreign ones are fetched from the
    // loopback server, and foreign_frame embeds the server's frame inside a dashboard page,
    // collecting the frame's posted message in window.fromFrame.
    auto& server = world().server;
    switch (page) {
      case Page::dashboard:
        return load_html("main", "<!doctype html><body>dashboard</body>", kDashboard);
      case Page::foreign:
        return load_uri("main", server.url("/foreign"));
      case Page::foreign_frame:
        return load_html("main",
                         "<!doctype html><script>window.fromFrame = new Promise(r => "
                         "addEventListener('message', e => r(e.data)));</script><iframe src='" +
                             server.url("/frame") + "'></iframe>",
                         kDashboard);
      case Page::forging:
        return load_uri("main", server.url("/forging"));
    }
    // Reached only for a Page value that no case covers.
    return ::testing::AssertionFailure();
  }

  // Copies the commands logged from index from onward, under the same lock handle() takes when
  // logging.
  std::vector<std::string> handled_since(std::size_t from) {
    auto& log = world().log;
    std::lock_guard lock(log.lock);
    return {log.commands.begin() + static_cast<std::ptrdiff_t>(from), log.commands.end()};
  }
  std::size_t handled_count() {
    auto& log = world().log;
    std::lock_guard lock(log.lock);
    return log.commands.size();
  }
};

TEST_F(PageCallTest, AnswersAndRefusals) {
  // Refusal text shared by every case whose calling URL is not granted echo.
  const std::string refused_echo = R"({"err":"Command echo not allowed by ACL"})";
  // The handled column shows where a call stops: unknown commands and non-object arguments never
  // reach the handler, while missing is granted, reaches it and is declined, which the page sees
  // as not found. In the headers case the handler puts the x-prefix bytes first, so 'ab' arrives
  // as 97, 98 ahead of 0, 1, 2, 255.
  const CallCase cases[] = {
      {"json answer", Page::dashboard, settled("__ZORVADEX_INVOKE__('bridge_status')"),
       R"({"ok":{"version":"0.1.8"}})", {"bridge_status"}},
      {"json arguments, answered from another thread", Page::dashboard,
       settled("__ZORVADEX_INVOKE__('echo', { a: [1, 'x\\u00e9'], b: null, c: { d: true } })"),
       R"({"ok":{"args":{"a":[1,"xé"],"b":null,"c":{"d":true}},"window":"main"}})", {"echo"}},
      {"raw bytes with headers, bytes back", Page::dashboard,
       settled("__ZORVADEX_INVOKE__('echo', new Uint8Array([0, 1, 2, 255]), { headers: { 'X-Prefix': 'ab' } })"),
       R"({"ok":{"bytes":[97,98,0,1,2,255]}})", {"echo"}},
      {"an ArrayBuffer body", Page::dashboard,
       settled("__ZORVADEX_INVOKE__('echo', new Uint8Array([9, 8, 7]).buffer)"), R"({"ok":{"bytes":[9,8,7]}})",
       {"echo"}},
      {"a view into part of a buffer", Page::dashboard,
       settled("__ZORVADEX_INVOKE__('echo', new Uint8Array([1, 2, 3, 4, 5]).subarray(1, 3))"),
       R"({"ok":{"bytes":[2,3]}})", {"echo"}},
      {"a large body, both ways", Page::dashboard,
       "const body = new Uint8Array(300000).map((_, i) => (i * 7) & 255);"
       "const back = await __ZORVADEX_INVOKE__('echo', body);"
       "return JSON.stringify([back.length, back.every((v, i) => v === ((i * 7) & 255))]);",
       "[300000, true]", {"echo"}},
      {"unknown command", Page::dashboard, settled("__ZORVADEX_INVOKE__('nope', {})"),
       R"({"err":"Command nope not allowed by ACL"})", {}},
      {"granted command no handler takes on", Page::dashboard, settled("__ZORVADEX_INVOKE__('missing', {})"),
       R"({"err":"command missing not found"})", {"missing"}},
      {"arguments that are no object", Page::dashboard, settled("__ZORVADEX_INVOKE__('echo', 'text')"),
       R"({"err":"invalid args for command echo: expected an object"})", {}},
      {"page of another origin", Page::foreign, settled("__ZORVADEX_INVOKE__('echo', {})"), refused_echo, {}},
      {"frame of another origin in the dashboard", Page::foreign_frame, "return await window.fromFrame;",
       refused_echo, {}},
      {"page forging its URL", Page::forging, settled("__ZORVADEX_INVOKE__('echo', {})"), refused_echo, {}},
      {"page forging its own call event", Page::forging,
       "const a = await window.forged; return JSON.stringify({ ok: a.ok, error: a.error });",
       R"({"ok":false,"error":"Command echo not allowed by ACL"})", {}},
      {"page reaching for the channel itself", Page::forging,
       "return JSON.stringify([typeof window.webkit, location.href.startsWith('https://127.0.0.1:')]);",
       R"(["undefined",true])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(c.page));
    // The count is taken before the script runs, so only this case's commands are compared.
    auto before = handled_count();
    EXPECT_EQ(js(c.script), json::parse(c.expected));
    EXPECT_EQ(handled_since(before), c.handled);

  }
  // Once all cases have run, no call may still be pending in the backend, answered or refused
  // alike.
  EXPECT_EQ(world().backend->pending_calls(), 0u);
}

TEST_F(PageCallTest, TheInvokeFunctionCannotBeReplaced) {
  ASSERT_TRUE(open(Page::dashboard));
  // Expected: assignment leaves the original in place, defineProperty throws, and delete returns
  // false, so the property can be neither written nor reconfigured.
  EXPECT_EQ(js(R"(
    const original = window.__ZORVADEX_INVOKE__;
    window.__ZORVADEX_INVOKE__ = () => 'mine';
    let redefined = true;
    try { Object.defineProperty(window, '__ZORVADEX_INVOKE__', { value: () => 'mine' }); } catch (e) { redefined = false; }
    return JSON.stringify([window.__ZORVADEX_INVOKE__ === original, redefined, delete window.__ZORVADEX_INVOKE__]);)"),
            json::parse("[true, false, false]"));
}

// A second window on the dashboard URL is refused, since each grant in test_context carries only
// the glob main.
TEST_F(PageCallTest, CallsFromAnotherWindowAreRefused) {
  auto options = main_window_options();
  options.label = "side";
  ASSERT_TRUE(world().shell->create_window(options));
  ASSERT_TRUE(load_html("side", "<!doctype html><body>side</body>", kDashboard));
  EXPECT_EQ(window_test::js("side", settled("__ZORVADEX_INVOKE__('bridge_status')")),
            json::parse(R"({"err":"Command bridge_status not allowed by ACL"})"));
  // Closed here because WindowTest::TearDown closes only main and then expects no windows left.
  world().backend->close_window("side");
}

TEST_F(PageCallTest, AnswersWhosePageIsGoneAreDropped) {
  auto& backend = *world().backend;
  auto& log = world().log;
  // The held responders are taken out under the lock, so they can be answered without holding it.
  auto take_held = [&] {
    std::lock_guard lock(log.lock);
    auto held = log.held;
    log.held.clear();
    return held;
  };
  auto held_count = [&] {
    std::lock_guard lock(log.lock);
    return log.held.size();
  };

  // The page navigates away while its call is out; the answer comes from another thread.
  ASSERT_TRUE(open(Page::dashboard));
  // The call stays pending in window.out; the JSON 0 only gives js() something to parse.
  js("window.out = __ZORVADEX_INVOKE__('hold', {}); return JSON.stringify(0);");
  ASSERT_TRUE(wait_for([&] { return held_count() == 1; }));
  // Navigating to another URL of the same origin gives the window a new page while the held call
  // is still out.
  ASSERT_TRUE(load_html("main", "<!doctype html><body>next</body>", kDashboard + "next"));
  for (auto& responder : take_held())
    boost::asio::post(world().shell->runtime(), [responder] { responder->json("late"); });
  // The late answer must clear the pending call, and the new page must still get answers to fresh
  // calls below.
  EXPECT_TRUE(wait_for([&] { return backend.pending_calls() == 0; }));
  EXPECT_EQ(js(settled("__ZORVADEX_INVOKE__('bridge_status')")), json::parse(R"({"ok":{"version":"0.1.8"}})"));

  // The window closes while a call is out: the call goes with it.
  js("window.out = __ZORVADEX_INVOKE__('hold', {}); return JSON.stringify(0);");
  ASSERT_TRUE(wait_for([&] { return held_count() == 1; }));
  // Closing the window must drop its pending calls at once, before any answer comes.
  backend.close_window("main");
  EXPECT_EQ(backend.pending_calls(), 0u);
  // Answered after the close, directly on the test thread.
  for (auto& responder : take_held()) responder->json("later still");
  // Let the answer reach the event loop and find nothing.
  bool drained = false;
  // Posting twice gives any work the late answer queued on the backend a turn before drained is
  // set.
  backend.post([&] { backend.post([&] { drained = true; }); });
  EXPECT_TRUE(wait_for([&] { return drained; }));
}

}  // namespace
}  // namespace zx::window_test
