#include "tunnel/socks5_local_answer.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

#include "tunnel/socks5_first_bytes.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::array<std::uint8_t, 2> kNoAuthChosen = {kSocks5Version, kSocks5NoAuth};
// Success, bound to 0.0.0.0:0: the real bound address is the host proxy's
// and only known a round trip later. Browsers do not use it.
constexpr std::array<std::uint8_t, 10> kConnected = {kSocks5Version, 0, 0, 1, 0, 0, 0, 0, 0, 0};

asio::awaitable<bool> tell(Conn& local, asio::const_buffer answer) {
  error_code ec;
  co_await asio::async_write(local, answer, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<std::optional<LocalOpening>> answerLocally(std::shared_ptr<Conn> local, bool optimisticConnect) {
  LocalOpening open;
  Socks5FirstBytes reader;
  bool greeted = false;
  // The reader decides within a greeting and a request (under 520 bytes),
  // so this holds at most that plus one read.
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    error_code ec;
    const std::size_t n =
        co_await local->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    open.ahead.append(reinterpret_cast<const char*>(buf.data()), n);
    reader.feed(std::span<const std::uint8_t>(buf.data(), n));
    if (ec) co_return std::nullopt;

    const auto& greeting = reader.greeting();
    if (!greeting) {
      if (reader.outcome() == Socks5Outcome::Reading) continue;
      co_return open;  // not a greeting: passed on untouched
    }
    // A greeting that wants a password is the host proxy's business.
    if (!greeting->offersNoAuth) co_return open;
    if (!greeted) {
      if (!co_await tell(*local, asio::buffer(kNoAuthChosen))) co_return std::nullopt;
      greeted = true;
    }
    if (reader.outcome() == Socks5Outcome::Reading) continue;  // the request is on its way
    open.answered = Socks5Answered::Greeting;
    if (optimisticConnect && reader.outcome() == Socks5Outcome::Destination && reader.command() == kSocks5Connect) {
      if (!co_await tell(*local, asio::buffer(kConnected))) co_return std::nullopt;
      open.answered = Socks5Answered::GreetingAndConnect;
    }
    co_return open;
  }
}

asio::awaitable<std::shared_ptr<Conn>> openThroughStream(std::shared_ptr<Conn> local, std::shared_ptr<Conn> stream,
                                                         bool optimisticConnect, OpeningCounts counts) {
  auto open = co_await answerLocally(local, optimisticConnect);
  if (!open) co_return nullptr;
  error_code ec;
  co_await asio::async_write(*stream, asio::buffer(open->ahead), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  if (counts.sent != nullptr) counts.sent->fetch_add(open->ahead.size(), std::memory_order_relaxed);
  if (!open->answered) co_return stream;
  co_return std::make_shared<Socks5ReplyFilter>(std::move(stream), *open->answered, counts.answers);
}

}  // namespace veloway::tunnel
