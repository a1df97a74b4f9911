// The room API and health endpoints: request in, answer out.
#pragma once

#include <string_view>

#include "server/hub.hpp"
#include "server/reply.hpp"
#include "server/room_request.hpp"

namespace veloway::server {

Reply handleHealth(Hub& hub);
Reply handleCreate(Hub& hub, const roomReq& req);
Reply handleJoin(Hub& hub, const roomReq& req);
Reply handleApprove(Hub& hub, const roomReq& req, std::string_view token);
Reply handleLeave(Hub& hub, const roomReq& req, std::string_view token);
Reply handleStatus(Hub& hub, std::string_view key, std::string_view token);

// The POST gate's answers.
Reply methodNotAllowed();
Reply invalidRequest();

}  // namespace veloway::server
