#pragma once
// A recording folder belongs to the user. The checks every request path passes before the service
// touches the disk.

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/error.h"

namespace voxmere::meeting {

class FolderFd;

// The error kind of the operation that reads the field ("modelError" for meetings and
// re-transcription, "audioError" for imports).
using PathErrorKind = TranscriptionError (*)(std::string_view);

// A request field that becomes a path: refused when it holds a NUL, which the file system would
// take as the end of the path ("{field} must not contain a NUL character").
Result<std::filesystem::path> checked_path_field(std::string_view field, std::string_view value, PathErrorKind kind);

// A recording, import or re-transcription folder: the field check, then refused when it is empty
// (or names the working folder itself, such as "." or "a/..") or is the root, also after "//",
// "/.", "/.." and trailing separators are normalised away or a symbolic link is followed.
Result<std::filesystem::path> checked_recording_dir(std::string_view field, std::string_view value,
                                                    PathErrorKind kind);

// The same checks on a path already made (for operations called without a request).
Result<void> check_recording_dir(const std::filesystem::path& dir, PathErrorKind kind);

// Refused ("audioError" "{path} is a symbolic link; ...", as any other file in the folder that cannot
// be written) when a name the service writes inside the recording folder is a symbolic link: its
// transcript files, spool/ with its channel folders and what they hold, audio/ and the audio files,
// and for an import its staging folder import-audio/. The folder itself may be reached through links.
// With `through`, the entries are looked at through that open folder of `dir`.
Result<void> refuse_links_inside(const std::filesystem::path& dir, bool importing = false,
                                 const FolderFd* through = nullptr);

}  // namespace voxmere::meeting
