#pragma once
// The deletion of a recording's spool once its audio is kept elsewhere.

#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::spool {

// Deletes the spool of the folder `root` as one step for anything that looks later: the folder
// spool/ is renamed to a temporary name of this process (never a link: one there is left alone), and
// only then are the segments in it removed (files named as the writer names them, and segment
// temporaries whose writer is done), then its folders when they are empty. A file the service did
// not write goes back to spool/ with its folders. Succeeds when there is no spool.
tl::expected<void, std::error_code> delete_spool(const FolderFd& root);
// The same in `dir` opened now.
tl::expected<void, std::error_code> delete_spool(const std::filesystem::path& dir);
// The second half of delete_spool for the spool set aside as `aside` in `root` (also one that an
// ended process left).
tl::expected<void, std::error_code> finish_spool_deletion(const FolderFd& root, const std::string& aside);

}  // namespace voxmere::meeting::spool
