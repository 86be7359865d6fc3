#include "app/src/pairing_commands.hpp"

#include "bridge/src/hub_link.hpp"
#include "bridge/src/pairing.hpp"
#include "bridge/src/status.hpp"

#include <boost/json/parse.hpp>

namespace zx::app {

namespace asio = boost::asio;

boost::json::value bridge_status(const bridge::BridgeService& service) {
  // The page gets exactly the bridge's own JSON, key order included.
  return boost::json::parse(bridge::write_bridge_status_json(bridge::bridge_status_snapshot(service)));
}

asio::awaitable<JsonAnswer> bridge_pair(std::shared_ptr<bridge::BridgeHandle> desk, std::string token,
                                        std::string join_url) {
  // Checked on the texts as sent: a trailing blank is part of the token.
  bridge::Pairing pairing{std::move(token), std::move(join_url)};
  if (!bridge::pairing_is_valid(pairing)) co_return std::unexpected(std::string(kPairingRefused));
  if (auto saved = bridge::save_pairing(desk->service->config.data_dir, pairing); !saved)
    co_return std::unexpected("Không lưu được mã ghép: " + saved.error());
  co_await bridge::start_hub_link(desk, pairing);
  co_return bridge_status(*desk->service);
}

asio::awaitable<JsonAnswer> bridge_unpair(std::shared_ptr<bridge::BridgeHandle> desk) {
  co_await bridge::stop_hub_link(desk);
  if (auto deleted = bridge::delete_pairing(desk->service->config.data_dir); !deleted)
    co_return std::unexpected(std::move(deleted.error()));
  bridge::set_hub_link_status(*desk->service, "unpaired", std::nullopt);
  co_return bridge_status(*desk->service);
}

}  // namespace zx::app
