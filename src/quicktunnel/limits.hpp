// The quick tunnel's durations and sizes, and the errors that leave it.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/error.hpp"

namespace veloway::quicktunnel {

using namespace std::chrono_literals;

inline constexpr auto kHeaderTimeout = 10s;        // the relay HTTP server's limit for request headers
inline constexpr auto kFirstLaunchWait = 14s;      // cloudflared started with the environment unchanged
inline constexpr auto kSecondLaunchWait = 16s;     // cloudflared started through the local proxy
inline constexpr auto kPublicReadyWait = 5s;       // total wait for the public address to answer
inline constexpr auto kProbeTimeout = 2s;          // each readiness probe
inline constexpr auto kProbePause = 350ms;         // between readiness rounds
inline constexpr std::size_t kProbeBodyLimit = 256;
inline constexpr std::size_t kLogQueueSize = 64;
inline constexpr std::size_t kMaxLogLine = 64 * 1024;
inline constexpr auto kDownloadTimeout = 90s;
inline constexpr auto kTLSHandshakeTimeout = 15s;  // connection set-up of the download and probe clients
inline constexpr std::size_t kMaxBinaryBytes = 83'886'080;  // 80 MiB, downloaded or extracted
inline constexpr auto kKillWait = 2s;              // cloudflared's exit after SIGKILL at teardown
inline constexpr auto kShutdownGrace = 1s;         // the relay HTTP server's graceful shutdown

inline const Error errNoCacheDir = Error::define("cloudflared not found and no cache directory available");
inline const Error errNotInArchive = Error::define("cloudflared binary not found in archive");
inline const Error errEdgeTimeout = Error::define("quick tunnel timed out waiting for Cloudflare edge");
inline const Error errExitedEarly = Error::define("cloudflared exited before registering tunnel");

}  // namespace veloway::quicktunnel
