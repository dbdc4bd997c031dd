/*
 * Reads a hook's JSON input from a descriptor under a size and a time bound, pulls typed members
 * out of tool_input, and builds the one-line JSON replies the hooks print. Every member lookup
 * goes through one helper that treats a non-object as having no members, so malformed input yields
 * absent values rather than errors.
 */
#include "app/hooks/protocol.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/file_util.h"

namespace korvane::hooks {

Result<Json> read_hook_input() {
  return read_hook_input_from(STDIN_FILENO, kMaxHookInputBytes, kHookReadTime);
}

Result<Json> read_hook_input_from(int fd, size_t max_bytes, std::chrono::milliseconds time) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time;
  std::string text;
  char buf[65536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The deadline is checked at the top of every round, including after interrupted or empty
    // polls, so retries cannot run past it.
    if (left <= 0) {
      return Error("reading the hook input: not ended within " + std::to_string(time.count()) +
                   " ms");
    }
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most one second, or the time left if less, which bounds every round.
    const int ready = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("reading the hook input", errno);
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // EAGAIN is retried as well, so a non-blocking descriptor that had nothing to give is simply
      // polled again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::from_errno("reading the hook input", errno);
    }
    // Only end of stream ends the loop successfully.
    if (n == 0) break;
    // The size is checked before appending, so the kept text never exceeds max_bytes; a read that
    // would pass it fails the whole input.
    if (text.size() + size_t(n) > max_bytes) {
      return Error("reading the hook input: longer than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buf, size_t(n));
  }
  return parse_hook_input(text);
}

// Unparsable text becomes a null value, so callers see absent members rather than an error.
Json parse_hook_input(std::string_view text) {
  std::optional<Json> v = parse_json(text);
  return v ? std::move(*v) : Json();
}

namespace {

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_field(const Json& input, std::string_view key) {
  const Json* m = member(input, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> tool_input_string(const Json& input, std::string_view key) {
  const Json* t = member(input, "tool_input");
  return t == nullptr ? std::nullopt : string_field(*t, key);
}

std::optional<uint64_t> tool_input_count(const Json& input, std::string_view key) {
  const Json* t = member(input, "tool_input");
  const Json* m = t == nullptr ? nullptr : member(*t, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // Negative integers and non-integer values give nothing.
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return uint64_t(m->get<int64_t>());
  return std::nullopt;
}

std::optional<bool> tool_input_flag(const Json& input, std::string_view key) {
  const Json* t = member(input, "tool_input");
  const Json* m = t == nullptr ? nullptr : member(*t, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::string deny_output(std::string_view reason) {
  Json out = {{"hookSpecificOutput",
               {{"hookEventName", "PreToolUse"},
                {"permissionDecision", "deny"},
                {"permissionDecisionReason", std::string(reason)}}}};
  return dump_json(out) + "\n";
}

std::string rewrite_output(const Json& input, std::string_view command) {
  const Json* given = member(input, "tool_input");
  // A tool_input that is missing or not an object is replaced by an empty object, so the reply
  // then carries only the command.
  Json updated = given != nullptr && given->is_object() ? *given : Json::object();
  updated["command"] = std::string(command);
  Json out = {{"hookSpecificOutput",
               {{"hookEventName", "PreToolUse"},
                {"permissionDecisionReason", "korvane run: long output is stored and digested"},
                {"updatedInput", std::move(updated)}}}};
  return dump_json(out) + "\n";
}

std::string context_output(std::string_view context) {
  Json out = {{"hookSpecificOutput",
               {{"additionalContext", std::string(context)}, {"hookEventName", "SessionStart"}}}};
  return dump_json(out) + "\n";
}

Status print_out(std::string_view text) {
  // A short write or a failed flush both fail, reporting errno from whichever call failed.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error::from_errno("writing to standard output", errno);
  }
  return ok_status();
}

Result<std::string> current_executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::from_errno("reading /proc/self/exe", errno);
  // readlink neither terminates the text nor reports truncation, so a result filling the whole
  // buffer may be cut short and is refused.
  if (size_t(n) >= buf.size()) return Error("reading /proc/self/exe: path too long");
  buf.resize(size_t(n));
  return buf;
}

}  // namespace korvane::hooks
