// Headless Chromium for the page tests.
//   const browser = await launch()        a private profile, closed by browser.close()
//   const { page, errors } = await browser.open(url, width)
//       a page at that width, connected to Quallis; `errors` collects console
//       errors, script errors, failed requests and HTTP statuses of 400 and up
"use strict";
const { chromium } = require("playwright-core");
const fs = require("fs"), os = require("os"), path = require("path");

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quallis-pages-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, timeout: 30000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });

  async function open(url, width = 390) {
    const page = await context.newPage();
    await page.setViewportSize({ width, height: 900 });
    const errors = [];
    page.on("console", (m) => { if (m.type() === "error") errors.push("console: " + m.text()); });
    page.on("pageerror", (e) => errors.push("script: " + e.message));
    page.on("requestfailed", (r) => errors.push("request failed: " + r.url()));
    page.on("response", (r) => { if (r.status() >= 400) errors.push("HTTP " + r.status() + ": " + r.url()); });
    page.on("dialog", (d) => d.accept());
    await page.goto(url, { timeout: 15000 });
    await page.waitForFunction(() => document.getElementById("connection")?.textContent === "connected", null,
                               { timeout: 10000 });
    return { page, errors };
  }

  async function close() {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  return { open, close };
}

module.exports = { launch };
