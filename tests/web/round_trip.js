// Measures pass_freq round trips from the start page in headless Chromium, the
// way a page calls it: node round_trip.js URL [CALLS]
"use strict";
const { chromium } = require("playwright-core");
const fs = require("fs"), os = require("os"), path = require("path");
(async () => {
  const [url, calls = "2000"] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quallis-rt-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("connection").textContent === "connected");
  const ms = await page.evaluate(async (n) => {
    const times = [];
    for (let i = 0; i < n; ++i) {
      const start = performance.now();
      await Quallis.call("pass_freq");
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b);
  }, Number(calls));
  console.log(`pass_freq round trip from a page, ${ms.length} calls: median ${ms[ms.length >> 1].toFixed(3)} ms, ` +
              `p99 ${ms[Math.floor(ms.length * 0.99)].toFixed(3)} ms, worst ${ms[ms.length - 1].toFixed(3)} ms`);
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
})().catch((e) => { console.error("FAIL " + e.message); process.exit(1); });
