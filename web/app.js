// The page: a list of GIFs converted by a few workers at once (one file each, in list order, as
// many as the machine has cores while the files' estimated memory fits the page's budget), each
// shown with its source and its reversal side by side. The page's own thread only looks at the
// first bytes of a file and draws; the workers read the files and hand back their results as
// Blobs. A worker whose heap grew past a threshold is ended after its file, and so is one whose
// file is cancelled: a fresh one starts from the module already compiled.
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
  const MiB = 1 << 20;
  const GiB = 1 << 30;
  const FILE_BUDGET = GiB;         // the engine's memory budget per file, as on the command line
  const PREVIEW_LIMIT = 64 * MiB;  // larger files and results are not drawn (an <img> holds them whole)
  const RENEW_HEAP = 128 * MiB;    // a worker whose heap grew past this is ended after its file
  // What the files being converted may hold together, by their estimates: half the device's
  // memory (which browsers report up to 8 GiB), within 1–4 GiB.
  const PAGE_BUDGET = Math.min(4 * GiB, Math.max(GiB, (navigator.deviceMemory || 4) * GiB / 2));
  const WORKERS = Math.max(1, Math.min(navigator.hardwareConcurrency || 1, 16));
  const ZIP_LIMIT = 0xffffffff;    // an archive without zip's 64-bit extension

  const $ = (selector) => document.querySelector(selector);
  const statusLine = $("#status");
  const results = $("#results");
  const input = $("#files");
  const drop = $("#drop");
  const downloadAll = $("#download-all");
  const archiveNote = $("#archive-note");

  let engine = null;    // {workerUrl, module}: what a worker is made of
  const slots = [];     // the workers: {worker, entry} (entry: the file it converts, or null)
  const queue = [];     // entries waiting, in list order
  const entries = [];   // every entry listed, in list order
  let nextId = 1;
  let archiveUrl = null;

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
  // The workers

  // A worker takes messages at once: they wait for its script, which instantiates the module
  // before it converts anything.
  function startSlot() {
    const slot = { worker: new Worker(engine.workerUrl), entry: null };
    slot.worker.onmessage = (event) => onWorkerMessage(slot, event.data);
    slot.worker.onerror = (event) => onWorkerError(slot, event);
    slot.worker.postMessage({ type: "init", module: engine.module });
    slots.push(slot);
    return slot;
  }

  function endSlot(slot) {
    slot.worker.terminate();
    slots.splice(slots.indexOf(slot), 1);
  }

  function onWorkerMessage(slot, message) {
    const entry = slot.entry;
    if (!entry || message.id !== entry.id) return;
    if (message.type === "progress") {
      const total = message.total;
      entry.progress.max = Math.max(total, 1);
      entry.progress.value = message.done;
      entry.setState("running", !total ? "Reversing"
                                : message.done < total
                                ? "Reversing: frame " + (message.done + 1) + " of " + total
                                : "Reversing: writing the last of " + total + " frames");
      return;
    }
    slot.entry = null;
    entry.slot = null;
    entry.item.dataset.heap = String(message.heap);  // the worker's heap after the file
    if (message.heap > RENEW_HEAP) endSlot(slot);
    if (message.type === "done") finish(entry, message);
    else if (message.type === "cancelled") entry.setState("cancelled", "Cancelled");
    else fail(entry, FAILURES[message.failure] || "Failed", message.error);
    pump();
  }

  // The engine stopped (e.g. the browser would not give it more memory): the file fails, and a
  // fresh worker takes the rest.
  function onWorkerError(slot, event) {
    event.preventDefault();
    const entry = slot.entry;
    endSlot(slot);
    if (entry) {
      entry.slot = null;
      fail(entry, "The converter stopped",
           entry.name + ": " + (event.message || "the converter stopped") +
           " (the browser may not have given it enough memory)");
    }
    pump();
  }

  // Starts the waiting files in list order while a worker and the memory budget allow; the first
  // file of all always starts, whatever its estimate. Idle workers beyond one are ended when
  // nothing waits.
  function pump() {
    if (!engine) return;
    while (queue.length && queue[0].checked) {
      const entry = queue[0];
      const busy = slots.filter((s) => s.entry);
      const reserved = busy.reduce((sum, s) => sum + s.entry.estimate, 0);
      if (busy.length && reserved + entry.estimate > PAGE_BUDGET) break;
      const slot = slots.find((s) => !s.entry) || (slots.length < WORKERS ? startSlot() : null);
      if (!slot) break;
      queue.shift();
      slot.entry = entry;
      entry.slot = slot;
      entry.setState("running", "Reversing");
      slot.worker.postMessage({ type: "reverse", id: entry.id, name: entry.name, file: entry.file,
                                options: entry.options });
    }
    if (!queue.length) {
      const idle = slots.filter((s) => !s.entry);
      for (const slot of idle.slice(slots.length === idle.length ? 1 : 0)) endSlot(slot);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Entries

  // What a conversion may hold, judged from the file's size and its logical screen: the source,
  // some frames of the screen in flight, and what a heap grows by beyond its need; within the
  // engine's budget.
  function estimate(size, width, height) {
    return Math.min(FILE_BUDGET, size + 32 * 4 * width * height) + 128 * MiB;
  }

  // The first bytes: a file that is not a GIF, or too big to hold, is refused without reading
  // the rest of it and without a preview.
  async function check(entry) {
    const file = entry.file;
    let head;
    try {
      head = new Uint8Array(await file.slice(0, 13).arrayBuffer());
    } catch (error) {
      return ["Cannot be read", entry.name + ": " + error.message];
    }
    if (!head.length) return ["Not a GIF", entry.name + ": the file is empty"];
    const signature = String.fromCharCode(...head.subarray(0, 6));
    if (!/^GIF8[79]a$/.test(signature)) return ["Not a GIF", entry.name + ": not a GIF file"];
    if (file.size > FILE_BUDGET) {
      return [FAILURES[3], entry.name + ": a file of " + sizeText(file.size) +
                           " exceeds the memory budget of " + sizeText(FILE_BUDGET)];
    }
    const word = (at) => head.length > at + 1 ? head[at] | (head[at + 1] << 8) : 0;
    entry.estimate = estimate(file.size, word(6), word(8));
    return null;
  }

  function addFile(file) {
    const id = nextId++;
    const options = currentOptions();
    const item = element("li", { class: "item", "data-state": "queued", "data-id": String(id) });
    const title = element("h3", {}, file.name);
    const row = element("div", { class: "row" });
    const state = element("span", { class: "state", role: "status" }, "Waiting");
    const progress = element("progress", { max: "1", value: "0",
                                           "aria-label": "Progress of " + file.name });
    const cancel = element("button", { type: "button", class: "cancel",
                                       "aria-label": "Cancel " + file.name }, "Cancel");
    const remove = element("button", { type: "button", class: "remove",
                                       "aria-label": "Remove " + file.name }, "Remove");
    const modeText = (options.faithful ? "faithful" : "classic") +
                     (options.pingpong ? ", ping-pong" : "") +
                     (options.loop >= 0 ? ", loop " + (options.loop || "forever") : "");
    row.append(state, progress, cancel, remove, element("span", { class: "mode" }, modeText));

    const pair = element("div", { class: "pair" });
    const sourceFigure = element("figure");
    const sourceCaption = element("figcaption", { class: "source-caption" },
                                  "Source, " + sizeText(file.size));
    sourceFigure.append(sourceCaption);
    pair.append(sourceFigure);
    item.append(title, row, pair);
    results.append(item);

    const entry = {
      id, file, options, item, progress, cancel, remove, pair, sourceFigure, sourceCaption,
      name: file.name,
      size: file.size,
      checked: false,
      estimate: 0,
      slot: null,
      sourceUrl: null,
      result: null,  // {blob, url, size, crc}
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
    remove.addEventListener("click", () => removeEntry(entry));
    entries.push(entry);
    queue.push(entry);
    check(entry).then((refusal) => {
      if (!queue.includes(entry)) return;  // cancelled or removed meanwhile
      if (refusal) {
        queue.splice(queue.indexOf(entry), 1);
        fail(entry, ...refusal);
      } else {
        entry.checked = true;
        showSource(entry);
      }
      pump();
    });
  }

  function showSource(entry) {
    if (entry.file.size > PREVIEW_LIMIT) {
      entry.sourceCaption.textContent += " (too big to show here)";
      return;
    }
    entry.sourceUrl = URL.createObjectURL(entry.file);
    const image = element("img", { alt: "Source: " + entry.name });
    // A file the browser cannot draw keeps its caption, without a broken picture.
    image.addEventListener("error", () => {
      image.remove();
      entry.sourceCaption.textContent += " (the browser cannot show it)";
    });
    image.src = entry.sourceUrl;
    entry.sourceFigure.prepend(image);
  }

  // Lets the source go: its preview and the page's hold on the file.
  function releaseSource(entry) {
    if (entry.sourceUrl) URL.revokeObjectURL(entry.sourceUrl);
    entry.sourceUrl = null;
    entry.sourceFigure.querySelector("img")?.remove();
    entry.file = null;
  }

  function stop(entry) {
    const waiting = queue.indexOf(entry);
    if (waiting >= 0) queue.splice(waiting, 1);
    if (entry.slot) {
      endSlot(entry.slot);
      entry.slot = null;
    }
  }

  function cancelEntry(entry) {
    if (!["queued", "running"].includes(entry.item.dataset.state)) return;
    stop(entry);
    releaseSource(entry);
    entry.setState("cancelled", "Cancelled");
    pump();
  }

  // The entry leaves the list with everything it held; the focus goes to the next entry's
  // Remove button (or the previous one's, or the file chooser).
  function removeEntry(entry) {
    stop(entry);
    releaseSource(entry);
    if (entry.result) URL.revokeObjectURL(entry.result.url);
    entry.result = null;
    const at = entries.indexOf(entry);
    entries.splice(at, 1);
    entry.item.remove();
    const neighbour = entries[at] || entries[at - 1];
    (neighbour ? neighbour.remove : input).focus();
    updateDownloadAll();
    pump();
  }

  function finish(entry, message) {
    const name = "Reverse-" + entry.name;
    const url = URL.createObjectURL(message.blob);
    entry.result = { blob: message.blob, url, size: message.size, crc: message.crc, name };
    const figure = element("figure");
    const caption = "Reversed, " + sizeText(message.size) + ", " + message.frames + " source frames";
    if (message.size <= PREVIEW_LIMIT) {
      figure.append(element("img", { alt: "Reversed: " + entry.name, class: "result", src: url }));
      figure.append(element("figcaption", {}, caption));
    } else {
      figure.append(element("figcaption", {}, caption + " (too big to show here)"));
    }
    entry.pair.append(figure);
    const link = element("a", { class: "download", download: name, href: url }, "Download " + name);
    entry.item.append(link);
    entry.item.dataset.milliseconds = String(Math.round(message.milliseconds));
    entry.item.dataset.frames = String(message.frames);
    entry.item.dataset.size = String(message.size);
    entry.progress.value = entry.progress.max;
    entry.setState("done", "Done: " + message.frames + " frames, " + sizeText(entry.size) +
                           " → " + sizeText(message.size));
    updateDownloadAll();
  }

  function fail(entry, heading, cause) {
    releaseSource(entry);
    entry.setState("failed", heading);
    entry.item.append(element("p", { class: "error", role: "alert" }, cause));
  }

  // ---------------------------------------------------------------------------------------------
  // Download all: one stored (uncompressed) zip of the results in list order, its headers written
  // here and its data the results' own Blobs, so nothing is copied.

  function ready() {
    return entries.filter((e) => e.result);
  }

  function updateDownloadAll() {
    const done = ready();
    downloadAll.hidden = done.length < 2;
    downloadAll.textContent = "Download all " + done.length + " results (one zip archive)";
    archiveNote.textContent = "";
  }

  // Each name once: a second "Reverse-a.gif" becomes "Reverse-a (2).gif".
  function archiveNames(list) {
    const seen = new Map();
    return list.map((e) => {
      const name = e.result.name;
      const count = (seen.get(name) || 0) + 1;
      seen.set(name, count);
      if (count === 1) return name;
      const dot = name.lastIndexOf(".");
      return dot > 0 ? name.slice(0, dot) + " (" + count + ")" + name.slice(dot)
                     : name + " (" + count + ")";
    });
  }

  function zip(list) {
    const encoder = new TextEncoder();
    const now = new Date();
    const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
    const date = ((now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
    const parts = [];
    const central = [];
    let offset = 0;
    let centralSize = 0;
    const names = archiveNames(list);
    list.forEach((e, i) => {
      const name = encoder.encode(names[i]);
      const { size, crc, blob } = e.result;
      // Version 1.0, names in UTF-8 (flag 11), stored, the time, the CRC-32 and both sizes.
      const common = [[10, 2], [0x0800, 2], [0, 2], [time, 2], [date, 2], [crc, 4], [size, 4],
                      [size, 4], [name.length, 2], [0, 2]];
      const local = fields([[0x04034b50, 4], ...common]);
      parts.push(local, name, blob);
      const entry = fields([[0x02014b50, 4], [20, 2], ...common, [0, 2], [0, 2], [0, 2], [0, 4],
                            [offset, 4]]);
      central.push(entry, name);
      centralSize += entry.length + name.length;
      offset += local.length + name.length + size;
    });
    const end = fields([[0x06054b50, 4], [0, 2], [0, 2], [list.length, 2], [list.length, 2],
                        [centralSize, 4], [offset, 4], [0, 2]]);
    return new Blob([...parts, ...central, end], { type: "application/zip" });
  }

  // Little-endian fields of 2 or 4 bytes.
  function fields(list) {
    const bytes = new Uint8Array(list.reduce((sum, [, width]) => sum + width, 0));
    const view = new DataView(bytes.buffer);
    let at = 0;
    for (const [value, width] of list) {
      if (width === 2) view.setUint16(at, value, true);
      else view.setUint32(at, value >>> 0, true);
      at += width;
    }
    return bytes;
  }

  // The archive is made as the link is followed, of the results ready then.
  downloadAll.addEventListener("click", (event) => {
    const list = ready();
    const total = list.reduce((sum, e) => sum + e.result.size + 2 * e.result.name.length + 200, 0);
    if (total > ZIP_LIMIT || list.length > 0xffff) {
      event.preventDefault();
      archiveNote.textContent = "The " + list.length + " results make " + sizeText(total) +
                                ", more than one zip archive holds here (4 GiB, 65,535 files): " +
                                "download them one by one.";
      return;
    }
    if (archiveUrl) URL.revokeObjectURL(archiveUrl);
    archiveUrl = URL.createObjectURL(zip(list));
    downloadAll.href = archiveUrl;
  });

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

  // Everything the workers need is fetched once, now, and the module compiled once.
  const text = (r) => r.ok ? r.text() : Promise.reject(new Error(r.statusText));
  Promise.all([
    fetch("kestrine.js").then(text),
    fetch("worker.js").then(text),
    fetch("kestrine.wasm").then((r) => r.ok ? r.arrayBuffer() : Promise.reject(new Error(r.statusText)))
      .then((bytes) => WebAssembly.compile(bytes)),
  ]).then(([module, workerScript, compiled]) => {
    const script = new Blob([module + "\n" + workerScript], { type: "text/javascript" });
    engine = { workerUrl: URL.createObjectURL(script), module: compiled };
    statusLine.textContent = "Ready. Choose or drop GIF files: up to " + WORKERS +
                             (WORKERS === 1 ? " is" : " are") + " converted at once.";
    document.body.dataset.workers = String(WORKERS);
    document.body.dataset.ready = "true";
    pump();
  }).catch((error) => {
    statusLine.textContent = "The converter could not be loaded: " + error.message;
  });
})();
