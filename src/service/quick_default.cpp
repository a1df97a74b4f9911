// The default temporary relay: the in-process relay published through a
// Cloudflare quick tunnel, seen by the service through its QuickRelay seam.
#include "service/quick_default.hpp"

#include "quicktunnel/tunnel.hpp"

namespace veloway::service {

namespace {

class QuickTunnelRelay final : public QuickRelay {
 public:
  explicit QuickTunnelRelay(std::unique_ptr<quicktunnel::Tunnel> t) : tunnel_(std::move(t)) {}
  Status Close() override { return tunnel_->Close(); }
  std::string LocalURL() const override { return tunnel_->LocalURL(); }
  std::string PublicURL() const override { return tunnel_->PublicURL(); }

 private:
  std::unique_ptr<quicktunnel::Tunnel> tunnel_;
};

}  // namespace

QuickStarter defaultQuickStarter() {
  return [](const Context& ctx, const std::string& cacheDir,
            const std::string& proxyAddr) -> Result<std::unique_ptr<QuickRelay>> {
    auto t = quicktunnel::Start(ctx, cacheDir, proxyAddr);
    if (!t) return fail(t.error());
    return std::make_unique<QuickTunnelRelay>(std::move(*t));
  };
}

}  // namespace veloway::service
