// The page with a sample and its reversal side by side, for the README.
//   node screenshot.js SITE_DIR SOURCE_GIF OUTPUT_PNG
"use strict";

const fs = require("fs");
const path = require("path");
const { serve, openBrowser } = require("./cdp");

async function main() {
  const [site, source, output] = process.argv.slice(2).map((p) => path.resolve(p));
  const { server, origin } = await serve(site);
  const { page, close } = await openBrowser();
  try {
    await page.send("Emulation.setDeviceMetricsOverride",
                    { width: 1000, height: 1000, deviceScaleFactor: 1, mobile: false });
    await page.send("Page.navigate", { url: origin + "/index.html" });
    await page.waitFor("document.body && document.body.dataset.ready === 'true'", "the page");
    const { root } = await page.send("DOM.getDocument");
    const { nodeId } = await page.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#files" });
    await page.send("DOM.setFileInputFiles", { nodeId, files: [source] });
    await page.waitFor("document.querySelector('.item[data-state=done] img.result')?.complete",
                       "the reversal");
    const height = await page.evaluate("Math.ceil(document.documentElement.scrollHeight)");
    await page.send("Emulation.setDeviceMetricsOverride",
                    { width: 1000, height, deviceScaleFactor: 1, mobile: false });
    const { data } = await page.send("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(output, Buffer.from(data, "base64"));
  } finally {
    await close();
    server.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
