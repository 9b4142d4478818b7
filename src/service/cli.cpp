/*
 * Turns the command line into one of two runs. With the transcribe-file subcommand, it reads one
 * WAV file, transcribes it with the chosen model and writes the text as a single standard-output
 * line. Without it, it runs the request loop over standard input and output. Either way
 * --model-dir is required, and before returning 0 each run waits briefly for queued standard
 * output and standard error.
 */
#include "service/cli.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "engine/engine.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"
#include "service/oneshot_wav.h"
#include "service/stdio_loop.h"
#include "util/log.h"

namespace voxmere::cli {
namespace {

[[noreturn]] void fail_oneshot(const std::string& message) { util::exit_with_line(message); }

void run_oneshot(const std::filesystem::path& model_dir, models::ModelId model, const std::filesystem::path& wav) {
  auto samples = read_oneshot_wav(wav);
  if (!samples) fail_oneshot(samples.error());
  // The seconds figure takes 16000 samples per second, so 48000 samples print as 3.0s.
  util::write_stderr_line(fmt::format("Loaded {} samples ({:.1f}s) from {}", samples->size(),
                                      static_cast<double>(samples->size()) / 16000.0, wav.string()));
  auto text = engine::transcribe(model_dir, model, *samples);
  if (!text) fail_oneshot(fmt::format("Transcription failed: {}", text.error().diagnostic()));
  protocol::write_stdout(*text);
}

// Lines queued before the end are written first; a host that stopped reading holds the exit only briefly.
void drain_before_exit() {
  protocol::drain_output(std::chrono::seconds(1));
  util::flush_stderr(std::chrono::seconds(1));
}

}  // namespace

int run(int argc, char** argv) {
  // A host that closes our standard output must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Quillvane speech-to-text sidecar", "voxmere"};
  std::string model_dir;
  app.add_option("--model-dir", model_dir, "Directory holding the models")->required()->type_name("MODEL_DIR");

  CLI::App* transcribe_file = app.add_subcommand("transcribe-file", "Transcribe a 16 kHz mono WAV file");
  std::string model_text;
  std::string wav;
  CLI::Validator model_check(
      [](std::string& value) {
        auto id = models::parse_cli(value);
        return id ? std::string() : id.error();
      },
      "MODEL");
  transcribe_file->add_option("--model", model_text, "Model to use")->required()->type_name("MODEL")->check(model_check);
  transcribe_file->add_option("--wav", wav, "WAV file")->required()->type_name("WAV");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text or the parse error and returns the status the process then
    // exits with.
    std::exit(app.exit(e));
  }

  std::filesystem::path dir(model_dir);
  if (transcribe_file->parsed()) {
    // The validator has already refused any text that parse_cli rejects, so the dereference has a
    // value.
    run_oneshot(dir, *models::parse_cli(model_text), wav);
    drain_before_exit();
    return 0;
  }
  log_speech("voxmere starting (model dir: {})", dir.string());
  run_stdio_loop(dir);
  drain_before_exit();
  return 0;
}

}  // namespace voxmere::cli
