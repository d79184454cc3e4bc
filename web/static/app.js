// Page script: the tabs, and the Discover tab's MusicBrainz search, fetch buttons and job cards.
// Every value that goes into markup passes through esc(); the job cards are never removed, and
// each one is polled until its job is done.
"use strict";

(function () {
  const JOB_POLL_MS = 2000;
  const JOB_RETRY_MS = 3000;
  const LIST_POLL_MS = 5000;

  // Ids of the jobs that have a card, so that the list polling adds no second one.
  const knownJobs = new Set();
  let searchType = "release";

  const searchInput = document.getElementById("search-q");
  const searchBtn = document.getElementById("search-btn");
  const results = document.getElementById("search-results");
  const fetchList = document.getElementById("fetch-list");

  function esc(value) {
    return (value === undefined || value === null ? "" : String(value))
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  // A refusal's message is its body text, else its status text.
  async function refusal(res) {
    let text = "";
    try {
      text = await res.text();
    } catch (e) {
      // a body that cannot be read counts as empty
    }
    return new Error(text || res.statusText || String(res.status));
  }

  async function getJSON(url) {
    const res = await fetch(url);
    if (!res.ok) throw await refusal(res);
    return res.json();
  }

  async function postJSON(url, body) {
    const res = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw await refusal(res);
  }

  // ---- tabs and search type ----

  document.querySelector(".tabs").addEventListener("click", (e) => {
    const btn = e.target.closest(".tab-btn");
    if (!btn) return;
    const name = btn.dataset.tab;
    document.querySelectorAll(".tab-pane, .tab-btn").forEach((el) => el.classList.remove("active"));
    const pane = document.getElementById("tab-" + name);
    if (pane) pane.classList.add("active");
    document.querySelectorAll(".tab-btn").forEach((b) => {
      if (b.dataset.tab === name) b.classList.add("active");
    });
  });

  document.querySelector(".type-toggle").addEventListener("click", (e) => {
    const btn = e.target.closest(".type-btn");
    if (!btn) return;
    searchType = btn.dataset.type;
    document.querySelectorAll(".type-btn").forEach((b) => {
      b.classList.toggle("active", b.dataset.type === searchType);
    });
  });

  // ---- search ----

  // The credited names, each followed by its join phrase ("A" + " feat. " + "B").
  function artistText(release) {
    let text = "";
    for (const credit of release["artist-credit"] || []) {
      if (!credit) continue;
      text += credit.name || (credit.artist && credit.artist.name) || "";
      text += credit.joinphrase || "";
    }
    return text || "Unknown Artist";
  }

  function resultRow(title, meta, button) {
    return (
      '<div class="result-row"><div class="result-info">' +
      '<div class="result-title">' + esc(title) + "</div>" +
      (meta ? '<div class="result-meta">' + esc(meta) + "</div>" : "") +
      "</div>" + button + "</div>"
    );
  }

  function releaseRow(r) {
    const artist = artistText(r);
    const year = r.date ? String(r.date).slice(0, 4) : "";
    const type = (r["release-group"] && r["release-group"]["primary-type"]) || "";
    const meta = [year, type].filter((part) => part).join(" \u00b7 ");
    const button =
      '<button type="button" class="fetch-btn" data-fetch-type="release"' +
      ' data-id="' + esc(r.id) + '" data-artist="' + esc(artist) + '"' +
      ' data-album="' + esc(r.title) + '">Fetch</button>';
    return resultRow(artist + " \u2014 " + (r.title || ""), meta, button);
  }

  function artistRow(a) {
    const title = (a.name || "") + (a.disambiguation ? " (" + a.disambiguation + ")" : "");
    const button =
      '<button type="button" class="fetch-btn" data-fetch-type="artist"' +
      ' data-id="' + esc(a.id) + '" data-name="' + esc(a.name) + '">Fetch All</button>';
    return resultRow(title, a.country || "", button);
  }

  function renderResults(list, type) {
    if (!Array.isArray(list) || list.length === 0) {
      results.innerHTML = '<p class="search-msg">No results found.</p>';
      return;
    }
    const row = type === "artist" ? artistRow : releaseRow;
    results.innerHTML = list.map((item) => row(item || {})).join("");
  }

  async function search() {
    const q = searchInput.value.trim();
    if (!q) return;
    const type = searchType;
    searchBtn.disabled = true;
    searchBtn.textContent = "Searching\u2026";
    results.innerHTML = '<p class="search-msg">Searching MusicBrainz\u2026</p>';
    try {
      const list = await getJSON(
        "/discover/search?q=" + encodeURIComponent(q) + "&type=" + encodeURIComponent(type));
      renderResults(list, type);
    } catch (err) {
      results.innerHTML = '<p class="search-msg error">Error: ' + esc(err.message) + "</p>";
    } finally {
      searchBtn.disabled = false;
      searchBtn.textContent = "Search";
    }
  }

  searchBtn.addEventListener("click", search);
  searchInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) search();
  });

  // ---- fetch buttons ----

  results.addEventListener("click", async (e) => {
    const btn = e.target.closest(".fetch-btn");
    if (!btn || btn.disabled) return;
    const d = btn.dataset;
    const artist = d.fetchType === "artist";
    btn.disabled = true;
    btn.textContent = "Fetching\u2026";
    try {
      if (artist) {
        await postJSON("/discover/fetch/artist", { id: d.id, name: d.name });
      } else {
        await postJSON("/discover/fetch", { id: d.id, artist: d.artist, album: d.album });
      }
    } catch (err) {
      btn.disabled = false;
      btn.textContent = artist ? "Fetch All" : "Fetch";
      addErrorCard(err.message);
      return;
    }
    addJobCard(d.id, artist ? d.name + " \u2014 full discography" : d.artist + " \u2014 " + d.album);
    pollJob(d.id);
  });

  // ---- job cards ----

  function addJobCard(id, title) {
    knownJobs.add(id);
    fetchList.insertAdjacentHTML(
      "afterbegin",
      '<div class="fetch-card" id="fetch-' + esc(id) + '"><div class="fetch-header">' +
        '<span class="fetch-title">' + esc(title) + "</span>" +
        '<span class="fetch-status" id="fstatus-' + esc(id) + '">In progress\u2026</span>' +
        '</div><div class="fetch-log" id="flog-' + esc(id) + '"></div></div>');
  }

  function addErrorCard(message) {
    fetchList.insertAdjacentHTML(
      "afterbegin",
      '<div class="fetch-card fetch-card-err"><div class="fetch-header">' +
        '<span class="fetch-title">Fetch failed</span>' +
        '<span class="fetch-status fetch-status-err">\u2717 error</span>' +
        '</div><div class="fetch-log"><div class="log-line log-line-err">' + esc(message) +
        "</div></div></div>");
  }

  // Marks a finished job's card; `error` (failed jobs only) becomes the log's last line.
  function markFinished(id, success, error) {
    const card = document.getElementById("fetch-" + id);
    const status = document.getElementById("fstatus-" + id);
    if (status) {
      status.className = success ? "fetch-status fetch-status-ok" : "fetch-status fetch-status-err";
      status.textContent = success ? "\u2713 done" : "\u2717 failed";
    }
    if (card) card.classList.add(success ? "fetch-card-ok" : "fetch-card-err");
    const log = document.getElementById("flog-" + id);
    if (!success && error && log) {
      log.insertAdjacentHTML("beforeend", '<div class="log-line log-line-err">' + esc(error) + "</div>");
      log.scrollTop = log.scrollHeight;
    }
  }

  async function pollJob(id) {
    let job;
    try {
      job = await getJSON("/discover/fetch/status?id=" + encodeURIComponent(id));
      if (!job || typeof job !== "object") throw new Error("not a job");
    } catch (err) {
      setTimeout(() => pollJob(id), JOB_RETRY_MS);
      return;
    }
    const log = document.getElementById("flog-" + id);
    if (log && Array.isArray(job.log)) {
      log.innerHTML = job.log.map((line) => '<div class="log-line">' + esc(line) + "</div>").join("");
      log.scrollTop = log.scrollHeight;
    }
    if (job.done) {
      markFinished(id, job.success === true, job.error);
      return;
    }
    setTimeout(() => pollJob(id), JOB_POLL_MS);
  }

  // Brings in the jobs the page has no card for: those of earlier page loads and the albums
  // that a discography fetch queues.
  async function pollList() {
    try {
      const res = await fetch("/discover/fetch/list");
      if (res.ok) {
        const items = await res.json();
        for (const item of Array.isArray(items) ? items : []) {
          if (!item || knownJobs.has(item.id)) continue;
          addJobCard(item.id, item.title);
          if (item.done) {
            markFinished(item.id, item.success === true, null);
          } else {
            pollJob(item.id);
          }
        }
      }
    } catch (err) {
      // tried again below
    }
    setTimeout(pollList, LIST_POLL_MS);
  }

  pollList();
})();

// ---- the running import ----
// Only while the page shows a running import (the progress line under the Run button): follow it
// through /run/status, and once it has ended reload the page, which then shows its report.
(function () {
  const RUN_POLL_MS = 1000;
  const line = document.getElementById("run-progress");
  if (!line) return;

  // Worded as the server words the line it renders.
  function progressText(s) {
    if (!s.total) return "Looking for albums…";
    const counts = s.done + " of " + s.total + " albums done";
    return s.album ? "Importing " + s.album + " — " + counts : counts;
  }

  async function poll() {
    try {
      const res = await fetch("/run/status", { cache: "no-store" });
      if (res.ok) {
        const status = await res.json();
        if (!status.running) {
          window.location.reload();
          return;
        }
        line.textContent = progressText(status);
      }
    } catch (e) {
      // The service may be restarting: ask again at the next turn.
    }
    setTimeout(poll, RUN_POLL_MS);
  }
  setTimeout(poll, RUN_POLL_MS);
})();
