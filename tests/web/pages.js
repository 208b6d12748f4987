// Every page in headless Chromium at a phone's width (390 px) and a desktop's,
// while Quallis runs: no console errors, no failed requests, no sideways
// scrolling, no serious or critical axe-core finding; a screenshot of each.
// Then the settings page: a change lands in config.cfg, a bad value names its
// key and changes nothing; and the log page's filter.
//   node pages.js BASE_URL WORKING_FOLDER SCREENSHOT_FOLDER
"use strict";
const { launch } = require("./browser");
const fs = require("fs"), path = require("path");

const pages = ["index.html", "editConfig.html", "editTones.html", "FFTtest.html", "listAudio.html",
               "adminMessage.html", "showLog.html", "StateCountyTest.html"];
const widths = [390, 1280];
const problems = [];
const problem = (text) => { problems.push(text); console.error("FAIL " + text); };

(async () => {
  const [base, work, shots] = process.argv.slice(2);
  fs.mkdirSync(shots, { recursive: true });
  const browser = await launch();
  const axe = require.resolve("axe-core/axe.min.js");

  for (const name of pages) {
    for (const width of widths) {
      const where = `${name} at ${width} px`;
      const { page, errors } = await browser.open(`${base}/${name}`, width);
      await page.waitForTimeout(1200);  // a few polls and the first answers
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (sideways > 0) problem(`${where}: scrolls sideways by ${sideways} px`);
      await page.addScriptTag({ path: axe });
      const findings = await page.evaluate(async () => (await axe.run()).violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
      for (const f of findings) problem(`${where}: axe ${f}`);
      for (const e of errors) problem(`${where}: ${e}`);
      await page.screenshot({ path: path.join(shots, `${name.replace(".html", "")}-${width}.png`), fullPage: true });
      await page.close();
    }
  }

  // Settings: a change lands in config.cfg; a bad value names its key and changes nothing.
  {
    const config = path.join(work, "config.cfg");
    const { page, errors } = await browser.open(`${base}/editConfig.html`, 390);
    await page.waitForFunction(() => document.getElementById("settings").dataset.loaded === "1", null, { timeout: 5000 });
    await page.fill("#f-instance_id", "Station 7");
    await page.click("#save");
    await page.waitForFunction(() => /saved/.test(document.getElementById("save-message").textContent), null,
                               { timeout: 5000 }).catch(() => {});
    const saved = await page.textContent("#save-message");
    if (!/Settings saved/.test(saved)) problem("settings: no success shown after a good save: " + saved);
    if (!/^instance_id = Station 7$/m.test(fs.readFileSync(config, "utf8"))) problem("settings: instance_id not in config.cfg");
    const before = fs.readFileSync(config, "utf8");
    await page.fill("#f-email_port", "five hundred");
    await page.fill("#f-instance_id", "Station 8");
    await page.click("#save");
    await page.waitForFunction(() => /Nothing was saved/.test(document.getElementById("save-message").textContent),
                               null, { timeout: 5000 }).catch(() => {});
    const refused = await page.textContent("#save-message");
    if (!/Nothing was saved/.test(refused) || !/email_port/.test(refused))
      problem("settings: a bad port does not name its key: " + refused);
    if (fs.readFileSync(config, "utf8") !== before) problem("settings: a refused save changed config.cfg");
    for (const e of errors) if (!/receive_config_json/.test(e)) problem("settings: " + e);
    await page.close();
  }

  // Recordings: the one in ./audio is listed with its tone set, and its player fetches it.
  {
    const { page, errors } = await browser.open(`${base}/listAudio.html`, 390);
    await page.waitForFunction(() => document.querySelectorAll("#recordings li").length > 0, null, { timeout: 5000 })
      .catch(() => problem("recordings: nothing listed"));
    const text = await page.textContent("#recordings");
    if (!text.includes("Engine 1") || !text.includes("2026-12-15 10:20:30")) problem("recordings: listed as " + text);
    const fetched = page.waitForResponse((r) => r.url().includes("/audio/Engine_1_2026_12_15_10_20_30.wav"), { timeout: 5000 });
    await page.evaluate(() => document.querySelector("#recordings audio").play().catch(() => {}));
    const response = await fetched.catch(() => null);
    if (!response || response.status() >= 400) problem("recordings: the player did not fetch the file");
    for (const e of errors) problem("recordings: " + e);
    await page.close();
  }

  // Send a mail: with the recording attached, the result pair shown; the test
  // checks that the mail reached its SMTP server.
  {
    const { page, errors } = await browser.open(`${base}/adminMessage.html`, 390);
    await page.waitForFunction(() => document.getElementById("recording").options.length > 1, null, { timeout: 5000 })
      .catch(() => problem("mail: no recording to pick"));
    await page.click("#send");
    const unfilled = await page.textContent("#result");
    if (!/Fill in the recipient/.test(unfilled)) problem("mail: an empty form was not stopped: " + unfilled);
    await page.fill("#to", "chief@example.org");
    await page.fill("#subject", "Radio check");
    await page.fill("#body", "Testing the recording from the pages.");
    await page.selectOption("#recording", "Engine_1_2026_12_15_10_20_30.wav");
    await page.click("#send");
    await page.waitForFunction(() => document.getElementById("result").classList.contains("done") ||
                                     document.getElementById("result").classList.contains("error"), null,
                               { timeout: 60000 }).catch(() => {});
    const result = await page.textContent("#result");
    if (!/sent succesfully to:\s*chief@example.org/.test(result)) problem("mail: the result shown is " + result);
    for (const e of errors) problem("mail: " + e);
    await page.close();
  }

  // Area picker: state, then county, then ZIP.
  {
    const { page, errors } = await browser.open(`${base}/StateCountyTest.html`, 390);
    await page.waitForFunction(() => document.getElementById("state").options.length > 1, null, { timeout: 5000 })
      .catch(() => problem("area picker: no states"));
    await page.selectOption("#state", "Maine");
    await page.selectOption("#county", "Cumberland");
    await page.selectOption("#zip", "04101");
    const choice = await page.textContent("#choice");
    if (choice !== "04101, Cumberland County, Maine") problem("area picker: shows " + choice);
    for (const e of errors) problem("area picker: " + e);
    await page.close();
  }

  // Log: the filter keeps only the lines holding its text.
  {
    const { page, errors } = await browser.open(`${base}/showLog.html`, 1280);
    await page.waitForFunction(() => document.getElementById("log").textContent.length > 0, null, { timeout: 5000 });
    await page.fill("#filter", "tone config");
    const shown = (await page.textContent("#log")).split("\n").filter((l) => l);
    if (!shown.length || shown.some((l) => !l.includes("tone config"))) problem("log: the filter shows " + shown.join(" | "));
    for (const e of errors) problem("log: " + e);
    await page.close();
  }

  await browser.close();
  if (problems.length) process.exit(1);
  console.log("OK " + pages.length * widths.length + " page views");
})().catch((e) => { console.error("FAIL " + e.message); process.exit(1); });
