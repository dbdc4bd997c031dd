// Faults on mapped shard files. A shard stays mapped for its whole life; a file cut short in
// place meanwhile (writers never do it, a disk tool or a user can) turns every read past its new
// end into SIGBUS, which would end the process without a word.
//
// A MappingGuard registers one mapped range in a process-wide table. The SIGBUS handler, for a
// fault inside a registered range, puts zero-filled private pages over the rest of that range,
// marks the range as cut and returns: the faulting read and every later one read zeros. The
// owner checks faulted() and reports the file as damaged rather than trusting what it read. A
// fault outside every range goes to the handler that was installed before (or ends the process
// as SIGBUS always did). The handler takes no lock and allocates nothing.
#pragma once

#include <cstddef>

namespace korvane::index {

class MappingGuard {
 public:
  // Ranges beyond this many at once are not guarded (a fault in them ends the process as before).
  static constexpr int kMaxRanges = 1 << 16;

  MappingGuard() = default;
  // Guards [start, start + length); installs the handler on first use.
  MappingGuard(const void* start, size_t length);
  ~MappingGuard();
  MappingGuard(MappingGuard&& o) noexcept;
  MappingGuard& operator=(MappingGuard&& o) noexcept;
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // Whether a read of the range faulted: the file was cut short and part of what the owner read
  // since were zeros.
  bool faulted() const;
  // Whether the range is in the table.
  bool active() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace korvane::index
