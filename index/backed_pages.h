// Backing memory before it is written: on this kind of system a page that a write faults in
// costs several times what one call that backs a whole range costs per page.
#pragma once

#include <cstddef>

namespace korvane::index {

// Asks the kernel to back the whole pages of [data, data + size) at once, rather than page by
// page as they are first written. A kernel without the request (before Linux 5.14) leaves them to
// be faulted in as before; pages already backed stay as they are.
void back_pages(void* data, size_t size);

}  // namespace korvane::index
