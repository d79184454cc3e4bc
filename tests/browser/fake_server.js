// The plumbing the fakes share: an HTTP server on 127.0.0.1 and a free port, and their answers.
"use strict";

const http = require("node:http");

class FakeServer {
  constructor() {
    this.requests = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = "http://127.0.0.1:" + this.server.address().port;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

function send(res, status, type, body) {
  res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

function sendJSON(res, status, value) {
  send(res, status, "application/json; charset=utf-8", JSON.stringify(value));
}

function sendEmpty(res, status) {
  res.writeHead(status, { "Content-Length": 0 });
  res.end();
}

module.exports = { FakeServer, send, sendJSON, sendEmpty };
