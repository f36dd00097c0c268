// The page in headless Chromium: for every sample, a few corpus files and fixtures, in both modes,
// the Reverse-NAME.gif link's bytes equal kestrine-cli's output byte for byte; a damaged file and a
// file that is not a GIF show their cause; cancel stops a running file and the next one still
// converts; the page requests nothing outside its own origin.
//   node browser_test.js SITE_DIR KESTRINE_CLI SOURCE_DIR [CORPUS_DIR]
// Each link's bytes are read through its blob: URL from a second tab of the same origin (the page's
// own policy allows it no fetch of blob: URLs). Two links also go through Chromium's download
// manager as a user's click would; only two, as it sometimes never began a page's eleventh
// download. A watchdog turns a stalled step into a failure naming it: KESTRINE_WEB_STEP_SECONDS
// (default 120) without the step ending.
"use strict";

const assert = require("assert");
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { serve, openBrowser } = require("./cdp");
const { noiseGif, hugeScreenGif } = require("./gif_writer");

const [site, cli, sourceDir, corpusArg] = process.argv.slice(2).map((p) => p && path.resolve(p));
const corpus = corpusArg || path.join(sourceDir, "..", "shared", "corpus");
const CORPUS_PICKS = [
  "real/wordpress/spinner.gif",
  "real/gdk-pixbuf-tests/test-animation.gif",
  "real/image-rs-image-gif/beacon.gif",
  "real/darktable/loading.gif",
  "conformance/image-rs/images/anim/any-disposal.gif",
];

let failures = 0;
function check(name, test) {
  try {
    test();
    console.log("ok   " + name);
  } catch (error) {
    failures += 1;
    console.log("FAIL " + name + "\n     " + error.message.split("\n").join("\n     "));
  }
}

// The watchdog: every step names itself; one that does not end in time fails the run with its
// name instead of hanging it. It judges nothing that passes.
const STEP_SECONDS = Number(process.env.KESTRINE_WEB_STEP_SECONDS) || 120;
let stepTimer = null;
let stalled = false;  // from then on the watchdog alone ends the run
const onStall = [];   // what ends the browser and removes the run's files, in order
function step(what) {
  clearTimeout(stepTimer);
  stepTimer = setTimeout(async () => {
    stalled = true;
    console.log(`FAIL stalled for ${STEP_SECONDS} s at: ${what}`);
    for (const end of onStall) await end().catch((error) => console.log(error.message));
    process.exit(1);
  }, STEP_SECONDS * 1000);
}

// The reading tab's page: a blank document of the site's origin without the page's policy.
const READER = "/kestrine-test-reader.html";
const READER_HTML = "<!doctype html><title>reader</title>";

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrine-web-test-"));
  const inputs = path.join(work, "in");
  const downloads = path.join(work, "downloads");
  fs.mkdirSync(inputs);
  fs.mkdirSync(downloads);
  onStall.push(async () => fs.rmSync(work, { recursive: true, force: true }));

  // The sources, under names of their own.
  const sources = [];
  for (const name of fs.readdirSync(path.join(sourceDir, "samples")).sort())
    if (name.endsWith(".gif")) sources.push(path.join(sourceDir, "samples", name));
  if (fs.existsSync(corpus)) {
    for (const pick of CORPUS_PICKS) {
      const from = path.join(corpus, pick);
      if (!fs.existsSync(from)) continue;
      const to = path.join(inputs, "corpus-" + pick.replace(/[^A-Za-z0-9.]/g, "_"));
      fs.copyFileSync(from, to);
      sources.push(to);
    }
  } else {
    console.log("skip corpus files: no corpus at " + corpus);
  }
  const noise = path.join(inputs, "noise.gif");
  fs.writeFileSync(noise, noiseGif(48, 40, 12, 7));
  sources.push(noise);

  const bouncing = fs.readFileSync(path.join(sourceDir, "samples", "bouncing.gif"));
  const cut = path.join(inputs, "cut.gif");
  fs.writeFileSync(cut, bouncing.subarray(0, Math.floor(bouncing.length / 2)));
  const text = path.join(inputs, "notes.gif");
  fs.writeFileSync(text, "these are notes, not a picture\n");
  const huge = path.join(inputs, "huge.gif");
  fs.writeFileSync(huge, hugeScreenGif());
  const big = path.join(inputs, "big.gif");
  fs.writeFileSync(big, noiseGif(320, 240, 200, 11));
  const after = path.join(inputs, "after.gif");
  fs.copyFileSync(path.join(sourceDir, "samples", "colourful.gif"), after);

  // kestrine-cli's bytes, before the browser starts (so that no step of the browser's waits on
  // them).
  const reversed = (mode, source) => execFileSync(
      cli, ["-q", "-o", "-"].concat(mode === "faithful" ? ["--faithful"] : ["--classic"], [source]),
      { maxBuffer: 1 << 30 });
  const expected = {};
  for (const mode of ["faithful", "classic"])
    expected[mode] = sources.map((source) => reversed(mode, source));
  const expectedAfter = reversed("classic", after);

  step("starting the server and Chromium");
  const { server, origin } = await serve(site, { [READER]: READER_HTML });
  const { browser, page, newPage, close, abort } = await openBrowser();
  onStall.unshift(abort);
  const requests = [];
  // Downloads by the download manager: their start in order, and each one's last state.
  const begun = [];
  const downloadState = new Map();
  let onDownloadEvent = () => {};
  browser.on((message) => {
    if (message.method === "Network.requestWillBeSent") requests.push(message.params.request.url);
    if (message.method === "Browser.downloadWillBegin") begun.push(message.params);
    if (message.method === "Browser.downloadProgress")
      downloadState.set(message.params.guid, message.params.state);
    if (message.method.startsWith("Browser.download")) onDownloadEvent();
  });
  // Resolves once Condition holds, looked at again on every download event.
  const untilDownload = (condition) => new Promise((resolve) => {
    onDownloadEvent = () => {
      if (!condition()) return;
      onDownloadEvent = () => {};
      resolve();
    };
    onDownloadEvent();
  });
  try {
    step("loading the page");
    await page.send("Network.enable");
    await page.send("Page.enable");
    await browser.send("Browser.setDownloadBehavior",
                       { behavior: "allowAndName", downloadPath: downloads, eventsEnabled: true });
    await page.send("Page.navigate", { url: origin + "/index.html" });
    await page.waitFor("document.body && document.body.dataset.ready === 'true'", "the page");
    const { root } = await page.send("DOM.getDocument");
    const { nodeId } = await page.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#files" });
    const add = (files) => page.send("DOM.setFileInputFiles", { nodeId, files });
    const ended = (id) => `['done', 'failed', 'cancelled'].includes(
                             document.querySelector('.item[data-id="${id}"]')?.dataset.state)`;

    step("opening the reading tab");
    const reader = await newPage();
    await reader.send("Page.navigate", { url: origin + READER });
    await reader.waitFor(`location.pathname === '${READER}' && document.readyState === 'complete'`,
                         "the reading tab");

    // The entry's download link: its name, and its bytes read through its blob: URL.
    const readLink = async (id, expectedName) => {
      const link = await page.evaluate(
        `(() => { const a = document.querySelector('.item[data-id="${id}"] a[download]');
                  return a && [a.getAttribute('download'), a.href]; })()`);
      assert.ok(link, "no download link");
      const [name, href] = link;
      assert.strictEqual(name, expectedName);
      assert.ok(href.startsWith("blob:" + origin + "/"), "not a blob: URL of the page: " + href);
      const data = await reader.evaluate(
        `fetch(${JSON.stringify(href)}).then((r) => r.blob()).then((blob) => new Promise(
           (resolve, reject) => { const f = new FileReader();
                                  f.onload = () => resolve(f.result);
                                  f.onerror = () => reject(f.error);
                                  f.readAsDataURL(blob); }))`);
      return Buffer.from(data.slice(data.indexOf(",") + 1), "base64");
    };

    // Clicks the entry's download link as a user would; resolves to the bytes the download
    // manager saved, once it has begun under the link's name and completed.
    const download = async (id, expectedName) => {
      const before = begun.length;
      const href = await page.evaluate(
        `(() => { const a = document.querySelector('.item[data-id="${id}"] a[download]');
                  a.click(); return a.href; })()`, { userGesture: true });
      await untilDownload(() => begun.length > before);
      const { guid, suggestedFilename, url } = begun[before];
      assert.strictEqual(suggestedFilename, expectedName);
      assert.strictEqual(url, href);
      await untilDownload(() => ["completed", "canceled"].includes(downloadState.get(guid)));
      assert.strictEqual(downloadState.get(guid), "completed");
      return fs.readFileSync(path.join(downloads, guid));
    };

    let entries = 0;
    for (const mode of ["faithful", "classic"]) {
      await page.evaluate(`document.querySelector('input[name=mode][value=${mode}]').click()`);
      const first = entries + 1;
      step(`${mode}: adding ${sources.length} files`);
      await add(sources);
      entries += sources.length;
      for (let i = 0; i < sources.length; ++i) {
        const id = first + i;
        const name = path.basename(sources[i]);
        step(`${mode}: ${name}: converting`);
        await page.waitFor(ended(id), `${mode}: ${name}`);
        const state = await page.evaluate(
          `document.querySelector('.item[data-id="${id}"]').dataset.state`);
        const results = [];
        let problem = null;
        try {
          if (state === "done") {
            step(`${mode}: ${name}: reading the link`);
            results.push(["link", await readLink(id, "Reverse-" + name)]);
            if (mode === "faithful" && i === 0) {
              step(`${mode}: ${name}: downloading through the download manager`);
              results.push(["download", await download(id, "Reverse-" + name)]);
            }
          }
        } catch (error) {
          problem = error;
        }
        check(`${mode}: ${name} equals kestrine-cli` +
              (mode === "faithful" && i === 0 ? " (link and download)" : ""), () => {
          assert.strictEqual(state, "done");
          if (problem) throw problem;
          for (const [how, bytes] of results)
            assert.ok(bytes.equals(expected[mode][i]),
                      `${how}: ${bytes.length} bytes against ${expected[mode][i].length}`);
        });
      }
    }

    // Damaged, not a GIF, too big: the entry fails under its heading, naming the file and the
    // cause.
    step("the damaged files");
    await add([cut, text, huge]);
    entries += 3;
    await page.waitFor(ended(entries), "the damaged files");
    for (const [id, name, heading, cause] of [
      [entries - 2, "cut.gif", "Damaged GIF", "truncated"],
      [entries - 1, "notes.gif", "Not a GIF", "not a GIF file"],
      [entries, "huge.gif", "Too big for the memory budget", "memory budget"]]) {
      const shown = await page.evaluate(
        `(() => { const e = document.querySelector('.item[data-id="${id}"]');
                  return [e.dataset.state, e.querySelector('.state').textContent,
                          e.querySelector('.error')?.textContent,
                          !!e.querySelector('a[download]')]; })()`);
      check(`${name} shows its cause`, () => {
        assert.deepStrictEqual([shown[0], shown[1], shown[3]], ["failed", heading, false]);
        assert.ok(shown[2].startsWith(name + ": ") && shown[2].includes(cause), shown[2]);
      });
    }

    // Cancel: a long file is stopped once its first frames are done; the file after it converts,
    // and its link downloads.
    await page.evaluate("document.querySelector('input[name=mode][value=classic]').click()");
    step("cancel: the long file to start");
    await add([big, after]);
    const bigId = entries + 1;
    entries += 2;
    await page.waitFor(`(() => { const e = document.querySelector('.item[data-id="${bigId}"]');
                                  return e.dataset.state === 'running' &&
                                         e.querySelector('progress').value >= 1; })()`,
                       "the long file to start");
    step("cancel: the file after the cancelled one");
    await page.evaluate(`document.querySelector('.item[data-id="${bigId}"] button.cancel').click()`);
    await page.waitFor(ended(entries), "the file after the cancelled one");
    const states = await page.evaluate(
      `[...document.querySelectorAll('.item')].slice(-2).map((e) =>
         [e.dataset.state, !!e.querySelector('a[download]')])`);
    let afterBytes = null;
    let problem = null;
    try {
      if (states[1][0] === "done") {
        step("cancel: downloading the file after the cancelled one");
        afterBytes = await download(bigId + 1, "Reverse-after.gif");
      }
    } catch (error) {
      problem = error;
    }
    check("cancel stops the running file and the next one converts", () => {
      assert.deepStrictEqual(states, [["cancelled", false], ["done", true]]);
      if (problem) throw problem;
      assert.ok(afterBytes.equals(expectedAfter));
    });

    // 200 % zoom on a 960-pixel-wide window: 480 CSS pixels, and nothing wider than that.
    step("200 % zoom");
    await page.send("Emulation.setDeviceMetricsOverride",
                    { width: 480, height: 800, deviceScaleFactor: 2, mobile: false });
    const widths = await page.evaluate(
      `[document.documentElement.scrollWidth, document.documentElement.clientWidth,
        ...[...document.querySelectorAll("body *")]
          .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth)
          .map((e) => e.tagName + "." + e.className).slice(0, 3)]`);
    check("at 200 % zoom the page reflows without sideways scrolling", () => {
      assert.ok(widths[0] <= widths[1], widths.join(" > "));
    });

    check("the page requested nothing outside its own origin", () => {
      const outside = requests.filter((u) => !u.startsWith(origin + "/") &&
                                            !u.startsWith("blob:" + origin + "/") &&
                                            !u.startsWith("data:"));
      assert.deepStrictEqual(outside, []);
      assert.ok(requests.length > 0);
    });
  } finally {
    if (!stalled) {
      step("closing Chromium");
      await close();
      server.close();
      fs.rmSync(work, { recursive: true, force: true });
      clearTimeout(stepTimer);
    }
  }
  if (stalled) return;
  console.log(failures ? failures + " browser test(s) failed" : "all browser tests passed");
  process.exit(failures ? 1 : 0);
}

main().catch((error) => {
  if (stalled) return;
  console.error(error);
  process.exit(1);
});
