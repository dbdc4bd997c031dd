// The name under which a model's files are stored: the embedding cache folder `embcas/<name>/`,
// the segment files `vec/<name>.vrvec` and `bm25/<name>.vrbm25`, the built stamp and the model
// file `sem/<name>.rimodel`. Every path built from a model id goes through `model_file_id`, so an
// id that holds "/" or ".." (the HTTP embedder's id carries a user-chosen model name) can neither
// leave the data folder nor nest folders. Requests still send the model name unchanged.
#pragma once

#include <string>
#include <string_view>

namespace korvane::embed {

// Ids made only of [A-Za-z0-9._:+-] come back unchanged ("rindex-v2", "hash-v1",
// "http:text-embedding-3-small"), except the empty id, "." and "..". Any other id has every byte
// outside that set replaced by "_", followed by "-" and the first 8 hexadecimal digits of the
// BLAKE3 hash of the whole id, so that ids differing only in such bytes stay apart.
std::string model_file_id(std::string_view model_id);

}  // namespace korvane::embed
