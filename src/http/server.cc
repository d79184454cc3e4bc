// The server on Boost.Asio and Boost.Beast's request parser. Connections are spread over a few
// serving threads (the one that runs serve() also accepts), and everything that touches a
// connection runs on its thread; handlers run on the worker pool and hand their answer back to
// that thread. A connection goes through: reading a request (head, then body), with the
// handler, writing the answer, and then either reading the next request or closing (its side
// shut, the rest of the client's data read and dropped for a moment, so the answer is not lost to
// a reset).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/thread_annotations.h"
#include "http/http.h"
#include "http/worker_pool.h"

namespace tw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Files the service needs besides its connections: tool pipes, outgoing requests, logs.
constexpr size_t reservedFiles = 256;
// How long a closing connection's remaining input is read and dropped.
constexpr std::chrono::milliseconds lingerTime{1000};
// Bodies taken in since memory was last handed back that make it worth doing again.
constexpr size_t trimAfterBodies = 8 << 20;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Builds an httpRequest while Beast parses; counts the header fields.
class requestParser : public bhttp::basic_parser<true> {
 public:
  explicit requestParser(const serverLimits& limits)
      : maxFields_(limits.maxHeaderFields), maxBody_(limits.maxBodyBytes) {
    header_limit(static_cast<std::uint32_t>(limits.maxHeadBytes));
    body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
  }

  httpRequest request;
  bool expectsContinue = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                       error_code&) override {
    request.method = view(method);
    request.setTarget(std::string(view(target)));
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for requests
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (request.headers.size() >= maxFields_) {
      ec = bhttp::error::header_limit;
      return;
    }
    request.headers.emplace_back(view(name), view(value));
    if (f == bhttp::field::expect && beast::iequals(value, "100-continue")) expectsContinue = true;
    if (f == bhttp::field::transfer_encoding) transferEncoding_ = true;
  }
  void on_header_impl(error_code& ec) override {
    // A body that is not chunked last has no length a server can trust.
    if (transferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  // A declared length is taken in one allocation instead of growing by doubling.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length)
      request.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, maxBody_)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  size_t maxFields_;
  size_t maxBody_;
  bool transferEncoding_ = false;
};

std::string reason(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "";
  return std::string(view(bhttp::obsolete_reason(s)));
}

bool sentBySelf(std::string_view name) {
  beast::string_view n(name.data(), name.size());
  return beast::iequals(n, "Content-Length") || beast::iequals(n, "Transfer-Encoding") ||
         beast::iequals(n, "Connection");
}

// The status line and headers of an answer.
std::string answerHead(const httpResponse& res, size_t length, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (sentBySelf(name)) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  return out + "\r\n";
}

// How many threads serve connections: one per core, up to four.
size_t defaultServingThreads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (size_t i = 0; i < n; i++) out.push_back(std::make_unique<asio::io_context>());
  return out;
}

// A shared body of this size or more is sent from a file of its bytes (in memory), so that
// the kernel takes its pages instead of a copy of them.
constexpr size_t sendFileFrom = 64 << 10;

// The bytes of a shared body as a file in memory.
struct bodyFile {
  int fd = -1;
  bodyFile() = default;
  bodyFile(const bodyFile&) = delete;
  bodyFile& operator=(const bodyFile&) = delete;
  ~bodyFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

class connection;

struct httpServer::Impl {
  Impl(httpHandler h, serverLimits l, httpEarlyHandler e)
      : handler(std::move(h)),
        early(std::move(e)),
        limits(l),
        contexts(makeContexts(defaultServingThreads())),
        io(*contexts[0]),
        pool(l.maxWorkers, l.workerIdle, l.maxQueuedRequests) {}

  // On the accepting thread (the one that runs serve()).
  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  void resumeAccepting();
  void shutdown();
  // Closes the connection that has waited longest for its request, to make room; false when
  // there is none.
  bool evictLocked() REQUIRES(mu);

  // From any serving thread.
  void wakeAcceptor();
  void handlerDone();
  // Lets waiting requests into the budget of bodies; with `mu` held.
  void admitWaitingLocked() REQUIRES(mu);
  // Hands the memory of a load of bodies back to the system once none is left in flight.
  void maybeTrim();
  asio::io_context& nextContext();
  // The shared body as a file, kept for the last one asked for; nullptr when none can be made.
  std::shared_ptr<const bodyFile> fileOf(const std::shared_ptr<const std::string>& body);

  const httpHandler handler;
  const httpEarlyHandler early;
  const serverLimits limits;
  std::string addr;  // as bound, for the accept error
  size_t cap = 0;    // connections open at once, over every serving thread

  // What the serving threads share, guarded by `mu`.
  mutex mu;
  std::list<connection*> all GUARDED_BY(mu);
  std::list<connection*> waiting GUARDED_BY(mu);  // reading a request; the longest waiting first
  size_t busy GUARDED_BY(mu) = 0;                 // requests with a handler
  size_t bodyBytes GUARDED_BY(mu) = 0;  // reserved by the bodies in flight, read or being read
  size_t bodiesSinceTrim GUARDED_BY(mu) = 0;  // bytes reserved since memory was last handed back
  // Waiting for room in the budget, the first come first; held here, as nothing else is under way
  // for them.
  std::list<std::shared_ptr<connection>> bodyQueue GUARDED_BY(mu);
  bool trimScheduled GUARDED_BY(mu) = false;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;

  std::atomic<bool> paused{false};  // full of busy connections: not accepting for now
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
  error_code fatal;        // the accepting thread's
  size_t nextServing = 0;  // the accepting thread's: where the next connection goes

  mutex runMu;
  condVar runEnded;
  bool serving GUARDED_BY(runMu) = false;
  bool stopRequested GUARDED_BY(runMu) = false;

  // Destroyed in reverse: the pool first (its tasks post into the contexts), then the contexts.
  // The first context accepts, and serves connections like the others.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::io_context& io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer trimTimer{io};
  mutex fileMu;
  std::weak_ptr<const std::string> fileBody GUARDED_BY(fileMu);
  std::shared_ptr<const bodyFile> file GUARDED_BY(fileMu);
  workerPool pool;
};

std::shared_ptr<const bodyFile> httpServer::Impl::fileOf(
    const std::shared_ptr<const std::string>& body) {
  mutexLock lock(fileMu);
  bool same = !fileBody.owner_before(body) && !body.owner_before(fileBody);
  if (file && same && !fileBody.expired()) return file;
  auto made = std::make_shared<bodyFile>();
  made->fd = ::memfd_create("answer", MFD_CLOEXEC);
  if (made->fd < 0) return nullptr;
  for (size_t at = 0; at < body->size();) {
    ssize_t n = ::write(made->fd, body->data() + at, body->size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    at += static_cast<size_t>(n);
  }
  fileBody = body;
  file = made;
  return made;
}

// A connection lives on one serving thread: everything it does runs there. What other threads do
// to it (closing it to make room, letting its body in, stopping) they post to that thread; the
// server's shared lists and counts are touched under the server's lock.
class connection : public std::enable_shared_from_this<connection> {
 public:
  // The lock of the server's shared state, for the server's own calls of the ...Locked members.
  mutex& serverMu() const RETURN_CAPABILITY(server_.mu);
  connection(httpServer::Impl& server, tcp::socket socket, asio::io_context& ctx)
      : server_(server),
        ctx_(ctx),
        socket_(std::move(socket)),
        buffer_(server.limits.maxHeadBytes + 4096),
        timer_(ctx) {
    mutexLock lock(server_.mu);
    allPos_ = server_.all.insert(server_.all.end(), this);
  }
  ~connection() {
    {
      mutexLock lock(server_.mu);
      leaveWaitingLocked();
      releaseBodyLocked();
      server_.all.erase(allPos_);
    }
    uncount();
    server_.maybeTrim();
    server_.wakeAcceptor();
  }

  void start() { readRequest(); }

  // Closes the socket at once; the operations under way end with operation_aborted.
  void close() {
    if (closed_) return;
    closed_ = true;
    {
      mutexLock lock(server_.mu);
      leaveWaitingLocked();
      leaveBodyQueueLocked();
    }
    releaseBody();
    server_.maybeTrim();
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    uncount();
    server_.wakeAcceptor();
  }

  // Posts close() to this connection's thread.
  void closeSoon() {
    asio::post(ctx_, [self = shared_from_this()] { self->close(); });
  }

  // No longer counted among the open connections (it is closed, or about to be).
  void uncount() {
    if (counted_.exchange(false)) server_.open--;
  }

  // The answer of the handler, on this connection's thread.
  void answer(bool head, httpResponse res) {
    releaseBody();
    if (closed_) return;
    send(head, std::move(res));
  }

  // The budget has room for this connection's body, reserved for it: read it. With `mu` held.
  void admitLocked() REQUIRES(server_.mu) {
    inBodyQueue_ = false;
    reserved_ = need_;
    server_.bodyBytes += need_;
    server_.bodiesSinceTrim += need_;
    asio::post(ctx_, [self = shared_from_this()] {
      self->waitingForRoom_ = false;
      if (!self->closed_) self->continueBody();
    });
  }

  size_t need() const { return need_; }  // with `mu` held

  void leaveWaitingLocked() REQUIRES(server_.mu) {
    if (!inWaiting_) return;
    server_.waiting.erase(waitPos_);
    inWaiting_ = false;
  }

 private:
  void readRequest() {
    parser_.emplace(server_.limits);
    enterWaiting();
    arm(server_.limits.headDeadline);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) {
                               if (!self->closed_) self->onHead(ec);
                             });
  }

  // The room this request's body takes in the budget: its declared length, or the most a body
  // may be when it is sent in chunks.
  size_t bodyNeed() const {
    auto length = parser_->content_length();
    size_t need = length ? static_cast<size_t>(*length) : server_.limits.maxBodyBytes;
    return std::min(need, server_.limits.bodyBudget);
  }

  void onHead(error_code ec) {
    if (ec) return fail(ec);
    if (parser_->is_done()) return handle();
    // Bodies in flight share one budget: a request that does not fit waits its turn, in order,
    // without its body being read, and is refused when it has waited for the body's deadline.
    size_t need = bodyNeed();
    {
      mutexLock lock(server_.mu);
      need_ = need;
      if (!server_.bodyQueue.empty() || server_.bodyBytes + need > server_.limits.bodyBudget) {
        bodyPos_ = server_.bodyQueue.insert(server_.bodyQueue.end(), shared_from_this());
        inBodyQueue_ = true;
        waitingForRoom_ = true;
      } else {
        reserved_ = need;
        server_.bodyBytes += need;
        server_.bodiesSinceTrim += need;
      }
    }
    if (waitingForRoom_) return arm(server_.limits.bodyDeadline);
    continueBody();
  }

  void continueBody() {
    if (!parser_->expectsContinue) return readBody();
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(server_.limits.writeDeadline);
    asio::async_write(socket_, asio::buffer(goOn.data(), goOn.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->readBody();
                      });
  }

  void readBody() {
    arm(server_.limits.bodyDeadline);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->fail(ec);
                        self->handle();
                      });
  }

  // A request that could not be read: refused when the client deserves an answer, else closed.
  void fail(error_code ec) {
    int status = 0;
    std::string_view message;
    if (ec == bhttp::error::header_limit ||
        (ec == bhttp::error::buffer_overflow && !parser_->is_header_done())) {
      status = 431, message = "request header fields too large";
    } else if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
      status = 413, message = "request body too large";
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      status = 400, message = "malformed request";
    }
    releaseBody();
    if (status == 0) return close();
    leaveWaiting();
    keepAlive_ = false;
    httpResponse res;
    refuse(res, status, message);
    send(false, std::move(res));
  }

  void handle() {
    leaveWaiting();
    disarm();
    if (server_.stopping) return close();
    keepAlive_ = parser_->keep_alive();
    if (server_.early && answerEarly()) return;
    auto req = std::make_shared<httpRequest>(std::move(parser_->request));
    parser_.reset();
    {
      mutexLock lock(server_.mu);
      server_.busy++;
    }
    bool head = req->method == "HEAD";
    bool taken = server_.pool.submit([self = shared_from_this(), req]() mutable {
      httpResponse res;
      try {
        self->server_.handler(*req, res);
      } catch (const std::exception& e) {
        logLine({"Handler failed:", e.what()});
        res = httpResponse();
        refuse(res, 500, "internal server error");
      }
      bool head = req->method == "HEAD";
      req.reset();
      auto& ctx = self->ctx_;
      asio::post(ctx, [self = std::move(self), head, res = std::move(res)]() mutable {
        self->server_.handlerDone();
        self->answer(head, std::move(res));
      });
    });
    if (taken) return;
    server_.handlerDone();
    releaseBody();
    httpResponse res;
    refuse(res, 503, "service busy");
    send(head, std::move(res));
  }

  // A request that needs no work is answered here and now, its body freed first.
  bool answerEarly() {
    httpResponse res;
    bool answered = false;
    try {
      answered = server_.early(parser_->request, res);
    } catch (const std::exception& e) {
      logLine({"Handler failed:", e.what()});
      res = httpResponse();
      refuse(res, 500, "internal server error");
      answered = true;
    }
    if (!answered) return false;
    bool head = parser_->request.method == "HEAD";
    parser_.reset();
    releaseBody();
    send(head, std::move(res));
    return true;
  }

  void send(bool head, httpResponse res) {
    body_ = std::move(res.body);
    sharedBody_ = std::move(res.sharedBody);
    std::string_view body = sharedBody_ ? std::string_view(*sharedBody_) : std::string_view(body_);
    head_ = answerHead(res, body.size(), !keepAlive_);
    if (head) body = {};
    arm(server_.limits.writeDeadline);
    if (sharedBody_ && body.size() >= sendFileFrom && (file_ = server_.fileOf(sharedBody_))) {
      // The head is held back until the body follows it, so that both leave in one go.
      ssize_t n = ::send(socket_.native_handle(), head_.data(), head_.size(),
                         MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
      if (sent == head_.size()) return sendFile(0);
      asio::async_write(socket_, asio::buffer(head_.data() + sent, head_.size() - sent),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close();
                          self->sendFile(0);
                        });
      return;
    }
    std::array<asio::const_buffer, 2> out{asio::buffer(head_),
                                          asio::buffer(body.data(), body.size())};
    asio::async_write(socket_, out, [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->written();
    });
  }

  // The shared body from its file, from `offset` on, without copying it.
  void sendFile(off_t offset) {
    const auto size = static_cast<off_t>(sharedBody_->size());
    while (offset < size) {
      ssize_t n = ::sendfile(socket_.native_handle(), file_->fd, &offset,
                             static_cast<size_t>(size - offset));
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), offset](error_code ec) {
                             if (self->closed_) return;
                             if (ec) return self->close();
                             self->sendFile(offset);
                           });
        return;
      }
      return close();
    }
    written();
  }

  void written() {
    head_ = std::string();
    body_ = std::string();
    sharedBody_ = nullptr;
    file_ = nullptr;
    if (keepAlive_) return readRequest();
    // Shut our side and drop what the client still sends, so that closing with unread input
    // (a refused body) does not reset the connection before the client has read the answer.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    enterWaiting();
    arm(lingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  // The connection is closed when `d` passes before the next arm().
  void arm(std::chrono::milliseconds d) {
    unsigned gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->timerGen_ != gen) return;
      if (self->waitingForRoom_) return self->refuseWaitingBody();
      self->close();
    });
  }

  // Waited for room in the budget as long as a body may take: refused, its body never read.
  void refuseWaitingBody() {
    {
      mutexLock lock(server_.mu);
      if (!inBodyQueue_) return;  // let in just now: the body is read after all
      leaveBodyQueueLocked();
      leaveWaitingLocked();
    }
    waitingForRoom_ = false;
    server_.maybeTrim();
    keepAlive_ = false;
    bool head = parser_->request.method == "HEAD";
    parser_.reset();
    httpResponse res;
    refuse(res, 503, "service busy");
    send(head, std::move(res));
  }

  // The body's room goes back to the budget once the body itself is freed.
  void releaseBody() {
    {
      mutexLock lock(server_.mu);
      if (reserved_ == 0) return;
    }
    parser_.reset();
    {
      mutexLock lock(server_.mu);
      releaseBodyLocked();
    }
    server_.maybeTrim();
  }
  void releaseBodyLocked() REQUIRES(server_.mu) {
    if (reserved_ == 0) return;
    server_.bodyBytes -= reserved_;
    reserved_ = 0;
    server_.admitWaitingLocked();
  }

  void leaveBodyQueueLocked() REQUIRES(server_.mu) {
    if (!inBodyQueue_) return;
    // The queue's hold may be the last one: let it go once this call is over.
    asio::post(ctx_, [keep = std::move(*bodyPos_)] {});
    server_.bodyQueue.erase(bodyPos_);
    inBodyQueue_ = false;
  }

  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void enterWaiting() {
    {
      mutexLock lock(server_.mu);
      if (inWaiting_) return;
      waitPos_ = server_.waiting.insert(server_.waiting.end(), this);
      inWaiting_ = true;
    }
    // Accepting stopped because every connection was busy: there is one to give up again.
    server_.wakeAcceptor();
  }
  void leaveWaiting() {
    mutexLock lock(server_.mu);
    leaveWaitingLocked();
  }

  httpServer::Impl& server_;
  asio::io_context& ctx_;  // the serving thread's
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<requestParser> parser_;
  asio::steady_timer timer_;
  unsigned timerGen_ = 0;
  bool keepAlive_ = true;
  bool closed_ = false;
  bool waitingForRoom_ = false;                    // in the body queue, or just let out of it
  std::string head_, body_;                        // the answer being written
  std::shared_ptr<const std::string> sharedBody_;  // or its shared body
  std::shared_ptr<const bodyFile> file_;           // and that one's file, when sent from it
  std::atomic<bool> counted_{true};                // among the open connections
  // With the server's lock held.
  std::list<connection*>::iterator allPos_, waitPos_;
  std::list<std::shared_ptr<connection>>::iterator bodyPos_;
  bool inWaiting_ = false;
  bool inBodyQueue_ = false;
  size_t reserved_ = 0;  // this request's room in the budget of bodies
  size_t need_ = 0;      // the room it asks for
};

asio::io_context& httpServer::Impl::nextContext() {
  asio::io_context& ctx = *contexts[nextServing];
  nextServing = (nextServing + 1) % contexts.size();
  return ctx;
}

void httpServer::Impl::accept() {
  if (stopping) return;
  if (open < cap) {
    acceptor.async_accept(nextContext(), [this](error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
    return;
  }
  // Full: once a new connection waits in the backlog, make room for it by closing the one that
  // has waited longest for its request. With every connection busy, the new one waits until a
  // connection closes or finishes its request.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (stopping || ec) return;
    if (open >= cap) {
      mutexLock lock(mu);
      if (!evictLocked()) {
        paused = true;
        return;
      }
    }
    accept();
  });
}

mutex& connection::serverMu() const { return server_.mu; }

bool httpServer::Impl::evictLocked() {
  while (!waiting.empty()) {
    connection* c = waiting.front();
    c->serverMu().assertHeld();  // this server's, held
    c->leaveWaitingLocked();
    // One already going away gives its room back itself.
    if (auto victim = c->weak_from_this().lock()) {
      victim->uncount();
      victim->closeSoon();
      return true;
    }
  }
  return false;
}

void httpServer::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (stopping) return;
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory || ec.value() == ENFILE) {
    // Out of files or memory: give up the longest-waiting connection and try again shortly.
    {
      mutexLock lock(mu);
      evictLocked();
    }
    acceptRetry.expires_after(std::chrono::milliseconds(50));
    acceptRetry.async_wait([this](error_code e) {
      if (!e) accept();
    });
    return;
  }
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
      ec == asio::error::try_again || ec.value() == EPROTO) {
    return accept();
  }
  if (ec) {
    if (ec != asio::error::operation_aborted) fatal = ec;
    return shutdown();
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  open++;
  auto& ctx = static_cast<asio::io_context&>(socket.get_executor().context());
  auto c = std::make_shared<connection>(*this, std::move(socket), ctx);
  asio::post(ctx, [c = std::move(c)] { c->start(); });
  accept();
}

void httpServer::Impl::wakeAcceptor() {
  if (paused && !stopping) asio::post(io, [this] { resumeAccepting(); });
}

void httpServer::Impl::resumeAccepting() {
  if (!paused || stopping) return;
  if (open >= cap) {
    mutexLock lock(mu);
    if (waiting.empty()) return;
  }
  paused = false;
  accept();
}

void httpServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  trimTimer.cancel();
  mutexLock lock(mu);
  for (connection* c : all)
    if (auto live = c->weak_from_this().lock()) live->closeSoon();
  if (busy == 0) keepRunning.clear();
}

void httpServer::Impl::maybeTrim() {
  // The memory of a load of bodies stays with the allocator unless handed back; once no body is
  // in flight or waiting any more, that is done without waiting for a handler to run next.
  {
    mutexLock lock(mu);
    if (stopping || trimScheduled || bodyBytes != 0 || !bodyQueue.empty() ||
        bodiesSinceTrim < trimAfterBodies)
      return;
    trimScheduled = true;
  }
  asio::post(io, [this] {
    // A moment later: the connections that were closed with their bodies are gone by then.
    trimTimer.expires_after(std::chrono::milliseconds(100));
    trimTimer.async_wait([this](error_code ec) {
      {
        mutexLock lock(mu);
        trimScheduled = false;
        if (ec || stopping) return;
        bodiesSinceTrim = 0;
      }
      pool.trimSoon();
    });
  });
}

void httpServer::Impl::admitWaitingLocked() {
  while (!stopping && !bodyQueue.empty()) {
    connection* next = bodyQueue.front().get();
    if (bodyBytes + next->need() > limits.bodyBudget) return;
    next->serverMu().assertHeld();  // this server's, held
    next->admitLocked();
    bodyQueue.pop_front();
  }
}

void httpServer::Impl::handlerDone() {
  mutexLock lock(mu);
  busy--;
  if (stopping && busy == 0) keepRunning.clear();
}

httpServer::httpServer(httpHandler handler, serverLimits limits, httpEarlyHandler early)
    : impl_(std::make_shared<Impl>(std::move(handler), limits, std::move(early))) {}

httpServer::~httpServer() { stop(); }

Result<int> httpServer::bind(const std::string& addr) {
  Impl& s = *impl_;
  auto colon = addr.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* end = addr.data() + addr.size();
    if (auto [p, ec] = std::from_chars(addr.data() + colon + 1, end, port);
        ec != std::errc() || p != end)
      port = -1;
  }
  if (port < 0 || port > 65535) return Error::make("listen tcp " + addr + ": invalid port");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto failed = [&](std::string_view what, const error_code& ec) {
    error_code ignored;
    s.acceptor.close(ignored);
    return wrap(Error::fromErrno(what, ec.value()), "listen tcp " + addr);
  };

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: an IPv6 socket that takes IPv4 too, or IPv4 alone where there is no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec == asio::error::address_family_not_supported) {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      s.acceptor.open(endpoint.protocol(), ec);
    } else if (!ec) {
      s.acceptor.set_option(asio::ip::v6_only(false), ec);
      ec = {};
    }
  } else {
    tcp::resolver resolver(s.io);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) return Error::make("listen tcp " + addr + ": no such host");
    endpoint = found.begin()->endpoint();
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket", ec);
  // No SO_REUSEPORT: a second instance must fail to bind instead of sharing the port.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt", ec);
  ::fcntl(s.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  s.acceptor.bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  s.addr = addr;
  return static_cast<int>(s.acceptor.local_endpoint().port());
}

Error httpServer::serve() {
  Impl& s = *impl_;
  {
    mutexLock lock(s.runMu);
    if (s.stopRequested || s.serving) return {};
    if (!s.acceptor.is_open()) return Error::make("serve: not bound");
    s.serving = true;
  }
  rlimit files{};
  size_t fileLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  s.cap = std::min(s.limits.maxConnections,
                   fileLimit > reservedFiles * 2 ? fileLimit - reservedFiles : fileLimit / 2);
  if (s.cap == 0) s.cap = 1;
  {
    mutexLock lock(s.mu);
    for (auto& ctx : s.contexts) s.keepRunning.push_back(asio::make_work_guard(*ctx));
  }
  s.accept();
  std::vector<std::thread> others;
  for (size_t i = 1; i < s.contexts.size(); i++)
    others.emplace_back([ctx = s.contexts[i].get()] { ctx->run(); });
  s.io.run();
  for (auto& t : others) t.join();
  Error err;
  if (s.fatal) err = Error::fromErrno("accept tcp " + s.addr, s.fatal.value());
  {
    mutexLock lock(s.runMu);
    s.serving = false;
  }
  s.runEnded.notifyAll();
  return err;
}

void httpServer::stop() {
  auto impl = impl_;
  mutexLock lock(impl->runMu);
  impl->stopRequested = true;
  if (!impl->serving) {
    error_code ignored;
    impl->acceptor.close(ignored);
    return;
  }
  asio::post(impl->io, [impl] { impl->shutdown(); });
  while (impl->serving) impl->runEnded.wait(lock);
}

size_t httpServer::openConnections() const { return impl_->open; }

size_t httpServer::workerThreads() const { return impl_->pool.threads(); }

size_t httpServer::servingThreads() { return defaultServingThreads(); }

size_t raiseFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur;
}

}  // namespace tw
