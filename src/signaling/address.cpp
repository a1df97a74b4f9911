/*
 * Works on addresses as plain text, without parsing or validating them: a base is trimmed once,
 * and paths and escaped query values are then appended to it.
 */
#include "signaling/address.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace veloway::signaling {

std::string trimTrailingSlashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string queryEscape(std::string_view value) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, opts);
}

namespace {

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

// The base must come without a trailing "/", since "/ws" is appended as is; a base with neither
// scheme is kept unchanged.
std::string hintAddress(std::string_view base, std::string_view roomKey) {
  std::string url(base);
  replaceFirst(url, "https://", "wss://");
  replaceFirst(url, "http://", "ws://");
  return url + "/ws?key=" + queryEscape(roomKey);
}

}  // namespace veloway::signaling
