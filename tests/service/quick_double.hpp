// A temporary relay for tests: the project's relay on loopback, reported
// under a public address of the test's choice, counting its closes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "server/server.hpp"
#include "service/quick_relay.hpp"

namespace veloway::service::testing {

struct QuickRecord {
  std::atomic<int> started{0};
  std::atomic<int> closed{0};
};

class LoopbackQuickRelay : public QuickRelay {
 public:
  LoopbackQuickRelay(std::unique_ptr<server::Server> srv, std::string local, std::string pub,
                     std::shared_ptr<QuickRecord> record)
      : srv_(std::move(srv)), local_(std::move(local)), public_(std::move(pub)), record_(std::move(record)) {}
  Status Close() override {
    ++record_->closed;
    if (srv_) srv_->Close();
    return {};
  }
  std::string LocalURL() const override { return local_; }
  std::string PublicURL() const override { return public_; }

 private:
  std::unique_ptr<server::Server> srv_;
  std::string local_, public_;
  std::shared_ptr<QuickRecord> record_;
};

// Starts the project's relay; the public address is the loopback one
// unless one is given (then the partner cannot reach it).
inline QuickStarter loopbackQuickStarter(std::shared_ptr<QuickRecord> record, std::string publicURL = {}) {
  return [record, publicURL](const Context&, const std::string&,
                             const std::string&) -> Result<std::unique_ptr<QuickRelay>> {
    auto srv = server::Server::Start();
    if (!srv) return fail(srv.error());
    ++record->started;
    const std::string local = (*srv)->URL();
    return std::make_unique<LoopbackQuickRelay>(std::move(*srv), local, publicURL.empty() ? local : publicURL,
                                                record);
  };
}

// A "temporary relay" that is some other relay (a fake), for failures
// after the start.
inline QuickStarter fixedQuickStarter(std::shared_ptr<QuickRecord> record, std::string localURL,
                                      std::string publicURL) {
  return [record, localURL, publicURL](const Context&, const std::string&,
                                       const std::string&) -> Result<std::unique_ptr<QuickRelay>> {
    ++record->started;
    return std::make_unique<LoopbackQuickRelay>(nullptr, localURL, publicURL, record);
  };
}

}  // namespace veloway::service::testing
