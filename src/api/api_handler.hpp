// The local control API: the thin, stateless layer through which the page
// drives the session service. Each request under /api is matched by exact
// method and path, its small JSON record decoded, exactly one Service
// operation called, and the result written as JSON (errors as plain text).
#pragma once

#include "api/http_message.hpp"

namespace veloway::service {
class Service;
}

namespace veloway::api {

class APIHandler {
 public:
  explicit APIHandler(service::Service& svc) : svc(svc) {}

  // Answers one request whose path begins with "/api". Safe to call from
  // several threads at once: all serialisation happens inside the Service.
  Response Handle(const Request& req) const;

 private:
  service::Service& svc;
};

}  // namespace veloway::api
