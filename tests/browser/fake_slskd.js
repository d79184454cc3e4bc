// A fake slskd daemon on 127.0.0.1 speaking its REST API as the real one does: searches that run
// for one poll and then hold their responses, downloads that land in the download folder as the
// daemon stores them (the last remote directory, then the file name), transfer lists by peer.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { FakeServer, sendJSON: json, sendEmpty: empty } = require("./fake_server");

class FakeSlskd extends FakeServer {
  // `downloadDir`: where finished downloads are written, as slskd's download folder.
  constructor({ apiKey, downloadDir }) {
    super();
    this.apiKey = apiKey;
    this.downloadDir = downloadDir;
    this.shares = new Map(); // search text → [{username, dir, files, complete}]
    this.searches = new Map(); // id → {searchText, polls, responses, startedAt}
    this.transfers = new Map(); // username → Map(remote directory → [transfer])
    this.held = []; // downloads in progress: {t, file, dir}
    this.applicationDelayMs = 0; // how long the daemon takes to tell its state
  }

  // A peer that answers the search `searchText` with the folder `dir` (backslash-separated, as
  // peers write it) holding `files`: [{name, source}] where `source` is a local file whose bytes
  // stand for the remote one, or {name, size} for a file that is never downloaded. Downloads from
  // a share with `complete` false stay in progress until completeDownloads().
  share(searchText, { username, dir, files, complete = true }) {
    const list = this.shares.get(searchText) || [];
    list.push({ username, dir, files, complete });
    this.shares.set(searchText, list);
  }

  searchTexts() {
    return this.requests.filter((r) => r.method === "POST" && r.path === "/api/v0/searches")
      .map((r) => r.body && r.body.searchText);
  }

  downloadRequests() {
    return this.requests.filter((r) => r.method === "POST" && r.path.startsWith("/api/v0/transfers/downloads/"));
  }

  async handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url, "http://127.0.0.1");
    let body;
    try {
      body = raw ? JSON.parse(raw) : undefined;
    } catch (e) {
      body = undefined;
    }
    const record = { method: req.method, path: url.pathname, body, at: Date.now() };
    this.requests.push(record);

    if (url.pathname === "/api/v0/application" && this.applicationDelayMs) {
      await new Promise((resolve) => setTimeout(resolve, this.applicationDelayMs));
    }
    if (req.headers["x-api-key"] !== this.apiKey) return empty(res, 401);
    const parts = url.pathname.split("/").slice(1).map(decodeURIComponent); // api, v0, ...
    if (parts[0] !== "api" || parts[1] !== "v0") return empty(res, 404);
    const [, , area, a, b, c] = parts;
    if (area === "application" && a === undefined && req.method === "GET") {
      return json(res, 200, { version: { full: "0.22.5.0", current: "0.22.5", isUpdateAvailable: false },
        server: { state: "Connected, LoggedIn", isConnected: true, isLoggedIn: true } });
    }
    if (area === "searches") {
      if (req.method === "POST" && a === undefined) return this.createSearch(body, res);
      const search = this.searches.get(a);
      if (!search) return empty(res, 404);
      if (req.method === "DELETE" && b === undefined) {
        this.searches.delete(a);
        return empty(res, 204);
      }
      if (req.method === "GET" && b === undefined) {
        search.polls++;
        return json(res, 200, this.searchView(a, search, url.searchParams.get("includeResponses") === "true"));
      }
      if (req.method === "GET" && b === "responses") return json(res, 200, this.isComplete(search) ? search.responses : []);
      return empty(res, 405);
    }
    if (area === "transfers" && a === "downloads" && b !== undefined && c !== undefined) {
      if (req.method === "DELETE") return this.cancelTransfer(b, c, url.searchParams.get("remove") === "true", res);
      return empty(res, 405);
    }
    if (area === "transfers" && a === "downloads" && b !== undefined) {
      if (req.method === "POST") return this.enqueue(b, body, res);
      if (req.method === "GET") return this.userTransfers(b, res);
    }
    return empty(res, 404);
  }

  createSearch(body, res) {
    const text = body && typeof body.searchText === "string" ? body.searchText : "";
    if (!text.trim()) {
      return json(res, 400, "The field SearchText can not be null, empty, or consist of only whitespace");
    }
    const id = body.id || crypto.randomUUID();
    const responses = (this.shares.get(text) || []).map((s) => peerResponse(s));
    const search = { searchText: text, polls: 0, responses, startedAt: new Date().toISOString() };
    this.searches.set(id, search);
    json(res, 200, this.searchView(id, search, false));
  }

  // A search is complete from its second poll on; its responses are kept only from then.
  isComplete(search) {
    return search.polls >= 2;
  }

  searchView(id, search, withResponses) {
    const done = this.isComplete(search);
    const fileCount = done ? search.responses.reduce((n, r) => n + r.fileCount, 0) : 0;
    const view = {};
    if (done) view.endedAt = new Date().toISOString();
    Object.assign(view, {
      fileCount,
      id,
      isComplete: done,
      lockedFileCount: 0,
      responseCount: done ? search.responses.length : 0,
      responses: withResponses && done ? search.responses : [],
      searchText: search.searchText,
      startedAt: search.startedAt,
      state: done ? "Completed, TimedOut" : search.polls === 0 ? "Queued" : "InProgress",
      token: 1784560931,
    });
    return view;
  }

  enqueue(username, body, res) {
    if (!Array.isArray(body) || body.length === 0) return json(res, 400, "At least one file is required");
    const enqueued = [];
    for (const item of body) {
      if (!item || typeof item.filename !== "string") return json(res, 400, "A file is missing its filename");
      const found = this.findShared(username, item.filename);
      if (!found) return json(res, 500, "User " + username + " does not appear to be online");
      const dir = item.filename.slice(0, item.filename.lastIndexOf("\\"));
      const t = transfer(username, item.filename, item.size, "Queued, Locally");
      const byDir = this.transfers.get(username) || new Map();
      byDir.set(dir, [...(byDir.get(dir) || []), t]);
      this.transfers.set(username, byDir);
      enqueued.push({ ...t });
      if (found.share.complete) {
        this.deliver(t, found.file, dir);
      } else {
        Object.assign(t, { state: "InProgress", startedAt: new Date().toISOString(), bytesTransferred: 1 });
        this.held.push({ t, file: found.file, dir });
      }
    }
    json(res, 201, { enqueued, failed: [] });
  }

  // Cancels one transfer; with `remove` it also leaves the peer's list.
  cancelTransfer(username, id, remove, res) {
    const byDir = this.transfers.get(username);
    for (const [dir, files] of byDir || []) {
      const t = files.find((f) => f.id === id);
      if (!t) continue;
      t.state = "Completed, Cancelled";
      this.held = this.held.filter((h) => h.t !== t);
      if (remove) byDir.set(dir, files.filter((f) => f !== t));
      return empty(res, 204);
    }
    return empty(res, 404);
  }

  // Lets the downloads in progress from `username` finish.
  completeDownloads(username) {
    for (const h of this.held.filter((x) => x.t.username === username)) this.deliver(h.t, h.file, h.dir);
    this.held = this.held.filter((x) => x.t.username !== username);
  }

  // Writes the file where slskd puts a finished download and marks the transfer completed.
  deliver(t, file, dir) {
    const target = path.join(this.downloadDir, dir.split("\\").pop(), file.name);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.copyFileSync(file.source, target);
    const now = new Date().toISOString();
    Object.assign(t, {
      state: "Completed, Succeeded", enqueuedAt: now, startedAt: now, endedAt: now,
      bytesTransferred: t.size, bytesRemaining: 0, percentComplete: 100, elapsedTime: "00:00:00.2",
      averageSpeed: 1887937.4, attempts: 1,
    });
  }

  findShared(username, filename) {
    for (const list of this.shares.values()) {
      for (const share of list) {
        if (share.username !== username) continue;
        const file = share.files.find((f) => share.dir + "\\" + f.name === filename);
        if (file) return { share, file };
      }
    }
    return null;
  }

  userTransfers(username, res) {
    const byDir = this.transfers.get(username);
    if (!byDir) return empty(res, 404);
    json(res, 200, {
      username,
      directories: [...byDir].map(([directory, files]) => ({ directory, fileCount: files.length, files })),
    });
  }
}

function peerResponse(share) {
  const files = share.files.map((f) => {
    const ext = path.extname(f.name).slice(1).toLowerCase();
    const size = f.source ? fs.statSync(f.source).size : f.size;
    const file = {};
    if (ext === "flac") Object.assign(file, { bitDepth: 16 });
    if (ext === "mp3") Object.assign(file, { bitRate: 320 });
    Object.assign(file, { code: 1, extension: ext, filename: share.dir + "\\" + f.name });
    if (ext === "flac" || ext === "mp3") file.length = 1;
    if (ext === "flac") file.sampleRate = 44100;
    Object.assign(file, { size, isLocked: false });
    return file;
  });
  return {
    fileCount: files.length, files, hasFreeUploadSlot: true, lockedFileCount: 0, lockedFiles: [],
    queueLength: 0, token: 1784560931, uploadSpeed: 2461952, username: share.username,
  };
}

function transfer(username, filename, size, state) {
  return {
    id: crypto.randomUUID(), username, direction: "Download", filename, size, state,
    requestedAt: new Date().toISOString(), bytesTransferred: 0, averageSpeed: 0, attempts: 0,
    removed: false, bytesRemaining: size, percentComplete: 0,
  };
}

module.exports = { FakeSlskd };
