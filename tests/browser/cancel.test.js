// Stopping and retrying fetches from their cards: Cancel on a running job (its transfers
// cancelled at the daemon), "Fetch again" on a failed one, and "Clear finished" dropping the
// finished cards from the page and from the service's list.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { World, waitFor, screenshot, SERVICE_URL } = require("./harness");
const { release } = require("./fake_web");

const world = new World();
const RELEASE = "44444444-4444-4444-8444-000000000001";

before(async () => {
  await world.start();
  world.web.addReleaseSearch("held tide", [
    release({ id: RELEASE, title: "Held Tide", credits: [["Harbour Lights"]], date: "2021", type: "Album" }),
  ]);
  // The download stays in progress: only a cancel ends it.
  world.shareAlbum("Harbour Lights Held Tide", { username: "slow peer", artist: "Harbour Lights", album: "Held Tide", complete: false });
});

after(() => world.stop());

const status = (page) => page.locator('[id="fstatus-' + RELEASE + '"]');
const logText = (page) => page.locator('[id="flog-' + RELEASE + '"]').textContent();

async function queued(page) {
  await waitFor("the download to be queued", async () =>
    (await logText(page)).includes("Download queued") && (await page.isVisible(".fetch-cancel")), 30000, 100);
}

test("cancel a pending download, fetch it again, and clear the finished card", async () => {
  const page = await world.open({ tab: "discover" });
  await page.fill("#search-q", "held tide");
  await page.click("#search-btn");
  await page.click('.fetch-btn[data-id="' + RELEASE + '"]');
  await queued(page);
  assert.equal(await status(page).textContent(), "In progress\u2026");
  await screenshot(page, "cancel-running-1280");

  await page.click(".fetch-cancel");
  await waitFor("the card to fail", async () => (await status(page).textContent()) === "\u2717 failed", 10000, 100);
  assert.match(await logText(page), /cancelled/);
  const deletes = world.slskd.requests.filter((r) => r.method === "DELETE" && r.path.startsWith("/api/v0/transfers/downloads/slow%20peer/"));
  assert.equal(deletes.length, 2);
  assert.equal(await page.isVisible(".fetch-again"), true);
  assert.equal(await page.isVisible(".fetch-cancel"), false);
  await screenshot(page, "cancel-failed-1280");
  await page.setViewportSize({ width: 375, height: 800 });
  await screenshot(page, "cancel-failed-375");

  // Fetch again: the same card runs again, with its Cancel button back.
  await page.click(".fetch-again");
  await queued(page);
  assert.equal(await page.locator(".fetch-card").count(), 1);
  await screenshot(page, "cancel-again-375");
  await page.click(".fetch-cancel");
  await waitFor("the card to fail again", async () => (await status(page).textContent()) === "\u2717 failed", 10000, 100);

  // Clear finished: the card leaves the page, and the list no longer has the job.
  await page.click("#fetch-clear");
  await waitFor("the card to go", async () => (await page.locator(".fetch-card").count()) === 0, 5000, 50);
  const list = await (await fetch(SERVICE_URL + "/discover/fetch/list")).json();
  assert.deepEqual(list, []);
  await screenshot(page, "cancel-cleared-375");
  await page.setViewportSize({ width: 1280, height: 900 });
  await screenshot(page, "cancel-cleared-1280");
  assert.deepEqual(page.errors, []);
  await page.close();
});
