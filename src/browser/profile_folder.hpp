// The temporary Chrome profile folders: where they live, making one, and
// ending every process that still uses one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway::browser {

// Every profile folder's name starts with this; the sweep at start-up goes by it.
inline constexpr std::string_view kProfilePrefix = "tarnwick-chrome-";

// The program that ends a profile's processes by their command line; found
// in PATH's absolute folders only (findProgram).
inline constexpr std::string_view kPkill = "pkill";

// Leftover profiles one start removes at most: a temporary folder full of
// them must not hold up the window; the rest go at the following starts.
inline constexpr int kMaxSweptPerStart = 16;

// TMPDIR when set and non-empty, else "/tmp".
std::string TempFolder();

// A new, empty folder "<TempFolder()>/tarnwick-chrome-<random>" with mode 0700.
Result<std::string> createProfileFolder();

// The extended regular expression that matches the argument
// "--user-data-dir=<folder>" literally, whatever characters the folder holds,
// and not the argument of a longer folder name that begins the same way.
std::string profilePattern(std::string_view folder);

// Kills (signal 9) every process of this user (real user id) whose command
// line holds the profile argument of `folder`; no-op for an empty folder.
// Waits for `pkill` and ignores its outcome (it fails when nothing matched).
void killProfile(std::string_view folder, const std::string& pkill = std::string(kPkill));

// Removes profile folders left in TempFolder() by an earlier run: ends their
// processes and deletes them. Only real folders (not links) that belong to
// this user count, at most kMaxSweptPerStart of them. Returns how many were
// removed.
int SweepStale(const std::string& pkill = std::string(kPkill));

}  // namespace veloway::browser
