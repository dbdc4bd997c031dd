// A memory-mapped file. Owns the mapping and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "types/bytes.h"
#include "types/result.h"

namespace korvane {

class MappedFile {
 public:
  enum class Mode { kReadOnly, kReadWriteShared };

  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;

  // Maps the whole file. An empty file maps to an empty view.
  static Result<MappedFile> open(const std::string& path, Mode mode = Mode::kReadOnly);

  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return data_; }
  size_t size() const { return size_; }
  ByteView bytes() const { return {data_, size_}; }
  const std::string& path() const { return path_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
};

}  // namespace korvane
