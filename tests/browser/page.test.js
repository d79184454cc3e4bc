// The page in headless Chromium against the real service, which talks to a fake MusicBrainz and a
// fake slskd. The tests run in order on one service: the last one reloads the page over the jobs
// that the earlier ones left behind.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { World, waitFor, sleep, makeFlac, screenshot, SERVICE_URL } = require("./harness");
const { release, artist, releaseGroup } = require("./fake_web");

const world = new World();

// The catalogue: one release search covering the ways a row is built, and one artist search.
const R = {
  joined: "11111111-1111-4111-8111-000000000001", // two credits joined by " feat. "
  runTogether: "11111111-1111-4111-8111-000000000002", // two credits without a join phrase
  unknown: "11111111-1111-4111-8111-000000000003", // no credits
  markup: "11111111-1111-4111-8111-000000000004", // markup in the title and the artist
  untitled: "11111111-1111-4111-8111-000000000005", // no title: the service refuses the fetch
  slow: "11111111-1111-4111-8111-000000000006", // its download never ends
};
const MARKUP_TITLE = '<b>Signals</b> & "Noise"';
const MARKUP_ARTIST = "<i>Quiet</i> Harbour";
const ARTIST_ID = "aaaaaaaa-aaaa-4aaa-8aaa-000000000001";
const GROUP = {
  northern: "99999999-9999-4999-8999-000000000001",
  lowWater: "99999999-9999-4999-8999-000000000002",
  single: "99999999-9999-4999-8999-000000000003",
  missing: "99999999-9999-4999-8999-000000000004",
};

before(async () => {
  await world.start();
  const web = world.web;
  web.addReleaseSearch("evening signals", [
    release({ id: R.joined, title: "Evening Signals", credits: [["Harbour Lights", " feat. "], ["Nova Reyes"]], date: "2024-05-17", type: "Album" }),
    release({ id: R.runTogether, title: "Evening Signals (Live)", credits: [["Harbour"], ["Lights"]], date: "2019" }),
    release({ id: R.unknown, title: "Evening Signals Remixes", type: "EP" }),
    release({ id: R.markup, title: MARKUP_TITLE, credits: [[MARKUP_ARTIST]] }),
    release({ id: R.untitled, credits: [["Harbour Lights"]], date: "2020-01", type: "Single" }),
    release({ id: R.slow, title: "Slow Tide", credits: [["Harbour Lights"]], date: "2022-03-04", type: "Album" }),
  ], 400);
  web.rateLimitSearch("rate limited");
  web.addArtistSearch("harbour lights", [
    artist({ id: ARTIST_ID, name: "Harbour Lights", country: "GB", disambiguation: "UK folk band" }),
    artist({ id: "aaaaaaaa-aaaa-4aaa-8aaa-000000000002", name: "Harbour Lights" }),
  ]);
  web.addReleaseGroups(ARTIST_ID, [
    releaseGroup({ id: GROUP.northern, title: "Northern Charts", type: "Album", date: "2021-06-01" }),
    releaseGroup({ id: GROUP.single, title: "Single Thing", type: "Single" }),
    releaseGroup({ id: GROUP.missing, title: "Lost Tapes", type: "album" }),
    releaseGroup({ id: GROUP.lowWater, title: "Low Water", type: "EP", date: "2023" }),
  ]);

  world.shareAlbum("Harbour Lights feat. Nova Reyes Evening Signals", {
    username: "dreamcatcher42", artist: "Harbour Lights", album: "Evening Signals",
    extra: [{ name: "cover.jpg", size: 412733 }],
  });
  world.shareAlbum("Harbour Lights Slow Tide", {
    username: "slowpoke", artist: "Harbour Lights", album: "Slow Tide", complete: false,
  });
  // Held in progress until the test lets it finish, so that its card is seen running first.
  world.shareAlbum("Harbour Lights Northern Charts", {
    username: "tidewater", artist: "Harbour Lights", album: "Northern Charts", year: "2021", complete: false,
  });
  world.shareAlbum("Harbour Lights Low Water", {
    username: "lowtide", artist: "Harbour Lights", album: "Low Water", year: "2023", tracks: ["Ebb"],
  });
  // The markup release finds only a cue sheet: no folder to download.
  world.slskd.share(MARKUP_ARTIST + " " + MARKUP_TITLE, {
    username: "cuecollector", dir: "@@cues\\Harbour", files: [{ name: "album.cue", size: 900 }],
  });
});

after(async () => {
  await world.stop();
});

const card = (page, id) => page.locator('[id="fetch-' + id + '"]').first();
const cardStatus = (page, id) => page.locator('[id="fstatus-' + id + '"]').first();
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

async function search(page, type, text) {
  await page.click('.type-btn[data-type="' + type + '"]');
  await page.fill("#search-q", text);
  await page.click("#search-btn");
  await page.waitForSelector("#search-btn:not([disabled])");
}

// The page ran without a script error.
async function closeClean(page) {
  assert.deepEqual(page.errors, []);
  await page.close();
}

// Waits until the job's card reads `status` and gives its classes and log lines.
async function finalCard(page, id, status, ms = 30000) {
  await waitFor(id + " to read " + status, async () => (await cardStatus(page, id).textContent()) === status, ms, 100);
  return {
    cardClass: await card(page, id).getAttribute("class"),
    statusClass: await cardStatus(page, id).getAttribute("class"),
    log: await card(page, id).locator(".log-line").evaluateAll((els) => els.map((e) => [e.className, e.textContent])),
  };
}

test("tabs switch the panes, and the Import tab runs the importer and shows its report", async () => {
  makeFlac(path.join(world.dirs.import, "Demo Album", "01.flac"), { artist: "Demo Artist", album: "Demo Album", title: "One", date: "2024", track: "1" });
  makeFlac(path.join(world.dirs.import, "Demo Album", "02.flac"), { artist: "Demo Artist", album: "Demo Album", title: "Two", date: "2024", track: "2" });
  const page = await world.open();
  const active = () => page.$$eval(".tab-btn.active, .tab-pane.active", (els) => els.map((e) => e.dataset.tab || e.id));
  assert.deepEqual(await active(), ["import", "tab-import"]);
  assert.equal(await page.isVisible("#tab-discover"), false);

  await page.click('.tab-btn[data-tab="discover"]');
  assert.deepEqual(await active(), ["discover", "tab-discover"]);
  assert.equal(await page.isVisible("#tab-import"), false);
  assert.equal(await page.isVisible("#search-q"), true);
  await page.click('.tab-btn[data-tab="import"]');
  assert.deepEqual(await active(), ["import", "tab-import"]);

  // The Run button is a plain form post; the report comes with a later load of the page.
  await Promise.all([page.waitForNavigation(), page.click(".run-btn")]);
  await waitFor("the import report", async () => {
    await page.reload();
    return page.isVisible(".session .album");
  }, 60000, 500);
  assert.equal(await page.textContent(".run-btn"), "Run Importer");
  assert.equal(await page.textContent(".album-name"), "Demo Album");
  assert.match(await page.textContent(".metadata-title"), /^Demo Artist — Demo Album \(2024\)$/);
  assert.equal(await page.$$eval(".steps .step", (els) => els.length), 6);
  await closeClean(page);
});

test("search: rows, meta, escaping, errors, the type toggle and blank input", async () => {
  const page = await world.open({ tab: "discover" });
  const searchesMade = () => world.web.searches("release").length + world.web.searches("artist").length;

  // Enter or the button on a blank field sends nothing, to the service or on to MusicBrainz.
  const before = searchesMade();
  await page.fill("#search-q", "   ");
  await page.press("#search-q", "Enter");
  await page.click("#search-btn");
  await sleep(300);
  assert.equal(searchesMade(), before);
  assert.equal(page.requestsMade.filter((u) => u.includes("/discover/search")).length, 0);
  assert.equal(await page.innerHTML("#search-results"), "");

  // A release search answered late: the waiting state, and the type switched meanwhile does
  // not change how the answer is shown.
  await page.fill("#search-q", "  evening signals ");
  await page.press("#search-q", "Enter");
  assert.equal(await page.textContent("#search-btn"), "Searching\u2026");
  assert.equal(await page.isDisabled("#search-btn"), true);
  assert.equal(await page.textContent("#search-results .search-msg"), "Searching MusicBrainz\u2026");
  await page.click('.type-btn[data-type="artist"]');
  await page.waitForSelector("#search-btn:not([disabled])");
  assert.equal(await page.textContent("#search-btn"), "Search");
  assert.equal(world.web.searches("release").at(-1).params.get("query"), "evening signals");

  assert.deepEqual(await texts(page, ".result-title"), [
    "Harbour Lights feat. Nova Reyes \u2014 Evening Signals",
    "HarbourLights \u2014 Evening Signals (Live)",
    "Unknown Artist \u2014 Evening Signals Remixes",
    MARKUP_ARTIST + " \u2014 " + MARKUP_TITLE,
    "Harbour Lights \u2014 ",
    "Harbour Lights \u2014 Slow Tide",
  ]);
  // Year and type joined by a middle dot, either alone, or no meta element at all.
  const metas = await page.$$eval(".result-row", (rows) =>
    rows.map((r) => (r.querySelector(".result-meta") ? r.querySelector(".result-meta").textContent : null)));
  assert.deepEqual(metas, ["2024 \u00b7 Album", "2019", "EP", null, "2020 \u00b7 Single", "2022 \u00b7 Album"]);
  // Markup is text: no element came out of the title or the artist.
  assert.equal(await page.$$eval("#search-results b, #search-results i", (els) => els.length), 0);
  const buttons = await page.$$eval(".fetch-btn", (els) => els.map((b) => ({ ...b.dataset, text: b.textContent })));
  assert.deepEqual(buttons[0], { fetchType: "release", id: R.joined, artist: "Harbour Lights feat. Nova Reyes", album: "Evening Signals", text: "Fetch" });
  assert.equal(buttons[2].artist, "Unknown Artist");
  assert.deepEqual(buttons[3], { fetchType: "release", id: R.markup, artist: MARKUP_ARTIST, album: MARKUP_TITLE, text: "Fetch" });
  await screenshot(page, "search-1280");

  // The artist search: name with its disambiguation, the country as meta.
  await search(page, "artist", "harbour lights");
  assert.deepEqual(await texts(page, ".result-title"), ["Harbour Lights (UK folk band)", "Harbour Lights"]);
  assert.deepEqual(await texts(page, ".result-meta"), ["GB"]);
  assert.deepEqual(await page.$$eval(".fetch-btn", (els) => els.map((b) => ({ ...b.dataset, text: b.textContent }))), [
    { fetchType: "artist", id: ARTIST_ID, name: "Harbour Lights", text: "Fetch All" },
    { fetchType: "artist", id: "aaaaaaaa-aaaa-4aaa-8aaa-000000000002", name: "Harbour Lights", text: "Fetch All" },
  ]);
  assert.equal(world.web.searches("artist").at(-1).params.get("query"), "harbour lights");

  await search(page, "release", "nothing like it");
  assert.equal(await page.textContent("#search-results"), "No results found.");
  await search(page, "release", "rate limited");
  assert.equal(await page.getAttribute("#search-results p", "class"), "search-msg error");
  assert.match(await page.textContent("#search-results p"), /^Error: MusicBrainz returned 503\s*$/);
  await closeClean(page);
});

test("fetches: one runs through the daemon and the monitor to done, one fails, one is refused", async () => {
  const page = await world.open({ tab: "discover" });
  await search(page, "release", "evening signals");

  const fetchBtn = (id) => page.locator('.fetch-btn[data-id="' + id + '"]');
  await fetchBtn(R.joined).click();
  await card(page, R.joined).waitFor();
  assert.equal(await fetchBtn(R.joined).textContent(), "Fetching\u2026");
  assert.equal(await fetchBtn(R.joined).isDisabled(), true);
  assert.equal(await card(page, R.joined).locator(".fetch-title").textContent(), "Harbour Lights feat. Nova Reyes \u2014 Evening Signals");
  assert.equal(await cardStatus(page, R.joined).textContent(), "In progress\u2026");

  // The markup release: its search finds nothing to download, so the job fails.
  await fetchBtn(R.markup).click();
  // No title: the service refuses the fetch; the button can be pressed again.
  await fetchBtn(R.untitled).click();
  await page.waitForSelector('.fetch-btn[data-id="' + R.untitled + '"]:not([disabled])');
  assert.equal(await fetchBtn(R.untitled).textContent(), "Fetch");
  const refused = page.locator(".fetch-card:not([id])").first();
  assert.equal(await refused.getAttribute("class"), "fetch-card fetch-card-err");
  assert.equal(await refused.locator(".fetch-title").textContent(), "Fetch failed");
  assert.equal(await refused.locator(".fetch-status").getAttribute("class"), "fetch-status fetch-status-err");
  assert.equal(await refused.locator(".fetch-status").textContent(), "\u2717 error");
  assert.match(await refused.locator(".log-line.log-line-err").textContent(), /^id, artist and album are required\s*$/);
  // A download that never ends keeps its card in progress.
  await fetchBtn(R.slow).click();

  // beets is offline here: the tracks' own tags serve, which the card warns of.
  const done = await finalCard(page, R.joined, "\u26a0 done with warnings");
  assert.equal(done.cardClass, "fetch-card fetch-card-warn");
  assert.equal(done.statusClass, "fetch-status fetch-status-warn");
  const log = done.log.map(([, text]) => text);
  assert.ok(log.includes("Starting fetch for: Harbour Lights feat. Nova Reyes Evening Signals"), log.join("\n"));
  assert.ok(log.some((l) => l.startsWith("[import] ")), log.join("\n"));
  assert.equal(log.at(-1), "[import] Import complete");
  assert.ok(world.slskd.searchTexts().includes("Harbour Lights feat. Nova Reyes Evening Signals"));
  assert.equal(world.libraryFiles().filter((f) => f.startsWith("Harbour Lights" + path.sep) && f.endsWith(".flac")).length, 2);

  const failed = await finalCard(page, R.markup, "\u2717 failed");
  assert.equal(failed.cardClass, "fetch-card fetch-card-err");
  assert.equal(failed.statusClass, "fetch-status fetch-status-err");
  const [lastClass, lastText] = failed.log.at(-1);
  assert.equal(lastClass, "log-line log-line-err");
  assert.match(lastText, /^no audio files found for ".*" by <i>Quiet<\/i> Harbour$/);
  assert.ok(failed.log.some(([, t]) => t === "Starting fetch for: " + MARKUP_ARTIST + " " + MARKUP_TITLE));
  assert.equal(await page.$$eval("#fetch-list b, #fetch-list i", (els) => els.length), 0);

  assert.equal(await cardStatus(page, R.slow).textContent(), "In progress\u2026");
  await screenshot(page, "fetches-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "fetches-375");
  await closeClean(page);
});

test("Fetch All: each queued album gets its own card within about 5 s and runs to done", async () => {
  const page = await world.open({ tab: "discover" });
  await search(page, "artist", "harbour lights");
  await page.locator('.fetch-btn[data-id="' + ARTIST_ID + '"]').click();
  await card(page, ARTIST_ID).waitFor();
  assert.equal(await card(page, ARTIST_ID).locator(".fetch-title").textContent(), "Harbour Lights \u2014 full discography");

  for (const [id, album] of [[GROUP.northern, "Northern Charts"], [GROUP.lowWater, "Low Water"]]) {
    // The album's job exists once its download is queued; its card follows from the job list.
    const queued = await waitFor(album + " to be queued", () =>
      world.slskd.downloadRequests().find((r) => r.body && r.body[0].filename.includes(" - " + album + "\\")), 30000);
    await card(page, id).waitFor({ timeout: 8000 });
    const took = Date.now() - queued.at;
    assert.ok(took < 6500, album + " card after " + took + " ms");
    assert.equal(await card(page, id).locator(".fetch-title").textContent(), "Harbour Lights \u2014 " + album);
  }
  // Northern Charts is still downloading: its card is polled, and follows the job to its end.
  assert.equal(await cardStatus(page, GROUP.northern).textContent(), "In progress\u2026");
  await waitFor("the album job to be polled", () =>
    page.requestsMade.some((u) => u.endsWith("/discover/fetch/status?id=" + GROUP.northern)));
  world.slskd.completeDownloads("tidewater");
  const done = await finalCard(page, GROUP.northern, "\u26a0 done with warnings");
  assert.match(done.log[0][1], /^Queued 2 files from tidewater /);
  assert.equal(done.log.at(-1)[1], "[import] Import complete");
  await finalCard(page, GROUP.lowWater, "\u26a0 done with warnings");
  // One album could not be queued: done with warnings.
  const walk = await finalCard(page, ARTIST_ID, "\u26a0 done with warnings");
  assert.equal(walk.log.at(-1)[1], "Done \u2014 2/3 queued, 1 failed");
  assert.equal(await card(page, GROUP.missing).count(), 0);
  assert.equal(await card(page, GROUP.single).count(), 0);
  await closeClean(page);
});

// What the service holds for a job, as the page reads it.
async function jobStatus(id) {
  const res = await fetch(SERVICE_URL + "/discover/fetch/status?id=" + encodeURIComponent(id));
  return res.status === 404 ? null : res.json();
}

const statusAsked = (page, id) =>
  page.requestsMade.filter((u) => u.includes("/discover/fetch/status?id=" + id)).length;

// No line of a card lies under the footer, scrolled anywhere.
async function assertFooterClear(page) {
  const overlap = await page.evaluate(async () => {
    const footer = document.querySelector("footer").getBoundingClientRect();
    const top = footer.top + window.scrollY;
    const texts = [...document.querySelectorAll(".fetch-card, .content-box, .setup-banner, .run-btn")]
      .filter((el) => el.offsetParent !== null)
      .map((el) => el.getBoundingClientRect().bottom + window.scrollY);
    return { top, lowest: Math.max(...texts) };
  });
  assert.ok(overlap.top >= overlap.lowest, "footer at " + overlap.top + ", content down to " + overlap.lowest);
}

test("a reload shows finished jobs with their story at once and polls only the unfinished", async () => {
  const page = await world.open({ tab: "discover" });
  const ids = [R.joined, R.markup, R.slow, ARTIST_ID, GROUP.northern, GROUP.lowWater];
  await waitFor("a card for every job", async () => (await page.$$(".fetch-card")).length === ids.length, 3000);
  const state = await page.$$eval(".fetch-card", (cards) => Object.fromEntries(cards.map((c) => [
    c.id.slice("fetch-".length), [c.className, c.querySelector(".fetch-status").textContent],
  ])));
  assert.deepEqual(state[R.joined], ["fetch-card fetch-card-warn", "\u26a0 done with warnings"]);
  assert.deepEqual(state[R.markup], ["fetch-card fetch-card-err", "\u2717 failed"]);
  // The title from the list is text too.
  assert.equal(await card(page, R.markup).locator(".fetch-title").textContent(), MARKUP_ARTIST + " \u2014 " + MARKUP_TITLE);
  assert.deepEqual(state[ARTIST_ID], ["fetch-card fetch-card-warn", "\u26a0 done with warnings"]);
  assert.deepEqual(state[GROUP.northern], ["fetch-card fetch-card-warn", "\u26a0 done with warnings"]);
  assert.equal(state[R.slow][1], "In progress\u2026");

  // A failed job's card has its log again, and its error as the last line.
  const markup = await jobStatus(R.markup);
  const logOf = (id) => card(page, id).locator(".log-line").evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
  await waitFor("the failed job's log", async () => (await logOf(R.markup)).length === markup.log.length + 1);
  const failedLog = await logOf(R.markup);
  assert.deepEqual(failedLog.at(-1), ["log-line log-line-err", markup.error]);
  assert.deepEqual(failedLog.slice(0, -1).map(([, t]) => t), markup.log);
  assert.equal(await page.$$eval("#fetch-list b, #fetch-list i", (els) => els.length), 0);

  // A long log starts folded to its last eight lines; the button brings back the others.
  const joined = await jobStatus(R.joined);
  assert.ok(joined.log.length > 9, joined.log.join("\n"));
  const more = card(page, R.joined).locator(".log-more");
  await more.waitFor();
  assert.equal(await more.textContent(), "Show " + (joined.log.length - 8) + " earlier lines");
  const visible = () => card(page, R.joined).locator(".log-line:visible").allTextContents();
  assert.deepEqual(await visible(), joined.log.slice(-8));
  assert.equal((await visible()).at(-1), "[import] Import complete");
  await screenshot(page, "reload-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "reload-375");
  await assertFooterClear(page);
  await more.click();
  assert.deepEqual(await visible(), joined.log);
  assert.equal(await more.count(), 0);
  await page.setViewportSize({ width: 1280, height: 900 });

  // Each finished job's status is asked for once; only the unfinished one is polled.
  await sleep(2500); // more than one poll interval of a job
  for (const id of ids.filter((i) => i !== R.slow)) assert.equal(statusAsked(page, id), 1, id);
  assert.ok(statusAsked(page, R.slow) >= 2);
  assert.ok((await page.$$eval('[id="flog-' + R.slow + '"] .log-line', (els) => els.length)) > 0);

  // Screenshots of both tabs, wide and narrow, with results and cards of every kind.
  await search(page, "release", "evening signals");
  await screenshot(page, "discover-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "discover-375");
  await assertFooterClear(page);
  await page.click('.tab-btn[data-tab="import"]');
  await screenshot(page, "import-375");
  await assertFooterClear(page);
  await page.setViewportSize({ width: 1280, height: 900 });
  await screenshot(page, "import-1280");
  // Everything is set up here: no banner on either tab.
  assert.equal((await (await fetch(SERVICE_URL + "/health")).json()).ok, true);
  assert.equal(await page.locator(".setup-banner").count(), 0);
  await closeClean(page);
});

test("one card per job: Fetch on a running release adds no twin, on a finished one it starts again in its card", async () => {
  const page = await world.open({ tab: "discover" });
  await card(page, R.slow).waitFor();
  await search(page, "release", "evening signals");
  const before = statusAsked(page, R.slow);
  await page.locator('.fetch-btn[data-id="' + R.slow + '"]').click();
  await page.waitForSelector('.fetch-btn[data-id="' + R.slow + '"]:disabled');
  // The running job's card comes to the top, still in progress, and keeps its single poll.
  await waitFor("the card on top", async () => (await page.$eval(".fetch-card", (c) => c.id)) === "fetch-" + R.slow);
  assert.equal(await page.locator('[id="fetch-' + R.slow + '"]').count(), 1);
  assert.equal(await cardStatus(page, R.slow).textContent(), "In progress\u2026");
  await sleep(4500);
  const polls = statusAsked(page, R.slow) - before;
  assert.ok(polls >= 1 && polls <= 3, polls + " polls in 4.5 s");

  // The failed job is fetched again: its card reads "In progress…" and then the new outcome.
  const asked = statusAsked(page, R.markup);
  await page.locator('.fetch-btn[data-id="' + R.markup + '"]').click();
  // Its first status request follows the card's reset.
  await waitFor("the new job to be polled", () => statusAsked(page, R.markup) > asked);
  const again = await finalCard(page, R.markup, "\u2717 failed");
  assert.equal(await page.locator('[id="fetch-' + R.markup + '"]').count(), 1);
  assert.equal(again.cardClass, "fetch-card fetch-card-err");
  assert.equal(again.log.filter(([cls]) => cls === "log-line log-line-err").length, 1);
  assert.equal(await page.locator(".fetch-card").count(), 6);
  await screenshot(page, "one-card-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "one-card-375");
  await closeClean(page);
});

test("a job the restarted service no longer knows says so and is polled no more", async () => {
  const page = await world.open({ tab: "discover" });
  await card(page, R.slow).waitFor();
  await waitFor("the running job to be polled", () => statusAsked(page, R.slow) > 0);
  await world.service.stop();
  await world.service.start();
  const gone = await finalCard(page, R.slow, "unknown", 15000);
  assert.equal(gone.cardClass, "fetch-card fetch-card-gone");
  assert.equal(gone.statusClass, "fetch-status fetch-status-gone");
  assert.deepEqual(gone.log.at(-1), ["log-line log-line-gone", "This fetch is no longer known to the service (it was restarted)"]);
  // The finished cards stay as they were.
  assert.equal(await cardStatus(page, R.joined).textContent(), "\u26a0 done with warnings");
  const asked = statusAsked(page, R.slow);
  await sleep(4500);
  assert.equal(statusAsked(page, R.slow), asked);
  await screenshot(page, "gone-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "gone-375");
  await assertFooterClear(page);
  await closeClean(page);
});
