#include "service/quick_default.hpp"

namespace veloway::service {

// TODO(quicktunnel): adapt quicktunnel::Start to QuickRelay here once that area is merged.
QuickStarter defaultQuickStarter() { return {}; }

}  // namespace veloway::service
