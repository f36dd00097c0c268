// The page: a queue of GIFs converted one at a time by one worker that runs the WebAssembly
// engine, each shown with its source and its reversal side by side. The page's own thread only
// reads files and draws; a cancel ends the worker and starts a fresh one from the bytes already
// held, so nothing is fetched again.
"use strict";

(() => {
  const FAILURES = {
    1: "Not a GIF",
    2: "Damaged GIF",
    3: "Too big for the memory budget",
    4: "Too much work (past the work limit)",
    5: "Cannot be read",
    6: "Output could not be written",
  };
  const $ = (selector) => document.querySelector(selector);
  const statusLine = $("#status");
  const results = $("#results");
  const input = $("#files");
  const drop = $("#drop");

  let engine = null;   // {script, wasm}: what a worker is made of
  let worker = null;
  let workerReady = null;
  let running = null;  // the entry being converted
  const queue = [];
  let nextId = 1;

  function sizeText(bytes) {
    if (bytes < 1024) return bytes + " B";
    const units = ["KiB", "MiB", "GiB"];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return value.toFixed(1) + " " + units[unit];
  }

  function element(tag, attributes = {}, text = "") {
    const e = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes)) e.setAttribute(key, value);
    if (text) e.textContent = text;
    return e;
  }

  function currentOptions() {
    return {
      faithful: document.querySelector("input[name=mode]:checked").value === "faithful",
      pingpong: $("#pingpong").checked,
      loop: Number($("#loop").value),
    };
  }

  // ---------------------------------------------------------------------------------------------
  // The worker

  function startWorker() {
    const url = URL.createObjectURL(new Blob([engine.script], { type: "text/javascript" }));
    worker = new Worker(url);
    URL.revokeObjectURL(url);
    workerReady = new Promise((resolve) => {
      worker.onmessage = (event) => {
        if (event.data.type === "ready") {
          worker.onmessage = onWorkerMessage;
          resolve();
        }
      };
    });
    worker.onerror = onWorkerError;
    worker.postMessage({ type: "init", wasm: engine.wasm });
  }

  function restartWorker() {
    if (worker) worker.terminate();
    startWorker();
  }

  function onWorkerMessage(event) {
    const message = event.data;
    const entry = running;
    if (!entry || message.id !== entry.id) return;
    if (message.type === "progress") {
      entry.progress.max = Math.max(message.total, 1);
      entry.progress.value = message.done;
      entry.setState("running", "Reversing: frame " + message.done + " of " + message.total);
      return;
    }
    running = null;
    if (message.type === "done") finish(entry, message);
    else if (message.type === "cancelled") entry.setState("cancelled", "Cancelled");
    else fail(entry, FAILURES[message.failure] || "Failed", message.error);
    next();
  }

  // The engine stopped (e.g. the browser would not give it more memory): the file fails, and a
  // fresh worker takes the rest.
  function onWorkerError(event) {
    event.preventDefault();
    const entry = running;
    running = null;
    restartWorker();
    if (entry) {
      fail(entry, "The converter stopped",
           entry.name + ": " + (event.message || "the converter stopped") +
           " (the browser may not have given it enough memory)");
    }
    next();
  }

  // ---------------------------------------------------------------------------------------------
  // Entries

  function addFile(file) {
    const id = nextId++;
    const options = currentOptions();
    const item = element("li", { class: "item", "data-state": "queued", "data-id": String(id) });
    const title = element("h3", {}, file.name);
    const row = element("div", { class: "row" });
    const state = element("span", { class: "state", role: "status" }, "Waiting");
    const progress = element("progress", { max: "1", value: "0",
                                           "aria-label": "Progress of " + file.name });
    const cancel = element("button", { type: "button", class: "cancel" }, "Cancel");
    cancel.setAttribute("aria-label", "Cancel " + file.name);
    const modeText = (options.faithful ? "faithful" : "classic") +
                     (options.pingpong ? ", ping-pong" : "") +
                     (options.loop >= 0 ? ", loop " + (options.loop || "forever") : "");
    row.append(state, progress, cancel, element("span", { class: "mode" }, modeText));

    const pair = element("div", { class: "pair" });
    const sourceFigure = element("figure");
    const sourceImage = element("img", { alt: "Source: " + file.name });
    sourceImage.src = URL.createObjectURL(file);
    sourceFigure.append(sourceImage,
                        element("figcaption", { class: "source-caption" },
                                "Source, " + sizeText(file.size)));
    pair.append(sourceFigure);
    item.append(title, row, pair);
    results.append(item);

    const entry = {
      id, file, options, item, progress, cancel, pair,
      name: file.name,
      setState(name, text) {
        item.dataset.state = name;
        state.textContent = text;
        if (name !== "queued" && name !== "running") {
          cancel.hidden = true;
          progress.hidden = name !== "done";
        }
      },
    };
    cancel.addEventListener("click", () => cancelEntry(entry));
    queue.push(entry);
    next();
  }

  function cancelEntry(entry) {
    const waiting = queue.indexOf(entry);
    if (waiting >= 0) {
      queue.splice(waiting, 1);
      entry.setState("cancelled", "Cancelled");
      return;
    }
    if (running === entry) {
      running = null;
      restartWorker();
      entry.setState("cancelled", "Cancelled");
      next();
    }
  }

  function finish(entry, message) {
    const name = "Reverse-" + entry.name;
    const blob = new Blob([message.bytes], { type: "image/gif" });
    const url = URL.createObjectURL(blob);
    const figure = element("figure");
    const image = element("img", { alt: "Reversed: " + entry.name, class: "result" });
    image.src = url;
    figure.append(image, element("figcaption", {},
                                 "Reversed, " + sizeText(blob.size) + ", " + message.frames +
                                 " source frames"));
    entry.pair.append(figure);
    const link = element("a", { class: "download", download: name, href: url }, "Download " + name);
    entry.item.append(link);
    entry.item.dataset.milliseconds = String(Math.round(message.milliseconds));
    entry.item.dataset.frames = String(message.frames);
    entry.progress.value = entry.progress.max;
    entry.setState("done", "Done: " + message.frames + " frames, " + sizeText(entry.file.size) +
                           " → " + sizeText(blob.size));
  }

  function fail(entry, heading, cause) {
    entry.setState("failed", heading);
    entry.item.append(element("p", { class: "error", role: "alert" }, cause));
  }

  async function next() {
    if (running || !queue.length || !engine) return;
    const entry = queue.shift();
    running = entry;
    entry.setState("running", "Reading");
    let bytes;
    try {
      bytes = await entry.file.arrayBuffer();
    } catch (error) {
      running = null;
      fail(entry, "Cannot be read", entry.name + ": " + error.message);
      next();
      return;
    }
    await workerReady;
    if (running !== entry) return;  // cancelled while reading
    entry.setState("running", "Reversing");
    worker.postMessage({ type: "reverse", id: entry.id, name: entry.name, bytes,
                         options: entry.options }, [bytes]);
  }

  // ---------------------------------------------------------------------------------------------
  // Start

  function addFiles(files) {
    for (const file of files) addFile(file);
  }

  input.addEventListener("change", () => {
    addFiles(input.files);
    input.value = "";
  });
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    addFiles(event.dataTransfer.files);
  });

  // Everything the worker needs is fetched once, now.
  Promise.all([
    fetch("kestrine.js").then((r) => r.ok ? r.text() : Promise.reject(new Error(r.statusText))),
    fetch("worker.js").then((r) => r.ok ? r.text() : Promise.reject(new Error(r.statusText))),
    fetch("kestrine.wasm").then((r) => r.ok ? r.arrayBuffer() : Promise.reject(new Error(r.statusText))),
  ]).then(([module, workerScript, wasm]) => {
    engine = { script: module + "\n" + workerScript, wasm };
    startWorker();
    return workerReady;
  }).then(() => {
    statusLine.textContent = "Ready. Choose or drop GIF files.";
    document.body.dataset.ready = "true";
    next();
  }).catch((error) => {
    statusLine.textContent = "The converter could not be loaded: " + error.message;
  });
})();
