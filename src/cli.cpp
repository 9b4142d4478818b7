#include "cli.h"
namespace voxmere::cli { int run(int, char**) { return 0; } }
