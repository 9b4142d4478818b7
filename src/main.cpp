#include <cstdlib>

#include "service/cli.h"

int main(int argc, char** argv) {
  int status = voxmere::cli::run(argc, argv);
  // Exit at once: worker threads may still run, and static destructors must not run under them.
  std::_Exit(status);
}
