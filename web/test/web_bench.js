// The page's conversion time for the bench set (the corpus's real-world files) against the
// release kestrine-cli with one file at a time (-j 1), side by side in one run, in both modes.
// The page's time is from handing it the files to the last one ending (the worker's own time
// for the conversions alone is shown beside it).
//   node web_bench.js SITE_DIR KESTRINE_CLI SOURCE_DIR [CORPUS_DIR]
"use strict";

const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { serve, openBrowser } = require("./cdp");

const [site, cli, sourceDir, corpusArg] = process.argv.slice(2).map((p) => p && path.resolve(p));
const corpus = corpusArg || path.join(sourceDir, "..", "shared", "corpus");

async function main() {
  if (!fs.existsSync(path.join(corpus, "INDEX.tsv"))) {
    console.log("web_bench: no corpus at " + corpus + "; skipped");
    return;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kestrine-web-bench-"));
  const inputs = path.join(work, "in");
  fs.mkdirSync(inputs);
  const files = [];
  for (const line of fs.readFileSync(path.join(corpus, "INDEX.tsv"), "utf8").split("\n")) {
    const file = line.split("\t")[0];
    if (!file.startsWith("real/")) continue;
    const to = path.join(inputs, file.slice(5).replace(/\//g, "_"));
    fs.copyFileSync(path.join(corpus, file), to);
    files.push(to);
  }

  const { server, origin } = await serve(site);
  const { page, close } = await openBrowser();
  try {
    await page.send("Page.navigate", { url: origin + "/index.html" });
    await page.waitFor("document.body && document.body.dataset.ready === 'true'", "the page");
    const { root } = await page.send("DOM.getDocument");
    const { nodeId } = await page.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#files" });
    let entries = 0;
    console.log(`web_bench: ${files.length} files of the corpus (${corpus})`);
    console.log("mode      native -j 1 (s)   page (s)   page, worker only (s)   ratio page/native");
    for (const mode of ["classic", "faithful"]) {
      const out = path.join(work, "out-" + mode);
      fs.mkdirSync(out);
      const args = ["-q", "-j", "1", "-o", out + "/"].concat(mode === "faithful" ? ["--faithful"] : ["--classic"], files);
      let started = process.hrtime.bigint();
      try {
        execFileSync(cli, args, { stdio: "ignore" });
      } catch (error) {
        // the corpus's damaged files fail as they should
      }
      const native = Number(process.hrtime.bigint() - started) / 1e9;

      await page.evaluate(`document.querySelector('input[name=mode][value=${mode}]').click()`);
      started = process.hrtime.bigint();
      await page.send("DOM.setFileInputFiles", { nodeId, files });
      entries += files.length;
      await page.waitFor("document.querySelectorAll('.item[data-state=done], .item[data-state=failed]').length >= " + entries,
                         "the conversions");
      const web = Number(process.hrtime.bigint() - started) / 1e9;
      const worker = await page.evaluate(
        `[...document.querySelectorAll('.item')].slice(-${files.length})
           .reduce((sum, e) => sum + Number(e.dataset.milliseconds || 0), 0) / 1000`);
      console.log(`${mode.padEnd(9)} ${native.toFixed(2).padStart(15)} ${web.toFixed(2).padStart(10)} ` +
                  `${worker.toFixed(2).padStart(23)} ${(web / native).toFixed(2).padStart(19)}x`);
    }
  } finally {
    await close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
