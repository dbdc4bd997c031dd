// The korvane executable: logging, the parse, one command, the exit status.
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/dispatch.h"
#include "core/log.h"

namespace {

// The data-parallel pool and the servers need threads; a process that cannot start one fails
// here, before any command touches the data directory.
bool threads_start(std::string& why) {
  try {
    std::thread t([] {});
    t.join();
    return true;
  } catch (const std::system_error& e) {
    why = e.what();
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!threads_start(why)) {
    std::fprintf(stderr, "Failed building the Runtime: worker threads could not start: %s\n",
                 why.c_str());
    return 101;
  }
  korvane::log::init_from_env();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = korvane::app::parse_cli(args);
  if (auto* exit = std::get_if<korvane::app::ParseExit>(&parsed)) {
    std::FILE* stream = exit->status == 0 ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  korvane::Status status = korvane::ok_status();
  try {
    status = korvane::app::run(std::move(std::get<korvane::app::Cli>(parsed)));
  } catch (const std::exception& e) {
    // Libraries return errors as values; anything thrown past them is a fault, reported the
    // same way instead of aborting.
    status = korvane::Error(std::string("unexpected failure: ") + e.what());
  }
  std::fflush(stdout);
  if (!status.ok()) {
    std::string line = "error: " + status.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
