// veloway: the desktop program, or with a command (`veloway host`,
// `veloway join`) its terminal face, which never touches the display.
#include "cli.hpp"
#include "cli_options.hpp"
#include "desktop.hpp"

int main(int argc, char** argv) {
  if (veloway::app::wantsCli(argc, argv)) return veloway::app::RunCli(argc, argv);
  return veloway::app::RunDesktop(argc, argv);
}
