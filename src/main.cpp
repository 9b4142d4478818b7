#include "cli.h"

int main(int argc, char** argv) { return voxmere::cli::run(argc, argv); }
