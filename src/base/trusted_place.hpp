// Whether a folder or file may be trusted by this process: settings are read
// from it, or a program in it is run as this user. On a computer with several
// users, a place that someone else owns or may write to can hand this user a
// program or a relay choice of theirs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway {

// `path` must be a folder of this user (or of root, who can change anything
// anyway) that neither group nor others may write to. With `tighten`, a
// folder of this user that others may write to loses those write permissions
// first. A failure names `what` and the folder, and says what is wrong, e.g.
// "settings folder /x belongs to another user (uid 1001)".
Status checkTrustedFolder(const std::string& path, std::string_view what, bool tighten);

// The same for a program: a regular file of this user or of root that
// neither group nor others may write to, in a folder that passes
// checkTrustedFolder (never tightened here).
Status checkTrustedProgram(const std::string& path);

}  // namespace veloway
