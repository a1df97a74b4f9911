#include "tunnel/socks5_proxy_pacer.hpp"

#include <array>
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

// Reads at least `need` bytes of the proxy's answer, passing each piece on.
asio::awaitable<bool> passAnswer(Conn& proxy, Conn& partner, std::size_t need,
                                 const std::function<void(std::size_t)>& passed) {
  std::array<std::uint8_t, 512> buf{};
  for (std::size_t got = 0; got < need;) {
    error_code ec;
    const std::size_t n =
        co_await proxy.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      if (!co_await writeTo(partner, buf.data(), n)) co_return false;
      passed(n);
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
  if (!co_await writeTo(proxy, first, at) || !co_await passAnswer(proxy, partner, kMethodReply, passed)) co_return false;
  if (opening.outcome() != Socks5Outcome::Destination) co_return co_await writeTo(proxy, first + at, n - at);
  // The request; then whatever follows it only once the proxy answered it.
  const std::size_t end = opening.taken();
  if (!co_await writeTo(proxy, first + at, end - at) || !co_await passAnswer(proxy, partner, 1, passed)) co_return false;
  co_return co_await writeTo(proxy, first + end, n - end);
}

}  // namespace veloway::tunnel
