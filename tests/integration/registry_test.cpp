// Device discovery, probing and device shell commands against the real adb server, with
// fake phones attached to it.
#include "common/task.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_phones.hpp"
#include "tests/support/phone_test.hpp"
#include "tests/support/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

// Failures show records as JSON.
namespace boost::json {
void PrintTo(const object& info, std::ostream* os) { *os << serialize(info); }
}  // namespace boost::json

using namespace std::chrono_literals;
namespace asio = boost::asio;
using zx::CancelToken;
using zx::device::AdbClient;
using zx::device::DeviceRegistry;
using zx::device::RegistryOptions;
using zx::test::FakePhones;
using zx::test::LogEvent;
using zx::test::Phone;
using zx::test::PhoneSpec;

namespace {

using Devices = std::vector<boost::json::object>;
using Listing = std::expected<Devices, std::string>;




// Returns the first record whose "currentDeviceId" string equals `serial`. It does not look at
// "serialNo". The pointer points into `devices`, so it is valid only while that vector lives. A
// record whose id is missing or is not a string never matches.
const boost::json::object* find_record(const Devices& devices, const std::string& serial) {
  for (const auto& info : devices)
    if (const auto* id = info.if_contains("currentDeviceId"); id && id->is_string() && id->get_string() == serial)
      return &info;
  return nullptr;
}

// Reads "index" with no fallback: `at` throws if the key is absent, and `to_number` throws if the
// value is not exactly a uint64. A malformed record therefore fails loudly instead of being read
// as 0.
std::uint64_t index_of(const boost::json::object& info) { return info.at("index").to_number<std::uint64_t>(); }

// Returns a placeholder instead of dereferencing a null record or a non-string value. An EXPECT_EQ
// against a missing record then reports a readable mismatch rather than crashing the test.
std::string text_of(const boost::json::object* info, const char* key) {
  if (!info) return "(missing record)";
  const auto* value = info->if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : "(not a string)";
}

// boost::json::object keeps insertion order, so comparing this list with kProbedKeys checks the
// record's field order as well as its field set.
std::vector<std::string> keys_of(const boost::json::object& info) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : info) keys.emplace_back(key);
  return keys;
}

// Field order of a fully probed record. Records built from the adb listing alone stop before the
// last two fields, "release" and "sdk".
const std::vector<std::string> kProbedKeys = {"serialNo",         "currentDeviceId", "name",   "index",
                                              "type",             "connectionType",  "connectionInterfaces",
                                              "identityVerified", "_adbTransportId", "width",  "height",
                                              "model",            "release",         "sdk"};

// One stream of a service on a phone, as a pair of LogEvent times.
struct Interval {
  double open = 0;
  double close = 0;
};

// Open-to-close intervals of one service; a phone's streams of it close in the order they opened.
std::vector<Interval> intervals(const std::vector<LogEvent>& events, const std::string& service) {
  std::vector<Interval> out;
  // Each phone keeps a FIFO of open times. A close pairs with that phone's earliest pending open.
  // A close with nothing pending is dropped, and an open that never closes yields no interval.
  std::map<std::string, std::deque<double>> open;
  for (const auto& e : events) {
    if (e.service != service) continue;
    auto& pending = open[e.phone];
    if (e.event == "open") {
      pending.push_back(e.t);
    } else if (!pending.empty()) {
      out.push_back({pending.front(), e.t});
      pending.pop_front();
    }
  }
  return out;
}

// Sweep-line count of how many intervals are open at once. For example, [0,2], [1,3] and [2,4]
// give edges 0+, 1+, 2-, 2+, 3-, 4-. The running count goes 1, 2, 1, 2, 1, 0, so the result is 2.
// Touching intervals do not count as overlapping.
std::size_t max_overlap(const std::vector<Interval>& spans) {
  std::vector<std::pair<double, int>> edges;
  for (const auto& s : spans) {
    edges.emplace_back(s.open, +1);
    edges.emplace_back(s.close, -1);
  }
  std::sort(edges.begin(), edges.end());  // a close sorts before an open at the same instant
  std::size_t now = 0, most = 0;
  for (const auto& [t, step] : edges) {
    now += step;
    most = std::max(most, now);
  }
  return most;
}

// Counts a service once it has opened, whether or not it closed. An empty set means the phone was
// asked nothing.
std::set<std::string> services_opened(const std::vector<LogEvent>& events) {
  std::set<std::string> out;
  for (const auto& e : events)
    if (e.event == "open") out.insert(e.service);
  return out;
}

std::string ip_line(int number, const std::string& name, const std::string& address) {
  return std::to_string(number) + ": " + name + "    inet " + address + "/24 brd " + address +
         " scope global " + name + "\\       valid_lft forever preferred_lft forever\n";
}

// A discovery while the test holds the phone's permit.
asio::awaitable<Listing> hold_and_refresh(std::shared_ptr<DeviceRegistry> registry, std::string serial,
                                          bool force = false) {
  CancelToken token;
  // The permit lives in `busy` until the coroutine returns. The refresh below therefore runs its
  // whole course while the phone is held by the test.
  auto busy = co_await zx::device::acquire_device_permit(registry->scheduler(), serial, token);
  EXPECT_TRUE(busy.has_value());
  co_return co_await registry->refresh_devices(force);
}

class Registry : public zx::test::PhoneTest {
 protected:
  void SetUp() override {
    // If the base fixture skipped the test, nothing else is prepared.
    PhoneTest::SetUp();
    if (IsSkipped()) return;
    adb_.server = zx::test::adb_endpoint_from_env();
    adb_.timeout = 60s;
    // Clears the fake phones' event log so that only this test's events are counted.
    phones_->clear_log();
  }

  // The cache period defaults to zero. The cache test passes 60s so that repeated refreshes are
  // answered from memory.
  std::shared_ptr<DeviceRegistry> registry(std::chrono::steady_clock::duration cache_period = 0s) {
    RegistryOptions options;
    options.cache_period = cache_period;
    return zx::device::create_device_registry(adb_, options);
  }

  Devices refresh(const std::shared_ptr<DeviceRegistry>& registry) {
    // Calls refresh_devices with force=false. On error this records a non-fatal failure and
    // returns an empty list, so later find_record calls fail visibly.
    auto result = zx::test::run(registry->refresh_devices(false));
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(Devices{});
  }

  zx::device::AdbDeviceEntry listed(const std::string& serial) {
    // Asks the adb server directly, bypassing the registry. Tests use this to learn the listing's
    // state and transport_id. An unlisted serial, or a failed listing, yields a default entry plus
    // a failure.
    const auto devices = zx::test::run(zx::device::list_adb_devices(adb_, token_));
    if (devices) {
      for (const auto& d : *devices)
        if (d.serial == serial) return d;
    }
    ADD_FAILURE() << serial << " is not listed";
    return {};
  }

  // Polls the adb server until `serial` is listed in `state` ("" for not listed).
  void wait_listed(const std::string& serial, const std::string& state) {
    // Makes at most 200 polls, 50ms apart, for about ten seconds. An unlisted serial leaves `seen`
    // empty, which is what the "" state matches. FAIL returns only from this helper, so the
    // calling test carries on.
    for (int i = 0; i < 200; ++i) {
      const auto devices = zx::test::run(zx::device::list_adb_devices(adb_, token_));
      std::string seen;
      for (const auto& d : devices.value_or(std::vector<zx::device::AdbDeviceEntry>{}))
        if (d.serial == serial) seen = d.state;
      if (seen == state) return;
      zx::test::run(zx::test::pause(50ms));
    }
    FAIL() << serial << " did not become '" << state << "'";
  }

  std::set<std::string> opened(const std::string& serial) { return services_opened(phones_->log(serial)); }

  // The adb client settings are shared by every registry the fixture creates and by the direct
  // listing calls. `token_` is not cancelled anywhere in this file.
  AdbClient adb_;
  CancelToken token_;
};

}  // namespace

TEST_F(Registry, DiscoveryGivesFullRecordsInIndexOrder) {
  PhoneSpec tethered;
  tethered.model = "ZX_Alpha";
  tethered.serialno = "HWALPHA01";
  tethered.extra = {
      {"wm", "Physical size: 1080x2400\nOverride size: 720x1600\n"},
      {"ip", ip_line(3, "wlan0", "192.168.7.20") + ip_line(4, "rndis0", "192.168.42.129")},
      {"props", {{"ro.build.version.release", "13"}, {"ro.build.version.sdk", "33"}}},
  };
  // This phone reports an override screen size, two interfaces including rndis0, and its own
  // release and sdk properties. The second phone keeps the fake defaults.
  const auto alpha = add(tethered);
  PhoneSpec plain;
  plain.model = "ZX_Beta";
  plain.serialno = "HWBETA02";
  const auto beta = add(plain);

  const auto devices = refresh(registry());
  const auto* a = find_record(devices, alpha.serial);
  const auto* b = find_record(devices, beta.serial);
  ASSERT_TRUE(a && b);

  // The record is compared as serialized text, so key order and value types must match exactly.
  // The index and transport id vary between runs and are read back from the record and from the
  // adb listing. The size is the override 720x1600, not the physical size. The connection type is
  // "otg", and rndis0 comes before wlan0 even though the ip output lists wlan0 first.
  const std::string alpha_json =
      R"({"serialNo":"HWALPHA01","currentDeviceId":")" + alpha.serial + R"(","name":"ZX_Alpha","index":)" +
      std::to_string(index_of(*a)) +
      R"(,"type":"device","connectionType":"otg","connectionInterfaces":[{"name":"rndis0","ipv4":"192.168.42.129"},)"
      R"({"name":"wlan0","ipv4":"192.168.7.20"}],"identityVerified":true,"_adbTransportId":")" +
      listed(alpha.serial).properties.at("transport_id") +
      R"(","width":720,"height":1600,"model":"ZX_Alpha","release":"13","sdk":"33"})";
  EXPECT_EQ(boost::json::serialize(*a), alpha_json);
  // With no extra settings, the phone is "wifi" with no interfaces, and uses the fake's default
  // size 1080x2400, release 14 and sdk 34.
  const std::string beta_json =
      R"({"serialNo":"HWBETA02","currentDeviceId":")" + beta.serial + R"(","name":"ZX_Beta","index":)" +
      std::to_string(index_of(*b)) +
      R"(,"type":"device","connectionType":"wifi","connectionInterfaces":[],"identityVerified":true,)"
      R"("_adbTransportId":")" +
      listed(beta.serial).properties.at("transport_id") +
      R"(","width":1080,"height":2400,"model":"ZX_Beta","release":"14","sdk":"34"})";
  EXPECT_EQ(boost::json::serialize(*b), beta_json);

  std::set<std::uint64_t> indexes;
  // Records must come back in strictly ascending index order. The set then catches any repeated
  // number.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    indexes.insert(index_of(devices[i]));
    if (i > 0) {
      EXPECT_LT(index_of(devices[i - 1]), index_of(devices[i]));
    }
  }
  EXPECT_EQ(indexes.size(), devices.size()) << "every new device gets a number of its own";
  // The smallest number handed out by this fresh registry is 1.
  EXPECT_EQ(*indexes.begin(), 1u);
}

TEST_F(Registry, UnauthorizedPhoneGetsDefaultsAndIsAskedNothing) {
  PhoneSpec locked;
  locked.mode = "unauthorized";
  const auto phone = add(locked);
  const auto entry = listed(phone.serial);
  ASSERT_EQ(entry.state, "unauthorized");

  const auto devices = refresh(registry());
  const auto* info = find_record(devices, phone.serial);
  ASSERT_TRUE(info);
  // The name falls back to the serial when the listing has no model. The transport id is null when
  // the listing gives none. Everything probing would supply stays null, and identityVerified is
  // false.
  const auto model = entry.properties.contains("model") ? entry.properties.at("model") : phone.serial;
  const auto transport =
      entry.properties.contains("transport_id") ? '"' + entry.properties.at("transport_id") + '"' : "null";
  EXPECT_EQ(boost::json::serialize(*info),
            R"({"serialNo":")" + phone.serial + R"(","currentDeviceId":")" + phone.serial + R"(","name":")" + model +
                R"(","index":)" + std::to_string(index_of(*info)) + R"(,"type":"unauthorized","connectionType":"wifi","connectionInterfaces":[],)"
                R"("identityVerified":false,"_adbTransportId":)" +
                transport + R"(,"width":null,"height":null,"model":")" + model + R"(","release":null,"sdk":null})");
  // An unauthorized phone gets no shell stream at all.
  EXPECT_EQ(opened(phone.serial), std::set<std::string>{});
}

TEST_F(Registry, PhoneBusyPastThePermitWaitGetsTheListedRecord) {
  const auto phone = add({});
  RegistryOptions options;
  options.cache_period = 0s;
  // A 200ms permit wait is shorter than the time the test holds the permit, so the probe gives up
  // on this phone.
  options.probe.permit_wait = 200ms;
  auto registry = zx::device::create_device_registry(adb_, options);

  const auto result = zx::test::run(hold_and_refresh(registry, phone.serial));
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto* info = find_record(*result, phone.serial);
  ASSERT_TRUE(info);
  // Only the listing-derived fields are present; "release" and "sdk" are not.
  EXPECT_EQ(keys_of(*info), std::vector<std::string>(kProbedKeys.begin(), kProbedKeys.end() - 2));
  EXPECT_EQ(text_of(info, "serialNo"), phone.serial);
  EXPECT_EQ(info->at("identityVerified"), false);
  EXPECT_EQ(text_of(info, "name"), "Pixel_7") << "from the listing";
  EXPECT_EQ(opened(phone.serial), std::set<std::string>{});

  // Once free, the phone is probed and its record completed; busy again, it keeps that
  // record as it is, with the state word it is listed with.
  const auto probed = refresh(registry);
  const auto* complete = find_record(probed, phone.serial);
  ASSERT_TRUE(complete);
  EXPECT_EQ(keys_of(*complete), kProbedKeys);
  EXPECT_EQ(complete->at("identityVerified"), true);
  phones_->clear_log();
  // Even with force=true, a phone busy past the permit wait is not probed. Its stored complete
  // record is returned unchanged.
  const auto busy_again = zx::test::run(hold_and_refresh(registry, phone.serial, /*force=*/true));
  ASSERT_TRUE(busy_again.has_value()) << busy_again.error();
  ASSERT_TRUE(find_record(*busy_again, phone.serial));
  EXPECT_EQ(*find_record(*busy_again, phone.serial), *complete);
  EXPECT_EQ(opened(phone.serial), std::set<std::string>{});
}

TEST_F(Registry, CacheAnswersFromMemoryUntilInvalidated) {
  const auto first = add({});
  auto registry = this->registry(60s);

  // Two first callers: the second waits for the first's discovery and is answered from it.
  const auto [one, two] = zx::test::run([](std::shared_ptr<DeviceRegistry> registry) -> asio::awaitable<std::pair<Listing, Listing>> {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(asio::make_strand(ex), registry->refresh_devices(false), asio::deferred),
            asio::co_spawn(asio::make_strand(ex), registry->refresh_devices(false), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return std::pair{r1, r2};
  }(registry));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  EXPECT_TRUE(find_record(*one, first.serial));
  // A single getprop stream on the phone shows that the two callers shared one discovery.
  EXPECT_EQ(intervals(phones_->log(first.serial), "shell:getprop").size(), 1u) << "one discovery for both";

  phones_->clear_log();
  const auto second = add({});
  // Within the 60s period, a refresh neither lists nor probes. The newly added phone is therefore
  // absent and the first phone is asked nothing.
  const auto cached = refresh(registry);
  EXPECT_EQ(cached, *one) << "answered from memory";
  EXPECT_FALSE(find_record(cached, second.serial)) << "the adb server was not asked";
  EXPECT_EQ(opened(first.serial), std::set<std::string>{});

  // After invalidation, the next refresh goes to the adb server again and probes the new phone.
  zx::test::run(registry->invalidate_device_cache());
  const auto fresh = refresh(registry);
  EXPECT_TRUE(find_record(fresh, second.serial));
  EXPECT_TRUE(opened(second.serial).contains("shell:getprop"));
}

TEST_F(Registry, RunningDiscoveryLeavesOtherCallersTheCurrentList) {
  PhoneSpec unsized;  // never reused, so every discovery probes it
  unsized.extra = {{"wm", ""}};
  const auto phone = add(unsized);
  auto registry = this->registry();
  const auto before = refresh(registry);
  ASSERT_TRUE(find_record(before, phone.serial));
  // From now on, getprop takes a second and reports a new model. The next discovery is therefore
  // slow and changes the name.
  phones_->set(phone.serial, {{"delays", {{"getprop", 1.0}}}, {"model", "ZX_Renamed"}});
  phones_->clear_log();

  const auto seen = zx::test::run([](std::shared_ptr<DeviceRegistry> registry, FakePhones& phones,
                                     std::string serial) -> asio::awaitable<std::pair<Listing, bool>> {
    // The result slot is shared with the detached coroutine. An empty optional means that
    // discovery has not finished yet.
    auto running = std::make_shared<std::optional<Listing>>();
    zx::spawn(co_await asio::this_coro::executor,
              [](std::shared_ptr<DeviceRegistry> r, std::shared_ptr<std::optional<Listing>> out) -> asio::awaitable<void> {
                *out = co_await r->refresh_devices(false);
              }(registry, running),
              asio::detached);
    // Waits up to about two seconds for the slow probe to start, so the next call lands while the
    // discovery runs.
    for (int i = 0; i < 200 && !services_opened(phones.log(serial)).contains("shell:getprop"); ++i) co_await zx::test::pause(10ms);
    auto meanwhile = co_await registry->refresh_devices(false);
    // Read right after the second call returns. If it is still empty, that call was answered
    // without waiting for the running discovery.
    const bool still_running = !running->has_value();
    // Lets the background discovery finish, within about ten seconds, before the final refresh
    // below reads the renamed phone.
    for (int i = 0; i < 1000 && !running->has_value(); ++i) co_await zx::test::pause(10ms);
    co_return std::pair{meanwhile, still_running};
  }(registry, *phones_, phone.serial));
  ASSERT_TRUE(seen.first.has_value());
  EXPECT_TRUE(seen.second) << "answered while the discovery ran";
  EXPECT_EQ(*seen.first, before);
  EXPECT_EQ(text_of(find_record(refresh(registry), phone.serial), "name"), "ZX_Renamed");
}

TEST_F(Registry, CompleteVerifiedRecordsAreReusedWithoutProbing) {
  struct Case {
    const char* what;
    boost::json::object extra;
    bool probed_again;
  };
  // Only the complete, verified record is reused without a getprop. A 0x0 screen size or a blank
  // ro.serialno forces a new probe. Every record must nonetheless come out identical in both
  // discoveries.
  const Case cases[] = {
      {"complete", {}, false},
      {"no screen size", {{"wm", "Physical size: 0x0\n"}}, true},
      {"unverified", {{"props", {{"ro.serialno", " "}}}}, true},
  };
  std::vector<Phone> phones;
  for (const auto& c : cases) {
    PhoneSpec spec;
    spec.extra = c.extra;
    phones.push_back(add(spec));
  }
  auto registry = this->registry();
  const auto first = refresh(registry);
  phones_->clear_log();
  const auto second = refresh(registry);
  for (std::size_t i = 0; i < phones.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(opened(phones[i].serial).contains("shell:getprop"), cases[i].probed_again);
    ASSERT_TRUE(find_record(second, phones[i].serial));
    EXPECT_EQ(*find_record(second, phones[i].serial), *find_record(first, phones[i].serial));
  }
}

TEST_F(Registry, VanishedPhoneStaysOfflineAndKeepsItsIndex) {
  const auto leaving = add({});
  const auto staying = add({});
  auto registry = this->registry();
  const auto first = refresh(registry);
  ASSERT_TRUE(find_record(first, leaving.serial) && find_record(first, staying.serial));
  const auto leaving_index = index_of(*find_record(first, leaving.serial));
  const auto staying_index = index_of(*find_record(first, staying.serial));

  // Disconnecting removes the phone from the adb listing. wait_listed then confirms it is gone
  // before the refresh.
  ASSERT_TRUE(zx::test::run(zx::device::adb_host_request(adb_, "host:disconnect:" + leaving.serial, token_)));
  wait_listed(leaving.serial, "");
  phones_->clear_log();
  const auto second = refresh(registry);
  const auto* gone = find_record(second, leaving.serial);
  ASSERT_TRUE(gone);
  auto expected = *find_record(first, leaving.serial);
  expected["type"] = "offline";
  // A phone no longer listed keeps its stored record with only "type" set to "offline", and it is
  // not probed.
  EXPECT_EQ(*gone, expected) << "only its type changes";
  EXPECT_EQ(opened(leaving.serial), std::set<std::string>{});
  EXPECT_EQ(text_of(find_record(second, staying.serial), "type"), "device");

  // The newcomer is added while the other phone is still absent. It must take the next number
  // after the highest one, not reuse the absent phone's number.
  const auto newcomer = add({});
  ASSERT_TRUE(zx::test::run(zx::device::adb_host_request(adb_, "host:connect:" + leaving.serial, token_)));
  wait_listed(leaving.serial, "device");
  const auto third = refresh(registry);
  ASSERT_TRUE(find_record(third, leaving.serial) && find_record(third, newcomer.serial));
  EXPECT_EQ(text_of(find_record(third, leaving.serial), "type"), "device");
  EXPECT_EQ(index_of(*find_record(third, leaving.serial)), leaving_index) << "a returning phone keeps its number";
  EXPECT_EQ(index_of(*find_record(third, staying.serial)), staying_index);
  EXPECT_EQ(index_of(*find_record(third, newcomer.serial)), std::max(leaving_index, staying_index) + 1);
}

TEST_F(Registry, FortyPhonesAreProbedSixteenAtATimeInChunks) {
  PhoneSpec slow;
  // Each getprop takes 0.2s, so probes that overlap show up clearly in the log.
  slow.extra = {{"delays", {{"getprop", 0.2}}}};
  std::set<std::string> mine;
  for (int i = 0; i < 40; ++i) mine.insert(add(slow).serial);
  phones_->clear_log();

  auto registry = this->registry();
  const auto devices = refresh(registry);
  for (const auto& serial : mine) EXPECT_TRUE(find_record(devices, serial)) << serial;
  const auto listing = zx::test::run(zx::device::list_adb_devices(adb_, token_));
  ASSERT_TRUE(listing.has_value());

  std::vector<LogEvent> events;
  // Only this test's forty phones are counted; any other listed phone is ignored.
  for (const auto& e : phones_->log())
    if (mine.contains(e.phone)) events.push_back(e);
  const auto getprops = intervals(events, "shell:getprop");
  EXPECT_EQ(getprops.size(), 40u);
  // At most sixteen getprop streams are open at once, yet some do overlap.
  EXPECT_LE(max_overlap(getprops), 16u);
  EXPECT_GT(max_overlap(getprops), 1u) << "the probes of a chunk run together";

  // Each chunk's probes all end (their last command closes) before the next chunk's open.
  std::vector<std::string> order;
  for (const auto& entry : *listing) order.push_back(entry.serial);
  // Earliest open among the phones at listing positions [from, to). It returns 1e300 when none of
  // them are this test's phones, so an empty chunk passes the check below.
  auto first_open = [&](std::size_t from, std::size_t to) {
    double t = 1e300;
    for (const auto& e : events)
      if (e.event == "open" && std::find(order.begin() + from, order.begin() + to, e.phone) != order.begin() + to)
        t = std::min(t, e.t);
    return t;
  };
  // Latest close among the phones at listing positions [from, to). It returns 0 when there are
  // none.
  auto last_close = [&](std::size_t from, std::size_t to) {
    double t = 0;
    for (const auto& e : events)
      if (e.event == "close" && std::find(order.begin() + from, order.begin() + to, e.phone) != order.begin() + to)
        t = std::max(t, e.t);
    return t;
  };
  ASSERT_GE(order.size(), 40u);
  // Compares chunks of sixteen in listing order. With exactly forty phones, the checks are [0,16)
  // against [16,32) and [16,32) against [32,40).
  for (std::size_t start = 16; start < order.size(); start += 16) {
    EXPECT_LE(last_close(start - 16, start), first_open(start, std::min(order.size(), start + 16)))
        << "chunk starting at " << start;
  }
}

TEST_F(Registry, RefusedProbeAbortsItsChunkAndStoresNothing) {
  PhoneSpec unsized;  // never reused, so the second discovery probes them again
  unsized.extra = {{"wm", ""}};
  std::vector<Phone> phones = {add(unsized), add(unsized)};
  auto registry = this->registry();
  const auto before = refresh(registry);
  // The two phones already known get slow getprops, and a third, new phone is added, so all three
  // are probed in one chunk.
  for (const auto& p : phones) phones_->set(p.serial, {{"delays", {{"getprop", 2.0}}}});
  phones.push_back(add(unsized));
  phones_->clear_log();

  // 47 running and 256 waiting leave one admission and one run place: the first probe
  // gets them, the next is refused.
  const auto result = zx::test::run([](std::shared_ptr<DeviceRegistry> registry) -> asio::awaitable<Listing> {
    auto scheduler = registry->scheduler();
    auto ex = co_await asio::this_coro::executor;
    CancelToken token;
    std::vector<zx::device::DevicePermit> held;
    for (int i = 0; i < 47; ++i)
      held.push_back(std::move(*co_await zx::device::acquire_device_permit(scheduler, "held-" + std::to_string(i), token)));
    auto waiting = std::make_shared<int>(0);
    for (int i = 0; i < 256; ++i) {
      zx::spawn(ex, [](std::shared_ptr<zx::device::DeviceScheduler> s, CancelToken t, std::shared_ptr<int> waiting)
                    -> asio::awaitable<void> {
        // The counter rises before the wait begins. Reaching 256 therefore means every waiter has
        // at least started queuing on "held-0".
        ++*waiting;
        auto permit = co_await zx::device::acquire_device_permit(s, "held-0", t);
        --*waiting;
      }(scheduler, token, waiting), asio::detached);
    }
    for (int i = 0; i < 100 && *waiting < 256; ++i) co_await zx::test::pause(5ms);
    auto result = co_await registry->refresh_devices(false);
    // Cancelling the shared token ends the 256 waits. Each waiter lowers the count once its
    // acquire returns, and the loop waits for them so none outlive the test.
    token.cancel();
    for (int i = 0; i < 400 && *waiting > 0; ++i) co_await zx::test::pause(5ms);
    co_return result;
  }(registry));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "queue is full");
  for (const auto& p : phones) {
    const auto services = opened(p.serial);
    // A refused probe stops its chunk before any phone moves past getprop.
    EXPECT_FALSE(services.contains("shell:wm size")) << p.serial << ": aborted before its second command";
    EXPECT_FALSE(services.contains("shell:ip -4 -f inet -o a show scope global")) << p.serial;
  }
  // The failed discovery leaves the stored list exactly as the first refresh left it.
  EXPECT_EQ(registry->snapshot_devices(), before) << "nothing stored";
}

TEST_F(Registry, DeviceShellReturnsExactBytesAndRunsOneCommandPerPhone) {
  const auto a = add({});
  const auto b = add({});
  auto registry = this->registry();

  struct Case {
    std::string serial, command;
    std::expected<std::string, std::string> expected;
  };
  // Output comes back byte for byte: a 100000-byte pattern, doubled spaces kept, and an empty
  // result for `true`. A blank device id is rejected before adb is asked.
  const Case cases[] = {
      {a.serial, "zx-pattern 100000", zx::test::fake_pattern(100000)},
      {a.serial, "echo 'a  b'", "a  b\n"},
      {a.serial, "true", ""},
      {" \t", "true", std::unexpected("device id must not be empty")},
  };
  for (const auto& c : cases) EXPECT_EQ(zx::test::run(registry->run_device_shell(c.serial, c.command)), c.expected);
  // An id the adb server does not know fails with the server's rejection message.
  const auto unknown = zx::test::run(registry->run_device_shell("127.0.0.99:1", "true"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("ADB request rejected: ")) << unknown.error();

  auto run_two = [](std::shared_ptr<DeviceRegistry> registry, std::string first,
                    std::string second) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(asio::make_strand(ex), registry->run_device_shell(first, "sleep 0.3"), asio::deferred),
            asio::co_spawn(asio::make_strand(ex), registry->run_device_shell(second, "sleep 0.3"), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The two commands start together. Each sleeps 0.3s, so the overlap count shows whether they
    // ran concurrently.
    EXPECT_TRUE(r1.has_value() && r2.has_value());
  };
  phones_->clear_log();
  zx::test::run(run_two(registry, a.serial, a.serial));
  const auto same = intervals(phones_->log(), "shell:sleep 0.3");
  EXPECT_EQ(same.size(), 2u);
  // Two commands for the same phone run one after the other.
  EXPECT_EQ(max_overlap(same), 1u) << "one phone runs one scheduled command at a time";

  phones_->clear_log();
  zx::test::run(run_two(registry, a.serial, b.serial));
  const auto both = intervals(phones_->log(), "shell:sleep 0.3");
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(max_overlap(both), 2u) << "two phones run side by side";
}

TEST_F(Registry, CancelledRootTokenEndsDiscovery) {
  PhoneSpec slow;
  // Each getprop takes 1.5s, which leaves time to cancel while the probe is in flight.
  slow.extra = {{"delays", {{"getprop", 1.5}}}};
  const auto phone = add(slow);
  auto registry = this->registry();

  const auto result = zx::test::run([](std::shared_ptr<DeviceRegistry> registry, FakePhones& phones,
                                       std::string serial) -> asio::awaitable<Listing> {
    auto out = std::make_shared<std::optional<Listing>>();
    zx::spawn(co_await asio::this_coro::executor,
              [](std::shared_ptr<DeviceRegistry> r, std::shared_ptr<std::optional<Listing>> out) -> asio::awaitable<void> {
                *out = co_await r->refresh_devices(false);
              }(registry, out),
              asio::detached);
    for (int i = 0; i < 200 && !services_opened(phones.log(serial)).contains("shell:getprop"); ++i) co_await zx::test::pause(10ms);
    // Cancelling the registry's root token ends the running discovery.
    registry->root_token().cancel();
    for (int i = 0; i < 1000 && !out->has_value(); ++i) co_await zx::test::pause(10ms);
    // If the discovery has not finished within about ten seconds, an empty successful Listing
    // comes back, and the ASSERT_FALSE below fails.
    co_return out->value_or(Listing{});
  }(registry, *phones_, phone.serial));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Device discovery cancelled");
  // After the cancel, the probe's later commands fail without opening a stream, so getprop is the
  // only service seen.
  EXPECT_EQ(opened(phone.serial), std::set<std::string>{"shell:getprop"}) << "the later commands fail at once";
  EXPECT_TRUE(registry->snapshot_devices().empty()) << "nothing stored";

  // The root token stays cancelled. A new refresh fails as soon as it makes its first adb request.
  const auto after = zx::test::run(registry->refresh_devices(false));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "ADB request cancelled") << "every token it hands out is cancelled";
}
