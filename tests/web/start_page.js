// The start page in headless Chromium while Quallis runs on a PulseAudio sink:
// it loads without console errors, connects, shows the level rising while a
// page is played into the sink, and shows the status line of the page found.
//   node start_page.js URL PAGE.wav
"use strict";
const { chromium } = require("playwright-core");
const { execFile } = require("child_process");
const fs = require("fs"), os = require("os"), path = require("path");

function fail(message) {
  console.error("FAIL " + message);
  process.exit(1);
}

(async () => {
  const [url, wav] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quallis-page-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    timeout: 30000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url, { timeout: 15000 });
  await page.waitForFunction(() => document.getElementById("connection").textContent === "connected", null,
                             { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById("version").textContent.length > 0, null, { timeout: 5000 });

  const quiet = Number(await page.textContent("#level"));
  execFile("paplay", [wav], (error) => { if (error) console.error("paplay:", error.message); });
  await page.waitForFunction((q) => Number(document.getElementById("level").textContent) > Math.max(1000, q), quiet,
                             { timeout: 10000 }).catch(() => fail("the level did not move while the tone played"));
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("page received at"), null,
                             { timeout: 15000 }).catch(() => fail("no status line for the page found"));
  const status = await page.textContent("#status");
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  if (errors.length) fail("console errors: " + errors.join(" | "));
  console.log("OK " + status.trim());
})().catch((e) => fail(e.message));
