// The service's HTTP layer: the request and answer records every handler works on, the helpers
// for the service's refusals and JSON answers, and the server that reads requests from the
// network and hands them to one handler.
//
//   void handleThing(const httpRequest& req, httpResponse& res) {
//     if (req.method != "POST") return refuse(res, 405, "POST only");
//     answerJson(res, ojson{{"id", req.queryValue("id")}});
//   }
//
// No module above this one sees the library the server is built on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw {

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived, its body read whole.
struct httpRequest {
  std::string method;   // as sent: any token, letter case kept ("GET", "post", "PROPFIND")
  std::string target;   // as sent: the path and the query ("/a%20b?q=1")
  std::string path;     // the target's path, percent-decoded ("/a b")
  std::string query;    // the raw query after "?", "" when there is none
  httpHeaders headers;  // in the order received, names as sent
  std::string body;

  // Sets `target`, and `path` and `query` from it.
  void setTarget(std::string target);
  // The first value of the header `name` (compared in any letter case), "" when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of the query parameter `name`, decoded as a form value ("+" is a space,
  // "%XX" a byte); "" when absent.
  std::string queryValue(std::string_view name) const;
};

// The answer a handler writes. The server adds Content-Length (and Connection when it closes);
// any of those set here are not sent. A HEAD request gets the headers without the body.
struct httpResponse {
  int status = 200;
  httpHeaders headers;
  std::string body;

  // Sets the header `name`, replacing every header of that name (in any letter case).
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  // The value of the header `name`, "" when absent.
  std::string_view header(std::string_view name) const;
  // The body and its Content-Type.
  void setContent(std::string body, std::string_view contentType);
  // The same for bytes shared with other answers (a page kept in memory): they are sent as they
  // are, never copied, and kept alive until written. Sent instead of `body`; setContent drops it.
  void setSharedContent(std::shared_ptr<const std::string> body, std::string_view contentType);
  std::shared_ptr<const std::string> sharedBody;
};

// Handlers run on worker threads, any number at once, and may block for as long as they need.
using httpHandler = std::function<void(const httpRequest&, httpResponse&)>;

// Answers on the serving thread itself the requests that need no work (a page kept in memory, a
// file built in, a refusal), so that they cost no trip to a worker thread and back. Returns false,
// with `res` left untouched, for every other request: that one goes to the handler. Must never
// block, and may run on any serving thread, any number at once.
using httpEarlyHandler = std::function<bool(const httpRequest&, httpResponse&)>;

// A refusal: `status`, the body `message` and a line break as "text/plain; charset=utf-8",
// with "X-Content-Type-Options: nosniff" and any Content-Length set before dropped.
void refuse(httpResponse& res, int status, std::string_view message);

// A JSON answer: status 200, "application/json", the value and a line break, "<", ">" and "&"
// inside strings written as \u003c, \u003e, \u0026.
void answerJson(httpResponse& res, const ojson& value);

// Whether a browser marks the request as sent by a page of another origin: a Sec-Fetch-Site
// header other than "same-origin" and "none", or, without that header, an Origin header whose
// host and port are not those of Host. A request with neither header (curl, scripts) is not.
bool crossOrigin(const httpRequest& req);

// What one connection may cost, and how long a client may take.
struct serverLimits {
  size_t maxConnections = 4096;    // open at once (also kept below the open-file limit)
  size_t maxHeadBytes = 32 << 10;  // request line and header fields together; 431 beyond
  size_t maxHeaderFields = 100;    // 431 beyond
  size_t maxBodyBytes = 1 << 20;   // however the body is sent; 413 beyond
  // Request bodies in flight on all connections together (each counted at its declared length,
  // a chunked one at maxBodyBytes, from its head until its handler is done). A request whose
  // body does not fit waits, in order, without its body being read; after bodyDeadline it is
  // answered 503 "service busy".
  size_t bodyBudget = 64 << 20;
  std::chrono::milliseconds headDeadline{10000};   // from waiting for a request to its whole head
  std::chrono::milliseconds bodyDeadline{30000};   // from the head to the whole body
  std::chrono::milliseconds writeDeadline{30000};  // for writing one answer
  size_t maxWorkers = 256;  // threads running handlers; started as requests come, ended when idle
  // Requests waiting for a worker thread; beyond, or when no thread can be had at all, a request
  // is answered 503 "service busy" (the serving thread never runs a handler itself).
  size_t maxQueuedRequests = 4096;
  std::chrono::milliseconds workerIdle{30000};  // how long an idle worker thread stays
};

// An HTTP/1.1 server: connections are spread over a few serving threads (servingThreads()), each
// read and written without a thread of its own; each complete request not answered early runs the
// handler on a worker thread, and the answers of one connection go out in the order of its
// requests (pipelined ones included). A client that half-closes its side still gets its answers.
// Connections that wait for a request head longer than the deadline are closed; when
// `maxConnections` are open (counted over every serving thread), the one that has waited longest
// for its request is closed to make room, so slow clients cannot starve others. Range headers are
// ignored.
class httpServer {
 public:
  // `early`, when given, is asked first about every complete request.
  explicit httpServer(httpHandler handler, serverLimits limits = {},
                      httpEarlyHandler early = nullptr);
  ~httpServer();  // stop()s
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Binds to `addr` ("host:port"; an empty host means every interface, IPv6 and IPv4, and port 0
  // a free port), with SO_REUSEADDR but not SO_REUSEPORT, and returns the bound port. The error
  // reads like "listen tcp :8080: bind: address already in use".
  Result<int> bind(const std::string& addr);

  // Serves on the calling thread until stop() or until accepting connections fails for good
  // (that error is returned, as "accept tcp ADDR: ...").
  Error serve();

  // Stops accepting, closes every connection, waits for running handlers and makes serve()
  // return. Safe from any thread; a server that never served just closes its socket.
  void stop();

  // How many connections are open and how many worker threads exist (for tests and benchmarks).
  size_t openConnections() const;
  size_t workerThreads() const;
  // How many threads serve connections (read, write, and answer early).
  static size_t servingThreads();

  struct Impl;  // the serving machinery, in server.cc

 private:
  std::shared_ptr<Impl> impl_;
};

// Raises this process's soft limit on open files to its hard limit and returns the limit now in
// force.
size_t raiseFileLimit();

}  // namespace tw
