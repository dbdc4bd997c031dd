// The HTTP/1.1 transport of `korvane serve`, on Boost.Beast and Asio. For every request it reads
// the header alone (bounded in size and time), authenticates it, routes it, and only then reads
// the body under the route's limit, so a refusal never waits for an upload and a chunked body is
// bounded like a sized one. No Content-Encoding is decoded: bodies reach handlers as sent.
// Handlers run on the worker threads (one a core) unless their route asks for the blocking pool.
// The threads of each kind are shared fairly among callers (caller_scheduler.h): a caller alone
// may use them all, and while others wait, each freed thread goes to the one running fewest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/serve/router.h"
#include "types/result.h"

namespace korvane::serve {

struct ServerLimits {
  // Request line and fields (431 beyond).
  size_t max_header_bytes = 64 * 1024;
  // The request target (414 beyond): room for a longest query (8192 bytes) written wholly in
  // percent escapes, with the other parameters, so that the query's own limit is what refuses a
  // longer one.
  size_t max_target_bytes = 28 * 1024;
  // Whole header, from its first byte.
  std::chrono::milliseconds header_timeout{10'000};
  // Whole body, from the end of the header.
  std::chrono::milliseconds body_timeout{60'000};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // One whole response.
  std::chrono::milliseconds write_timeout{30'000};
  // Open connections at most; more are answered 503 and closed.
  size_t max_connections = 4096;
  unsigned worker_threads = 0;  // 0: one a core
  unsigned blocking_threads = 8;
  // Blocking tasks queued or running at most; more are answered 503.
  size_t blocking_tasks = 256;
  // Threads and tasks (queued or running) for authentication decisions that wait for a fetch of
  // the OIDC provider's keys; apart from the blocking pool, so that neither waits for the other.
  unsigned key_fetch_threads = 2;
  size_t key_fetch_tasks = 256;
  // Requests of one caller (one ACL token, OIDC user, or client address) waiting for a thread,
  // without holding one, at most; more are answered 503.
  size_t caller_queue = 1024;
};

class HttpServer {
 public:
  // Binds (address, port) with the listen backlog at the system's maximum. A failure is the
  // operating system's message alone.
  static Result<std::unique_ptr<HttpServer>> bind(const std::string& address, uint16_t port,
                                                  std::shared_ptr<const Router> router,
                                                  ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (the system's choice for port 0).
  uint16_t port() const;

  // Serves on the calling thread and worker_threads - 1 more until stop(); then waits for the
  // running blocking tasks and returns.
  void run();
  // Ends run(): no more connections are accepted and open ones are dropped. Any thread.
  void stop();
  // Makes SIGINT and SIGTERM call stop() while run() runs.
  void stop_on_signals();

  // Requests waiting for a thread, of every caller.
  size_t waiting() const;

  // Runs `task` on the blocking pool now and again `period` after each run ends, until stop().
  void every(std::chrono::seconds period, std::function<void()> task);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::serve
