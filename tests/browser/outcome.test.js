// A finished card tells which of three outcomes its job had: done, done with warnings (amber,
// the warnings listed above the log), or failed; and a done import names its library folder.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { World, waitFor, screenshot, SERVICE_URL } = require("./harness");
const { release, artist, releaseGroup } = require("./fake_web");

const world = new World();

const BARE = "22222222-2222-4222-8222-000000000001"; // no cover anywhere, tags only
const ARTIST_ID = "bbbbbbbb-bbbb-4bbb-8bbb-000000000001"; // nothing of the discography offered
const GROUPS = ["88888888-8888-4888-8888-000000000001", "88888888-8888-4888-8888-000000000002"];

before(async () => {
  await world.start();
  world.web.addReleaseSearch("bare walls", [
    release({ id: BARE, title: "Bare Walls", credits: [["Grey Orchard"]], date: "2024-02-02", type: "Album" }),
  ]);
  world.web.addArtistSearch("empty rooms", [artist({ id: ARTIST_ID, name: "Empty Rooms" })]);
  world.web.addReleaseGroups(ARTIST_ID, [
    releaseGroup({ id: GROUPS[0], title: "Nobody Shares", type: "Album" }),
    releaseGroup({ id: GROUPS[1], title: "Nor This", type: "EP" }),
  ]);
  world.shareAlbum("Grey Orchard Bare Walls", {
    username: "barepeer", artist: "Grey Orchard", album: "Bare Walls", tracks: ["Plaster"],
  });
});

after(async () => {
  await world.stop();
});

const card = (page, id) => page.locator('[id="fetch-' + id + '"]').first();
const cardStatus = (page, id) => page.locator('[id="fstatus-' + id + '"]').first();

async function search(page, type, text) {
  await page.click('.type-btn[data-type="' + type + '"]');
  await page.fill("#search-q", text);
  await page.click("#search-btn");
  await page.waitForSelector("#search-btn:not([disabled])");
}

async function finished(page, id, status) {
  await waitFor(id + " to read " + status, async () => (await cardStatus(page, id).textContent()) === status, 30000, 100);
  return {
    cardClass: await card(page, id).getAttribute("class"),
    statusClass: await cardStatus(page, id).getAttribute("class"),
    warnings: await card(page, id).locator(".fetch-warnings li").allTextContents(),
    log: await card(page, id).locator(".log-line").allTextContents(),
    color: await cardStatus(page, id).evaluate((el) => getComputedStyle(el).color),
  };
}

test("an album without a cover is done with warnings in amber and names its library folder", async () => {
  const page = await world.open({ tab: "discover" });
  await search(page, "release", "bare walls");
  await page.locator('.fetch-btn[data-id="' + BARE + '"]').click();
  const c = await finished(page, BARE, "\u26a0 done with warnings");
  assert.equal(c.cardClass, "fetch-card fetch-card-warn");
  assert.equal(c.statusClass, "fetch-status fetch-status-warn");
  assert.equal(c.color, "rgb(240, 165, 0)");
  assert.ok(c.log.includes("[import] No cover art found; tracks left without one"), c.log.join("\n"));
  assert.ok(!c.log.includes("[import] Cover art embedded"), c.log.join("\n"));
  assert.equal(c.log.at(-2), "[import] Placed in Grey Orchard/[2024] Bare Walls [FLAC-16bit-44.1kHz]");
  assert.equal(c.log.at(-1), "[import] Import complete");
  assert.ok(c.warnings.includes("no cover art found"), c.warnings.join("\n"));
  // When it started, in the page's local time, and how long it ran.
  const times = await card(page, BARE).locator(".fetch-times").textContent();
  assert.match(times, /^started \d\d:\d\d \u00b7 < 1 min$/);
  const job = await (await fetch(SERVICE_URL + "/discover/fetch/status?id=" + BARE)).json();
  const at = new Date(job.started);
  assert.ok(times.startsWith("started " + String(at.getHours()).padStart(2, "0") + ":" + String(at.getMinutes()).padStart(2, "0")), times);
  assert.match(job.ended, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  // beets is offline here: the tracks' own tags served.
  assert.ok(c.warnings.includes("metadata from the files' tags only: beets found no match"), c.warnings.join("\n"));

  // After a reload the card tells the same outcome.
  await page.reload();
  await page.click('.tab-btn[data-tab="discover"]');
  const again = await finished(page, BARE, "\u26a0 done with warnings");
  assert.deepEqual(again.warnings, c.warnings);
  await screenshot(page, "outcome-warn-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "outcome-warn-375");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a discography of which nothing could be queued fails", async () => {
  const page = await world.open({ tab: "discover" });
  await search(page, "artist", "empty rooms");
  await page.locator('.fetch-btn[data-id="' + ARTIST_ID + '"]').click();
  const c = await finished(page, ARTIST_ID, "\u2717 failed");
  assert.equal(c.cardClass, "fetch-card fetch-card-err");
  assert.deepEqual(c.warnings, []);
  assert.equal(c.log.at(-2), "Done \u2014 0/2 queued, 2 failed");
  assert.equal(c.log.at(-1), "none of the 2 albums/EPs could be queued");
  await screenshot(page, "outcome-failed-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "outcome-failed-375");
  assert.deepEqual(page.errors, []);
  await page.close();
});
