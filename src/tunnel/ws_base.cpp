/*
 * Turns a relay's HTTP address into its WebSocket base and escapes query values, by string work
 * alone.
 */
#include "tunnel/ws_base.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace veloway::tunnel {

std::string WSBase(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.starts_with("https://")) return "wss://" + std::string(address.substr(8));
  if (address.starts_with("http://")) address.remove_prefix(7);
  return "ws://" + std::string(address);
}

std::string queryEscape(std::string_view value) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, opts);
}

}  // namespace veloway::tunnel
