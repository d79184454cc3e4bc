// The Import tab in headless Chromium against the real service: a page without a running import
// stays as it is, and a run started with the button is followed until its report comes up.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { World, waitFor, sleep, makeFlac, screenshot } = require("./harness");

const world = new World();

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
