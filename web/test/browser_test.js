// The page in headless Chromium: for every sample, a few corpus files and fixtures, in both modes,
// converted on several workers at once, the Reverse-NAME.gif link's bytes equal kestrine-cli's
// output byte for byte, and so do the members of the "Download all" archive; the progress counts
// frames from 1; a result larger than the worker's heap passes through; a damaged file, a file
// that is not a GIF and one too big to hold show their cause without a picture; cancel and
// removal stop a running file and the next one still converts; a removed entry lets its URLs go;
// the page requests nothing outside its own origin.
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
const { noiseGif, smallFramesGif, hugeScreenGif } = require("./gif_writer");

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
  // 4 GiB, sparse: a GIF's signature and nothing after it.
  const vast = path.join(inputs, "vast.gif");
  fs.writeFileSync(vast, "GIF89a");
  fs.truncateSync(vast, 4 * 2 ** 30);
  // 60 MB of classic output from 0.3 MB: more than the worker's heap then holds.
  const wide = path.join(inputs, "wide.gif");
  fs.writeFileSync(wide, smallFramesGif(512, 160, 3));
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
  const expectedWide = reversed("classic", wide);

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
    // Every text an entry's state line shows, as it is set.
    await page.evaluate(`window.stateTexts = new Set();
      new MutationObserver((records) => {
        for (const r of records)
          if (r.target.classList?.contains('state'))
            for (const n of r.addedNodes) stateTexts.add(n.textContent);
      }).observe(document.querySelector('#results'), { subtree: true, childList: true })`);
    const ended = (id) => `['done', 'failed', 'cancelled'].includes(
                             document.querySelector('.item[data-id="${id}"]')?.dataset.state)`;
    const endedAll = (ids) => ids.map(ended).join(" && ");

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

    // Clicks the entry's download link (or the link Selector names) as a user would; resolves to
    // the bytes the download manager saved, once it has begun under the link's name and completed.
    const download = async (id, expectedName, selector = `.item[data-id="${id}"] a[download]`) => {
      const before = begun.length;
      const href = await page.evaluate(
        `(() => { const a = document.querySelector('${selector}');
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

    // Download all: one stored zip of both batches in list order, the second batch's names
    // numbered; read back by Python's zipfile, which checks each member's CRC-32.
    step("download all");
    const zipNames = [];
    const zipExpected = [];
    for (const mode of ["faithful", "classic"]) {
      sources.forEach((source, i) => {
        const name = "Reverse-" + path.basename(source);
        zipNames.push(mode === "faithful" ? name : name.replace(/\.gif$/, " (2).gif"));
        zipExpected.push(expected[mode][i]);
      });
    }
    let members = null;
    let zipProblem = null;
    try {
      const archive = path.join(work, "all.zip");
      fs.writeFileSync(archive, await download(0, "Reverse-GIFs.zip", "#download-all"));
      const unpacked = path.join(work, "unpacked");
      const listed = JSON.parse(execFileSync("python3", ["-c", `if True:
        import json, sys, zipfile
        with zipfile.ZipFile(sys.argv[1]) as z:
            print(json.dumps([z.testzip(), [(i.filename, i.compress_type) for i in z.infolist()]]))
            z.extractall(sys.argv[2])`, archive, unpacked]));
      members = [listed[0], listed[1].map(([name, method]) => [name, method,
                 fs.readFileSync(path.join(unpacked, name))])];
    } catch (error) {
      zipProblem = error;
    }
    check("Download all: one stored zip whose members equal kestrine-cli", () => {
      if (zipProblem) throw zipProblem;
      assert.strictEqual(members[0], null, "bad CRC-32: " + members[0]);
      assert.deepStrictEqual(members[1].map(([name, method]) => [name, method]),
                             zipNames.map((name) => [name, 0]));
      members[1].forEach(([name, , bytes], i) =>
        assert.ok(bytes.equals(zipExpected[i]), `${name}: ${bytes.length} bytes`));
    });

    // Removing a finished entry: it leaves the list, its source and result URLs are let go, the
    // focus moves to the next entry's Remove button and Download all counts one fewer.
    step("removing a finished entry");
    const urls = await page.evaluate(`(() => {
      const e = document.querySelector('.item[data-id="1"]');
      const urls = [e.querySelector('img:not(.result)').src, e.querySelector('a[download]').href];
      e.querySelector('button.remove').click();
      return urls; })()`);
    const afterRemoval = await page.evaluate(`[!!document.querySelector('.item[data-id="1"]'),
      document.activeElement === document.querySelector('.item[data-id="2"] button.remove'),
      document.querySelector('#download-all').textContent]`);
    const fetched = [];
    for (const url of urls) {
      fetched.push(await reader.evaluate(`fetch(${JSON.stringify(url)}).then(() => "read",
                                                                           () => "released")`));
    }
    check("a removed entry leaves the list and lets its URLs go", () => {
      assert.deepStrictEqual(afterRemoval, [false, true,
                             `Download all ${2 * sources.length - 1} results (one zip archive)`]);
      assert.ok(urls.every((url) => url.startsWith("blob:")), urls.join(" "));
      assert.deepStrictEqual(fetched, ["released", "released"]);
    });

    // Damaged, not a GIF, too big: the entry fails under its heading, naming the file and the
    // cause, with no picture of the source (neither a preview nor a broken image).
    step("the damaged files");
    await add([cut, text, huge, vast]);
    const damaged = [entries + 1, entries + 2, entries + 3, entries + 4];
    entries += 4;
    await page.waitFor(endedAll(damaged), "the damaged files");
    for (const [id, name, heading, cause] of [
      [damaged[0], "cut.gif", "Damaged GIF", "truncated"],
      [damaged[1], "notes.gif", "Not a GIF", "not a GIF file"],
      [damaged[2], "huge.gif", "Too big for the memory budget", "memory budget"],
      [damaged[3], "vast.gif", "Too big for the memory budget",
       "a file of 4.0 GiB exceeds the memory budget of 1.0 GiB"]]) {
      const shown = await page.evaluate(
        `(() => { const e = document.querySelector('.item[data-id="${id}"]');
                  return [e.dataset.state, e.querySelector('.state').textContent,
                          e.querySelector('.error')?.textContent,
                          !!e.querySelector('a[download]'), !!e.querySelector('img')]; })()`);
      check(`${name} shows its cause`, () => {
        assert.deepStrictEqual([shown[0], shown[1], shown[3], shown[4]],
                               ["failed", heading, false, false]);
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

    // Removing a running file: it leaves the list and the file after it converts.
    step("removal: the long file to start");
    await add([big, after]);
    const removedId = entries + 1;
    entries += 2;
    await page.waitFor(`(() => { const e = document.querySelector('.item[data-id="${removedId}"]');
                                  return e.dataset.state === 'running' &&
                                         e.querySelector('progress').value >= 1; })()`,
                       "the long file to start");
    step("removal: the file after the removed one");
    await page.evaluate(
      `document.querySelector('.item[data-id="${removedId}"] button.remove').click()`);
    await page.waitFor(ended(entries), "the file after the removed one");
    let afterRemoved = null;
    problem = null;
    try {
      afterRemoved = [await page.evaluate(
        `[!!document.querySelector('.item[data-id="${removedId}"]'),
          document.querySelector('.item[data-id="${entries}"]').dataset.state]`)];
      afterRemoved.push(await readLink(entries, "Reverse-after.gif"));
    } catch (error) {
      problem = error;
    }
    check("removing a running file stops it and the next one converts", () => {
      if (problem) throw problem;
      assert.deepStrictEqual(afterRemoved[0], [false, "done"]);
      assert.ok(afterRemoved[1].equals(expectedAfter));
    });

    // A result larger than the worker's heap: it leaves the heap in parts as it is written.
    step("a result larger than the worker's heap");
    await add([wide]);
    entries += 1;
    await page.waitFor(ended(entries), "a result larger than the worker's heap");
    let wideResult = null;
    problem = null;
    try {
      wideResult = [await page.evaluate(
        `Number(document.querySelector('.item[data-id="${entries}"]').dataset.heap)`),
                    await readLink(entries, "Reverse-wide.gif")];
    } catch (error) {
      problem = error;
    }
    check("a result larger than the worker's heap equals kestrine-cli", () => {
      if (problem) throw problem;
      const [heap, bytes] = wideResult;
      assert.ok(bytes.equals(expectedWide), `${bytes.length} bytes against ${expectedWide.length}`);
      assert.ok(heap < bytes.length, `a heap of ${heap} bytes for ${bytes.length} bytes of result`);
    });

    // The progress counts the frame being made, from 1 to the frame count.
    const texts = await page.evaluate("[...stateTexts]");
    check("the progress reads frame 1 of N to frame N of N", () => {
      const counts = texts.map((t) => /frame (\d+) of (\d+)/.exec(t)).filter(Boolean)
                          .map((m) => [Number(m[1]), Number(m[2])]);
      assert.ok(counts.some(([k]) => k === 1), texts.join(" | "));
      const wrong = counts.filter(([k, n]) => k < 1 || k > n);
      assert.deepStrictEqual(wrong, []);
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
