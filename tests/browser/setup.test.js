// A service started with pieces of its set-up missing: one log line for each, GET /health with
// every check, a banner on each tab naming what its work lacks and how to fix it, and the daemon's
// refusal and absence in the words a fetch card shows.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Service, launchBrowser, waitFor, sleep, screenshot, tempDir, closedPort, SERVICE_URL } = require("./harness");
const { FakeWeb, release } = require("./fake_web");
const { FakeSlskd } = require("./fake_slskd");

const RELEASE = "33333333-3333-4333-8333-000000000001";
let web, slskd, browser, service, library, tools;

// A PATH holding only the named tools, linked to the installed ones: rsgain and beet are left out.
function pathWith(names) {
  const dir = tempDir("path");
  for (const name of names) {
    const found = (process.env.PATH || "").split(":").map((d) => path.join(d, name)).find((p) => fs.existsSync(p));
    if (found) fs.symlinkSync(found, path.join(dir, name));
  }
  return dir;
}

// With `PATH: null` the service gets the harness's PATH.
async function startService(env) {
  const all = { PATH: tools, LIBRARY_DIR: library, MUSICBRAINZ_URL: web.url, TARNWICK_MUSICBRAINZ_PAGE_MS: "50", ...env };
  if (all.PATH === null) delete all.PATH;
  // A test that failed half-way left its service running: it would hold the port, and keep this
  // file's process alive after its last test.
  if (service) await service.stop();
  service = new Service(all);
  await service.start();
}

// Waits until the service has its answer from slskd, and gives /health's answer.
async function health() {
  return waitFor("the slskd check", async () => {
    const answer = await (await fetch(SERVICE_URL + "/health")).json();
    return answer.checks.at(-1).state === "checking" ? null : answer;
  });
}

async function openDiscover(page) {
  await page.goto(SERVICE_URL + "/");
  await page.click('.tab-btn[data-tab="discover"]');
}

before(async () => {
  web = new FakeWeb();
  await web.start();
  web.addReleaseSearch("quiet harbour", [
    release({ id: RELEASE, title: "Quiet Harbour", credits: [["Harbour Lights"]], date: "2020", type: "Album" }),
  ]);
  slskd = new FakeSlskd({ apiKey: "the-daemons-key-0123456789", downloadDir: tempDir("downloads") });
  await slskd.start();
  library = tempDir("library");
  tools = pathWith(["ffprobe", "metaflac", "curl"]);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (slskd) await slskd.stop();
  if (web) await web.stop();
  for (const dir of [library, tools]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("a wrong key: log lines, /health, a banner on each tab, and the refusal in the card", async () => {
  await startService({ SLSKD_URL: slskd.url, SLSKD_API_KEY: "not-the-key-0123456789" });
  const answer = await health();
  assert.equal(answer.ok, false);
  assert.deepEqual(answer.checks.map((c) => c.name + " " + c.state), [
    "ffprobe ok", "metaflac ok", "rsgain missing", "beet missing", "curl ok", "IMPORT_DIR unset",
    "LIBRARY_DIR ok", "SLSKD_URL ok", "SLSKD_DOWNLOAD_DIR unset", "slskd refused",
  ]);
  const refused = "slskd refused the API key (401): check SLSKD_API_KEY";
  assert.equal(answer.checks.at(-1).problem, refused);
  // The daemon was asked once, with the key, for its application state.
  const asked = slskd.requests.filter((r) => r.path === "/api/v0/application");
  assert.equal(asked.length, 1);
  assert.equal(asked[0].method, "GET");

  await waitFor("the slskd log line", () => service.stderr.includes("[setup] slskd refused"));
  const lines = service.stderr.split("\n").filter((l) => l.includes("[setup]")).map((l) => l.replace(/^\S+ \S+ /, ""));
  assert.deepEqual(lines, [
    "[setup] rsgain is not on PATH; install rsgain",
    "[setup] beet is not on PATH; install beets, which provides beet",
    "[setup] IMPORT_DIR is not set; set IMPORT_DIR to the folder where new albums arrive",
    "[setup] SLSKD_DOWNLOAD_DIR is not set; set SLSKD_DOWNLOAD_DIR to the folder where slskd saves its downloads",
    "[setup] " + refused + "; set SLSKD_API_KEY to an API key of slskd's configuration",
  ]);

  // Other methods are refused as on the other GET routes.
  for (const method of ["POST", "PUT", "DELETE"]) {
    const res = await fetch(SERVICE_URL + "/health", { method });
    assert.equal(res.status, 405, method);
    assert.equal(await res.text(), "GET only\n");
  }

  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(SERVICE_URL + "/");
  const problems = (tab) => page.locator("#setup-" + tab + " .setup-problem").allTextContents();
  // The Import tab names its own pieces, at its top.
  await page.locator("#setup-import").waitFor();
  assert.deepEqual(await problems("import"), ["rsgain is not on PATH", "beet is not on PATH", "IMPORT_DIR is not set"]);
  assert.equal(await page.$eval("#tab-import", (p) => p.firstElementChild.id), "setup-import");
  assert.deepEqual(await page.locator("#setup-import .setup-fix").allTextContents(), [
    "To fix: install rsgain", "To fix: install beets, which provides beet",
    "To fix: set IMPORT_DIR to the folder where new albums arrive",
  ]);
  await screenshot(page, "setup-import-1280");
  await page.click('.tab-btn[data-tab="discover"]');
  assert.deepEqual(await problems("discover"), ["rsgain is not on PATH", "beet is not on PATH", "SLSKD_DOWNLOAD_DIR is not set", refused]);
  assert.equal(await page.$eval("#tab-discover", (p) => p.firstElementChild.id), "setup-discover");
  assert.match(await page.textContent("#setup-discover .setup-note"), /restart it after a change/);

  // A fetch is refused by the daemon, and the card says why.
  await page.fill("#search-q", "quiet harbour");
  await page.click("#search-btn");
  await page.locator('.fetch-btn[data-id="' + RELEASE + '"]').click();
  const status = page.locator('[id="fstatus-' + RELEASE + '"]');
  await waitFor("the fetch to fail", async () => (await status.textContent()) === "\u2717 failed", 15000);
  assert.equal(await page.locator('[id="flog-' + RELEASE + '"] .log-line-err').textContent(), "create search: " + refused);
  await screenshot(page, "setup-discover-1280");
  await page.setViewportSize({ width: 375, height: 812 });
  await screenshot(page, "setup-discover-375");
  await page.click('.tab-btn[data-tab="import"]');
  await screenshot(page, "setup-import-375");
  assert.deepEqual(errors, []);
  await page.close();
  await service.stop();
});

test("a daemon that is down: its address in the banner and in the card", async () => {
  const dead = "http://127.0.0.1:" + (await closedPort());
  await startService({ SLSKD_URL: dead + "/", SLSKD_API_KEY: "any-key-0123456789", IMPORT_DIR: library, SLSKD_DOWNLOAD_DIR: library });
  const answer = await health();
  const check = answer.checks.at(-1);
  assert.equal(check.state, "unreachable");
  const unreachable = "cannot reach slskd at " + dead + ": ";
  assert.equal(check.problem, unreachable + "GET " + dead + "/api/v0/application: connection refused");
  assert.equal(check.fix, "start slskd, or set SLSKD_URL to the address it listens on");

  const page = await browser.newPage({ viewport: { width: 375, height: 812 } });
  await openDiscover(page);
  await page.locator("#setup-discover").waitFor();
  assert.deepEqual(await page.locator("#setup-discover .setup-problem").allTextContents(),
    ["rsgain is not on PATH", "beet is not on PATH", check.problem]);
  assert.deepEqual(await page.locator("#setup-import .setup-problem").allTextContents(),
    ["rsgain is not on PATH", "beet is not on PATH"]);
  await page.fill("#search-q", "quiet harbour");
  await page.click("#search-btn");
  await page.locator('.fetch-btn[data-id="' + RELEASE + '"]').click();
  const log = page.locator('[id="flog-' + RELEASE + '"] .log-line-err');
  await log.waitFor({ timeout: 15000 });
  assert.equal(await log.textContent(), "create search: " + unreachable + "POST " + dead + "/api/v0/searches: connection refused");
  await screenshot(page, "setup-down-375");
  await page.setViewportSize({ width: 1280, height: 900 });
  await screenshot(page, "setup-down-1280");
  await page.close();
  await service.stop();
});

test("nothing missing: no banner, and /health is ok", async () => {
  await startService({
    PATH: null, IMPORT_DIR: library, SLSKD_URL: slskd.url, SLSKD_API_KEY: slskd.apiKey,
    SLSKD_DOWNLOAD_DIR: library,
  });
  // The stand-in rsgain of the harness counts as installed.
  const answer = await health();
  assert.deepEqual(answer.checks.filter((c) => c.state !== "ok").map((c) => c.name), []);
  assert.equal(answer.ok, true);
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await openDiscover(page);
  await waitFor("the health answer", () => page.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/health"))));
  await sleep(300);
  assert.equal(await page.locator(".setup-banner").count(), 0);
  await page.close();
  await service.stop();
});

test("a daemon slow to answer: the banner names it once its answer is in", async () => {
  slskd.applicationDelayMs = 2500;
  await startService({
    PATH: null, IMPORT_DIR: library, SLSKD_URL: slskd.url, SLSKD_API_KEY: "not-the-key-0123456789",
    SLSKD_DOWNLOAD_DIR: library,
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await openDiscover(page);
  const first = await (await fetch(SERVICE_URL + "/health")).json();
  assert.equal(first.checks.at(-1).state, "checking");
  assert.equal(await page.locator("#setup-discover").count(), 0);
  await page.locator("#setup-discover .setup-problem").waitFor({ timeout: 10000 });
  assert.deepEqual(await page.locator("#setup-discover .setup-problem").allTextContents(),
    ["slskd refused the API key (401): check SLSKD_API_KEY"]);
  // Nothing of the Import tab's work needs slskd.
  assert.equal(await page.locator("#setup-import").count(), 0);
  slskd.applicationDelayMs = 0;
  await page.close();
  await service.stop();
});
