// Notices a member name given twice in one JSON object while nlohmann's parser reads the text:
// its callback sees each key as it is read, the only point at which a repeated key can be told
// before the object keeps just one of them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "types/json.h"

namespace korvane {

class DuplicateKeyWatch {
 public:
  // Feed every parser event; false once a repeated key was seen (the parse may stop there).
  bool on_event(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case Json::parse_event_t::key:
        if (found_) return false;
        if (!open_.empty() && parsed.is_string() &&
            !open_.back().insert(parsed.get_ref<const std::string&>()).second) {
          found_ = true;
          duplicate_ = parsed.get_ref<const std::string&>();
          return false;
        }
        break;
      default:
        break;
    }
    return !found_;
  }

  bool found() const { return found_; }
  // The first repeated name.
  const std::string& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> open_;  // names of each open object
  bool found_ = false;
  std::string duplicate_;
};

}  // namespace korvane
