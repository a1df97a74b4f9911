// Where the partner's traffic goes, for the host: the provider's record of
// each stream's destination, and blocking one for the rest of the session.
#include "service/messages.hpp"
#include "service/service.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {
namespace {

std::vector<DestinationView> toViews(const std::vector<tunnel::DestinationRecord>& records) {
  std::vector<DestinationView> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    out.push_back({r.destination, r.connections, r.bytes, Time::fromSys(r.lastSeen).local(), r.blocked});
  }
  return out;
}

}  // namespace

std::vector<DestinationView> Service::Destinations() const {
  std::lock_guard lock(mu);
  if (!provider) return {};
  return toViews(provider->Destinations());
}

Result<std::vector<DestinationView>> Service::BlockDestination(std::string_view destination) {
  std::lock_guard lock(mu);
  if (!provider) return fail(errNotSharing);
  if (auto blocked = provider->BlockDestination(destination); !blocked) return fail(blocked.error());
  return toViews(provider->Destinations());
}

}  // namespace veloway::service
