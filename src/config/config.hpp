// The saved relay choice and the folder and file it lives in.
//
// The file is read once at start and written whole on every change, always
// by replacing it atomically, so a reader sees either the old or the new
// settings. Nothing in a damaged or hand-edited file can stop start-up:
// Load falls back to the defaults field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway::config {

inline constexpr std::string_view ModeQuick = "quick";
inline constexpr std::string_view ModePublic = "public";
inline constexpr std::string_view ModeCustom = "custom";

inline constexpr std::string_view ConfigDirEnv = "TARNWICK_CONFIG_DIR";
inline constexpr std::string_view ConfigDirName = "Tarnwick";
inline constexpr std::string_view ConfigFileName = "config.json";

// A file this large is not ours; it is ignored rather than read into memory.
inline constexpr size_t MaxConfigFileBytes = 64 * 1024;

inline const Error ErrNoSettingsDir = Error::define("no settings directory");

// The host's speed limit, in bytes per second for both directions
// together: 0 (none) or within these bounds. Below the lower one a page
// would take seconds to load; above the upper one no line needs a limit.
inline constexpr uint64_t MinLimitBytesPerSecond = 64 * 1024;
inline constexpr uint64_t MaxLimitBytesPerSecond = 10'000'000'000;

struct Config {
  std::string relayMode{ModePublic};  // "quick", "public" or "custom"
  std::string customWorkerURL;        // canonical relay address or empty
  uint64_t limitBytesPerSecond = 0;   // the host's speed limit; 0: none

  bool operator==(const Config&) const = default;
};

// The settings folder: $TARNWICK_CONFIG_DIR when set and non-empty (used as
// given), else the per-user configuration folder joined with "Tarnwick".
// Fails only when no home directory is known.
Result<std::string> Dir();

// Whether the settings folder may be trusted: this user's (or root's) and not
// writable by group or others; a folder of this user that others may write
// to is tightened first. The error names the folder and what is wrong.
Status checkSettingsFolder(std::string_view folder);

// The saved settings, or the defaults for whatever cannot be used (a folder
// that fails checkSettingsFolder included). Never fails.
Config Load(std::string_view folder);

// Writes the record as given (callers pass normalised values): folders made
// 0700, the file 0600, replaced atomically through a temporary sibling of a
// name of its own (saves at once never share one); fails
// when the folder fails checkSettingsFolder.
Status Save(std::string_view folder, const Config& cfg);

// The exact bytes of the settings file for a record.
std::string encodeConfig(const Config& cfg);

}  // namespace veloway::config
