#include "app/hooks/read_hook.h"

#include <filesystem>

#include "app/hooks/denial_memory.h"
#include "app/hooks/freshen_memo.h"
#include "app/hooks/lookup.h"
#include "app/hooks/protocol.h"
#include "core/utf8.h"
#include "types/blob_id.h"
#include "types/lang.h"

namespace korvane::hooks {

std::string read_hook_output(const std::string& data_dir, const Json& input) {
  if (string_field(input, "tool_name") != "Read") return "";
  std::optional<std::string> file = tool_input_string(input, "file_path");
  if (!file || !is_regular_file(*file)) return "";
  // Cheap tests first: the index is opened only for a file inside a registered repository, and
  // re-indexed only when the read is about to be denied.
  std::optional<Location> loc = locate(repos(data_dir), *file);
  if (!loc) return "";
  // A file the agent was turned away from in this session goes through when it is asked for
  // again: an Edit or a Write of a file needs a Read of it first.
  DenialMemory denied(data_dir, string_field(input, "session_id").value_or("nosession"),
                      kDeniedReadsSuffix, kReadMemoryCapacity);
  const std::string key = BlobId::from_content(loc->repo + '\0' + loc->path).hex();
  if (denied.holds(key)) return "";
  // The index is opened and the file looked up in it on a thread while this one lists the tree,
  // when the file is of a language a listing indexes; a read that goes ahead writes nothing all
  // the same.
  std::optional<Result<index::ShardSet>> shards;
  auto look_up = [&] {
    shards.emplace(open_index(data_dir));
    return shards->ok() && contents_indexed(**shards, loc->repo, loc->path);
  };
  WorktreeFreshen freshen(data_dir, loc->repo);
  const bool indexed =
      lang_from_path(loc->path) != Lang::kUnknown ? list_while(freshen, look_up) : look_up();
  // Recorded before anything is re-indexed: a denial the memory cannot keep, or one that another
  // hook of the session made of the same file meanwhile, lets the read through.
  Result<bool> recorded = indexed ? denied.add(key) : Result<bool>(false);
  if (!indexed || !recorded.ok() || !*recorded) {
    freshen.abandon();
    return "";
  }
  freshen.finish(&**shards);

  std::string name = utf8::lossy(std::filesystem::path(*file).filename().string());
  if (name.empty()) name = loc->path;
  std::optional<uint64_t> offset = tool_input_count(input, "offset");
  std::optional<uint64_t> limit = tool_input_count(input, "limit");
  std::string head = name + " is indexed: use mcp__korvane__";
  std::string where = "{repo:\"" + loc->repo + "\", path:\"" + loc->path + "\"";
  std::string reason;
  if (offset && (!limit || *limit != 0)) {
    uint64_t start = *offset == 0 ? 1 : *offset;
    if (!limit) {
      reason = head + "read_span " + where + ", start:" + std::to_string(start) +
               "} instead (the definition at that line, numbered, fresh)";
    } else {
      // start + limit - 1 without wrapping past the top of the range.
      uint64_t end = *limit - 1 > UINT64_MAX - start ? UINT64_MAX : start + (*limit - 1);
      reason = head + "read_span " + where + ", start:" + std::to_string(start) +
               ", end:" + std::to_string(end) + "} instead (numbered, fresh)";
    }
  } else {
    reason = head + "file_outline " + where +
             "} then read_span for the lines you need, instead of the whole file";
  }
  reason += kRepeatNote;
  return deny_output(reason);
}

Status run_read_hook(const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(Json input, read_hook_input());
  std::string out = read_hook_output(data_dir, input);
  if (out.empty()) return ok_status();
  return print_out(out);
}

}  // namespace korvane::hooks
