#pragma once

namespace voxmere::cli {

// Parses the command line and runs the service or the one-shot transcription. Returns the exit status
// when the service loop ends or the one-shot succeeds; one-shot failures end the process with status 1.
int run(int argc, char** argv);

}  // namespace voxmere::cli
