// The one HTTP client of the service, for every outgoing request. Safe for concurrent use: each
// request has its own transfer. Redirects are followed (at most 10) and the final URL is reported.
// Connections are kept open between requests, so that requests to one service reuse a connection
// instead of opening one each: a finished transfer is kept with the connections it opened, and
// the next request takes a kept one. A kept transfer and its connections serve one request at a
// time; no connection is ever shared by two threads at once.
//
// Bounds: connecting may take at most 30 s, and a transfer that receives no byte for 120 s is
// abandoned; a transfer that keeps moving is never cut off. An answer may hold at most
// `maxAnswer` bytes once decoded (a small gzip answer can expand without end): the transfer is
// abandoned at that point and the request fails.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The most an answer of each kind may hold after decoding, far above any real one: JSON answers
// of the web services (a MusicBrainz page of 100 hits, an slskd search of 10 000 files is a few
// MB), LRCLIB's lyrics (a song's text: kilobytes), and cover images (scans of some MB).
inline constexpr size_t kJsonAnswerLimit = size_t{16} << 20;
inline constexpr size_t kLyricsAnswerLimit = size_t{4} << 20;
inline constexpr size_t kImageAnswerLimit = size_t{64} << 20;

struct outgoingRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty; without one no Content-Type goes out either
  size_t maxAnswer = kJsonAnswerLimit;
  // The whole request's deadline in milliseconds (connecting, sending and reading), 0 for none:
  // for peers that may trickle an answer, so that the caller's loop is not held up by one.
  long deadlineMs = 0;
};

struct outgoingResponse {
  long status = 0;
  std::string body;
  std::string finalUrl;  // the URL of the last request, after redirects
  HttpHeaders headers;   // of the final answer
};

// Sends the request and reads the whole answer; any HTTP status is a success here. A transport
// failure gives "METHOD URL: what happened", in a few fixed words:
//   GET http://host/x: connection refused          (also "host not found", "host unreachable")
//   GET http://host/x: cannot connect within 30 s
//   GET http://host/x: no data received for 120 s
//   GET http://host/x: not complete within 30 s    (the request's own deadline)
//   GET http://host/x: answer larger than 16 MiB
//   GET https://host/x: TLS handshake failed       (also "TLS certificate not trusted")
// and "connection closed without an answer", "connection lost while sending" / "receiving",
// "answer cut short", "more than 10 redirects"; anything rarer "transfer failed (curl error N)".
Result<outgoingResponse> httpDo(const outgoingRequest& req);

// Closes every kept connection once no transfer uses it any more; later requests open new ones.
// For the tests' fake services, which cannot stop while a client holds a connection open.
void httpCloseIdleConnections();

inline Result<outgoingResponse> httpGet(std::string url, HttpHeaders headers = {},
                                    size_t maxAnswer = kJsonAnswerLimit) {
  return httpDo(outgoingRequest{"GET", std::move(url), std::move(headers), {}, maxAnswer});
}

}  // namespace tw
