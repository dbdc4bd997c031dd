#include <cstdio>
#include <cstring>

#include "core/log.h"

int main(int argc, char** argv) {
  korvane::log::init_from_env();
  if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::puts("korvane 0.1.8");
    return 0;
  }
  std::fputs("Usage: korvane [--data-dir DIR] <COMMAND>\n", stderr);
  return 2;
}
