#include "ingest/team_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file_util.h"
#include "core/utf8.h"
#include "ingest/json_records.h"
#include "types/json.h"

namespace korvane::ingest {
namespace {

void append_list(std::string& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    out += "    " + json_quote(list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

Result<std::vector<std::string>> required_list(const JsonRecords& doc, const Json& object,
                                               const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return doc.error(std::string("missing field `") + key + "`");
  if (!it->is_array()) return doc.invalid_type(*it, "a sequence");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const Json& e : *it) {
    if (!e.is_string()) return doc.invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string overlay_state_path(const std::string& data_dir, std::string_view user,
                               std::string_view repo) {
  std::string p = data_dir;
  p += "/team/";
  p += user;
  p += "/repos/";
  p += repo;
  p += ".json";
  return p;
}

Result<std::string> overlay_state_to_json(const OverlayState& s) {
  auto check = [](std::string_view text, std::string_view what) -> Status {
    if (utf8::is_valid(text)) return ok_status();
    return Error::invalid_data("overlay " + std::string(what) + " contains invalid UTF-8");
  };
  KORVANE_TRY_STATUS(check(s.repo, "repo"));
  KORVANE_TRY_STATUS(check(s.user, "user"));
  KORVANE_TRY_STATUS(check(s.base, "base"));
  if (s.shard) KORVANE_TRY_STATUS(check(*s.shard, "shard"));
  for (const std::string& p : s.changed) KORVANE_TRY_STATUS(check(p, "changed path"));
  for (const std::string& p : s.deleted) KORVANE_TRY_STATUS(check(p, "deleted path"));
  KORVANE_TRY_STATUS(check(s.patch_hash, "patch_hash"));
  KORVANE_TRY_STATUS(check(s.updated_at, "updated_at"));

  std::string out = "{\n";
  out += "  \"repo\": " + json_quote(s.repo) + ",\n";
  out += "  \"user\": " + json_quote(s.user) + ",\n";
  out += "  \"base\": " + json_quote(s.base) + ",\n";
  out += "  \"shard\": " + (s.shard ? json_quote(*s.shard) : std::string("null")) + ",\n";
  out += "  \"changed\": ";
  append_list(out, s.changed);
  out += ",\n  \"deleted\": ";
  append_list(out, s.deleted);
  out += ",\n  \"patch_hash\": " + json_quote(s.patch_hash) + ",\n";
  out += "  \"updated_at\": " + json_quote(s.updated_at) + "\n}";
  return out;
}

Result<OverlayState> overlay_state_from_json(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(JsonRecords doc, JsonRecords::parse(text));
  const Json& j = doc.root();
  if (!j.is_object()) return doc.invalid_type(j, "struct OverlayState");
  OverlayState s;
  KORVANE_ASSIGN_OR_RETURN(s.repo, doc.required_string(j, "repo"));
  KORVANE_ASSIGN_OR_RETURN(s.user, doc.required_string(j, "user"));
  KORVANE_ASSIGN_OR_RETURN(s.base, doc.required_string(j, "base"));
  KORVANE_ASSIGN_OR_RETURN(s.shard, doc.optional_string(j, "shard"));
  KORVANE_ASSIGN_OR_RETURN(s.changed, required_list(doc, j, "changed"));
  KORVANE_ASSIGN_OR_RETURN(s.deleted, required_list(doc, j, "deleted"));
  KORVANE_ASSIGN_OR_RETURN(s.patch_hash, doc.required_string(j, "patch_hash"));
  KORVANE_ASSIGN_OR_RETURN(s.updated_at, doc.required_string(j, "updated_at"));
  return s;
}

Result<OverlayState> read_overlay_state(const std::string& path) {
  KORVANE_ASSIGN_OR_RETURN(std::string text, read_file(path));
  return overlay_state_from_json(text).context("reading overlay state " + path);
}

Status save_overlay(const std::string& data_dir, const OverlayState& state) {
  const std::string path = overlay_state_path(data_dir, state.user, state.repo);
  KORVANE_TRY_STATUS(create_private_dir(parent_dir(path)));
  KORVANE_ASSIGN_OR_RETURN(std::string bytes, overlay_state_to_json(state));
  return atomic_write(path, bytes);
}

void retire_shard(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  std::string aside = dot != std::string::npos && dot > name_start ? path.substr(0, dot) : path;
  aside += ".stale";
  (void)::rename(path.c_str(), aside.c_str());
}

}  // namespace korvane::ingest
