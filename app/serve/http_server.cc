/*
 * Serves HTTP/1.1 over Asio. A Listener on the control strand accepts sockets and gives each one a
 * Session on a strand of its own, or a fixed 503 when the connection count is at its limit. A
 * Session reads the header with an empty-body parser and authenticates it, on the key pool if keys
 * must be fetched. It then routes, and only then moves the parser into a string-body parser to
 * read the body under the route's limit. It runs the handler inline or on the blocking pool,
 * through a per-caller gate, writes the reply, and then either waits for the next request or
 * drains and closes. Core holds the router, limits, pools, gates and connection count that every
 * session shares.
 */
#include "app/serve/http_server.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/serve/caller_scheduler.h"
#include "core/log.h"

namespace korvane::serve {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "korvane::serve";
// Bytes read and dropped after a refusal, so that the client sees the reply rather than a reset.
constexpr size_t kDrainBytes = size_t(4) << 20;
// Draining ends at whichever comes first: this deadline, or more than kDrainBytes (4 << 20 =
// 4194304 bytes) read.
constexpr auto kDrainTime = std::chrono::seconds(2);

// A fixed number of threads for work that may block (key fetches, git, embedding runs), with a
// bound on the tasks queued or running.
class BlockingPool {
 public:
  // Core maps a zero thread count to 1 before it constructs a pool.
  BlockingPool(unsigned threads, size_t max_tasks) : pool_(threads), max_(max_tasks) {}
  ~BlockingPool() { stop(); }

  bool try_post(std::function<void()> task) {
    // fetch_add returns the old count, so with max_ 256 the 257th concurrent call sees 256 and is
    // refused, and its increment is undone. The count covers queued and running tasks, since it
    // drops only after the task has run.
    if (tasks_.fetch_add(1) >= max_) {
      tasks_.fetch_sub(1);
      return false;
    }
    net::post(pool_, [this, task = std::move(task)] {
      task();
      tasks_.fetch_sub(1);
    });
    return true;
  }
  // Abandons the queued tasks and waits for the running ones.
  void stop() {
    // call_once lets the destructor, run() and ~HttpServer each call stop() with only the first
    // doing the work.
    std::call_once(stopped_, [this] {
      pool_.stop();
      pool_.join();
    });
  }

 private:
  net::thread_pool pool_;
  const size_t max_;
  std::atomic<size_t> tasks_{0};
  std::once_flag stopped_;
};

// The Listener and every Session hold Core through shared_ptr, so it lives as long as any
// connection that uses it.
struct Core {
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  BlockingPool pool;
  BlockingPool key_pool;
  // Requests of per-caller routes share the worker threads and the blocking pool's threads.
  CallerScheduler worker_gate;
  CallerScheduler blocking_gate;
  std::atomic<size_t> connections{0};

  // A blocking_threads of 0 becomes 1 for both the pool and blocking_gate, so the gate admits as
  // many requests as the pool has threads.
  Core(std::shared_ptr<const Router> r, ServerLimits l, unsigned workers)
      : router(std::move(r)),
        limits(l),
        pool(l.blocking_threads == 0 ? 1 : l.blocking_threads, l.blocking_tasks),
        key_pool(l.key_fetch_threads == 0 ? 1 : l.key_fetch_threads, l.key_fetch_tasks),
        worker_gate(workers, l.caller_queue),
        blocking_gate(l.blocking_threads == 0 ? 1 : l.blocking_threads, l.caller_queue) {}
};

// The result views Beast's storage and does not copy it; callers copy it into std::string before
// the parser goes away.
std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// These errors mean the client left, the connection timed out or the server cancelled; the caller
// closes without an error reply.
bool quiet_error(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::eof || ec == net::error::broken_pipe;
}

// Splits on commas and trims spaces and tabs. For example "keep-alive, Close" gives "keep-alive"
// and "Close", and the second matches "close" without regard to case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // An empty element, as in "a,,b", is compared too but matches no non-empty token.
    if (ascii_iequal(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The flat_buffer's argument is its maximum size. The buffer lives as long as the connection, so
  // bytes read past one request stay for the next.
  Session(tcp::socket socket, std::shared_ptr<Core> core)
      : stream_(std::move(socket)), buffer_(64 * 1024), core_(std::move(core)) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    // If the address can't be read, peer_ stays empty.
    if (!ec) peer_ = "address:" + peer.address().to_string();
  }
  // The Listener counted this connection before constructing the session. It is released when the
  // last handler holding shared_from_this() is gone.
  ~Session() { core_->connections.fetch_sub(1); }

  // The first request gets header_timeout to send its first byte, and later ones get idle_timeout
  // (see send).
  void start() { wait_request(core_->limits.header_timeout); }

 private:
  const ServerLimits& limits() const { return core_->limits; }

  // Waits for the first byte of a request (idle time), then reads its header (header time).
  void wait_request(std::chrono::milliseconds first_byte) {
    // A fresh parser per request, whose empty body makes async_read_header stop at the end of the
    // header.
    head_.emplace();
    head_->header_limit(uint32_t(limits().max_header_bytes));
    // The route's limit applies once the route is known (on_auth); the header alone must not
    // be refused for its Content-Length. (Not boost::none: Beast 1.74 compares a Content-Length
    // with an empty limit as if it were over it.)
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.reset();
    req_ = HttpRequest{};
    // Bytes of a pipelined next request may already be buffered. Parsing starts at once, with no
    // wait for a first byte.
    if (buffer_.size() > 0) {
      read_header();
      return;
    }
    stream_.expires_after(first_byte);
    // At most 4096 bytes are read here, and read_header goes on parsing from the buffer.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close_now();
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    // This arms a new deadline, so the idle wait and the header read each have their own.
    stream_.expires_after(limits().header_timeout);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    // Set before the error checks, so trace_end has a start time for refusals too.
    start_ = Clock::now();
    if (ec == http::error::header_limit) {
      return refuse_and_close(text_reply(431, "request header fields too large"));
    }
    if (ec) {
      if (quiet_error(ec)) return close_now();
      return refuse_and_close(text_reply(400, "malformed request: " + ec.message()));
    }
    const auto& h = head_->get();
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    req_.method = std::string(sv(h.method_string()));
    req_.target = std::string(sv(h.target()));
    // Checked before the path is parsed, so an overlong target gets 414 rather than another
    // refusal.
    if (req_.target.size() > limits().max_target_bytes) {
      return refuse_and_close(text_reply(414, "request target too long"));
    }
    std::optional<std::string_view> path = request_path(req_.target);
    if (!path) return refuse_and_close(text_reply(400, "request target must be a path"));
    req_.path = std::string(*path);
    // A path shorter than the target means a '?' sits at path.size(), and the query starts after
    // it: "/a?b=1" gives path "/a" and query "b=1".
    if (req_.path.size() < req_.target.size())
      req_.query = req_.target.substr(req_.path.size() + 1);
    // Every field is copied in arrival order, duplicates included, so header_fault can count
    // repeats.
    for (const auto& f : h) {
      req_.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
    }
    if (std::optional<std::string> fault = header_fault(req_.headers)) {
      return refuse_and_close(text_reply(400, "malformed request: " + *fault));
    }
    // Reset on each request, because the session object serves every request on the connection.
    expect_continue_ = false;
    if (auto it = h.find(http::field::expect); it != h.end()) {
      expect_continue_ = ascii_iequal(sv(it->value()), "100-continue");
    }
    if (auto it = h.find(http::field::connection); it != h.end()) {
      if (has_token(sv(it->value()), "close")) keep_alive_ = false;
    }
    log::debug(kTarget, "request started",
               {{"method", req_.method}, {"uri", req_.target}, {"version", version_}});

    const Router& router = *core_->router;
    // Without an authenticator every request is admitted, with all other decision fields empty.
    if (!router.authenticate) {
      return on_auth(AuthDecision{AuthDecision::Outcome::kAdmit, {}, {}, {}});
    }
    // The first call must not block. It either decides or answers kPending when the provider's
    // keys must be fetched. The retry on the key pool may block, and it posts its decision back to
    // the connection's strand so on_auth runs there.
    AuthDecision decision = router.authenticate(head_view(), /*may_block=*/false);
    if (decision.outcome != AuthDecision::Outcome::kPending) return on_auth(std::move(decision));
    // Only this request waits for the provider's keys, off the request threads and apart from
    // the blocking pool's work.
    const bool posted = core_->key_pool.try_post([self = shared_from_this()] {
      AuthDecision d = self->core_->router->authenticate(self->head_view(), /*may_block=*/true);
      net::post(self->stream_.get_executor(),
                [self, d = std::move(d)]() mutable { self->on_auth(std::move(d)); });
    });
    // A full key pool refuses this request alone, with 503, and closes the connection.
    if (!posted) refuse_and_close(error_reply(503, "server busy"));
  }

  // Reads only req_, which nothing on the session changes while the key pool task runs.
  RequestHead head_view() const {
    RequestHead head{req_.method, req_.path, {}};
    head.headers.reserve(req_.headers.size());
    for (const auto& [n, v] : req_.headers) head.headers.emplace_back(n, v);
    return head;
  }

  void on_auth(AuthDecision decision) {
    // Refusals keep keep_alive_ as it was. send still closes when the body was not read, because
    // request_consumed() is then false.
    if (!decision.admitted()) {
      Refusal r =
          decision.outcome == AuthDecision::Outcome::kForbidden ? forbidden() : unauthorized();
      return send(HttpResponse{r.status, "application/json", {}, r.body});
    }
    req_.team_user = std::move(decision.team_user);
    req_.allow = std::move(decision.allow);
    caller_ = decision.caller;
    // Without a credential of its own the caller is its team user, else its address.
    if (caller_.empty()) caller_ = req_.team_user ? "user:" + *req_.team_user : peer_;
    RouteMatch m = core_->router->match(req_.method, req_.path);
    switch (m.kind) {
      case RouteMatch::Kind::kNotFound:
        return send(error_reply(404, "no route for " + req_.method + " " + req_.path));
      case RouteMatch::Kind::kMethodNotAllowed: {
        HttpResponse r = error_reply(405, "method " + req_.method + " not allowed on " + req_.path);
        r.headers.emplace_back("Allow", m.allow);
        return send(std::move(r));
      }
      case RouteMatch::Kind::kBadPath:
        return send(text_reply(400, m.reason));
      case RouteMatch::Kind::kFound:
        break;
    }
    route_ = m.route;
    req_.params = std::move(m.params);
    // A route that does not read the body, or a header that announces none, goes straight to the
    // handler. Unread body bytes then make send close the connection instead of keeping it.
    if (!route_->options.reads_body || head_->is_done()) return handle();
    const size_t limit = route_->options.body_limit;
    // Only a declared Content-Length can be refused before reading; a chunked body is stopped by
    // body_limit while it is read, in on_body.
    if (auto length = head_->content_length(); length && *length > limit) {
      return refuse_and_close(text_reply(413, "length limit exceeded"));
    }
    // Beast's converting constructor moves the parsed header into a string-body parser. head_ is
    // reset so request_consumed() consults body_.
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(limit);
    if (expect_continue_) {
      // Only now that the request may send its body.
      auto cont =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      stream_.expires_after(limits().write_timeout);
      // The response is held by shared_ptr in the handler so that it outlives the asynchronous
      // write.
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->close_now();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    // One deadline for the whole body, however slowly it arrives.
    stream_.expires_after(limits().body_timeout);
    http::async_read(
        stream_, buffer_, *body_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    // The refusal closes the connection, since the rest of the body was not read.
    if (ec == http::error::body_limit) {
      return refuse_and_close(text_reply(413, "length limit exceeded"));
    }
    if (ec) {
      if (quiet_error(ec)) return close_now();
      return refuse_and_close(text_reply(400, "malformed request body: " + ec.message()));
    }
    req_.body = std::move(body_->get().body());
    handle();
  }

  CallerScheduler& gate() const {
    // Blocking routes are counted against blocking_gate, which is sized like the blocking pool;
    // others use worker_gate, sized by the worker count.
    return route_->options.blocking ? core_->blocking_gate : core_->worker_gate;
  }

  // Runs the handler once the scheduler gives it a thread (at once when one is free, else when a
  // running request ends and it is this caller's turn).
  void handle() {
    // Ungated routes pass false, so run_handler never calls leave for them.
    if (!route_->options.per_caller_bound) return run_handler(false);
    // A request let in later starts from the thread of the one that made room: it moves to its
    // own connection's strand (or the blocking pool) rather than run there.
    auto later = [self = shared_from_this()] {
      net::post(self->stream_.get_executor(), [self] { self->run_handler(true); });
    };
    // kNow runs the handler at once, kWaiting leaves `later` for the scheduler to call when this
    // caller's turn comes, and kFull answers 503.
    switch (gate().enter(caller_, later)) {
      case CallerScheduler::Entry::kNow:
        return run_handler(true);
      case CallerScheduler::Entry::kWaiting:
        return;
      case CallerScheduler::Entry::kFull:
        return send(error_reply(503, "too many requests of this caller at once"));
    }
  }

  void run_handler(bool gated) {
    if (!route_->options.blocking) {
      HttpResponse r = core_->router->dispatch(*route_, req_);
      // leave comes after dispatch and before the write, so the slot is free while the reply is
      // sent. It may start another caller's `later` on this thread, which posts it to its own
      // strand.
      if (gated) gate().leave(caller_);
      return send(std::move(r));
    }
    // The handler runs on a pool thread, reading route_ and req_ there, and its reply is posted
    // back to the connection's strand for writing.
    const bool posted = core_->pool.try_post([self = shared_from_this(), gated] {
      HttpResponse r = self->core_->router->dispatch(*self->route_, self->req_);
      if (gated) self->gate().leave(self->caller_);
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
    });
    if (!posted) {
      // No handler will run, so the slot taken by enter must be given back here or it would stay
      // held.
      if (gated) gate().leave(caller_);
      send(error_reply(503, "server busy"));
    }
  }

  bool request_consumed() const {
    // Keep-alive needs the whole request read; unread body bytes would otherwise be parsed as the
    // next request's header.
    if (body_) return body_->is_done();
    return head_ && head_->is_done();
  }

  void refuse_and_close(HttpResponse r) {
    keep_alive_ = false;
    send(std::move(r));
  }

  void send(HttpResponse r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    // HTTP/1.0 clients get a 1.0 reply and every other version gets 1.1.
    res->version(version_ == 10 ? 10 : 11);
    res->result(unsigned(r.status));
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    // set replaces a field of the same name, so a handler's header overrides one set above.
    for (auto& [n, v] : r.headers) res->set(n, v);
    res->body() = std::move(r.body);
    // The connection is kept only if the client allows it and the request was fully read.
    const bool keep = keep_alive_ && request_consumed();
    res->keep_alive(keep);
    // prepare_payload sets Content-Length from the body and the Connection field from keep_alive.
    res->prepare_payload();
    // Logged before the write, so latency_ms excludes sending the reply.
    trace_end(r.status);
    stream_.expires_after(limits().write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec) return self->close_now();
                        if (keep) return self->wait_request(self->limits().idle_timeout);
                        // Any reply that does not keep the connection ends with a half-close and a
                        // drain.
                        self->drain_and_close();
                      });
  }

  void trace_end(int status) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    if (status >= 500) {
      log::error(kTarget, "request failed",
                 {{"method", req_.method},
                  {"uri", req_.target},
                  {"status", status},
                  {"latency_ms", int64_t(ms.count())}});
    } else {
      log::debug(kTarget, "request finished",
                 {{"method", req_.method},
                  {"uri", req_.target},
                  {"status", status},
                  {"latency_ms", int64_t(ms.count())}});
    }
  }

  // Stops sending, then reads and drops what the client still sends for a short while, so that
  // a client still uploading reads the reply instead of a connection reset.
  void drain_and_close() {
    beast::error_code ec;
    // shutdown_send lets the client read the complete reply and see end of stream while the
    // session still reads.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    drained_ = 0;
    // The deadline is fixed once, and each drain() re-arms that same instant, so the whole drain
    // lasts at most kDrainTime.
    drain_until_ = Clock::now() + kDrainTime;
    drain();
  }

  void drain() {
    stream_.expires_at(drain_until_);
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              // End of stream, the deadline or any other error closes, and so does
                              // passing kDrainBytes.
                              if (ec || self->drained_ > kDrainBytes) return self->close_now();
                              self->drain();
                            });
  }

  void close_now() {
    beast::error_code ec;
    // Closing cancels pending operations; the session is destroyed once their handlers have
    // released it.
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Core> core_;
  // Only one parser holds the request at a time: head_ until the body is read, then body_.
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  HttpRequest req_;
  // Set only for a found route; run_handler and gate() dereference it.
  const Route* route_ = nullptr;
  std::string peer_;    // "address:" and the client's address
  // Set in on_auth from the decision's caller, the team user or peer_.
  std::string caller_;  // who the gates count the request against
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  Clock::time_point start_;
  size_t drained_ = 0;
  Clock::time_point drain_until_;
  // Destination for drained bytes, which are discarded.
  std::array<char, 16 * 1024> scratch_;
};

// The body {"error":"server busy"} is 23 bytes and the trailing CRLF makes the 25 that
// Content-Length states. It is written raw, because no Session exists for a refused connection.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
    "content-length: 25\r\nconnection: close\r\n\r\n{\"error\":\"server busy\"}\r\n";

// Accepts connections. The acceptor and its retry timer live on the server's control strand
// (the acceptor's executor), where stop() closes them too: never two threads on them at once.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // retry_ shares the acceptor's executor, the control strand.
  Listener(net::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<Core> core)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        core_(std::move(core)),
        retry_(acceptor_.get_executor()) {}

  void accept() {
    // Each accepted socket gets a new strand, which its Session's stream and handlers use.
    acceptor_.async_accept(net::make_strand(ioc_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             self->on_accept(ec, std::move(s));
                           });
  }

  void close() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    // Aborted or closed means stop() closed the acceptor, so the accept loop ends without being
    // re-armed.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      log::warn(kTarget, "accept failed", {{"error", ec.message()}});
      // After a failed accept the next attempt waits 100 ms. A cancelled wait, as from close(),
      // never calls accept again.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // fetch_add returns the old count, so with max_connections 4096 the 4097th connection sees
    // 4096 and is refused. An admitted one is released by ~Session.
    if (core_->connections.fetch_add(1) >= core_->limits.max_connections) {
      core_->connections.fetch_sub(1);
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      // The handler owns the socket so that it lives until the write ends. Write errors are
      // ignored, and the socket is shut down and closed either way.
      net::async_write(*s, net::buffer(kBusyReply.data(), kBusyReply.size()),
                       [s](beast::error_code, size_t) {
                         beast::error_code e;
                         s->shutdown(tcp::socket::shutdown_both, e);
                         s->close(e);
                       });
    } else {
      std::make_shared<Session>(std::move(socket), core_)->start();
    }
    // Re-armed after every accepted connection, refused or not.
    accept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Core> core_;
  net::steady_timer retry_;
};

// A task run on the blocking pool now and `period` after each run ends.
struct Periodic : std::enable_shared_from_this<Periodic> {
  Periodic(net::io_context& ioc, BlockingPool& pool, std::chrono::seconds period,
           std::function<void()> task)
      : ioc(ioc), pool(pool), timer(ioc), period(period), task(std::move(task)) {}

  void fire() {
    // If the pool refuses the post, nothing arms the timer again and the task does not run again.
    pool.try_post([self = shared_from_this()] {
      self->task();
      // The timer is armed only after the task returns, so `period` counts from the end of each
      // run. The captured self keeps the Periodic alive across the chain.
      net::post(self->ioc, [self] {
        self->timer.expires_after(self->period);
        self->timer.async_wait([self](beast::error_code ec) {
          // Any error, such as a cancelled wait, ends the chain.
          if (!ec) self->fire();
        });
      });
    });
  }

  net::io_context& ioc;
  BlockingPool& pool;
  net::steady_timer timer;
  std::chrono::seconds period;
  std::function<void()> task;
};

}  // namespace

struct HttpServer::Impl {
  unsigned threads;
  net::io_context ioc;
  std::shared_ptr<Core> core;
  // The acceptor, its retry timer and the signal set, and stop(), run their handlers here.
  net::strand<net::io_context::executor_type> control;
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
  std::optional<net::signal_set> signals;

  // The context gets the thread count as its concurrency hint.
  explicit Impl(unsigned n) : threads(n), ioc(int(n)), control(net::make_strand(ioc)) {}
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // stop() only posts to the control strand; the pools are stopped directly after it.
  stop();
  // Running blocking tasks end before the sessions they post back to go away with the context.
  impl_->core->pool.stop();
  impl_->core->key_pool.stop();
  impl_->core->worker_gate.clear();
  impl_->core->blocking_gate.clear();
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& address, uint16_t port,
                                                     std::shared_ptr<const Router> router,
                                                     ServerLimits limits) {
  unsigned threads = limits.worker_threads;
  // hardware_concurrency() may return 0, so at least one thread is used.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>(threads);
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (ec) return Error(ec.message(), ErrorKind::kInvalidInput);
  const tcp::endpoint endpoint(ip, port);
  // Built on the control strand, so the Listener's accept handlers run there.
  tcp::acceptor acceptor(impl->control);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, and the first error returns kIo with its
  // code.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message(), ErrorKind::kIo, ec.value());
  // Read back so that a bind to port 0 reports the port the system chose; an error here is
  // ignored.
  impl->port = acceptor.local_endpoint(ec).port();
  // Core and its pools are created only after a successful bind.
  impl->core = std::make_shared<Core>(std::move(router), limits, threads);
  impl->listener = std::make_shared<Listener>(impl->ioc, std::move(acceptor), impl->core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port; }

size_t HttpServer::waiting() const {
  return impl_->core->worker_gate.waiting() + impl_->core->blocking_gate.waiting();
}

void HttpServer::run() {
  // Accepting starts on the control strand before any thread runs the context.
  net::dispatch(impl_->control, [listener = impl_->listener] { listener->accept(); });
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is the last of the `threads` runners.
  for (unsigned i = 1; i < impl_->threads; ++i) {
    workers.emplace_back([this] { impl_->ioc.run(); });
  }
  // Returns once stop() calls ioc.stop(); handlers still pending are not run.
  impl_->ioc.run();
  for (std::thread& t : workers) t.join();
  // Queued blocking tasks are abandoned and running ones are awaited.
  impl_->core->pool.stop();
  impl_->core->key_pool.stop();
}

void HttpServer::stop() {
  // Runs on the control strand, so closing the acceptor never overlaps on_accept. ioc.stop() makes
  // every run() return.
  net::post(impl_->control, [impl = impl_.get()] {
    impl->listener->close();
    if (impl->signals) {
      beast::error_code ec;
      impl->signals->cancel(ec);
    }
    impl->ioc.stop();
  });
}

void HttpServer::stop_on_signals() {
  // On the control strand, where stop() cancels it.
  impl_->signals.emplace(impl_->control, SIGINT, SIGTERM);
  impl_->signals->async_wait([this](beast::error_code ec, int) {
    // A cancelled wait from stop() has an error, so stop() is not called again.
    if (!ec) stop();
  });
}

void HttpServer::every(std::chrono::seconds period, std::function<void()> task) {
  // Nothing keeps the Periodic apart from the shared_ptr its own pending handlers capture.
  std::make_shared<Periodic>(impl_->ioc, impl_->core->pool, period, std::move(task))->fire();
}

}  // namespace korvane::serve
