// The page's benchmark, in headless Chromium:
// - speed: the bench set (the corpus's real-world files) in both modes, the page with one worker
//   against the page with four (navigator.hardwareConcurrency set through the DevTools protocol)
//   and the release kestrine-cli -j 1, alternated (ABBA) in one run. The page's time is from
//   handing it the files to the last one ending.
// - memory: the browser's memory (all its processes, from SystemInfo.getProcessInfo and /proc)
//   after the page loads, after a refused 4 GiB file, and after each of ten 400 MB files added in
//   turn; each after a garbage collection, with the peak seen while the files convert. It fails
//   if any is more than MEMORY_BOUND above the loaded page.
// - large (not by default): a 1.2 MB file whose classic result is 2.7 GiB (more than the
//   heap holds): the page's time and peak memory, and the size against kestrine-cli's.
//   node web_bench.js SITE_DIR KESTRINE_CLI SOURCE_DIR [CORPUS_DIR]
// KESTRINE_WEB_BENCH_PARTS: the parts to run, of speed, memory and large ("speed,memory" by
// default). KESTRINE_WEB_BENCH_ROUNDS: rounds of the speed part (2 by default; each runs both
// counts twice).
"use strict";

const { execFileSync, spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { serve, openBrowser, browserMemory } = require("./cdp");
const { smallFramesGif, writeCommentedGif } = require("./gif_writer");

const [site, cli, sourceDir, corpusArg] = process.argv.slice(2).map((p) => p && path.resolve(p));
const corpus = corpusArg || path.join(sourceDir, "..", "shared", "corpus");
const ROUNDS = Number(process.env.KESTRINE_WEB_BENCH_ROUNDS) || 2;
const PARTS = (process.env.KESTRINE_WEB_BENCH_PARTS || "speed,memory").split(",");
const MiB = 2 ** 20;
const MEMORY_BOUND = 128 * MiB;

const seconds = (since) => Number(process.hrtime.bigint() - since) / 1e9;
const mib = (bytes) => (bytes / MiB).toFixed(0) + " MiB";
const signed = (bytes) => (bytes < 0 ? "−" : "+") + mib(Math.abs(bytes));
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// The page, freshly loaded, with Workers as its core count (0: the machine's, which an earlier
// override would otherwise outlast).
async function loadPage(page, origin, workers) {
  await page.send("Emulation.setHardwareConcurrencyOverride",
                  { hardwareConcurrency: workers || os.cpus().length });
  await page.send("Page.navigate", { url: origin + "/index.html" });
  await page.waitFor("document.body && document.body.dataset.ready === 'true'", "the page");
  const { root } = await page.send("DOM.getDocument");
  const { nodeId } = await page.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#files" });
  return {
    add: (files) => page.send("DOM.setFileInputFiles", { nodeId, files }),
    ended: (count) => page.waitFor(
      `document.querySelectorAll('.item[data-state=done], .item[data-state=failed]').length >= ${count}`,
      "the conversions"),
  };
}

async function speed(page, origin, work) {
  const files = [];
  const inputs = path.join(work, "in");
  fs.mkdirSync(inputs);
  for (const line of fs.readFileSync(path.join(corpus, "INDEX.tsv"), "utf8").split("\n")) {
    const file = line.split("\t")[0];
    if (!file.startsWith("real/")) continue;
    const to = path.join(inputs, file.slice(5).replace(/\//g, "_"));
    fs.copyFileSync(path.join(corpus, file), to);
    files.push(to);
  }
  console.log(`speed: ${files.length} files of the corpus (${corpus}), ${ROUNDS} round(s), ` +
              "medians in seconds");
  console.log("mode      native -j 1   page, 1 worker   page, 4 workers   1 worker / 4 workers" +
              "   4 workers / native");
  for (const mode of ["classic", "faithful"]) {
    const times = { native: [], 1: [], 4: [] };
    let longest = null;  // of one worker's run: [the longest file's share of the time, its name]
    const out = path.join(work, "out-" + mode);
    fs.mkdirSync(out);
    const args = ["-q", "-j", "1", "-o", out + "/"]
                   .concat(mode === "faithful" ? ["--faithful"] : ["--classic"], files);
    for (let round = 0; round < ROUNDS; ++round) {
      for (const workers of [1, 4, 4, 1]) {
        const { add, ended } = await loadPage(page, origin, workers);
        await page.evaluate(`document.querySelector('input[name=mode][value=${mode}]').click()`);
        const started = process.hrtime.bigint();
        await add(files);
        await ended(files.length);
        times[workers].push(seconds(started));
        if (workers === 1 && !longest) {
          longest = await page.evaluate(`(() => {
            const items = [...document.querySelectorAll('.item')];
            const ms = (e) => Number(e.dataset.milliseconds || 0);
            const top = items.reduce((a, b) => ms(a) >= ms(b) ? a : b);
            return [ms(top) / items.reduce((sum, e) => sum + ms(e), 0),
                    top.querySelector('h3').textContent]; })()`);
        }
      }
      const started = process.hrtime.bigint();
      try {
        execFileSync(cli, args, { stdio: "ignore" });
      } catch (error) {
        // the corpus's damaged files fail as they should
      }
      times.native.push(seconds(started));
    }
    const [native, one, four] = [median(times.native), median(times[1]), median(times[4])];
    console.log(`${mode.padEnd(9)} ${native.toFixed(2).padStart(11)} ${one.toFixed(2).padStart(16)} ` +
                `${four.toFixed(2).padStart(17)} ${(one / four).toFixed(2).padStart(20)}x ` +
                `${(four / native).toFixed(2).padStart(19)}x`);
    // One file runs on one worker: the batch cannot end before its longest file does.
    console.log(`          its longest file, ${longest[1]}, is ${(100 * longest[0]).toFixed(0)} % ` +
                `of one worker's time: at most ${(1 / longest[0]).toFixed(2)}x on any number`);
  }
}

// The peak of the browser's memory while Until is pending, sampled every 100 ms.
async function peakWhile(browser, until) {
  let peak = 0;
  let done = false;
  const finished = until.then(() => { done = true; });
  while (!done) {
    peak = Math.max(peak, await browserMemory(browser));
    await Promise.race([finished, new Promise((resolve) => setTimeout(resolve, 100))]);
  }
  return peak;
}

async function settled(browser, page) {
  await page.send("HeapProfiler.collectGarbage");
  return browserMemory(browser);
}

async function memory(browser, page, origin, work) {
  const vast = path.join(work, "vast.gif");
  fs.writeFileSync(vast, "GIF89a");
  fs.truncateSync(vast, 4 * 2 ** 30);
  const big = path.join(work, "big.gif");
  writeCommentedGif(big, 400e6);
  const size = fs.statSync(big).size;

  const { add, ended } = await loadPage(page, origin, 0);
  await page.send("HeapProfiler.enable");
  const workers = await page.evaluate("document.body.dataset.workers");
  const base = await settled(browser, page);
  console.log(`memory: the browser's processes (proportional set size), ${workers} workers; ` +
              `bound: ${mib(MEMORY_BOUND)} above the loaded page`);
  console.log(`  loaded page                  ${mib(base)}`);
  const rows = [];
  let peak = await peakWhile(browser, add([vast]).then(() => ended(1)));
  rows.push(["a refused 4 GiB file", await settled(browser, page), peak]);
  for (let i = 1; i <= 10; ++i) {
    peak = await peakWhile(browser, add([big]).then(() => ended(i + 1)));
    rows.push([`${i} × ${mib(size)} in turn`, await settled(browser, page), peak]);
  }
  const states = await page.evaluate(
    "[...document.querySelectorAll('.item')].map((e) => e.dataset.state).join(' ')");
  let within = true;
  for (const [what, after, top] of rows) {
    within = within && after - base <= MEMORY_BOUND;
    console.log(`  after ${what.padEnd(22)} ${mib(after).padStart(9)} (${signed(after - base)}),` +
                ` peak while converting ${mib(top)}`);
  }
  console.log(`  entries: ${states}`);
  if (!states.startsWith("failed") || states.split(" ").slice(1).some((s) => s !== "done"))
    within = false;
  console.log(within ? "  within the bound" : "  PAST THE BOUND (or an entry did not end as it should)");
  return within;
}

// The bytes kestrine-cli writes to its standard output, counted.
function outputSize(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cli, args, { stdio: ["ignore", "pipe", "ignore"] });
    let bytes = 0;
    child.stdout.on("data", (chunk) => { bytes += chunk.length; });
    child.on("close", (code) => code === 0 ? resolve(bytes) : reject(new Error("exit " + code)));
  });
}

async function large(browser, page, origin, work) {
  const file = path.join(work, "many-frames.gif");
  fs.writeFileSync(file, smallFramesGif(1024, 2000, 3));
  const { add, ended } = await loadPage(page, origin, 0);
  await page.evaluate("document.querySelector('input[name=mode][value=classic]').click()");
  const base = await browserMemory(browser);
  const started = process.hrtime.bigint();
  const peak = await peakWhile(browser, add([file]).then(() => ended(1)));
  const pageSeconds = seconds(started);
  const shown = await page.evaluate(`(() => { const e = document.querySelector('.item');
    return [e.dataset.state, e.querySelector('.state').textContent, Number(e.dataset.size)]; })()`);
  const cliStarted = process.hrtime.bigint();
  const expected = await outputSize(["-q", "--classic", "-o", "-", file]);
  const cliSeconds = seconds(cliStarted);
  console.log(`large result: ${fs.statSync(file).size} bytes in, ${expected} bytes out ` +
              `(kestrine-cli ${cliSeconds.toFixed(1)} s); page ${pageSeconds.toFixed(1)} s: ` +
              `${shown[0]}, ${shown[2]} bytes (${shown[2] === expected ? "the same" : "NOT the same"}); ` +
              `memory ${mib(base)} before, peak ${mib(peak)}`);
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrine-web-bench-"));
  const { server, origin } = await serve(site);
  const { browser, page, close } = await openBrowser();
  let within = true;
  try {
    if (PARTS.includes("speed")) {
      if (fs.existsSync(path.join(corpus, "INDEX.tsv"))) await speed(page, origin, work);
      else console.log("speed: no corpus at " + corpus + "; skipped");
    }
    if (PARTS.includes("memory")) within = await memory(browser, page, origin, work);
    if (PARTS.includes("large")) await large(browser, page, origin, work);
  } finally {
    await close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.exit(within ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
