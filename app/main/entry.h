// One invocation of the command line after process start-up: parse, run, report.
#pragma once

#include <span>
#include <string>

namespace korvane::app {

// Parses `args` (the process arguments after the program path) and runs the command. Help and
// version text go to standard output with status 0; a rejected command line to standard error
// with status 2; a failed command writes one line "error: <message>: <cause>..." to standard
// error and gives status 1; success gives 0. `ran`, when given, tells whether a command ran (false
// when the parser answered: help, version or a rejected command line).
int run_cli(std::span<const std::string> args, bool* ran = nullptr);

}  // namespace korvane::app
