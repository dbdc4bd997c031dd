// The engine a query route searches: the shared engine when the caller has neither overlays nor
// a restriction, otherwise a layered engine built for (user, allow list) that lays the user's
// overlays over the shared index and hides the repositories the caller may not see. Layered
// engines are cached in TeamEngines (at most 64, least recently used out first) and rebuilt when
// the user's overlays or the reload generation move on. A view lays exactly the shards that the
// user's overlay states name, and is cached under the user's overlay stamp only when that stamp
// read the same before and after it was opened, so the stamp describes what it holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/serve/app_state.h"
#include "types/result.h"

namespace korvane::serve {

struct View {
  enum class Kind { kShared, kLayered };
  Kind kind = Kind::kShared;
  EnginePtr engine;  // held until the request's reply is built

  const query::Engine& operator*() const { return *engine; }
  const query::Engine* operator->() const { return engine.get(); }
};

// The cache key of a view. Every part is length-prefixed, so no two different (user,
// restriction) pairs share a key: an unrestricted view and one restricted to nothing differ, and
// so do ["a,b"] and ["a", "b"]. `restriction` is null for an unrestricted view.
std::string view_key(const std::string& user, const std::vector<std::string>* restriction);

// The view for a caller: `user` is the request's team user, `allow` its allow list (null: not
// restricted; a list holding "*" counts as unrestricted). The error, "opening overlay view
// failed: {cause}", is answered as a 500.
Result<View> view(const AppState& state, const std::optional<std::string>& user,
                  const AllowList& allow);

// Installs `shared` (opened over the shards on disk now, readied by warm_up) as the shared engine
// and moves the reload generation on. The layered views used since the previous reload are
// opened over the same shards first and installed with it, so that no request waits for a view
// to open after a reload; the other views are dropped and open again when next asked for.
void install_engine(const AppState& state, EnginePtr shared);

}  // namespace korvane::serve
