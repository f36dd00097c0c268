// A small Chrome DevTools Protocol client over Debian's node-ws, and the headless Chromium and
// local web server the browser tests and the benchmark run the page in. Localhost only.
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const WebSocket = require("ws");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".wasm": "application/wasm",
  ".gif": "image/gif",
};

// Serves Folder on 127.0.0.1 at a free port; resolves to {server, origin}. Extra maps further
// paths to HTML text served as they are (pages of the tests' own, beside the site).
function serve(folder, extra = {}) {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
    if (Object.prototype.hasOwnProperty.call(extra, name)) {
      response.writeHead(200, { "Content-Type": TYPES[".html"] });
      response.end(extra[name]);
      return;
    }
    const file = path.join(folder, name === "/" ? "index.html" : name);
    if (!file.startsWith(folder) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ server, origin: "http://127.0.0.1:" + server.address().port })));
}

// Headless Chromium with a fresh profile; resolves once it prints its DevTools address.
function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kestrine-chromium-"));
  const binary = process.env.CHROMIUM || "/usr/bin/chromium";
  const args = ["--headless", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--metrics-recording-only",
                "--disable-default-apps", "--mute-audio", "about:blank"];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  const child = spawn(binary, args, { stdio: ["ignore", "ignore", "pipe"] });
  return new Promise((resolve, reject) => {
    let text = "";
    child.stderr.on("data", (chunk) => {
      text += chunk;
      const match = /DevTools listening on (ws:\/\/\S+)/.exec(text);
      if (match) {
        child.stderr.removeAllListeners("data");
        child.stderr.resume();
        resolve({ child, profile, url: match[1] });
      }
    });
    child.on("exit", (code) => reject(new Error("chromium exited (" + code + "): " + text)));
  });
}

class TSession {
  constructor(url) {
    this.socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1 << 30 });
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.socket.on("message", (data) => {
      const message = JSON.parse(data);
      if (message.id && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) reject(new Error(message.error.message));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    });
    // A call the browser will never answer fails instead of waiting forever.
    this.socket.on("close", () => {
      this.gone = true;
      for (const { reject } of this.pending.values()) reject(new Error("the browser went away"));
      this.pending.clear();
    });
  }
  open() {
    return new Promise((resolve, reject) => {
      this.socket.once("open", resolve);
      this.socket.once("error", reject);
    });
  }
  send(method, params = {}, sessionId = undefined) {
    if (this.gone) return Promise.reject(new Error("the browser went away"));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.socket.send(JSON.stringify(message));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  on(listener) {
    this.listeners.push(listener);
  }
  close() {
    this.socket.close();
  }
}

// A page of the browser: evaluate expressions in it, wait for conditions.
class TPage {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }
  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }
  // UserGesture: the expression runs as if the user had acted (a click on a download link).
  async evaluate(expression, { userGesture = false } = {}) {
    const result = await this.send("Runtime.evaluate",
                                   { expression, awaitPromise: true, returnByValue: true,
                                     userGesture });
    if (result.exceptionDetails)
      throw new Error(expression + ": " + JSON.stringify(result.exceptionDetails));
    return result.result.value;
  }
  // Polls Expression in the page until it is truthy (the page's own sign, not a time).
  async waitFor(expression, what) {
    for (;;) {
      const value = await this.evaluate(expression);
      if (value) return value;
      await new Promise((resolve) => setTimeout(resolve, 20));
      if (this.browser.gone) throw new Error("the browser went away while waiting for " + what);
    }
  }
}

async function openBrowser() {
  const { child, profile, url } = await launch();
  const browser = new TSession(url);
  await browser.open();
  child.on("exit", () => { browser.gone = true; });
  // A tab of the browser; a further one opens behind the first (so that the page under test stays
  // the visible one) and shares its blob: URLs when it shows a page of the same origin.
  let tabs = 0;
  const newPage = async (url = "about:blank") => {
    const background = tabs++ > 0;
    const { targetId } = await browser.send("Target.createTarget", { url, background });
    const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
    return new TPage(browser, sessionId);
  };
  const page = await newPage();
  // Debian's chromium script execs the browser, so this is the browser's own process; its
  // helpers end with it.
  const kill = () => child.kill("SIGKILL");
  // Asks the browser to quit and waits for it, so that none of its processes still writes to the
  // profile when it is removed.
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null) resolve();
    else child.once("exit", resolve);
  });
  const close = async () => {
    browser.send("Browser.close").catch(() => {});
    const timer = setTimeout(kill, 10000);
    await exited;
    clearTimeout(timer);
    browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
  };
  // For a test that gives up on a stalled browser: ends it at once, without asking.
  const abort = async () => {
    kill();
    await exited;
    browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
  };
  return { browser, page, newPage, close, abort };
}

// The memory of all the browser's processes (those SystemInfo.getProcessInfo lists): each one's
// proportional set size from /proc, so that pages shared between them count once. In bytes.
async function browserMemory(browser) {
  const { processInfo } = await browser.send("SystemInfo.getProcessInfo");
  let total = 0;
  for (const { id } of processInfo) {
    try {
      const rollup = fs.readFileSync(`/proc/${id}/smaps_rollup`, "utf8");
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) * 1024;
    } catch (error) {
      // a process that ended meanwhile holds nothing
    }
  }
  return total;
}

module.exports = { serve, openBrowser, browserMemory };
