#include <cstdlib>

#include "service/cli.h"
#include "service/process_start.h"

int main(int argc, char** argv) {
  voxmere::service::configure_process();
  int status = voxmere::cli::run(argc, argv);
  // Exit at once: worker threads may still run, and static destructors must not run under them.
  std::_Exit(status);
}
