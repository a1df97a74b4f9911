// The host's destination table under a partner that opens streams to
// 100,000 distinct destinations: each stream's first bytes go through the
// same tap the provider uses (SOCKS5 greeting and request, read as they
// pass), and the table's entries, its own estimate of its memory and the
// heap it actually holds are printed as RESULT lines.
//
//   dp_desttable [--streams N]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/destination_table.hpp"
#include "tunnel/destination_tap.hpp"

namespace tunnel = veloway::tunnel;

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

// A greeting and a CONNECT request for a domain name and port.
std::string socksRequest(const std::string& name, uint16_t port) {
  std::string r("\x05\x01\x00\x05\x01\x00\x03", 7);
  r.push_back(static_cast<char>(name.size()));
  r += name;
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

void run(const char* shape, int streams, const std::function<std::string(int)>& name) {
  const std::size_t before = heapInUse();
  auto table = std::make_unique<tunnel::DestinationTable>();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; ++i) {
    const std::string bytes = socksRequest(name(i), 443);
    tunnel::DestinationTap tap(*table, {});
    tap.passed(bytes.size());
    tap.look({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    tap.passed(1000);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t held = heapInUse() - before;
  std::printf("RESULT\tdesttable_%s\tentries\t%zu\n", shape, table->size());
  std::printf("RESULT\tdesttable_%s\tapprox_KiB\t%.1f\n", shape, table->approxBytes() / 1024.0);
  std::printf("RESULT\tdesttable_%s\theap_KiB\t%.1f\n", shape, held / 1024.0);
  std::printf("RESULT\tdesttable_%s\tus_per_stream\t%.2f\n", shape, seconds * 1e6 / streams);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--streams") streams = std::stoi(argv[i + 1]);
  }
  run("short", streams, [](int i) { return "host" + std::to_string(i) + ".example.com"; });
  run("longest", streams, [](int i) { return std::to_string(i) + std::string(250 - std::to_string(i).size(), 'a') + ".io.x"; });
  // Bytes that are not valid UTF-8 come out escaped, four times as long.
  run("escaped", streams, [](int i) { return std::to_string(i) + std::string(255 - std::to_string(i).size(), '\xff'); });
}
