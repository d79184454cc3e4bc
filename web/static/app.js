// Page script: the tabs, and the Discover tab's MusicBrainz search, fetch buttons and job cards.
// Every value that goes into markup passes through esc(); the job cards are never removed, there
// is one per job, and each one is polled until its job is done or the service no longer knows it.
"use strict";

// Text for markup: a missing value is empty; &, <, > and " become character references.
function esc(value) {
  return (value === undefined || value === null ? "" : String(value))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

(function () {
  const JOB_POLL_MS = 2000;
  const JOB_RETRY_MS = 3000;
  const LIST_POLL_MS = 5000;

  // A finished job's log shown after a reload starts folded to this many last lines.
  const LOG_TAIL_LINES = 8;
  const GONE_TEXT = "This fetch is no longer known to the service (it was restarted)";

  // Ids of the jobs that have a card, so that the list polling adds no second one.
  const knownJobs = new Set();
  // Jobs whose status is being polled, and those the service answered 404 for.
  const polled = new Set();
  const gone = new Set();
  let searchType = "release";
  // The request that started each job fetched from this page, for "Fetch again".
  const fetchRequests = new Map();

  const searchInput = document.getElementById("search-q");
  const searchBtn = document.getElementById("search-btn");
  const results = document.getElementById("search-results");
  const fetchList = document.getElementById("fetch-list");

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
    fetchRequests.set(d.id, artist
      ? { url: "/discover/fetch/artist", body: { id: d.id, name: d.name } }
      : { url: "/discover/fetch", body: { id: d.id, artist: d.artist, album: d.album } });
    jobCard(d.id, artist ? d.name + " \u2014 full discography" : d.artist + " \u2014 " + d.album);
    followJob(d.id);
  });

  // ---- job cards ----

  // One card per job: a second fetch of a job that runs finds its card, and polls it no second
  // time.
  function cardOf(id) {
    return document.getElementById("fetch-" + id);
  }

  // The job's card on top of the list, made when the job has none yet.
  function jobCard(id, title) {
    knownJobs.add(id);
    gone.delete(id);
    const card = cardOf(id);
    if (card) {
      card.querySelector(".fetch-title").textContent = title;
      fetchList.prepend(card);
      return;
    }
    fetchList.insertAdjacentHTML(
      "afterbegin",
      '<div class="fetch-card" id="fetch-' + esc(id) + '"><div class="fetch-header">' +
        '<span class="fetch-title">' + esc(title) + "</span>" +
        '<span class="fetch-status" id="fstatus-' + esc(id) + '">In progress\u2026</span>' +
        '</div><div class="fetch-log" id="flog-' + esc(id) + '"></div>' +
        '<div class="fetch-actions" id="factions-' + esc(id) + '"></div></div>');
    setActions(id, "running");
  }

  // The card's buttons: Cancel while the job runs, "Fetch again" once it failed.
  function setActions(id, state) {
    const box = document.getElementById("factions-" + id);
    if (!box) return;
    if (state === "running") {
      box.innerHTML = '<button type="button" class="fetch-cancel">Cancel</button>';
    } else if (state === "failed") {
      box.innerHTML = '<button type="button" class="fetch-again">Fetch again</button>';
    } else {
      box.innerHTML = "";
    }
  }

  // The request that fetches the job again: the one made from this page, else one built from
  // the job as the service reports it.
  async function againRequest(id) {
    if (fetchRequests.has(id)) return fetchRequests.get(id);
    const job = await jobStatus(id);
    if (!job) throw new Error(GONE_TEXT);
    return job.album
      ? { url: "/discover/fetch", body: { id: id, artist: job.artist, album: job.album } }
      : { url: "/discover/fetch/artist", body: { id: id, name: job.artist } };
  }

  fetchList.addEventListener("click", async (e) => {
    const btn = e.target.closest(".fetch-cancel, .fetch-again");
    if (!btn || btn.disabled) return;
    const card = btn.closest(".fetch-card");
    const id = card.id.slice("fetch-".length);
    btn.disabled = true;
    try {
      if (btn.classList.contains("fetch-cancel")) {
        btn.textContent = "Cancelling\u2026";
        await postJSON("/discover/fetch/cancel", { id: id });
      } else {
        const again = await againRequest(id);
        await postJSON(again.url, again.body);
        setActions(id, "running");
        followJob(id);
      }
    } catch (err) {
      btn.disabled = false;
      btn.textContent = btn.classList.contains("fetch-cancel") ? "Cancel" : "Fetch again";
      addErrorCard(err.message);
    }
  });

  // "Clear finished": the service forgets its finished jobs, the page drops their cards and the
  // error cards; the cards of running jobs stay.
  const clearBtn = document.createElement("button");
  clearBtn.type = "button";
  clearBtn.id = "fetch-clear";
  clearBtn.textContent = "Clear finished";
  fetchList.before(clearBtn);
  clearBtn.addEventListener("click", async () => {
    clearBtn.disabled = true;
    try {
      await postJSON("/discover/fetch/clear", {});
      for (const card of Array.from(fetchList.querySelectorAll(".fetch-card"))) {
        const id = card.id ? card.id.slice("fetch-".length) : "";
        if (id && polled.has(id)) continue;
        if (id) {
          knownJobs.delete(id);
          gone.delete(id);
          fetchRequests.delete(id);
        }
        card.remove();
      }
    } catch (err) {
      addErrorCard(err.message);
    }
    clearBtn.disabled = false;
  });

  // Follows the job from its start. A card that showed an earlier job of the id (finished, or no
  // longer known) reads "In progress…" again; a job followed already is left to its poll.
  function followJob(id) {
    if (polled.has(id)) return;
    const card = cardOf(id);
    const status = document.getElementById("fstatus-" + id);
    const log = document.getElementById("flog-" + id);
    if (card) card.className = "fetch-card";
    setActions(id, "running");
    if (status) {
      status.className = "fetch-status";
      status.textContent = "In progress\u2026";
    }
    if (log) {
      log.innerHTML = "";
      log.classList.remove("fetch-log-folded");
    }
    showWarnings(id, {});
    pollJob(id);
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

  // The job's log, its error last when it failed. With `fold`, a long log shows only its last
  // lines under a button that brings back the others.
  function showLog(id, job, fold) {
    const log = document.getElementById("flog-" + id);
    if (!log) return;
    const lines = (Array.isArray(job.log) ? job.log : []).map(
      (line) => '<div class="log-line">' + esc(line) + "</div>");
    if (job.done && job.success !== true && job.error) {
      lines.push('<div class="log-line log-line-err">' + esc(job.error) + "</div>");
    }

    const early = fold ? lines.length - LOG_TAIL_LINES : 0;
    // A folded log shows its last lines whole, the button above them.
    log.classList.toggle("fetch-log-folded", early > 1);
    if (early > 1) {
      log.innerHTML =
        '<button type="button" class="log-more">Show ' + early + " earlier lines</button>" +
        '<div class="log-early" hidden>' + lines.slice(0, early).join("") + "</div>" +
        lines.slice(early).join("");
    } else {
      log.innerHTML = lines.join("");
    }
    log.scrollTop = log.scrollHeight;
  }

  fetchList.addEventListener("click", (e) => {
    const more = e.target.closest(".log-more");
    if (!more) return;
    const log = more.parentElement;
    const early = log.querySelector(".log-early");
    if (early) early.hidden = false;
    more.remove();
    log.classList.remove("fetch-log-folded");
    log.scrollTop = 0;
  });

  // What went amiss in a job that did not fail: its status answer's warnings.
  function warningsOf(job) {
    return Array.isArray(job.warnings) ? job.warnings.filter((w) => typeof w === "string") : [];
  }

  // A job done with warnings lists them above its log; any other outcome shows none.
  function showWarnings(id, job) {
    const card = cardOf(id);
    if (!card) return;
    const warnings = job.done && job.success === true ? warningsOf(job) : [];
    let box = card.querySelector(".fetch-warnings");
    if (!warnings.length) {
      if (box) box.remove();
      return;
    }
    if (!box) {
      box = document.createElement("ul");
      box.className = "fetch-warnings";
      (card.querySelector(".fetch-times") || card.querySelector(".fetch-header")).after(box);
    }
    box.innerHTML = warnings.map((w) => "<li>" + esc(w) + "</li>").join("");
  }

  // "started 14:02 · 3 min": when the job started (local time) and how long it ran, or has run.
  function showTimes(id, job) {
    const card = cardOf(id);
    const started = Date.parse(job.started);
    if (!card || Number.isNaN(started)) return;
    const ended = job.done ? Date.parse(job.ended) : Date.now();
    const mins = Number.isNaN(ended) ? NaN : Math.round((ended - started) / 60000);
    const at = new Date(started);
    let text = "started " + String(at.getHours()).padStart(2, "0") + ":" +
      String(at.getMinutes()).padStart(2, "0");
    if (!Number.isNaN(mins)) text += " \u00b7 " + (mins < 1 ? "< 1" : mins) + " min";
    let line = card.querySelector(".fetch-times");
    if (!line) {
      line = document.createElement("div");
      line.className = "fetch-times";
      card.querySelector(".fetch-header").after(line);
    }
    line.textContent = text;
  }

  // Marks a finished job's card: done, done with warnings, or failed.
  function markFinished(id, success, warned) {
    const card = cardOf(id);
    const status = document.getElementById("fstatus-" + id);
    const outcome = !success ? "err" : warned ? "warn" : "ok";
    const texts = { ok: "\u2713 done", warn: "\u26a0 done with warnings", err: "\u2717 failed" };
    if (status) {
      status.className = "fetch-status fetch-status-" + outcome;
      status.textContent = texts[outcome];
    }
    if (card) card.className = "fetch-card fetch-card-" + outcome;
    setActions(id, success ? "done" : "failed");
  }

  // The service answers 404 for a job it does not hold (it was restarted without it): the card
  // says so, and nothing asks for the job again.
  function markGone(id) {
    gone.add(id);
    const card = cardOf(id);
    const status = document.getElementById("fstatus-" + id);
    const log = document.getElementById("flog-" + id);
    if (status) {
      status.className = "fetch-status fetch-status-gone";
      status.textContent = "unknown";
    }
    if (card) card.className = "fetch-card fetch-card-gone";
    setActions(id, "gone");
    if (log) {
      log.insertAdjacentHTML("beforeend", '<div class="log-line log-line-gone">' + GONE_TEXT + "</div>");
      log.scrollTop = log.scrollHeight;
    }
  }

  function statusURL(id) {
    return "/discover/fetch/status?id=" + encodeURIComponent(id);
  }

  // The job's status, null when the service does not know the job; throws when there is no
  // answer or it is not a job.
  async function jobStatus(id) {
    const res = await fetch(statusURL(id));
    if (res.status === 404) return null;
    if (!res.ok) throw await refusal(res);
    const job = await res.json();
    if (!job || typeof job !== "object") throw new Error("not a job");
    return job;
  }

  async function pollJob(id) {
    polled.add(id);
    let job;
    try {
      job = await jobStatus(id);
    } catch (err) {
      setTimeout(() => pollJob(id), JOB_RETRY_MS);
      return;
    }
    if (job === null) {
      polled.delete(id);
      markGone(id);
      return;
    }
    showLog(id, job, false);
    showTimes(id, job);
    if (job.done) {
      polled.delete(id);
      showWarnings(id, job);
      markFinished(id, job.success === true, warningsOf(job).length > 0);
      return;
    }
    setTimeout(() => pollJob(id), JOB_POLL_MS);
  }

  // A job that had finished before the page saw it: its outcome comes from the list at once,
  // its log and error from one status request. A job that has started again meanwhile is
  // followed instead.
  async function tellStory(id, success, warned) {
    markFinished(id, success, warned);
    let job;
    try {
      job = await jobStatus(id);
    } catch (err) {
      return; // the card keeps its outcome without the log
    }
    if (job === null) return markGone(id);
    if (!job.done) return followJob(id);
    showLog(id, job, true);
    showTimes(id, job);
    showWarnings(id, job);
    markFinished(id, job.success === true, warningsOf(job).length > 0);
  }

  // Brings in the jobs the page has no card for: those of earlier page loads and the albums
  // that a discography fetch queues. A job that was no longer known and is listed again (the
  // same release fetched elsewhere) gets its card back.
  async function pollList() {
    try {
      const res = await fetch("/discover/fetch/list");
      if (res.ok) {
        const items = await res.json();
        for (const item of Array.isArray(items) ? items : []) {
          if (!item || (knownJobs.has(item.id) && !gone.has(item.id))) continue;
          jobCard(item.id, item.title);
          if (item.done) {
            tellStory(item.id, item.success === true, warningsOf(item).length > 0);
          } else {
            followJob(item.id);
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
// through /run/status, and once it has ended bring in the Import pane of a fresh page, which shows
// its report. The rest of the page stays as it is: the tab shown, the search and its results.
(function () {
  const RUN_POLL_MS = 1000;
  const pane = document.getElementById("tab-import");
  let line = document.getElementById("run-progress");
  if (!pane || !line) return;

  // Worded as the server words the line it renders.
  function progressText(s) {
    if (!s.total) return "Looking for albums…";
    const counts = s.done + " of " + s.total + " albums done";
    return s.album ? "Importing " + s.album + " — " + counts : counts;
  }

  // Replaces the pane's content, the set-up banner excepted, by that of the page as the service
  // renders it now.
  async function showEnd() {
    const res = await fetch("/", { cache: "no-store" });
    if (!res.ok) throw new Error(res.statusText || String(res.status));
    const doc = new DOMParser().parseFromString(await res.text(), "text/html");
    const fresh = doc.getElementById("tab-import");
    if (!fresh) throw new Error("no Import pane");
    for (const el of Array.from(pane.children)) {
      if (!el.classList.contains("setup-banner")) el.remove();
    }
    for (const el of Array.from(fresh.childNodes)) {
      if (!(el.classList && el.classList.contains("setup-banner"))) pane.appendChild(el);
    }
    // Another run may have started meanwhile: follow that one.
    line = document.getElementById("run-progress");
    return line !== null;
  }

  async function poll() {
    try {
      const res = await fetch("/run/status", { cache: "no-store" });
      if (res.ok) {
        const status = await res.json();
        if (!status.running) {
          if (!(await showEnd())) return;
        } else {
          line.textContent = progressText(status);
        }
      }
    } catch (e) {
      // The service may be restarting: ask again at the next turn.
    }
    setTimeout(poll, RUN_POLL_MS);
  }
  setTimeout(poll, RUN_POLL_MS);
})();

// ---- what is not set up ----
// A banner at the top of each tab names the pieces its work needs that are missing (GET /health)
// and how to set them up. Asked again while the service still waits for slskd's answer.
(function () {
  const HEALTH_POLL_MS = 2000;
  const panes = { import: "tab-import", discover: "tab-discover" };

  function bannerHTML(tab, problems) {
    const items = problems.map((c) =>
      '<li><span class="setup-problem">' + esc(c.problem) + "</span>" +
      (c.fix ? '<span class="setup-fix">To fix: ' + esc(c.fix) + "</span>" : "") + "</li>");
    // A tool counts once installed; variables and slskd's answer are taken when the service starts.
    const restart = problems.some((c) => c.state !== "missing");
    return '<div class="setup-title">Not set up yet</div><ul class="setup-list">' + items.join("") +
      "</ul>" + (restart
        ? '<p class="setup-note">Tarnwick reads its variables' +
          (tab === "discover" ? " and asks slskd" : "") +
          " when it starts: restart it after a change.</p>"
        : "");
  }

  function render(checks) {
    for (const [tab, paneId] of Object.entries(panes)) {
      const pane = document.getElementById(paneId);
      if (!pane) continue;
      const problems = checks.filter((c) =>
        c && c.problem && Array.isArray(c.tabs) && c.tabs.includes(tab));
      let banner = document.getElementById("setup-" + tab);
      if (problems.length === 0) {
        if (banner) banner.remove();
        continue;
      }
      if (!banner) {
        banner = document.createElement("div");
        banner.id = "setup-" + tab;
        banner.className = "setup-banner";
        banner.setAttribute("role", "status");
        pane.prepend(banner);
      }
      banner.innerHTML = bannerHTML(tab, problems);
    }
  }

  async function check() {
    let checks;
    try {
      const res = await fetch("/health", { cache: "no-store" });
      if (!res.ok) return;
      const answer = await res.json();
      checks = answer && Array.isArray(answer.checks) ? answer.checks : [];
    } catch (e) {
      return; // no banner is better than a wrong one
    }
    render(checks);
    if (checks.some((c) => c && c.state === "checking")) setTimeout(check, HEALTH_POLL_MS);
  }
  check();
})();
