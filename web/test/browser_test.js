// The page in headless Chromium: for every sample, a few corpus files and fixtures, in both modes,
// the downloaded Reverse-NAME.gif equals kestrine-cli's output byte for byte; a damaged file and a
// file that is not a GIF show their cause; cancel stops a running file and the next one still
// converts; the page requests nothing outside its own origin.
//   node browser_test.js SITE_DIR KESTRINE_CLI SOURCE_DIR [CORPUS_DIR]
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

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrine-web-test-"));
  const inputs = path.join(work, "in");
  const downloads = path.join(work, "downloads");
  fs.mkdirSync(inputs);
  fs.mkdirSync(downloads);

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

  const { server, origin } = await serve(site);
  const { browser, page, close } = await openBrowser();
  const requests = [];
  browser.on((message) => {
    if (message.method === "Network.requestWillBeSent") requests.push(message.params.request.url);
    if (message.method === "Browser.downloadProgress" && message.params.state === "completed")
      completed.add(message.params.guid);
  });
  const completed = new Set();
  try {
    await page.send("Network.enable");
    await page.send("Page.enable");
    await browser.send("Browser.setDownloadBehavior",
                       { behavior: "allowAndName", downloadPath: downloads, eventsEnabled: true });
    await page.send("Page.navigate", { url: origin + "/index.html" });
    await page.waitFor("document.body && document.body.dataset.ready === 'true'", "the page");
    const { root } = await page.send("DOM.getDocument");
    const { nodeId } = await page.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#files" });
    const add = (files) => page.send("DOM.setFileInputFiles", { nodeId, files });
    const countEnded = "document.querySelectorAll('.item[data-state=done], .item[data-state=failed], " +
                       ".item[data-state=cancelled]').length";

    // Clicks the entry's download link; resolves to the file's bytes once it is downloaded.
    let downloadsStarted = 0;
    const download = async (id, expectedName) => {
      const name = await page.evaluate(
        `(() => { const a = document.querySelector('.item[data-id="${id}"] a[download]');
                  a.click(); return a.getAttribute('download'); })()`);
      downloadsStarted += 1;
      assert.strictEqual(name, expectedName);
      for (;;) {
        if (completed.size >= downloadsStarted) break;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const guids = fs.readdirSync(downloads);
      const newest = guids.map((g) => path.join(downloads, g))
                          .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0];
      const bytes = fs.readFileSync(newest);
      fs.unlinkSync(newest);
      return bytes;
    };

    let entries = 0;
    for (const mode of ["faithful", "classic"]) {
      await page.evaluate(`document.querySelector('input[name=mode][value=${mode}]').click()`);
      const first = entries + 1;
      await add(sources);
      entries += sources.length;
      await page.waitFor(countEnded + " >= " + entries, "the " + mode + " conversions");
      for (let i = 0; i < sources.length; ++i) {
        const source = sources[i];
        const name = path.basename(source);
        const state = await page.evaluate(
          `document.querySelector('.item[data-id="${first + i}"]').dataset.state`);
        const args = ["-q", "-o", "-"].concat(mode === "faithful" ? ["--faithful"] : [], [source]);
        const expected = execFileSync(cli, args, { maxBuffer: 1 << 30 });
        let bytes = null;
        if (state === "done") bytes = await download(first + i, "Reverse-" + name);
        check(`${mode}: ${name} equals kestrine-cli`, () => {
          assert.strictEqual(state, "done");
          assert.ok(bytes.equals(expected), `${bytes.length} bytes against ${expected.length}`);
        });
      }
    }

    // Damaged, not a GIF, too big: the entry fails under its heading, naming the file and the
    // cause.
    await add([cut, text, huge]);
    entries += 3;
    await page.waitFor(countEnded + " >= " + entries, "the damaged files");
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

    // Cancel: a long file is stopped once its first frames are done; the file after it converts.
    await page.evaluate("document.querySelector('input[name=mode][value=classic]').click()");
    await add([big, after]);
    const bigId = entries + 1;
    entries += 2;
    await page.waitFor(`(() => { const e = document.querySelector('.item[data-id="${bigId}"]');
                                  return e.dataset.state === 'running' &&
                                         e.querySelector('progress').value >= 1; })()`,
                       "the long file to start");
    await page.evaluate(`document.querySelector('.item[data-id="${bigId}"] button.cancel').click()`);
    await page.waitFor(countEnded + " >= " + entries, "the file after the cancelled one");
    const states = await page.evaluate(
      `[...document.querySelectorAll('.item')].slice(-2).map((e) =>
         [e.dataset.state, !!e.querySelector('a[download]')])`);
    let afterBytes = null;
    if (states[1][0] === "done") afterBytes = await download(bigId + 1, "Reverse-after.gif");
    check("cancel stops the running file and the next one converts", () => {
      assert.deepStrictEqual(states, [["cancelled", false], ["done", true]]);
      assert.ok(afterBytes.equals(execFileSync(cli, ["-q", "-o", "-", after])));
    });

    // 200 % zoom on a 960-pixel-wide window: 480 CSS pixels, and nothing wider than that.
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
    await close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(failures ? failures + " browser test(s) failed" : "all browser tests passed");
  process.exit(failures ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
