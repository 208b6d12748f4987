// The tone-set page and the tone meter while Quallis runs on a PulseAudio sink:
// a new two-tone set is checked against the tone file's limits, saved to
// tones.cfg and reported as reloaded; a key of the wrong length is refused in
// the page; then the set's page played into the sink shows in the tone meter
// inside the new set's band. The test itself checks tones.cfg and the log.
//   node tones_page.js BASE_URL PAGE.wav
"use strict";
const { launch } = require("./browser");
const { execFile } = require("child_process");

const problems = [];
const problem = (text) => { problems.push(text); console.error("FAIL " + text); };
const text = (page, selector) => page.textContent(selector).then((t) => t.trim());

(async () => {
  const [base, wav] = process.argv.slice(2);
  const browser = await launch();

  {
    const { page, errors } = await browser.open(`${base}/editTones.html`, 390);
    await page.waitForFunction(() => document.getElementById("sets").dataset.loaded === "tones.cfg", null, { timeout: 5000 });
    const before = await page.$$eval("#sets li", (items) => items.length);
    await page.click("#add-two");
    await page.fill("#t-description", "Rescue 3");
    await page.fill("#t-atone", "750");
    await page.fill("#t-atonelength", "1");
    await page.fill("#t-btone", "1050");
    await page.fill("#t-btonelength", "5");
    await page.click("#keep");
    const refused = await text(page, "#editor-message");
    if (!/B tone length .* at most 4/.test(refused)) problem("a B tone of 5 s was not refused: " + refused);
    if (await page.isHidden("#editor")) problem("the editor closed on a refused value");
    await page.fill("#t-btonelength", "3");
    await page.click("#keep");
    if ((await page.$$eval("#sets li", (items) => items.length)) !== before + 1) problem("the new set is not listed");
    if (!(await page.isVisible("#unsaved"))) problem("the unsaved changes are not shown");

    await page.fill("#file-key", "short");
    await page.click("#save-file");
    const short = await text(page, "#file-message");
    if (!/exactly 8 characters/.test(short)) problem("a 5-character key was not refused: " + short);
    await page.fill("#file-key", "");

    await page.click("#save-file");
    await page.waitForFunction(() => /reloaded|Nothing|not the ones/.test(document.getElementById("file-message").textContent),
                               null, { timeout: 20000 }).catch(() => {});
    const saved = await text(page, "#file-message");
    if (!new RegExp(`Saved to tones.cfg. The tone sets were reloaded: the monitor now listens for ${before + 1}.`).test(saved))
      problem("the save did not report the reload: " + saved);
    if (await page.isVisible("#unsaved")) problem("still marked unsaved after saving");

    // Enciphered: saved under a name of its own and loaded back with its key;
    // a wrong key loads nothing and says so; tones.cfg itself stays plain.
    const message = async () => { await page.waitForTimeout(300); return text(page, "#file-message"); };
    await page.fill("#file-name", "county.enc");
    await page.fill("#file-key", "K3y!abcd");
    await page.click("#save-file");
    await page.waitForFunction(() => /Saved to county.enc|Nothing/.test(document.getElementById("file-message").textContent),
                               null, { timeout: 10000 }).catch(() => {});
    const enciphered = await text(page, "#file-message");
    if (!/^Saved to county.enc, enciphered\./.test(enciphered)) problem("the enciphered save says " + enciphered);
    await page.click("#load-file");
    await page.waitForFunction((n) => new RegExp(`^${n} tone sets loaded from county.enc`).test(
      document.getElementById("file-message").textContent), before + 1, { timeout: 10000 }).catch(() => {});
    const loaded = await text(page, "#file-message");
    if (loaded !== `${before + 1} tone sets loaded from county.enc.`) problem("the enciphered load says " + loaded);
    await page.fill("#file-key", "K3y!abcf");
    await page.click("#load-file");
    const wrong = await message();
    if (!/^No tone sets from county.enc: the key may be wrong/.test(wrong)) problem("a wrong key says " + wrong);
    await page.fill("#file-key", "K3y!abcd");
    await page.click("#load-file");
    await message();
    await page.fill("#file-name", "tones.cfg");
    await page.click("#save-file");
    await page.waitForFunction(() => /must stay plain/.test(document.getElementById("file-message").textContent), null,
                               { timeout: 10000 }).catch(() => {});
    const plainOnly = await text(page, "#file-message");
    if (!/tones.cfg is the file this monitor loads its tone sets from and must stay plain/.test(plainOnly))
      problem("an enciphered save onto tones.cfg says " + plainOnly);
    for (const e of errors) problem("tone sets: " + e);
    await page.close();
  }

  {
    const { page, errors } = await browser.open(`${base}/FFTtest.html`, 1280);
    await page.waitForFunction(() => document.getElementById("bands").textContent.includes("Rescue 3"), null,
                               { timeout: 10000 }).catch(() => problem("the tone meter shows no band of Rescue 3"));
    execFile("paplay", [wav], (error) => { if (error) console.error("paplay:", error.message); });
    await page.waitForFunction(() => {
      const verdict = document.getElementById("verdict");
      return verdict.dataset.state === "inside" && /Rescue 3 [AB] tone/.test(verdict.textContent);
    }, null, { timeout: 15000 }).catch(() => {});
    const verdict = await text(page, "#verdict");
    const heard = await text(page, "#now-freq");
    if (!/^Inside the band of Rescue 3 [AB] tone/.test(verdict)) problem(`the tone meter says "${verdict}" at ${heard} Hz`);
    const hz = Number(heard);
    if (!(Math.abs(1 - hz / 750) < 0.02 || Math.abs(1 - hz / 1050) < 0.02)) problem(`the readout shows ${heard} Hz`);
    const dots = await page.evaluate(() => document.querySelector("#freq-chart canvas").width);
    if (!dots) problem("the frequency chart was not drawn");
    for (const e of errors) problem("tone meter: " + e);
    await page.close();
    console.log("tone meter: " + verdict + " (" + heard + " Hz)");
  }

  await browser.close();
  if (problems.length) process.exit(1);
  console.log("OK");
})().catch((e) => { console.error("FAIL " + e.message); process.exit(1); });
