/*
 * Turns the command line and one environment variable into settings for the development server.
 * parseOptions walks the arguments once, first separating name from value and then matching the
 * name; the first bad argument fails the whole parse. The environment hook is lenient instead and
 * falls back to no delay.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace veloway::devserver {

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad argument after --help is still an error.
      o.help = true;
      continue;
    }
    std::string value;
    // Splits at the first '=' only: "--chrome=/a=b" gives the name "--chrome" and the value
    // "/a=b".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg.starts_with("--")) {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      // The next argument is taken whatever it looks like, even if it starts with "--".
      value = args[++i];
    } else {
      return fail("unexpected argument " + arg);
    }
    if (arg == "--listen") {
      auto addr = parseLoopbackListen(value);
      if (!addr) return fail(addr.error());
      o.listen = *addr;
    } else if (arg == "--exit-ip-url") {
      o.exitIPURLs.push_back(value);
    } else if (arg == "--public-ip-url") {
      o.publicIPURLs.push_back(value);
    } else if (arg == "--chrome") {
      o.chrome = value;
    } else if (arg == "--probe-port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The end check refuses trailing text: "80x" parses as 80 but stops before the x.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
        return fail("invalid --probe-port " + value);
      }
      o.probePorts.push_back(static_cast<uint16_t>(port));
    } else {
      return fail("unknown option " + arg);
    }
  }
  return o;
}

std::chrono::milliseconds providerHoldBackFromEnv() {
  const char* raw = std::getenv(kProviderHoldBackEnv);
  if (raw == nullptr) return std::chrono::milliseconds(0);
  const std::string_view value(raw);
  unsigned ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // At most a minute: a hook for tests, not a way to stall a session.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms > 60000) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace veloway::devserver
