// The usage line every tool call of the stdio server leaves in <data>/usage/<date>.jsonl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "app/mcp/server.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {

void McpServer::log_usage(std::string_view tool, uint64_t ms, uint64_t bytes,
                          std::optional<uint64_t> builtin, bool ok) {
  if (std::getenv("KORVANE_NO_USAGE") != nullptr) return;
  const std::string data = data_dir();
  if (data.empty()) return;
  const std::string dir = data + "/usage";
  const std::time_t now = std::time(nullptr);
  const uint64_t ts = now < 0 ? 0 : uint64_t(now);
  const std::optional<std::string> repo = current();
  Json line{{"builtin", builtin ? Json(*builtin) : Json(nullptr)},
            {"bytes", bytes},
            {"ms", ms},
            {"ok", ok},
            {"pid", uint64_t(::getpid())},
            {"repo", repo ? Json(*repo) : Json(nullptr)},
            {"tool", std::string(tool)},
            {"ts", ts}};
  std::string text = dump_json(line) + "\n";
  ::mkdir(data.c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  const std::string file = dir + "/" + ingest::unix_to_iso_date(ts) + ".jsonl";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write of the whole line: appends of several servers to one day file never interleave.
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace korvane::mcp
