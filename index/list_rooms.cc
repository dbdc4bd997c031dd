#include "index/list_rooms.h"

namespace korvane::index {

char* ListRooms::kept_room(size_t len) {
  if (len > kBlock / 2) {
    // A block of its own, placed before the one being filled, which stays the last.
    auto block = std::make_unique_for_overwrite<char[]>(len);
    char* at = block.get();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(block));
    return at;
  }
  char* at = room(len);
  keep(len);
  return at;
}

char* ListRooms::room(size_t len) {
  if (blocks_.empty() || len > kBlock - used_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    used_ = 0;
  }
  return blocks_.back().get() + used_;
}

}  // namespace korvane::index
