/*
 * Starts cloudflared and follows its log until both the public address and a registration have
 * appeared, in either order. The process belongs to a local pointer until then, so a return on
 * failure also destroys it and ends its tasks. On success it moves to the caller together with the
 * address.
 */
#include "quicktunnel/launch.hpp"

#include "quicktunnel/env_filter.hpp"
#include "quicktunnel/limits.hpp"
#include "quicktunnel/log_line.hpp"

namespace veloway::quicktunnel {

Result<Launched> launchCloudflared(const Context& ctx, const std::string& bin, const std::string& localURL,
                                   const std::string& proxyAddr) {
  const std::vector<std::string> args = {"tunnel", "--config", "/dev/null", "--no-autoupdate",
                                         "--protocol", "http2", "--url", localURL};
  std::optional<std::vector<std::string>> env;
  if (!proxyAddr.empty()) env = proxiedEnv(currentEnv(), proxyAddr);
  auto started = CloudflaredProcess::Start(bin, args, std::move(env));
  if (!started) return fail(started.error());
  std::unique_ptr<CloudflaredProcess> proc = std::move(*started);

  std::string lastLine, publicURL;
  bool registered = false;
  while (publicURL.empty() || !registered) {
    std::string line;
    const LogQueue::Next next = proc->log().pop(ctx, line);
    if (next == LogQueue::Next::line) {
      const std::string_view trimmed = trimLine(line);
      // Blank lines are passed over, so that an error message ends with the last line that had
      // text.
      if (!trimmed.empty()) lastLine = std::string(trimmed);
      if (auto addr = findTunnelAddress(line)) publicURL = std::move(*addr);
      if (isRegistrationLine(line)) registered = true;
      continue;
    }
    proc->Kill();
    // The result is ignored: the launch has failed whether or not the exit is seen in time.
    proc->WaitExited(kKillWait);
    if (next == LogQueue::Next::ctxDone) {
      // The predefined error is returned just when no text was logged, so a caller comparing with
      // errEdgeTimeout won't match a timeout that carries a log line.
      if (lastLine.empty()) return fail(errEdgeTimeout);
      return fail("quick tunnel timed out (" + lastLine + ")");
    }
    if (lastLine.empty()) return fail(errExitedEarly);
    return fail("cloudflared exited early: " + lastLine);
  }
  // Draining starts after the last pop here, because a second reader of the queue would take lines
  // the loop needs.
  proc->DrainLog();
  return Launched{std::move(proc), std::move(publicURL)};
}

}  // namespace veloway::quicktunnel
