// The desktop program with one addition for the window tests: before its
// window opens it joins the room of the invite given as its only argument,
// so that a test can close a window while a session runs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: window_session_app INVITE\n", stderr);
    return 2;
  }
  std::string invite = argv[1];
  int shellArgc = 1;
  return veloway::app::RunDesktop(shellArgc, argv, [&](veloway::service::Service& svc) {
    if (auto joined = svc.JoinRoom(invite); !joined) {
      std::fprintf(stderr, "join: %s\n", joined.error().message().c_str());
      std::_Exit(3);
    }
  });
}
