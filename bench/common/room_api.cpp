/*
 * Turns room operations into JSON requests over libcurl and their answers into structs or errors.
 * Each method builds a body or query and hands it to call(), which does the transfer and the
 * status check; accessFrom() or the method itself then reads the fields. The methods share one
 * curl handle, whose options persist between requests, so calls on one client must not overlap.
 * The free functions run the same methods on a temporary client.
 */
#include "room_api.hpp"

#include "base/json.hpp"
#include "base/random.hpp"

namespace benchlib {

namespace {

using veloway::fail;
using veloway::Json;
using veloway::Result;

// libcurl may deliver one answer in several pieces, so this appends. Returning anything but size *
// n would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// An error from the request passes through unchanged; a missing or empty field also fails, so a
// successful result has both strings filled.
Result<RoomAccess> accessFrom(const Result<std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  auto json = veloway::parseJson(*answer);
  if (!json) return std::unexpected(json.error());
  auto key = veloway::stringField(*json, "roomKey");
  auto token = veloway::stringField(*json, "token");
  if (!key || !token || key->empty() || token->empty()) return fail("room answer without key or token");
  return RoomAccess{*key, *token};
}

}  // namespace

// A failed curl_easy_init leaves curl_ null, which call() reports as an error on each request.
RoomClient::RoomClient(std::string relay) : relay_(std::move(relay)), curl_(curl_easy_init(), curl_easy_cleanup) {}

// One request; a body makes it a POST. Non-200 answers become errors that
// carry the relay's message.
Result<std::string> RoomClient::call(const std::string& path, const std::string& token, const std::string* body) {
  CURL* c = curl_.get();
  if (!c) return fail("curl init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);
  std::string url = relay_ + path;
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // curl keeps only pointers to the header list, the answer and the body, so all three must
  // outlive the transfer, and each call sets its own again.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
  } else {
    // Switches the reused handle back to GET after an earlier POST.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (auto rc = curl_easy_perform(c); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status still counts as CURLE_OK above, so it needs its own test.
  if (status != 200) return fail("HTTP " + std::to_string(status) + ": " + answer);
  return answer;
}

Result<RoomAccess> RoomClient::createRoom() {
  std::string body = veloway::dumpJson(Json{{"exitIp", ""}, {"requestId", veloway::randHex(16)}});
  return accessFrom(call("/api/v1/rooms/create", "", &body));
}

Result<RoomAccess> RoomClient::joinRoom(const std::string& key) {
  std::string body = veloway::dumpJson(Json{{"joinId", veloway::randHex(16)}, {"roomKey", key}});
  return accessFrom(call("/api/v1/rooms/join", "", &body));
}

// Only success matters here; the answer's body is dropped.
veloway::Status RoomClient::approveRoom(const RoomAccess& room) {
  std::string body = veloway::dumpJson(Json{{"roomKey", room.key}});
  if (auto r = call("/api/v1/rooms/approve", room.token, &body); !r) return std::unexpected(r.error());
  return {};
}

Result<RoomStatus> RoomClient::roomStatus(const RoomAccess& room) {
  // Room keys are base32 and a dash: nothing to escape in a query.
  auto r = call("/api/v1/rooms/status?key=" + room.key, room.token, nullptr);
  if (!r) return std::unexpected(r.error());
  auto json = veloway::parseJson(*r);
  if (!json) return std::unexpected(json.error());
  RoomStatus s;
  // A missing state becomes an empty string, not an error.
  s.state = veloway::stringField(*json, "state").value_or("");
  s.providerOnline = json->value("providerOnline", false);
  return s;
}

Result<RoomAccess> createRoom(const std::string& relay) { return RoomClient(relay).createRoom(); }

Result<RoomAccess> joinRoom(const std::string& relay, const std::string& key) {
  return RoomClient(relay).joinRoom(key);
}

veloway::Status approveRoom(const std::string& relay, const RoomAccess& room) {
  return RoomClient(relay).approveRoom(room);
}

Result<RoomStatus> roomStatus(const std::string& relay, const RoomAccess& room) {
  return RoomClient(relay).roomStatus(room);
}

}  // namespace benchlib
