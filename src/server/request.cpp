/*
 * Turns the raw request target, query and Authorization header into plain strings. Splitting comes
 * before percent-decoding throughout, so an escaped delimiter stays data.
 */
#include "server/request.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <algorithm>
#include <cctype>

namespace veloway::server {

namespace {

// None for a malformed escape such as "%zz"; decode_view is built only from text that passed this
// check.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  auto pv = boost::urls::make_pct_string_view(s);
  if (!pv) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plusIsSpace;
  boost::urls::decode_view dv(*pv, opt);
  return std::string(dv.begin(), dv.end());
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  Target t;
  // The absolute form a proxy may send: only the path and query count.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), target.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      // A host followed by "/a?b=1" leaves "/a?b=1"; a bare host becomes "/".
      size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  std::string_view path = target;
  // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1", since the escaped question mark is
  // decoded only after the split. The query stays encoded for queryValue.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    t.rawQuery = std::string(target.substr(q + 1));
  }
  auto p = unescape(path, false);
  if (!p) return std::nullopt;
  t.path = std::move(*p);
  return t;
}

// For "a=1%262&b=3" the name "a" yields "1&2". A missing parameter and an empty one both give "",
// so callers cannot tell them apart.
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    if (auto amp = rawQuery.find('&'); amp != std::string_view::npos) {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    } else {
      rawQuery = {};
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = unescape(k, true);
    if (!key) continue;
    auto value = unescape(v, true);
    if (!value) continue;
    if (*key == name) return *value;
  }
  return "";
}

std::string bearer(const Request& req) {
  auto it = req.find(beast::http::field::authorization);
  if (it == req.end()) return "";
  std::string_view h = it->value();
  constexpr std::string_view prefix = "Bearer ";
  // The match is case-sensitive: "Bearer abc" gives "abc", while "bearer abc" comes back whole.
  if (h.size() > prefix.size() - 1 && h.starts_with(prefix)) return std::string(h.substr(prefix.size()));
  return std::string(h);
}

}  // namespace veloway::server
