#include "app/src/pairing_commands.hpp"

#include "bridge/src/hub_link.hpp"
#include "bridge/src/pairing.hpp"
#include "bridge/src/status.hpp"
#include "common/blocking.hpp"

#include <boost/json/parse.hpp>

namespace zx::app {

namespace asio = boost::asio;

namespace {

// The page gets exactly the bridge's own JSON, key order included.
boost::json::value status_json(bridge::BridgeStatus status) {
  return boost::json::parse(bridge::write_bridge_status_json(std::move(status)));
}

asio::awaitable<boost::json::value> read_status_json(std::shared_ptr<const bridge::BridgeService> service) {
  co_return status_json(co_await bridge::read_bridge_status(std::move(service)));
}

}  // namespace

boost::json::value bridge_status(const bridge::BridgeService& service) {
  return status_json(bridge::bridge_status_snapshot(service));
}

asio::awaitable<JsonAnswer> bridge_pair(std::shared_ptr<bridge::BridgeHandle> desk, std::string token,
                                        std::string join_url) {
  // Checked on the texts as sent: a trailing blank is part of the token.
  bridge::Pairing pairing{std::move(token), std::move(join_url)};
  if (!bridge::pairing_is_valid(pairing)) co_return std::unexpected(std::string(kPairingRefused));
  // The file is written with an fsync: on the blocking pool.
  auto save = [dir = desk->service->config.data_dir, pairing] { return bridge::save_pairing(dir, pairing); };
  auto saved = co_await run_blocking(std::move(save));
  if (!saved) co_return std::unexpected("Không lưu được mã ghép: " + saved.error());
  co_await bridge::start_hub_link(desk, pairing);
  co_return co_await read_status_json(desk->service);
}

asio::awaitable<JsonAnswer> bridge_unpair(std::shared_ptr<bridge::BridgeHandle> desk) {
  co_await bridge::stop_hub_link(desk);
  auto remove = [dir = desk->service->config.data_dir] { return bridge::delete_pairing(dir); };
  auto deleted = co_await run_blocking(std::move(remove));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  bridge::set_hub_link_status(*desk->service, "unpaired", std::nullopt);
  co_return co_await read_status_json(desk->service);
}

}  // namespace zx::app
