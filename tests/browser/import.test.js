// The Import tab in headless Chromium against the real service: a page without a running import
// stays as it is, and a run started with the button is followed until its report comes up.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { World, waitFor, sleep, makeFlac, screenshot } = require("./harness");
const { release } = require("./fake_web");

// Albums one after another, so that each state of the progress line lasts long enough to be seen
// (with several workers two short albums end almost together).
const world = new World({ IMPORT_WORKERS: "1" });

before(async () => {
  await world.start();
});

after(async () => {
  await world.stop();
});

function addAlbum(album, titles) {
  titles.forEach((title, i) => {
    makeFlac(path.join(world.dirs.import, album, "0" + (i + 1) + " " + title + ".flac"), {
      artist: "Harbour Lights", album, title, date: "2024", track: String(i + 1),
    });
  });
}

const statusPolls = (page) => page.requestsMade.filter((u) => u.endsWith("/run/status")).length;

test("without a running import the page is left as it is", async () => {
  const page = await world.open();
  await sleep(2500);
  assert.equal(await page.locator("#run-progress").count(), 0);
  assert.equal(await page.textContent(".run-btn"), "Run Importer");
  assert.equal(statusPolls(page), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("pressing Run shows how far the run is, then its report without a reload by hand", async () => {
  addAlbum("Evening Signals", ["First Light", "Harbour"]);
  addAlbum("Low Water", ["Ebb", "Flow"]);
  // Each track's lyrics request takes a while, so the run lasts long enough to be watched.
  world.web.lyricsDelayMs = 700;

  const page = await world.open();
  await page.click(".run-btn");
  const line = page.locator("#run-progress");
  await line.waitFor();
  assert.equal(await page.textContent(".run-btn"), "Importer Running…");
  assert.ok(await page.isDisabled(".run-btn"));

  // The line follows the run: the first album while none is done, then the second after one.
  await waitFor("the first album in the progress line", async () =>
    (await line.textContent()) === "Importing Evening Signals — 0 of 2 albums done");
  await screenshot(page, "import-running");
  await waitFor("the second album in the progress line", async () =>
    (await line.textContent()) === "Importing Low Water — 1 of 2 albums done", 20000);

  // The run ends: the page brings up the report by itself.
  await page.locator(".session").waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#run-progress").count(), 0);
  assert.equal(await page.textContent(".run-btn"), "Run Importer");
  const names = await page.locator(".album-name").allTextContents();
  assert.deepEqual(names, ["Evening Signals", "Low Water"]);
  assert.ok(statusPolls(page) >= 2);
  assert.deepEqual(page.errors, []);
  await screenshot(page, "import-report");

  // Once the report is up nothing is polled any more.
  const polls = statusPolls(page);
  await sleep(2500);
  assert.equal(statusPolls(page), polls);
  assert.deepEqual(world.libraryFiles().filter((f) => f.endsWith(".flac")).length, 4);
  await page.close();
});

test("the end of a run leaves a user on the Discover tab where they were", async () => {
  addAlbum("Northern Charts", ["Lanterns", "Tideline"]);
  world.web.lyricsDelayMs = 700;
  world.web.addReleaseSearch("northern charts", [
    release({ id: "22222222-2222-4222-8222-000000000001", title: "Northern Charts", credits: [["Harbour Lights"]], date: "2021", type: "Album" }),
  ]);
  const page = await world.open();
  await page.click(".run-btn");
  await page.locator("#run-progress").waitFor();
  // Nothing reloads from here on: a mark on the window would be gone.
  await page.evaluate(() => (window.stillThisPage = true));
  await page.click('.tab-btn[data-tab="discover"]');
  await page.fill("#search-q", "northern charts");
  await page.click("#search-btn");
  await page.locator(".result-row").waitFor();

  // The run ends while Discover is shown: the Import pane takes the report behind the scenes.
  await page.locator("#tab-import .album-name", { hasText: "Northern Charts" }).waitFor({ state: "attached", timeout: 30000 });
  assert.equal(await page.evaluate(() => window.stillThisPage), true);
  assert.deepEqual(await page.$$eval(".tab-btn.active, .tab-pane.active", (els) => els.map((e) => e.dataset.tab || e.id)),
    ["discover", "tab-discover"]);
  assert.equal(await page.inputValue("#search-q"), "northern charts");
  assert.equal(await page.textContent(".result-title"), "Harbour Lights \u2014 Northern Charts");
  await screenshot(page, "run-ended-discover-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "run-ended-discover-375");

  await page.click('.tab-btn[data-tab="import"]');
  assert.equal(await page.textContent(".run-btn"), "Run Importer");
  assert.equal(await page.isEnabled(".run-btn"), true);
  assert.equal(await page.locator("#run-progress").count(), 0);
  assert.deepEqual(await page.locator(".album-name").allTextContents(), ["Northern Charts"]);
  await screenshot(page, "run-ended-import-375");
  await page.setViewportSize({ width: 1280, height: 900 });
  await screenshot(page, "run-ended-import-1280");

  // The new Run button is the page's own: pressing it starts a run as before.
  addAlbum("Low Tide", ["Shore"]);
  world.web.lyricsDelayMs = 0;
  await Promise.all([page.waitForNavigation(), page.click(".run-btn")]);
  await page.locator(".session .album-name", { hasText: "Low Tide" }).waitFor({ timeout: 30000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a short page keeps the footer at the window's bottom edge", async () => {
  const page = await world.open({ width: 375, height: 812, tab: "discover" });
  const gap = await page.evaluate(() => window.innerHeight - document.querySelector("footer").getBoundingClientRect().bottom);
  assert.ok(Math.abs(gap - 14) <= 1, "footer " + gap + " px above the bottom");
  await page.close();
});
