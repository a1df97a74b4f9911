/*
 * Sets up and watches rooms on the relay through blocking HTTP calls. Each room function builds a
 * URL and, except for status, a JSON body, then hands them to one helper that returns parsed JSON
 * or an error. Creating or joining yields a key and a token, which the approve and status calls
 * then need. Nothing is kept between calls: each one opens and frees its own curl handle.
 */
#include "room_api.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/json.hpp"
#include "base/random.hpp"

namespace dpbench {

namespace {

using veloway::fail;
using veloway::Json;
using veloway::Result;

// libcurl may call this several times for one answer, so chunks are appended. Returning anything
// but size * n would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; a body makes it a POST. Non-200 answers become errors that
// carry the relay's message.
Result<Json> call(const std::string& url, const std::string& token, const Json* body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);
  std::string text = body ? veloway::dumpJson(*body) : "";
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // curl keeps only the pointer, so text has to live until the transfer ends. Without a body the
  // request stays a GET.
  if (body) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
  if (auto rc = curl_easy_perform(curl.get()); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  long status = 0;
  // A finished transfer is CURLE_OK even for a 404, so the HTTP status needs its own check.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail("HTTP " + std::to_string(status) + ": " + answer);
  return veloway::parseJson(answer);
}

// Passes a failed call's error on and refuses empty values, so a RoomAccess from here has both key
// and token filled.
Result<RoomAccess> accessFrom(const Result<Json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  auto key = veloway::stringField(*answer, "roomKey");
  auto token = veloway::stringField(*answer, "token");
  if (!key || !token || key->empty() || token->empty()) return fail("room answer without key or token");
  return RoomAccess{*key, *token};
}

}  // namespace

Result<RoomAccess> createRoom(const std::string& relay) {
  Json body{{"exitIp", ""}, {"requestId", veloway::randHex(16)}};
  return accessFrom(call(relay + "/api/v1/rooms/create", "", &body));
}

Result<RoomAccess> joinRoom(const std::string& relay, const std::string& key) {
  Json body{{"joinId", veloway::randHex(16)}, {"roomKey", key}};
  return accessFrom(call(relay + "/api/v1/rooms/join", "", &body));
}

veloway::Status approveRoom(const std::string& relay, const RoomAccess& room) {
  Json body{{"roomKey", room.key}};
  if (auto r = call(relay + "/api/v1/rooms/approve", room.token, &body); !r) return std::unexpected(r.error());
  return {};
}

Result<RoomStatus> roomStatus(const std::string& relay, const RoomAccess& room) {
  // Room keys are base32 and a dash: nothing to escape in a query.
  auto r = call(relay + "/api/v1/rooms/status?key=" + room.key, room.token, nullptr);
  if (!r) return std::unexpected(r.error());
  RoomStatus s;
  // An answer lacking these fields still succeeds, with an empty state and the provider offline,
  // so a caller waiting for ACTIVE keeps waiting.
  s.state = veloway::stringField(*r, "state").value_or("");
  s.providerOnline = r->value("providerOnline", false);
  return s;
}

}  // namespace dpbench
