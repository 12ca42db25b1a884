// A real browser (Debian's chromium, headless) against `nexadel serve`: pages on
// other local ports, a page from a foreign host, and a private-site page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startServe } from "./http_support.mjs";
import { pixelAt, solidPng } from "./png.mjs";

const foreignHost = "foreign.example";
let instance, pages, pagesPort, context, profile;

// Pages served from another local port; each asks the instance for its health.
function startPageServer(instancePort) {
  const probe = `<!doctype html><html><body><pre id="out">esperando</pre><script>
fetch("http://127.0.0.1:${instancePort}/health")
  .then((r) => r.json())
  .then((j) => { document.getElementById("out").textContent = "leido " + j.status; })
  .catch((e) => { document.getElementById("out").textContent = "error " + e.name; });
</script></body></html>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(probe);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

before(async () => {
  instance = await startServe();
  const site = join(instance.dataDir, "sites", "private");
  mkdirSync(site, { recursive: true });
  writeFileSync(
    join(site, "index.html"),
    `<!doctype html><html><head><link rel="stylesheet" href="estilo.css"></head>
<body><div id="caja"></div><img id="logo" src="logo.png" width="40" height="40"></body></html>`,
  );
  writeFileSync(
    join(site, "estilo.css"),
    "body { margin: 0; background: rgb(255, 255, 255); }\n#caja { width: 50px; height: 50px; background: rgb(200, 100, 50); }\n#logo { display: block; }\n",
  );
  writeFileSync(join(site, "logo.png"), solidPng(40, 40, [10, 200, 30]));
  pages = await startPageServer(instance.port);
  pagesPort = pages.address().port;
  profile = mkdtempSync(join(tmpdir(), "nexadel-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 400, height: 300 },
    deviceScaleFactor: 1,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-features=HttpsUpgrades",
      `--host-resolver-rules=MAP ${foreignHost} 127.0.0.1`,
    ],
  });
});

after(async () => {
  await context?.close();
  pages?.close();
  rmSync(profile, { recursive: true, force: true });
  await instance?.stop();
});

test("a page from another local port reads /health", async () => {
  const page = await context.newPage();
  try {
    const health = page.waitForResponse((r) => r.url().endsWith("/health"));
    await page.goto(`http://localhost:${pagesPort}/probe.html`);
    assert.equal((await health).status(), 200);
    await page.waitForFunction(() => document.getElementById("out").textContent !== "esperando");
    assert.equal(await page.textContent("#out"), "leido running");
  } finally {
    await page.close();
  }
});

// The status of the first /health response as the network saw it: a response that
// the page may not read (no CORS permission) never reaches Playwright's own events.
// Resolves to { status } once the browser reports its network events, so that the
// caller loads the page only after that.
async function watchHealthStatus(page) {
  const cdp = await context.newCDPSession(page);
  // The two events of a request may come in either order.
  const urls = new Map();
  const statuses = new Map();
  const status = new Promise((resolve, reject) => {
    const settle = (id) => {
      if (urls.get(id)?.endsWith("/health") && statuses.has(id)) resolve(statuses.get(id));
    };
    cdp.on("Network.requestWillBeSent", (e) => {
      urls.set(e.requestId, e.request.url);
      settle(e.requestId);
    });
    cdp.on("Network.responseReceivedExtraInfo", (e) => {
      statuses.set(e.requestId, e.statusCode);
      settle(e.requestId);
    });
    setTimeout(() => reject(new Error("no llegó la respuesta de /health")), 60000).unref();
  });
  await cdp.send("Network.enable");
  return { status };
}

test("a page from a foreign host is refused with 403", async () => {
  const page = await context.newPage();
  try {
    const health = await watchHealthStatus(page);
    await page.goto(`http://${foreignHost}:${pagesPort}/probe.html`);
    assert.equal(await health.status, 403);
    await page.waitForFunction(() => document.getElementById("out").textContent !== "esperando");
    assert.equal(await page.textContent("#out"), "error TypeError");
  } finally {
    await page.close();
  }
});

test("a private-site page renders with its style sheet and its image", async () => {
  const page = await context.newPage();
  try {
    const answer = await page.goto(`http://127.0.0.1:${instance.port}/private/`);
    assert.equal(answer.status(), 200);
    await page.waitForFunction(() => document.getElementById("logo").complete);
    assert.equal(await page.$eval("#caja", (e) => getComputedStyle(e).backgroundColor), "rgb(200, 100, 50)");
    assert.equal(await page.$eval("#logo", (e) => e.naturalWidth), 40);
    const shot = await page.screenshot();
    const near = (actual, expected) => actual.every((v, i) => Math.abs(v - expected[i]) <= 3);
    const box = pixelAt(shot, 25, 25);
    const logo = pixelAt(shot, 20, 70);
    const background = pixelAt(shot, 200, 200);
    assert.ok(near(box, [200, 100, 50]), `box pixel ${box}`);
    assert.ok(near(logo, [10, 200, 30]), `image pixel ${logo}`);
    assert.ok(near(background, [255, 255, 255]), `background pixel ${background}`);
  } finally {
    await page.close();
  }
});
