/*
 * Opens the query engine over a data directory, adding the directory's path to any opening error,
 * and turns an engine with zero shards into a kNotFound error that names the commands that index.
 */
#include "app/open_index.h"

namespace korvane::app {

Result<std::unique_ptr<query::Engine>> open_index(const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine,
                           query::Engine::open(data_dir).context("opening index at " + data_dir));
  if (engine->shards().size() == 0) {
    return Error("nothing is indexed in " + data_dir +
                     " yet: index a repository with `korvane index PATH` (or a folder of them "
                     "with `korvane add FOLDER`), or pass the --data-dir that holds your index",
                 ErrorKind::kNotFound);
  }
  return engine;
}

}  // namespace korvane::app
