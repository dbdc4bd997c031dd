// The memory that posting list reads through a shard's file copy their bytes into: blocks that
// never move, filled one after another, kept until the rooms are dropped. The descriptors of one
// search can share one set, so that their few short reads fill the same pages rather than a
// block of fresh pages per shard.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace korvane::index {

class ListRooms {
 public:
  static constexpr size_t kBlock = 8192;

  ListRooms() = default;
  ListRooms(ListRooms&&) noexcept = default;
  ListRooms& operator=(ListRooms&&) noexcept = default;
  ListRooms(const ListRooms&) = delete;
  ListRooms& operator=(const ListRooms&) = delete;

  // `len` bytes of room for a read (kBlock at most), which stay where they are until the rooms
  // are dropped once kept; a later room() reuses them otherwise.
  char* room(size_t len);
  // Keeps the first `len` bytes of the last room().
  void keep(size_t len) { used_ += len; }
  // `len` bytes of room (any length) kept until the rooms are dropped.
  char* kept_room(size_t len);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes kept in the last block
};

}  // namespace korvane::index
