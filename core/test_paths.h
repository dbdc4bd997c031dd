// Where a test finds the checkout (fixtures) and the build folder (the executable). The build
// writes their definitions into one small generated file per test executable, so that no other
// compile command names a folder and the compiler cache serves every checkout alike.
#pragma once

namespace korvane {

const char* test_source_dir();
const char* test_binary_dir();

}  // namespace korvane
