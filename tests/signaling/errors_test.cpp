// Which failures mean "the room is gone", and which connection failures
// are worth one more attempt.
#include <gtest/gtest.h>

#include "signaling/http_error.hpp"
#include "signaling/http_transport.hpp"

namespace veloway::signaling {
namespace {

TEST(SignalingErrors, IsGone) {
  struct Case {
    int status;
    bool gone;
  };
  for (auto tc : std::vector<Case>{{403, true}, {404, true}, {410, true}, {530, true}, {401, false},
                                   {409, false}, {500, false}, {502, false}, {200, false}}) {
    // The status travels as a detail inside the error, so `IsGone` must find it again after `wrap`
    // has put more text in front. Losing it there would make a closed room look like a passing
    // failure.
    Error e = HTTPError{tc.status, "x"}.toError();
    EXPECT_EQ(IsGone(e), tc.gone) << tc.status;
    EXPECT_EQ(IsGone(e.wrap("leave room")), tc.gone) << "wrapped " << tc.status;
  }
  EXPECT_FALSE(IsGone(Error("signaling HTTP 404")));  // the text alone is not an answer
  EXPECT_FALSE(IsGone(Error("connection refused")));
}

TEST(SignalingErrors, TransientTransportErrors) {
  struct Case {
    std::string name;
    Error err;
    bool transient;
  };
  // Two ways lead to a retry: the flag in `TransportFault`, which also has to survive wrapping,
  // and the text. The "reset" and "eof text" cases carry no detail, so only their wording can
  // decide. A refused connection carries the detail with its flag unset and is not retried;
  // neither are timeouts or failed name lookups.
  std::vector<Case> cases = {
      {"end of stream", Error::withDetail("Post \"u\": empty reply from server", TransportFault{true}), true},
      {"wrapped end of stream",
       Error::withDetail("Post \"u\": transfer closed", TransportFault{true}).wrap("create room"), true},
      {"reset", Error("Post \"u\": recv failure: Connection reset by peer"), true},
      {"eof text", Error("Post \"u\": EOF"), true},
      {"refused", Error::withDetail("Post \"u\": failed to connect: Couldn't connect to server", TransportFault{}),
       false},
      {"timeout", Error("Post \"u\": operation timed out after 8000 milliseconds"), false},
      {"dns", Error("Post \"u\": could not resolve host: relay.invalid"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(isTransientNetErr(tc.err), tc.transient) << tc.name;
}

TEST(SignalingErrors, HTTPErrorMessages) {
  // The inner parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces. An empty body leaves out the colon too.
  EXPECT_EQ((HTTPError{404, ""}.message()), "signaling HTTP 404");
  EXPECT_EQ((HTTPError{409, "invalid room state"}.message()), "signaling HTTP 409: invalid room state");
}

}  // namespace
}  // namespace veloway::signaling
