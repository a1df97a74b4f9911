// The session service's own messages: what the page shows (and translates
// by their exact text) when an operation fails, and the sentences it puts
// into the network view and the end record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/quick_relay.hpp"

namespace veloway::service {

// Shared by hosting and joining.
inline const Error errLeaveFirst = Error::define("leave the current session first");
inline const Error errInvalidRoomResponse = Error::define("invalid server room response");
inline const Error errNoRoomToken =
    Error::define("signaling server is outdated (no room token); redeploy tarnwick-server");

// Hosting.
inline const Error errQuickUnavailable =
    Error::define("quick tunnel is unavailable in this build: choose My Cloudflare Worker under Relay");
inline const Error errNoRelay = Error::define("no relay configured");
inline const Error errNoJoinRequest = Error::define("no join request to approve");
inline const Error errRoomGoneOnApprove = Error::define("the room is no longer available");
inline const Error errSessionChanged = Error::define("session changed during approval");

// Joining.
inline const Error errNoInviteRelay = Error::define(
    "this invite has no relay address and this build has no default relay; ask the host for the full invite");
inline const Error errRoomNotFoundOrExpired = Error::define("room not found or expired");
inline const Error errRoomTaken = Error::define("this room already has another participant");

// The browser gate.
inline const Error errBrowserNotParticipant = Error::define("browser is only available to an approved participant");
inline const Error errBrowserNotVerified =
    Error::define("the host's network is not verified yet; browser stays blocked");

// Relay choice.
inline const Error errUnknownRelayMode = Error::define("unknown relay mode");
inline const Error errNoDefaultRelay = Error::define("this build has no default relay");
inline constexpr std::string_view kNoDefaultRelayHealth = "no default relay in this build";
inline constexpr std::string_view kWorkerOfflinePrefix = "Worker is offline or not a Tarnwick relay: ";

// The host's speed limit.
inline const Error errLimitOutOfRange = Error::define(
    "the speed limit must be 0 (off) or between 65536 bytes per second (64 KiB/s) and 10000000000 (10 GB/s)");
inline constexpr std::string_view kLimitNotKept = "the limit applies now but was not kept for the next session";

// Destinations.
inline const Error errNotSharing = Error::define("there is no shared session to block a destination in");

// The local proxy used when the host names none.
inline constexpr std::string_view kDefaultProxyAddress = "127.0.0.1:7890";

// The warning of a host whose proxy leaves by this machine's own address
// names the machine as its platform does: sameExitWarningText() in
// service/this_machine.hpp.

// Network view messages.
inline constexpr std::string_view kCannotShare = "Cannot start sharing: ";
inline constexpr std::string_view kCannotOpenPort = "Cannot open local tunnel port: ";
inline constexpr std::string_view kVerifying = "Verifying the host's network exit…";
inline constexpr std::string_view kLostHostNetwork =
    "Lost the host's network. Browser traffic is blocked until it recovers.";
inline constexpr std::string_view kNoInternetThroughHost = "Cannot reach the internet through the host: ";
inline constexpr std::string_view kRelayLinkDown = "Relay link down, reconnecting (partner traffic is blocked): ";
inline constexpr std::string_view kSameIPWarning =
    "The host's exit IP is the same as your own public IP (same network or VPN node?).";
inline constexpr std::string_view kSyncUnavailable = "Signaling unavailable; retrying";
// Host: its own proxy stopped answering while it shares; the probe's error follows.
inline constexpr std::string_view kProxyDown = "Your local proxy is not answering; sharing is broken until it is back: ";

// End reasons.
inline constexpr std::string_view kReasonUserLeft = "You ended the session.";
inline constexpr std::string_view kReasonPartnerGone = "Your partner left or the room expired.";
inline constexpr std::string_view kReasonDeclined = "The host declined or closed the room.";
inline constexpr std::string_view kReasonHostEnded = "The host ended the session or the room expired.";
inline constexpr std::string_view kReasonLostContact =
    "Lost contact with the signaling server for over a minute; access was revoked.";
// This side itself went silent (the machine slept or lost its network) for
// longer than the relay keeps a silent party, so the relay let the room go.
inline constexpr std::string_view kReasonAwayPartner =
    "You were away (asleep or offline) for too long and the room expired. Join again with the same invite; the "
    "host approves again.";
inline constexpr std::string_view kReasonAwayHost =
    "You were away (asleep or offline) for too long and the room expired. Create a new room to share again.";

// Cleanup steps.
inline constexpr std::string_view kStepStopSharingCut = "Stop sharing your proxy (all partner connections cut)";
inline constexpr std::string_view kStepStopSharing = "Stop sharing your proxy";
inline constexpr std::string_view kStepClosePort = "Close the encrypted tunnel port";
inline constexpr std::string_view kStepQuitChromeDelete = "Quit the temporary Chrome and delete its profile";
inline constexpr std::string_view kStepQuitChrome = "Quit the temporary Chrome";
inline constexpr std::string_view kStepCloseRoom = "Close the room on the server";
inline constexpr std::string_view kCloseRoomRetry = "will retry; the server also drops it within 45s of no contact";
inline std::string destroyQuickStep() { return "Destroy temporary " + std::string(kQuickTunnelDomain) + " tunnel"; }

}  // namespace veloway::service
