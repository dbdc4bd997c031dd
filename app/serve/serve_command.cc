/*
 * Turns the serve command's options into a listening HTTP server. The address comes from the flag,
 * else from KORVANE_BIND when it parses as a whole address, else 127.0.0.1. check_exposure then
 * refuses a non-loopback address when authentication is none. run_server opens the engine, picks
 * the embedder and reranker, builds the state and router, binds, schedules the janitor and
 * announces the bound address on stdout before blocking in run(). RunningServer binds the same way
 * over a prepared state, but runs the server on its own thread and stops and joins it on
 * destruction.
 */
#include "app/serve/serve_command.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/embedder_selection.h"
#include "app/serve/janitor.h"
#include "app/serve/routes.h"
#include "core/huge_pages.h"
#include "core/utf8.h"

namespace korvane::serve {
namespace {

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The canonical text of an IPv4 or IPv6 address; nothing when `text` is neither, whole.
std::optional<std::string> canonical_address(std::string_view text) {
  // inet_pton needs NUL-terminated text, which a string_view does not promise.
  const std::string s(text);
  // Sized for an IPv6 address, so it also holds the smaller IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET, buf, out, sizeof out)) return std::string(out);
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET6, buf, out, sizeof out)) return std::string(out);
  }
  return std::nullopt;
}

// Copies the value at once, so the returned text does not follow later changes to the environment.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string choose_bind_address(const std::optional<std::string>& flag,
                                std::optional<std::string_view> env) {
  // A flag that parses is canonicalised; one that does not is returned unchanged. Unlike the
  // environment value, a flag is never trimmed and never replaced by the default.
  if (flag) {
    if (auto c = canonical_address(*flag)) return *c;
    return *flag;
  }
  // An environment value that is not UTF-8, or does not parse once trimmed, is dropped without
  // error and the default is used.
  if (env && utf8::is_valid(*env)) {
    if (auto c = canonical_address(trim_space(*env))) return *c;
  }
  return "127.0.0.1";
}

bool is_loopback(const std::string& address) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    return std::memcmp(buf, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Only AuthNone is refused, and only off loopback; any other authentication passes for every
// address.
Status check_exposure(const AuthConfig& auth, const std::string& address) {
  if (std::holds_alternative<AuthNone>(auth) && !is_loopback(address)) {
    return Error::invalid_input(
        "--bind " + address +
        " is not a loopback address: pass --auth-token (or $KORVANE_AUTH_TOKEN) or --acl-file "
        "before exposing the index beyond this host");
  }
  return ok_status();
}

// A colon can only come from IPv6, whose text is bracketed so that the port separator stays
// unambiguous.
std::string socket_address_text(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

// Authentication is resolved before the address so check_exposure can weigh both. The ACL users
// load only after that check, and any failure returns before the engine is opened.
Status run_serve(const app::ServeCmd& cmd, const std::string& data_dir) {
  AuthOptions options{cmd.auth_token, cmd.acl_file, cmd.oidc_issuer, cmd.oidc_audience};
  KORVANE_ASSIGN_OR_RETURN(AuthConfig auth, resolve_auth_config(options));
  const std::optional<std::string> env = env_text("KORVANE_BIND");
  const std::string address =
      choose_bind_address(cmd.bind, env ? std::optional<std::string_view>(*env) : std::nullopt);
  KORVANE_TRY_STATUS(check_exposure(auth, address));
  AclUsers users;
  if (cmd.acl_file) {
    KORVANE_ASSIGN_OR_RETURN(users, load_acl_users(*cmd.acl_file));
  }
  return run_server(data_dir, std::move(auth), std::move(users), cmd.port, address);
}

Status run_server(const std::string& data_dir, AuthConfig auth, AclUsers users, uint16_t port,
                  const std::string& bind_address) {
  // A server lives long enough for huge pages to pay: its buffers and tables ask for them.
  set_huge_pages_wanted(true);
  auto engine = query::Engine::open(data_dir);
  // The context puts the data directory first, giving "opening index at <dir>: ..." as the
  // start-up test expects.
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  // Both selections return a handle rather than a Result, so start-up goes on whatever they find.
  embed::EmbedderPtr embedder = app::select_embedder_or_fallback(data_dir);
  embed::RerankerPtr reranker = app::select_reranker_or_fallback();
  AppState state =
      make_app_state(std::move(*engine), std::move(embedder), std::move(reranker),
                     AuthState{std::move(auth), std::move(users)}, data_dir);
  auto router = std::make_shared<const Router>(build_router(state));
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<HttpServer> server,
                           HttpServer::bind(bind_address, port, router));
  const std::chrono::seconds ttl = team_ttl_from_env();
  // The time-to-live is read once here and captured by value with the directory, since the task
  // runs long after this frame.
  server->every(kJanitorPeriod, [data_dir, ttl] { prune_pass(data_dir, ttl); });
  // A signal makes run() return, and the function then reports success, so SIGTERM ends the
  // process with status 0.
  server->stop_on_signals();
  // The port actually bound, so that `--port 0` tells the caller where to connect.
  const std::string line =
      "serving on http://" + socket_address_text(bind_address, server->port()) + "\n";
  // Flushed before run() blocks, so a parent polling stdout sees the whole line at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  server->run();
  return ok_status();
}

Result<std::unique_ptr<RunningServer>> RunningServer::start(AppState state,
                                                            const std::string& address,
                                                            uint16_t port, ServerLimits limits) {
  auto router = std::make_shared<const Router>(build_router(std::move(state)));
  // A failed bind returns before any thread exists, so the destructor never sees a half-built
  // object.
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<HttpServer> server,
                           HttpServer::bind(address, port, router, limits));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<RunningServer> out(new RunningServer());
  out->address_ = address;
  out->server_ = std::move(server);
  // The thread holds a raw pointer; the destructor joins it before server_ is destroyed, so the
  // pointer stays valid.
  out->thread_ = std::thread([s = out->server_.get()] { s->run(); });
  return out;
}

RunningServer::~RunningServer() {
  // stop() must come first, or join would wait forever on run().
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// port() asks the server, so a start with port 0 still yields the real port.
std::string RunningServer::url() const { return "http://" + socket_address_text(address_, port()); }

}  // namespace korvane::serve
