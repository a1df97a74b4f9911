// The machine's own public address as seen on a direct connection, for
// comparing with the exit address of a proxy or of the tunnel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veloway::network {

inline const Error errInvalidPublicIP = Error::define("invalid public IP response");

class Resolver {
 public:
  // Asks the two endpoints in this order; the second only when the first gave
  // no HTTP answer at all.
  explicit Resolver(std::vector<std::string> endpoints);

  // The address text as the endpoint wrote it (white space trimmed). Safe to
  // call from several threads at once.
  Result<std::string> GetPublicIP(const Context& ctx) const;

 private:
  struct Shared;
  std::vector<std::string> endpoints_;
  std::shared_ptr<Shared> shared_;  // connection cache kept between lookups
};

// The resolver over the two public IP echo services.
Resolver NewResolver();

}  // namespace veloway::network
