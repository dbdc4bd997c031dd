#include "app/main/entry.h"

#include <cstdio>
#include <exception>
#include <new>

#include "app/cli.h"
#include "app/main/dispatch.h"
#include "app/main/out_of_memory.h"

namespace korvane::app {

int run_cli(std::span<const std::string> args, bool* ran) {
  if (ran) *ran = false;
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::FILE* stream = exit->status == 0 ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  if (ran) *ran = true;
  Status status = ok_status();
  try {
    status = run(std::move(std::get<Cli>(parsed)));
  } catch (const std::bad_alloc&) {
    // Thrown rather than met in operator new (whose handler ends the process): a mapping that
    // could not be had. The memory the command held is released by now.
    status = Error(out_of_memory_line());
  } catch (const std::exception& e) {
    // Libraries return errors as values; anything thrown past them is a fault, reported the
    // same way instead of aborting.
    status = Error(std::string("unexpected failure: ") + e.what());
  }
  std::fflush(stdout);
  if (!status.ok()) {
    std::string line = "error: " + status.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace korvane::app
