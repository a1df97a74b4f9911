#include "tunnel/socks5_proxy_pacer.hpp"

#include <array>
#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>

#include "tunnel/socks5_first_bytes.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kMethodReply = 2;

asio::awaitable<bool> writeTo(Conn& to, const std::uint8_t* data, std::size_t n) {
  error_code ec;
  if (n > 0) co_await asio::async_write(to, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Reads at least `need` bytes of the proxy's answer, passing each piece on;
// `held` (answered earlier) goes in front of the first piece, or alone when
// the proxy fails first.
asio::awaitable<bool> passAnswer(Conn& proxy, Conn& partner, std::size_t need,
                                 const std::function<void(std::size_t)>& passed,
                                 std::span<const std::uint8_t> held = {}) {
  std::array<std::uint8_t, 512 + kMethodReply> buf{};
  std::copy(held.begin(), held.end(), buf.begin());
  std::size_t front = held.size();
  for (std::size_t got = 0; got < need;) {
    error_code ec;
    const std::size_t n = co_await proxy.async_read_some(asio::buffer(buf.data() + front, buf.size() - front),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (front + n > 0) {
      if (!co_await writeTo(partner, buf.data(), front + n)) co_return false;
      passed(front + n);
      front = 0;
    }
    if (ec) co_return false;
    got += n;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> writeOpeningToProxy(Conn& partner, Conn& proxy, const std::uint8_t* first, std::size_t n,
                                          const std::function<void(std::size_t)>& passed) {
  Socks5FirstBytes opening;
  opening.feed(std::span(first, n));
  const auto& greeting = opening.greeting();
  if (!greeting || greeting->length == n) co_return co_await writeTo(proxy, first, n);
  std::size_t at = greeting->length;
  if (!co_await writeTo(proxy, first, at)) co_return false;
  if (opening.outcome() != Socks5Outcome::Destination) {
    if (!co_await passAnswer(proxy, partner, kMethodReply, passed)) co_return false;
    co_return co_await writeTo(proxy, first + at, n - at);
  }
  // A request follows: the partner (or its application) waits for the
  // CONNECT's answer anyway, so a method reply that accepts goes along with
  // it, one message across the relay instead of two. Any other reply is
  // passed on at once, as it comes.
  std::array<std::uint8_t, kMethodReply> method{};
  error_code ec;
  co_await asio::async_read(proxy, asio::buffer(method), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const bool accepted = method[0] == kSocks5Version && method[1] == kSocks5NoAuth;
  if (!accepted) {
    if (!co_await writeTo(partner, method.data(), method.size())) co_return false;
    passed(method.size());
  }
  // The request; then whatever follows it only once the proxy answered it.
  const std::size_t end = opening.taken();
  if (!co_await writeTo(proxy, first + at, end - at) ||
      !co_await passAnswer(proxy, partner, 1, passed, accepted ? std::span(method) : std::span<std::uint8_t>()))
    co_return false;
  co_return co_await writeTo(proxy, first + end, n - end);
}

}  // namespace veloway::tunnel
