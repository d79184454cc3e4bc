// The public web services the service reads, faked on 127.0.0.1 with their real wire formats:
// MusicBrainz searches and release-group listings answered from a small catalogue the test fills,
// and LRCLIB and the Cover Art Archive, which know no track and no cover.
"use strict";

const { FakeServer, send, sendJSON } = require("./fake_server");

const LRCLIB_NOT_FOUND = JSON.stringify({
  message: "Failed to find specified track",
  name: "TrackNotFound",
  statusCode: 404,
});
const MB_RATE_LIMITED = JSON.stringify({
  error:
    "Your requests are exceeding the allowable rate limit. Please see " +
    "http://wiki.musicbrainz.org/XMLWebService for more information.",
});

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class FakeWeb extends FakeServer {
  constructor() {
    super();
    // Search text → {list, delayMs} or {status}; unknown texts find nothing.
    this.releaseSearches = new Map();
    this.artistSearches = new Map();
    // Artist MBID → release groups (all of them, one page of up to 100 is served at a time).
    this.releaseGroups = new Map();
    // How long LRCLIB takes to answer that it knows no track (0: at once).
    this.lyricsDelayMs = 0;
  }

  // An answer to the release search for `text`: the release records, optionally late.
  addReleaseSearch(text, releases, delayMs = 0) {
    this.releaseSearches.set(text, { list: releases, delayMs });
  }
  addArtistSearch(text, artists, delayMs = 0) {
    this.artistSearches.set(text, { list: artists, delayMs });
  }
  // The search for `text` is refused as the rate limiter refuses it.
  rateLimitSearch(text) {
    this.releaseSearches.set(text, { status: 503 });
  }
  addReleaseGroups(artistId, groups) {
    this.releaseGroups.set(artistId, groups);
  }

  // Searches of the kind ("release", "artist") that reached the fake.
  searches(kind) {
    return this.requests.filter((r) => r.path === "/ws/2/" + kind + "/" && r.params.has("query"));
  }

  async handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    this.requests.push({ method: req.method, path: url.pathname, params: url.searchParams });
    req.resume();
    if (url.pathname.startsWith("/ws/2/")) return this.musicBrainz(url, res);
    if (url.pathname.startsWith("/api/")) {
      if (this.lyricsDelayMs) await sleep(this.lyricsDelayMs);
      return send(res, 404, "application/json", LRCLIB_NOT_FOUND);
    }
    // The Cover Art Archive answers a release without art with its HTML error page.
    return send(res, 404, "text/html; charset=utf-8",
      "<!doctype html>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n" +
      "<p>No cover art found for release " + url.pathname.split("/")[2] + "</p>\n");
  }

  async musicBrainz(url, res) {
    const p = url.pathname.replace(/\/$/, "");
    if (p === "/ws/2/release-group") return this.browseReleaseGroups(url, res);
    const kind = p === "/ws/2/release" ? "releases" : p === "/ws/2/artist" ? "artists" : null;
    const query = url.searchParams.get("query");
    if (!kind) return sendJSON(res, 200, { created: created(), count: 0, offset: 0, recordings: [] });
    if (!query || !query.trim()) {
      return sendJSON(res, 400, {
        error: "You submitted a blank search query. You must include a non-blank 'query=' " +
          "parameter with your search.",
        help: "For usage, please see: https://musicbrainz.org/development/mmd",
      });
    }
    const table = kind === "releases" ? this.releaseSearches : this.artistSearches;
    const entry = table.get(query) || { list: [] };
    if (entry.status === 503) return send(res, 503, "application/json", MB_RATE_LIMITED);
    if (entry.delayMs) await sleep(entry.delayMs);
    sendJSON(res, 200, { created: created(), count: entry.list.length, offset: 0, [kind]: entry.list });
  }

  browseReleaseGroups(url, res) {
    const groups = this.releaseGroups.get(url.searchParams.get("artist")) || [];
    const offset = Number(url.searchParams.get("offset") || 0);
    const limit = Math.min(Number(url.searchParams.get("limit") || 25), 100);
    sendJSON(res, 200, {
      "release-group-offset": offset,
      "release-group-count": groups.length,
      "release-groups": groups.slice(offset, offset + limit),
    });
  }
}

function created() {
  return new Date().toISOString();
}

// A release as the search server writes it: empty fields left out, "joinphrase" only when set.
function release({ id, title, credits = [], date, type }) {
  const r = { id, score: 100, count: 1 };
  if (title !== undefined) r.title = title;
  r.status = "Official";
  if (credits.length) {
    r["artist-credit"] = credits.map(([name, joinphrase]) => {
      const c = { name, artist: { id: "a0000000-0000-4000-8000-" + hex12(name), name, "sort-name": name } };
      if (joinphrase) c.joinphrase = joinphrase;
      return c;
    });
  }
  r["release-group"] = { id: id.replace(/^.{8}/, "f0f0f0f0"), title: title || "" };
  if (type) r["release-group"]["primary-type"] = type;
  if (date) r.date = date;
  r["track-count"] = 2;
  return r;
}

function artist({ id, name, country, disambiguation }) {
  const a = { id, type: "Group", score: 100, name, "sort-name": name };
  if (country) a.country = country;
  if (disambiguation) a.disambiguation = disambiguation;
  a["life-span"] = { ended: null };
  return a;
}

// A release group as a browse lists it: every field present, empty ones as "" or null.
function releaseGroup({ id, title, type, date = "" }) {
  return {
    id,
    title,
    "first-release-date": date,
    "primary-type": type || null,
    "primary-type-id": null,
    "secondary-types": [],
    "secondary-type-ids": [],
    disambiguation: "",
  };
}

function hex12(text) {
  let h = 0;
  for (const ch of text) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  return h.toString(16).padStart(12, "0").slice(-12);
}

module.exports = { FakeWeb, release, artist, releaseGroup };
