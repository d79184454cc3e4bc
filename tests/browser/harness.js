// What the browser tests stand on: the real service binary started on its fixed port 8080 with
// the fakes' addresses and short background waits, audio tracks made with ffmpeg, headless
// Chromium through playwright-core, and a few waiting helpers.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const SERVICE_URL = "http://127.0.0.1:8080";

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Calls `probe` until it returns a truthy value or `ms` have passed.
async function waitFor(what, probe, ms = 10000, every = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(every);
  }
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-browser-" + name + "-"));
}

// A short FLAC track with the given tags, made with ffmpeg.
function makeFlac(file, tags, seconds = 1) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const args = ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
    "-i", "sine=frequency=440:sample_rate=44100:duration=" + seconds, "-ac", "2",
    "-c:a", "flac", "-sample_fmt", "s16"];
  for (const [k, v] of Object.entries(tags)) args.push("-metadata", k + "=" + v);
  args.push(file);
  execFileSync("ffmpeg", args, { stdio: ["ignore", "ignore", "inherit"] });
  return file;
}

// A port on 127.0.0.1 that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function onPath(program) {
  return (process.env.PATH || "").split(":").some((d) => {
    try {
      fs.accessSync(path.join(d, program), fs.constants.X_OK);
      return true;
    } catch (e) {
      return false;
    }
  });
}

// Every service started and not yet ended: ended when the test file's process exits, so that a
// test that failed before stopping its service leaves nothing behind.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

// The service as a child process, its standard error collected.
class Service {
  constructor(env) {
    this.binary = process.env.TARNWICK_BINARY || path.join(ROOT, "build", "tarnwick");
    this.env = env;
    this.stderr = "";
  }

  async start() {
    if (!fs.existsSync(this.binary)) throw new Error("no service binary at " + this.binary);
    // The rsgain stand-in serves where no real rsgain is installed.
    const PATH = onPath("rsgain") ? process.env.PATH : path.join(ROOT, "tools") + ":" + process.env.PATH;
    this.child = spawn(this.binary, [], {
      env: { PATH, HOME: process.env.HOME || "/root", TMPDIR: os.tmpdir(), ...this.env },
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (d) => (this.stderr += d));
    running.add(this.child);
    const child = this.child;
    this.exited = new Promise((resolve) => child.on("exit", (code) => {
      running.delete(child);
      resolve(code);
    }));
    await waitFor("the service to answer on port 8080", async () => {
      if (this.child.exitCode !== null) throw new Error("the service exited:\n" + this.stderr);
      try {
        return (await fetch(SERVICE_URL + "/")).ok;
      } catch (e) {
        return false;
      }
    });
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill("SIGTERM");
    await this.exited;
  }
}

// Headless Chromium: Debian's, unless CHROMIUM names another.
function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// Everything one test file needs: the fakes, the service wired to them, and a browser.
class World {
  // `env`: settings of the service beyond the fakes' addresses and the short waits.
  constructor(env = {}) {
    this.env = env;
  }

  async start() {
    const { FakeWeb } = require("./fake_web");
    const { FakeSlskd } = require("./fake_slskd");
    this.dirs = {
      import: tempDir("import"),
      library: tempDir("library"),
      downloads: tempDir("downloads"),
      shares: tempDir("shares"),
      beets: tempDir("beets"),
    };
    this.web = new FakeWeb();
    await this.web.start();
    this.slskd = new FakeSlskd({ apiKey: "browser-test-key-0123456789", downloadDir: this.dirs.downloads });
    await this.slskd.start();
    // beets stays offline: its MusicBrainz host is a local port that refuses connections, so it
    // skips every album at once and the tracks' own tags serve.
    fs.writeFileSync(path.join(this.dirs.beets, "config.yaml"),
      "library: " + this.dirs.beets + "/lib.db\ndirectory: " + this.dirs.beets + "/music\n" +
      "musicbrainz:\n  host: 127.0.0.1:" + (await closedPort()) + "\n  https: no\n");
    this.service = new Service({
      IMPORT_DIR: this.dirs.import,
      LIBRARY_DIR: this.dirs.library,
      MUSICBRAINZ_URL: this.web.url,
      COVERART_URL: this.web.url,
      LRCLIB_URL: this.web.url,
      SLSKD_URL: this.slskd.url + "/",
      SLSKD_API_KEY: this.slskd.apiKey,
      SLSKD_DOWNLOAD_DIR: this.dirs.downloads,
      BEETSDIR: this.dirs.beets,
      TARNWICK_MUSICBRAINZ_PAGE_MS: "50",
      TARNWICK_SEARCH_POLL_MS: "100",
      TARNWICK_SEARCH_DEADLINE_MS: "3000",
      TARNWICK_MONITOR_PASS_MS: "300",
      ...this.env,
    });
    await this.service.start();
    this.browser = await launchBrowser();
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.service) await this.service.stop();
    if (this.slskd) await this.slskd.stop();
    if (this.web) await this.web.stop();
    for (const dir of Object.values(this.dirs || {})) fs.rmSync(dir, { recursive: true, force: true });
  }

  // A new page at the service's address, with every request it makes recorded.
  // `tab` is the tab to show once the page has loaded.
  async open({ width = 1280, height = 900, tab } = {}) {
    const page = await this.browser.newPage({ viewport: { width, height } });
    page.requestsMade = [];
    page.on("request", (r) => page.requestsMade.push(r.url()));
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(e));
    await page.goto(SERVICE_URL + "/");
    if (tab) await page.click('.tab-btn[data-tab="' + tab + '"]');
    return page;
  }

  // A peer's album folder of FLAC tracks made with ffmpeg, offered for the search `searchText`.
  shareAlbum(searchText, { username, artist, album, year = "2024", tracks = ["One", "Two"], complete = true, extra = [] }) {
    const folder = year + " - " + album;
    const local = path.join(this.dirs.shares, username, folder.replace(/[^\w .-]/g, "_"));
    const files = tracks.map((title, i) => {
      const name = String(i + 1).padStart(2, "0") + " - " + title + ".flac";
      const source = makeFlac(path.join(local, name.replace(/[^\w .-]/g, "_")), {
        artist, album, title, date: year, track: String(i + 1),
      });
      return { name, source };
    });
    this.slskd.share(searchText, {
      username, dir: "@@share\\Music\\" + artist + "\\" + folder, files: [...files, ...extra], complete,
    });
  }

  // Where the library holds the albums of `artist`, once something is there.
  libraryFiles() {
    const out = [];
    const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name);
        if (e.isDirectory()) walk(p);
        else out.push(path.relative(this.dirs.library, p));
      }
    };
    walk(this.dirs.library);
    return out.sort();
  }
}

// Screenshots go to TARNWICK_SCREENSHOTS when it names a folder; otherwise none are taken.
async function screenshot(page, name) {
  const dir = process.env.TARNWICK_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  // After a change of width the logs are no longer at their bottom, where the script keeps them.
  await page.$$eval(".fetch-log", (logs) => logs.forEach((l) => (l.scrollTop = l.scrollHeight)));
  await page.screenshot({ path: path.join(dir, name + ".png"), fullPage: true });
}

module.exports = { World, Service, launchBrowser, waitFor, sleep, makeFlac, screenshot, tempDir, closedPort, SERVICE_URL };
