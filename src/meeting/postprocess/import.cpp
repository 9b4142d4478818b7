#include "meeting/postprocess/import.h"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "meeting/folder/dir_claim.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/folder/recording_dir.h"
#include "meeting/postprocess/import_decode.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/leftover_spool.h"
#include "meeting/spool/leftover_temporaries.h"
#include "meeting/spool/mix.h"

namespace voxmere::meeting::import {
namespace fs = std::filesystem;

namespace {

// The directories that creating `path` would make, deepest first.
std::vector<fs::path> missing_directories(const fs::path& path) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = path; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  return missing;
}

// Where the decoded audio is staged: <dir>/import-audio/audio/, each folder opened without following
// a link. A user's own import-audio/ is used as it is and kept; when its audio/ is theirs, the import
// stages in a folder of its own name beside it, so nothing of theirs is moved or removed.
struct Staging {
  FolderFd root;
  FolderFd folder;  // import-audio/
  FolderFd audio;   // the staged audio folder, always made by this import
  std::string audio_name;
  bool moved = false;  // the staged folder is <dir>/audio now

  static Result<Staging> make(const fs::path& dir, const FolderFd* claimed) {
    auto fail = [](const FolderError& error) {
      return tl::make_unexpected(TranscriptionError::audio(error.text()));
    };
    auto root = claimed ? claimed->again() : FolderFd::open(dir, FolderFd::Make::IfMissing);
    if (!root) return fail(root.error());
    auto folder = root->sub("import-audio", FolderFd::Make::IfMissing);
    if (!folder) return fail(folder.error());
    std::string name = "audio";
    auto audio = folder->sub(name, FolderFd::Make::Fresh);
    for (unsigned n = 0; !audio && audio.error().error == EEXIST && n < 1000; ++n) {
      name = fmt::format("audio.tmp-{}-{}", ::getpid(), n);
      audio = folder->sub(name, FolderFd::Make::Fresh);
    }
    if (!audio) return fail(audio.error());
    return Staging{std::move(*root), std::move(*folder), std::move(*audio), std::move(name)};
  }

  // Takes away what the import made here: the staged file and folder, and import-audio/ when the
  // import made it and it is empty.
  void remove() {
    if (!moved) {
      (void)audio.remove_file("mixed.wav");
      (void)folder.remove_folder_if_empty(audio_name);
    }
    if (folder.made()) (void)root.remove_folder_if_empty("import-audio");
    (void)root.sync();
  }
};

// Decodes the file straight into the staged mixed.wav (synced under a temporary name, then named),
// then moves the staged audio folder to <dir>/audio in one rename (the recording folder synced after
// it), so `dir` never holds half an import. The staging is made when the first converted samples
// arrive and its own parts are gone afterwards in every case; a failed import also removes the
// folders it made for it, so the directory stays as it was. Returns the 16 kHz sample count.
Result<std::uint64_t> decode_and_save(const fs::path& source_path, const std::string& extension, const fs::path& dir,
                                      const FolderFd* claimed) {
  auto decoder = open_ffmpeg_decoder(source_path, extension);
  if (!decoder) return tl::make_unexpected(decoder.error());

  std::vector<fs::path> made;
  std::optional<Staging> staging;
  std::optional<spool::MixedAudioWriter> writer;
  auto open_writer = [&]() -> Result<void> {
    if (!claimed) made = missing_directories(dir);
    auto staged = Staging::make(dir, claimed);
    if (!staged) return tl::make_unexpected(staged.error());
    staging.emplace(std::move(*staged));
    auto created = spool::MixedAudioWriter::create(staging->audio);
    if (!created) return tl::make_unexpected(created.error());
    writer.emplace(std::move(*created));
    return {};
  };
  auto saved = [&]() -> Result<std::uint64_t> {
    auto count = decode_to_16k(**decoder, [&](std::span<const float> samples) -> Result<void> {
      if (!writer) {
        if (auto opened = open_writer(); !opened) return opened;
      }
      return writer->write(samples);
    });
    if (!count) return count;
    if (!writer) {
      // Too short to give a single 16 kHz sample: the file is written all the same, empty.
      if (auto opened = open_writer(); !opened) return tl::make_unexpected(opened.error());
    }
    if (auto finished = std::move(*writer).finish(); !finished) return tl::make_unexpected(finished.error());
    if (auto moved = staging->folder.rename_to(staging->audio_name, staging->root, "audio"); !moved) {
      return tl::make_unexpected(TranscriptionError::audio(
          fmt::format("Could not save imported audio: {}", std::generic_category().message(moved.error().error))));
    }
    staging->moved = true;
    return count;
  }();
  writer.reset();
  if (staging) staging->remove();
  if (!saved) {
    // Only folders this import made, and only while empty.
    std::error_code ec;
    for (const fs::path& folder : made) fs::remove(folder, ec);
  }
  return saved;
}

}  // namespace

Result<ImportResult> import_recording(const fs::path& source_path, const fs::path& dir,
                                      const std::string& recording_id, const fs::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events) {
  if (auto source = checked_path_field("sourcePath", source_path.native(), TranscriptionError::audio); !source) {
    return tl::make_unexpected(source.error());
  }
  if (auto checked = check_recording_dir(dir, TranscriptionError::audio); !checked) {
    return tl::make_unexpected(checked.error());
  }
  const auto extension = accepted_extension(source_path);
  if (!extension) return tl::make_unexpected(TranscriptionError::audio("Choose an MP3, WAV or M4A audio file"));
  auto claim = DirClaim::acquire(dir);
  if (!claim) return tl::make_unexpected(claim.error());
  return import_recording(source_path, dir, recording_id, model_dir, model, events, std::move(*claim));
}

Result<ImportResult> import_recording(const fs::path& source_path, const fs::path& dir,
                                      const std::string& recording_id, const fs::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events,
                                      DirClaim claim /* held until the import returns */) {
  const auto extension = accepted_extension(source_path);
  if (!extension) return tl::make_unexpected(TranscriptionError::audio("Choose an MP3, WAV or M4A audio file"));
  // Everything goes through the folder the claim opened, whatever the path names meanwhile.
  const std::shared_ptr<const FolderFd> folder = claim.folder();
  if (auto links = refuse_links_inside(dir, true, folder.get()); !links) {
    return tl::make_unexpected(links.error());
  }
  if (folder) {
    if (auto clean = recovery::refuse_unrecovered_spool(*folder, dir); !clean) return tl::make_unexpected(clean.error());
    remove_leftover_temporaries(*folder);
  } else {
    if (auto clean = recovery::refuse_unrecovered_spool(dir); !clean) return tl::make_unexpected(clean.error());
    remove_leftover_temporaries(dir);
  }

  // The audio goes to disk as it is decoded; the transcription reads it back from there in steps.
  auto samples = decode_and_save(source_path, *extension, dir, folder.get());
  if (!samples) return tl::make_unexpected(samples.error());
  const std::uint64_t duration_ms = *samples * 1000 / 16000;

  protocol::write_stdout(protocol::to_line(protocol::Json{
      {"durationMs", duration_ms}, {"event", "meeting-audio-import-prepared"}, {"recordingId", recording_id}}));

  auto transcribed = postprocess::retranscribe_claimed(dir, recording_id, model_dir, model, events, folder);
  if (!transcribed) return tl::make_unexpected(transcribed.error());
  return ImportResult{transcribed->transcript_path, transcribed->transcript_empty, duration_ms};
}

}  // namespace voxmere::meeting::import
