// veloway: the desktop program. Everything it does is in RunDesktop.
#include "desktop.hpp"

int main(int argc, char** argv) { return veloway::app::RunDesktop(argc, argv); }
