// Test helpers of the HTTP server: requests through Debian's curl, a raw TCP client for what curl
// will not send, and a data folder with two indexed repositories served in-process on
// 127.0.0.1 port 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/serve/serve_command.h"
#include "app/test_process.h"
#include "embed/hash_embedder.h"
#include "embed/noop_reranker.h"
#include "gtest/gtest.h"
#include "ingest/team_state.h"
#include "types/json.h"

namespace korvane::serve::testing {

using app::testing::ProcessResult;
using app::testing::run_process;

struct Reply {
  int status = 0;                              // 0: no reply (curl failed)
  std::map<std::string, std::string> headers;  // names lower-cased; the final reply's
  std::string body;
  std::string raw;  // everything curl printed, interim replies included
  int curl_exit = 0;

  Json json() const {
    auto j = parse_json(body);
    return j ? *j : Json();
  }
};

// Runs curl with `args` (plus -s -i -g and a 20-second limit) and splits its output.
inline Reply curl(std::vector<std::string> args) {
  std::vector<std::string> full = {"-s", "-i", "-g", "--max-time", "20"};
  full.insert(full.end(), args.begin(), args.end());
  ProcessResult p = run_process("/usr/bin/curl", full);
  Reply r;
  r.curl_exit = p.status;
  r.raw = p.out;
  std::string_view rest = p.out;
  while (rest.substr(0, 5) == "HTTP/") {
    const size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string_view block = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    r.headers.clear();
    const size_t sp = block.find(' ');
    r.status = std::atoi(std::string(block.substr(sp + 1, 3)).c_str());
    size_t pos = block.find("\r\n");
    while (pos != std::string_view::npos) {
      const size_t next = block.find("\r\n", pos + 2);
      std::string_view line = block.substr(
          pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers[name] = std::string(value);
      }
      pos = next;
    }
    if (r.status >= 200) break;
  }
  r.body = std::string(rest);
  return r;
}

// A plain TCP connection to 127.0.0.1, for requests curl does not make.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  // Reads until the peer closes, `stop` appears, or `limit` passes; `closed` tells which.
  std::string read(std::chrono::milliseconds limit, std::string_view stop = {}) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    closed_ = false;
    char buf[65536];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, size_t(n));
      if (!stop.empty() && out.find(stop) != std::string::npos) break;
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// What `read` returns, computed under `mu`: for state the server's threads write.
template <typename Read>
auto locked(std::mutex& mu, Read read) {
  std::lock_guard<std::mutex> lock(mu);
  return read();
}

// The status code of the first reply in raw response bytes; 0 when there is none.
inline int raw_status(std::string_view bytes) {
  if (bytes.substr(0, 9) != "HTTP/1.1 " && bytes.substr(0, 9) != "HTTP/1.0 ") return 0;
  return std::atoi(std::string(bytes.substr(9, 3)).c_str());
}

// Saves an overlay of `user` on `repo` that only hides `deleted` (no shard): enough to give the
// user an overlay stamp and a layered view.
inline void save_deleting_overlay(const std::string& data, const std::string& user,
                                  const std::string& repo, std::vector<std::string> deleted) {
  ingest::OverlayState o;
  o.repo = repo;
  o.user = user;
  o.base = std::string(40, 'a');
  o.deleted = std::move(deleted);
  o.patch_hash = std::string(64, 'b');
  o.updated_at = "2026-12-13T10:00:00Z";
  ASSERT_TRUE(ingest::save_overlay(data, o).ok());
}

// Two repositories indexed into a fresh data folder: alpha (Rust) and beta (Python), each
// defining and calling parse_config.
class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    alpha_ = tmp_.path() + "/alpha";
    beta_ = tmp_.path() + "/beta";
    ASSERT_TRUE(app::testing::make_git_repo(
        alpha_, {{"src/config.rs",
                  "pub fn parse_config(text: &str) -> usize {\n    text.len()\n}\n\n"
                  "pub fn load() -> usize {\n    parse_config(\"a\")\n}\n"},
                 {"README.md", "# Alpha\n\nparse_config reads the settings.\n"}}));
    ASSERT_TRUE(
        app::testing::make_git_repo(beta_, {{"app.py",
                                             "def parse_config(text):\n    return len(text)\n\n\n"
                                             "def main():\n    return parse_config(\"x\")\n"}}));
    for (const std::string& dir : {alpha_, beta_}) {
      ProcessResult r = app::testing::run_in_process({"--data-dir", data_, "index", dir});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // Starts a server over the data folder with `auth` (none by default).
  void start(AuthState auth = AuthState{AuthConfig{AuthNone{}}, {}}, ServerLimits limits = {}) {
    auto engine = query::Engine::open(data_);
    ASSERT_TRUE(engine.ok());
    state_ = make_app_state(std::move(*engine), embedder_, reranker_, std::move(auth), data_);
    if (limits.worker_threads == 0) limits.worker_threads = 2;
    if (limits.blocking_threads > 2) limits.blocking_threads = 2;
    auto s = RunningServer::start(state_, "127.0.0.1", 0, limits);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server_ = std::move(*s);
  }

  std::string url(std::string_view path) const { return server_->url() + std::string(path); }
  uint16_t port() const { return server_->port(); }

  korvane::TempDir tmp_{"korvane-serve"};
  std::string data_, alpha_, beta_;
  // What start() gives the server; a test may set others before it starts.
  embed::EmbedderPtr embedder_ = std::make_shared<embed::HashEmbedder>(512);
  embed::RerankerPtr reranker_ = std::make_shared<embed::NoopReranker>();
  AppState state_;
  std::unique_ptr<RunningServer> server_;
};

// A server with two worker and two blocking threads on a free loopback port over the index in
// `data`; null (with the failure recorded) when the index does not open or the server does not
// start.
inline std::unique_ptr<RunningServer> serve_folder(const std::string& data,
                                                   embed::EmbedderPtr embedder, AuthState auth) {
  auto engine = query::Engine::open(data);
  EXPECT_TRUE(engine.ok());
  if (!engine.ok()) return nullptr;
  AppState state = make_app_state(std::move(*engine), std::move(embedder),
                                  std::make_shared<embed::NoopReranker>(), std::move(auth), data);
  ServerLimits limits;
  limits.worker_threads = 2;
  limits.blocking_threads = 2;
  auto s = RunningServer::start(state, "127.0.0.1", 0, limits);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

// One token of an ACL state: its allow list and, optionally, its team user.
struct AclToken {
  std::string token;
  std::vector<std::string> allow;
  std::string user;  // empty: none
};

inline AuthState acl_auth(const std::vector<AclToken>& tokens) {
  AuthAcl acl;
  AclUsers users;
  for (const AclToken& t : tokens) {
    acl.entries.push_back(AclEntry{token_digest(t.token), t.token,
                                   std::make_shared<const std::vector<std::string>>(t.allow)});
    if (!t.user.empty()) users[t.token] = t.user;
  }
  std::sort(acl.entries.begin(), acl.entries.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.token < b.token; });
  return AuthState{AuthConfig{std::move(acl)}, std::move(users)};
}

// An ACL state: "admin" sees everything, "alpha" only repositories beginning with "alph" (and is
// the user "al"), "nobody" nothing.
inline AuthState acl_auth() {
  return acl_auth(
      {{"admin-tok", {"*"}, ""}, {"alpha-tok", {"alph*"}, "al"}, {"nobody-tok", {}, ""}});
}

inline AuthState token_auth(const std::string& token) {
  return AuthState{AuthConfig{AuthToken{token, token_digest(token)}}, {}};
}

}  // namespace korvane::serve::testing
