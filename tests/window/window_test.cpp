// The window itself: its size and title, the init script, requests for new windows,
// script dialogs, screenshots and the run loop's end.
#include "window_support.hpp"
#include "tests/support/gtk_dialogs.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

namespace zx::window_test {
namespace {

namespace json = boost::json;

// Base URL for pages loaded with load_html, inside the application's origin; the probe tests
// expect the init script to report exactly this string, trailing slash included, as the page's
// location.
const std::string kDashboard = std::string(kAppOrigin) + "/dashboard/";

TEST_F(WindowTest, TitleAndInnerSizeAsGivenAndNeverBelowTheSmallest) {
  // Every js() call below needs a loaded page, so the test loads a trivial one first.
  ASSERT_TRUE(load_html("main", "<!doctype html><body>hi</body>", kDashboard));
  auto& backend = *world().backend;
  EXPECT_EQ(backend.title("main"), "Zorvadex 0.1.8");
  EXPECT_EQ(backend.inner_size("main"), std::pair(1440, 900));
  // The page's own viewport has to agree with the native inner size, not just the GTK window.
  EXPECT_EQ(js("return JSON.stringify([innerWidth, innerHeight])"), json::parse("[1440, 900]"));

  // Asks for 400x300, which is below the smallest size the window allows; GTK applies the resize
  // later, on the event loop.
  gtk_window_resize(backend.gtk_window("main"), 400, 300);
  // Resizing is asynchronous, so this waits until the inner size has moved off 1440x900 before
  // checking what it settled on.
  ASSERT_TRUE(wait_for([&] { return backend.inner_size("main") != std::pair(1440, 900); }));
  // The window stops at its smallest inner size, 960x600, rather than the requested 400x300.
  EXPECT_EQ(backend.inner_size("main"), std::pair(960, 600));
  json::value page_size;
  // The page may see the new viewport after the native window does, so the size is polled;
  // page_size keeps the last reading so a failure prints what the page reported.
  EXPECT_TRUE(wait_for([&] {
    page_size = js("return JSON.stringify([innerWidth, innerHeight])");
    return page_size == json::parse("[960, 600]");
  })) << page_size;
}

// A plain TEST, not WindowTest, because it creates and closes "main" itself to check create_window
// with a URL given in the options.
TEST(WindowCreation, LoadsItsUrlAndRefusesWhatItCannotBuild) {
  auto& backend = *world().backend;
  auto& server = world().server;
  server.serve("/start", "<!doctype html><body>start</body>");
  auto options = main_window_options();
  options.url = server.url("/start");
  ASSERT_TRUE(world().shell->create_window(options));
  // A finished-load count above zero shows the URL given in the options was loaded without an
  // explicit load call.
  ASSERT_TRUE(wait_for([&] { return backend.loads_finished("main") > 0; }));
  // The init script ran, and kept the desktop object from a page of another origin.
  EXPECT_EQ(window_test::js("main", "return JSON.stringify([location.href, window.__INIT_RAN_AT__, "
                                    "typeof window.__ZORVADEX_DESKTOP__])"),
            (json::array{json::value(options.url), json::value(options.url), "undefined"}));

  // A second window with the same label is refused with an error message, not created.
  auto twice = world().shell->create_window(options);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a window labelled main already exists");
  // The label is changed so that the next refusal can only come from the URL without a scheme.
  options.label = "other";
  options.url = "no scheme here";
  EXPECT_FALSE(world().shell->create_window(options));
  // Neither refused attempt may leave a window behind.
  EXPECT_EQ(backend.window_labels(), std::vector<std::string>{"main"});
  backend.close_window("main");
}

// The page reports what it saw while its own first script ran, then its state now.
const char* kProbePage = R"(<!doctype html><html><head><script>
  window.seenAtParse = typeof window.__ZORVADEX_DESKTOP__;
</script></head><body><iframe srcdoc="<p>inner</p>"></iframe></body></html>)";

// Waits for the load event, then tries to redefine and to overwrite the desktop object;
// "redefined" and "still" report whether either attempt took effect, and "frame" reports what the
// srcdoc iframe sees.
const char* kProbe = R"(
  await new Promise(r => document.readyState === 'complete' ? r() : addEventListener('load', r));
  const desktop = window.__ZORVADEX_DESKTOP__;
  let redefined = true;
  try { Object.defineProperty(window, '__ZORVADEX_DESKTOP__', { value: 1 }); } catch (e) { redefined = false; }
  window.__ZORVADEX_DESKTOP__ = 2;
  const frame = frames[0];
  return JSON.stringify({
    seenAtParse: window.seenAtParse,
    desktop: desktop === undefined ? null : desktop,
    frozen: desktop !== undefined && Object.isFrozen(desktop),
    redefined: redefined,
    still: window.__ZORVADEX_DESKTOP__ === desktop,
    initRanAt: window.__INIT_RAN_AT__ === undefined ? null : window.__INIT_RAN_AT__,
    frame: frame ? {
      desktop: frame.__ZORVADEX_DESKTOP__ === undefined ? null : 'defined',
      initRan: frame.__INIT_RAN_AT__ !== undefined,
      invoke: typeof frame.__ZORVADEX_INVOKE__
    } : null
  });)";

TEST_F(WindowTest, InitScriptRunsInTheMainFrameFirstOnEveryLoad) {
  auto& server = world().server;
  server.serve("/probe", kProbePage);
  // The desktop object the init script is expected to expose on the application's own origin.
  const json::value desktop = json::parse(R"({"version":"0.1.8","platform":"windows"})");
  // Frames do get the page-call function, the init script's sibling, so its absence
  // from the frame is the init script's own doing.
  const json::value frame = json::parse(R"({"desktop":null,"initRan":false,"invoke":"function"})");

  ASSERT_TRUE(load_html("main", kProbePage, kDashboard));
  // seenAtParse "object" shows the object already existed while the page's first head script ran.
  EXPECT_EQ(js(kProbe), (json::value{{"seenAtParse", "object"},
                                     {"desktop", desktop},
                                     {"frozen", true},
                                     {"redefined", false},
                                     {"still", true},
                                     {"initRanAt", kDashboard},
                                     {"frame", frame}}));

  // A second load under the dashboard's origin gets it again.
  const std::string second = std::string(kAppOrigin) + "/second?x=1";
  // A fresh load with a different path and a query string must run the init script again, and the
  // script must report this exact URL.
  ASSERT_TRUE(load_html("main", kProbePage, second));
  EXPECT_EQ(js(kProbe).at("initRanAt"), json::value(second));
  EXPECT_EQ(js(kProbe).at("desktop"), desktop);

  // A navigation the page makes itself, to another origin: the script runs there too, and
  // its origin test keeps the object away.
  auto& backend = *world().backend;
  // The load count is taken first, so the wait below finishes only on the load caused by this
  // navigation.
  int loads = backend.loads_finished("main");
  // The URL is written as a JSON string so it is a valid JavaScript string literal; the page
  // navigates itself to the loopback server's origin.
  backend.eval("main", "location.href = " + json::serialize(json::value(server.url("/probe"))));
  ASSERT_TRUE(wait_for([&] { return backend.loads_finished("main") > loads; }));
  auto foreign = js(kProbe);
  EXPECT_EQ(foreign.at("initRanAt"), json::value(server.url("/probe")));
  // On the foreign origin the init script still runs (initRanAt is set) but leaves the desktop
  // object undefined, even during parsing.
  EXPECT_EQ(foreign.at("desktop"), nullptr);
  EXPECT_EQ(foreign.at("seenAtParse"), "undefined");
}

TEST_F(WindowTest, NewWindowRequestsGoToTheHandlerAndOpenNothing) {
  struct Case {
    const char* name;
    const char* script;  // asks for a new window showing `url`; empty: the user clicks a link
    std::string path;    // on the loopback server, which must never see it asked for
  };
  // The four ways a page can ask for a new window; each URL is on the loopback server, so any real
  // fetch of it would show up in server.requested().
  const Case cases[] = {
      {"window.open", "window.open(url);", "/popup?x=1"},
      {"window.open with a name and features", "window.open(url, 'elsewhere', 'width=200');", "/named"},
      {"link with target _blank clicked by script",
       "const a = document.createElement('a'); a.href = url; a.target = '_blank'; document.body.append(a); a.click();",
       "/scripted-link"},
      {"link with target _blank clicked by the user", "", "/link#top"},
  };
  auto& server = world().server;
  // Counted before any case, so the final check proves that no case made the server serve its URL.
  const auto served_before = server.requested().size();
  ASSERT_TRUE(load_html("main", "<!doctype html><body>page</body>", kDashboard));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = server.url(c.path);
    // An empty script selects the case where the user clicks a link.
    if (*c.script) {
      // url is declared ahead of the case's script, which refers to it; the body returns
      // JSON.stringify(null) because js() parses whatever the body returns.
      js("const url = " + json::serialize(json::value(url)) + "; " + c.script + " return JSON.stringify(null);");
    } else {
      js("const a = document.createElement('a'); a.href = " + json::serialize(json::value(url)) +
         "; a.target = '_blank'; a.textContent = 'link';"
         "a.style.cssText = 'position:fixed;inset:0;display:block';"  // under the pointer wherever it is
         "document.body.append(a); return JSON.stringify(null);");
      // The anchor covers the whole viewport, so a click at (200, 200) lands on it.
      click("main", 200, 200);
    }
    // Waits for the handler to record one more request than the cases before it.
    EXPECT_TRUE(wait_for([&] { return new_window_requests().size() > seen; }));
    // A round trip through the page, so a second request would have arrived by now.
    EXPECT_EQ(js("return JSON.stringify(location.href)"), json::value(kDashboard));
    auto requests = new_window_requests();
    // Exactly one request per case: a single window.open or click must not be reported twice.
    ASSERT_EQ(requests.size(), seen + 1);
    // The recorded URL is the one asked for, including the "#top" fragment in the last case.
    EXPECT_EQ(requests.back(), url);
    seen = requests.size();
    EXPECT_EQ(world().backend->window_labels(), std::vector<std::string>{"main"});
    // No extra native window, and no dialog either, was shown for the request.
    EXPECT_EQ(visible_toplevels(), 1);
  }
  EXPECT_EQ(server.requested().size(), served_before);
}

TEST_F(WindowTest, ScriptDialogsNeverReachTheUser) {
  ASSERT_TRUE(load_html("main", "<!doctype html><body>page</body>", kDashboard));
  // The expected results are confirm returning false and prompt returning null, with no dialog;
  // the alert must not block the script either.
  EXPECT_EQ(js("alert('a'); return JSON.stringify([confirm('b'), prompt('c', 'd')]);"), json::parse("[false, null]"));
  EXPECT_EQ(visible_toplevels(), 1);
}

TEST_F(WindowTest, ScreenshotIsAPngOfTheInnerSize) {
  ASSERT_TRUE(load_html("main",
                        "<!doctype html><body style='margin:0;background:#1b6f5a;color:white;font:48px sans-serif'>"
                        "<p style='margin:80px'>Zorvadex</p></body>",
                        kDashboard));
  const auto path = std::filesystem::path(ZX_WINDOW_ARTIFACTS) / "main_window.png";
  // An old screenshot is removed so that a file left by an earlier run cannot pass the checks.
  std::filesystem::remove(path);
  // Empty until snapshot_png calls back; the wait below turns its arrival into the end of the
  // step.
  std::optional<std::expected<void, std::string>> written;
  world().backend->snapshot_png("main", path, [&](std::expected<void, std::string> r) { written = r; });
  ASSERT_TRUE(wait_for([&] { return written.has_value(); }));
  ASSERT_TRUE(*written) << written->error();

  std::ifstream file(path, std::ios::binary);
  // 24 bytes cover the 8-byte PNG signature, the first chunk's length and type, and the IHDR width
  // and height.
  std::string head(24, '\0');
  ASSERT_TRUE(file.read(head.data(), 24));
  EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(head.substr(12, 4), "IHDR");
  // Reads a big-endian 32-bit value, as PNG stores its IHDR width (offset 16) and height (offset
  // 20).
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
  };
  // The image has the window's inner size, 1440x900, not the size of the outer window.
  EXPECT_EQ(std::pair(be32(16), be32(20)), std::pair(1440, 900));
}

using zx::test::open_file_dialog;

// Copies a g_malloc'd string and frees it, so GTK getters that return newly allocated text can be
// compared inline; null becomes "".
std::string take(char* text) {
  std::string out(text ? text : "");
  g_free(text);
  return out;
}

// Each filter as its name and patterns.
std::vector<std::pair<std::string, std::vector<std::string>>> filters_of(GtkFileChooser* chooser) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* item = filters; item; item = item->next) {
    // Serializes the filter into a GVariant so its name and rules can be read back; the caller
    // owns the variant and unrefs it below.
    GVariant* form = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(item->data));  // (sa(us)): name, [(kind, text)]
    const char* name = nullptr;
    GVariantIter* rules = nullptr;
    // "&s" borrows the name from the variant, so it is copied into a std::string before the unref
    // at the end of the loop.
    g_variant_get(form, "(&sa(us))", &name, &rules);
    std::vector<std::string> patterns;
    guint32 kind = 0;
    const char* text = nullptr;
    // Only kind-0 rules, the glob patterns, are kept; rules of any other kind are skipped.
    while (g_variant_iter_next(rules, "(u&s)", &kind, &text))
      if (kind == 0) patterns.emplace_back(text);
    out.emplace_back(name, std::move(patterns));
    g_variant_iter_free(rules);
    g_variant_unref(form);
  }
  g_slist_free(filters);
  return out;
}

// As the user's click on the accept button, once the dialog shows `choice` as chosen
// (the chooser reads folders in the background, as a user would wait for it to).
void press_accept(GtkFileChooser* chooser, const std::filesystem::path& choice) {
  // The chooser updates its filename after reading the folder, so this polls until the chosen path
  // shows up before accepting.
  EXPECT_TRUE(wait_for([&] { return take(gtk_file_chooser_get_filename(chooser)) == choice.string(); }));
  // Clicks the dialog's own accept button instead of emitting a response, so the button's handling
  // runs as it would for a user.
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
}

TEST_F(WindowTest, FileDialogsReportTheUsersChoice) {
  const auto folder = std::filesystem::path(ZX_WINDOW_ARTIFACTS) / "dialog_folder";
  std::filesystem::create_directories(folder);
  auto& shell = *world().shell;
  // Extensions are given without "*."; the dialog is expected to show them as "*.txt"-style
  // patterns.
  const shell::SaveDialogOptions save{"Lưu tệp", "notes.txt", {{"Văn bản", {"txt", "md"}}, {"CSV", {"csv"}}}};

  struct Step {
    const char* name;
    std::function<void(shell::DialogCallback)> show;
    std::function<void(GtkFileChooser*)> user;  // what the user does in the dialog
    std::optional<std::filesystem::path> path;   // the outcome
  };
  const Step steps[] = {
      {"save, cancelled", [&](auto done) { shell.save_dialog(save, done); },
       [](GtkFileChooser* chooser) { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); }, std::nullopt},
      {"save, accepted", [&](auto done) { shell.save_dialog(save, done); },
       [&](GtkFileChooser* chooser) {
         gtk_file_chooser_set_current_folder(chooser, folder.c_str());
         gtk_file_chooser_set_current_name(chooser, "chosen.txt");
         press_accept(chooser, folder / "chosen.txt");
       },
       folder / "chosen.txt"},
      {"folder, accepted", [&](auto done) { shell.folder_dialog({"Chọn thư mục"}, done); },
       [&](GtkFileChooser* chooser) {
         gtk_file_chooser_set_current_folder(chooser, folder.c_str());
         press_accept(chooser, folder);
       },
       folder},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Shared and captured by value, so a callback that arrives after this step has ended still
    // writes into live storage.
    auto outcome = std::make_shared<std::optional<shell::DialogOutcome>>();
    step.show([outcome](shell::DialogOutcome got) { *outcome = std::move(got); });
    GtkFileChooser* chooser = nullptr;
    // Polls until the shell's dialog exists; chooser is assigned inside the lambda.
    ASSERT_TRUE(wait_for([&] { return (chooser = open_file_dialog()) != nullptr; }));
    // Save steps check the title, the suggested name and the filters; the folder step checks the
    // action and the title.
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Lưu tệp");
      EXPECT_EQ(take(gtk_file_chooser_get_current_name(chooser)), "notes.txt");
      EXPECT_EQ(filters_of(chooser), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                         {"Văn bản", {"*.txt", "*.md"}}, {"CSV", {"*.csv"}}}));
    } else {
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Chọn thư mục");
    }
    // Each dialog is attached to the main window.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), world().backend->gtk_window("main"));
    step.user(chooser);
    ASSERT_TRUE(wait_for([&] { return outcome->has_value(); }));
    // Cancelling gives no path, and accepting gives the chosen path; neither case reports an
    // error.
    EXPECT_EQ((*outcome)->path, step.path);
    EXPECT_EQ((*outcome)->error, std::nullopt);
    // Waits until the dialog is gone so the next step's open_file_dialog cannot find this one.
    EXPECT_TRUE(wait_for([&] { return open_file_dialog() == nullptr; }));
  }
}

// ---- the run loop, with a window of its own -------------------------------------------------

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = world().shell->create_window(main_window_options());
    ASSERT_TRUE(created) << created.error();
    // The loop never outlives this limit, whatever goes wrong.
    guard_ = g_timeout_add_seconds(
        20,
        [](gpointer data) -> gboolean {
          // The guard fires after 20 seconds: it records that it fired and quits the loop, so
          // run() returns with whatever events it had seen.
          auto* self = static_cast<RunLoopTest*>(data);
          self->guard_fired_ = true;
          // Cleared because the source is removed on return, so TearDown must not remove it again.
          self->guard_ = 0;
          world().backend->quit();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void TearDown() override {
    // Removes the guard only when it has not fired.
    if (guard_) g_source_remove(guard_);
    world().backend->close_window("main");
  }
  std::vector<shell::RunEvent> run() {
    std::vector<shell::RunEvent> events;
    // Blocks until the loop ends, collecting every event the shell reports in order.
    world().shell->run([&](shell::Shell&, shell::RunEvent event) { events.push_back(event); });
    return events;
  }

  guint guard_ = 0;
  bool guard_fired_ = false;
};

// Every way of ending the loop is expected to report ready, then exit_requested, then exit.
const std::vector<shell::RunEvent> kRunEvents = {shell::RunEvent::ready, shell::RunEvent::exit_requested,
                                                 shell::RunEvent::exit};

TEST_F(RunLoopTest, EndsWhenTheLastWindowCloses) {
  // Posted before run(), so the close happens only once the loop is running.
  world().shell->backend().post([] { world().backend->close_window("main"); });
  EXPECT_EQ(run(), kRunEvents);
  // The loop ended by itself, not because the guard quit it.
  EXPECT_FALSE(guard_fired_);
  EXPECT_TRUE(world().backend->window_labels().empty());
}

TEST_F(RunLoopTest, EndsOnAnExitRequestFromAnotherThread) {
  // The exit request is made and the thread joined before run() starts; the test expects the loop
  // still to end on it, with all three events.
  std::thread other([] { world().shell->request_exit(); });
  other.join();
  EXPECT_EQ(run(), kRunEvents);
  EXPECT_FALSE(guard_fired_);
  // Ending on a request leaves the window open, unlike the last-window case.
  EXPECT_EQ(world().backend->window_labels(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace zx::window_test
