// File helpers: whole-file reads, atomic replacement, private directories.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane {

Result<std::string> read_file(const std::string& path);

// Writes `contents` to a unique temporary name in the same folder, fsyncs it, renames it over
// `path` and fsyncs the folder, so readers see the old or the new file whole.
Status atomic_write(const std::string& path, std::string_view contents);

// The same; `before_rename` is called with the synced temporary file's path just before the
// rename (to open it, for example, so that the caller holds exactly what it wrote even when
// another process replaces `path` right after). Its error abandons the write.
Status atomic_write(const std::string& path, std::string_view contents,
                    const std::function<Status(const std::string& tmp_path)>& before_rename);

// fsync of a folder, making renames inside it durable.
Status fsync_dir(const std::string& dir);

// Creates a folder and its missing parents with mode 0700 (the index holds copies of private
// code); an existing folder is left as it is.
Status create_private_dir(const std::string& path);

// The folder part of a path ("." when it has none).
std::string parent_dir(const std::string& path);

}  // namespace korvane
