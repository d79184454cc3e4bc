// The one HTTP client of the service, for every outgoing request. Safe for concurrent use: each
// request has its own transfer. Redirects are followed (at most 10) and the final URL is reported.
//
// Bounds: connecting may take at most 30 s, and a transfer that receives no byte for 120 s is
// abandoned; a transfer that keeps moving is never cut off.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty, or always for POST and PUT
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string finalUrl;  // the URL of the last request, after redirects
  HttpHeaders headers;   // of the final answer
};

// Sends the request and reads the whole answer. A transport failure gives an error such as
// `Get "http://host/x": Couldn't connect to server`; any HTTP status is a success here.
Result<HttpResponse> httpDo(const HttpRequest& req);

inline Result<HttpResponse> httpGet(std::string url, HttpHeaders headers = {}) {
  return httpDo(HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

}  // namespace tw
