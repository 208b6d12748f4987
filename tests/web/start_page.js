// The start page in headless Chromium while Quallis runs on a PulseAudio sink:
// it loads without console errors, connects, shows the level rising while a
// page is played into the sink, and marks the status lines of the page found
// and of its mail sent; then a page no tone set knows shows in the unknown
// pages, and its link opens the tone-set page with a new set filled in.
//   node start_page.js URL PAGE.wav UNKNOWN.wav
"use strict";
const { launch } = require("./browser");
const { execFile } = require("child_process");

function fail(message) {
  console.error("FAIL " + message);
  process.exit(1);
}

(async () => {
  const [url, wav, unknownWav] = process.argv.slice(2);
  const browser = await launch();
  const { page, errors } = await browser.open(url, 390);
  await page.waitForFunction(() => document.getElementById("version").textContent.length > 0, null, { timeout: 5000 });

  const quiet = Number(await page.textContent("#level"));
  execFile("paplay", [wav], (error) => { if (error) console.error("paplay:", error.message); });
  await page.waitForFunction((q) => Number(document.getElementById("level").textContent) > Math.max(1000, q), quiet,
                             { timeout: 10000 }).catch(() => fail("the level did not move while the tone played"));
  await page.waitForFunction(() => /^PAGE.*page received at/.test(document.querySelector("#status li.page")?.textContent),
                             null, { timeout: 15000 }).catch(() => fail("no marked status line for the page found"));
  await page.waitForFunction(() => /^MAIL.*Email Sent at/.test(document.querySelector("#status li.mail")?.textContent),
                             null, { timeout: 30000 }).catch(() => fail("no marked status line for the mail sent"));
  const status = await page.$$eval("#status li", (items) => items.map((li) => li.textContent).join("\n"));

  execFile("paplay", [unknownWav], (error) => { if (error) console.error("paplay:", error.message); });
  await page.waitForFunction(() => document.querySelectorAll("#unknown li").length > 0, null, { timeout: 20000 })
    .catch(() => fail("the unknown page is not listed"));
  const listed = await page.textContent("#unknown li");
  if (!/A 7\d\d\.\d Hz [01]\.\d s · B 10\d\d\.\d Hz [34]\.\d s/.test(listed)) fail("the unknown page reads " + listed);
  await page.click("#unknown li a");
  await page.waitForFunction(() => !document.getElementById("editor").hidden, null, { timeout: 10000 })
    .catch(() => fail("the tone-set page did not open a new set"));
  const atone = Number(await page.inputValue("#t-atone")), btone = Number(await page.inputValue("#t-btone"));
  if (Math.abs(atone - 750) > 8 || Math.abs(btone - 1050) > 11) fail(`the new set holds A ${atone}, B ${btone}`);
  await browser.close();
  if (errors.length) fail("errors: " + errors.join(" | "));
  console.log("OK " + status);
})().catch((e) => fail(e.message));
