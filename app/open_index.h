// Opening the index for a command that reads it: the engine over the data directory, with the
// context of a failure, and a clear refusal when nothing has been indexed there yet.
#pragma once

#include <memory>
#include <string>

#include "query/engine.h"
#include "types/result.h"

namespace korvane::app {

// The engine over `data_dir` ("opening index at <dir>" on failure). An index without a shard
// (a data directory that does not exist, or one where nothing was indexed) is the error
// "nothing is indexed in <dir> yet: ..." naming the commands that index, rather than an empty
// answer that reads as "no match".
Result<std::unique_ptr<query::Engine>> open_index(const std::string& data_dir);

}  // namespace korvane::app
