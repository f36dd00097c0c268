// One of the page's workers: runs the WebAssembly reversal off the page's thread, one file at a
// time. The page prepends the emscripten module's script (kestrine.js) and posts the module it
// compiled once, so that a worker started again needs nothing from the network. The file is read
// straight into the heap in slices, and the output leaves the heap in parts as it is written,
// each part becoming a Blob (which the browser may keep on disk), so neither is ever held twice.
"use strict";

const READ_SLICE = 16 << 20;

// CRC-32 (of zip and PNG) over the parts as they pass, for the page's archive of results.
const CRC_TABLE = new Int32Array(256);
for (let n = 0; n < 256; ++n) {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  CRC_TABLE[n] = c;
}
function crc32(bytes, crc) {
  let c = ~crc;
  for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return ~c >>> 0;
}

let ready = null;

async function reverse({ id, name, file, options }) {
  const kestrine = await ready;
  const started = performance.now();
  const heapBytes = () => kestrine.HEAPU8.buffer.byteLength;
  const at = kestrine._kestrine_source(file.size) >>> 0;
  if (!at && file.size) {
    self.postMessage({ type: "failed", id, failure: 3, heap: heapBytes(),
                       error: name + ": out of memory" });
    return;
  }
  try {
    for (let offset = 0; offset < file.size; offset += READ_SLICE) {
      const slice = await file.slice(offset, offset + READ_SLICE).arrayBuffer();
      kestrine.HEAPU8.set(new Uint8Array(slice), at + offset);
    }
  } catch (error) {
    kestrine._kestrine_source(0);
    self.postMessage({ type: "failed", id, failure: 5, heap: heapBytes(),
                       error: name + ": " + error.message });
    return;
  }
  const parts = [];
  let size = 0;
  let crc = 0;
  kestrine.onOutput = (part) => {
    parts.push(new Blob([part]));
    size += part.length;
    crc = crc32(part, crc);
  };
  kestrine.onProgress = (done, total) => self.postMessage({ type: "progress", id, done, total });
  const outcome = kestrine.ccall(
    "kestrine_reverse", "number",
    ["string", "number", "number", "number", "number", "number"],
    [name, options.faithful ? 1 : 0, options.pingpong ? 1 : 0, options.loop,
     options.memoryLimit || 0, options.maxPixels || 0]);
  const milliseconds = performance.now() - started;
  const frames = kestrine._kestrine_frames();
  if (outcome === 0) {
    kestrine._kestrine_release();
    const blob = new Blob(parts, { type: "image/gif" });
    self.postMessage({ type: "done", id, frames, milliseconds, blob, size, crc, heap: heapBytes() });
  } else {
    const error = kestrine.UTF8ToString(kestrine._kestrine_error());
    const failure = kestrine._kestrine_failure();
    kestrine._kestrine_release();
    self.postMessage({ type: outcome === 1 ? "cancelled" : "failed", id, frames, failure, error,
                       heap: heapBytes() });
  }
}

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === "init") {
    // The page's compiled module, instantiated with the imports emscripten's script makes.
    ready = KestrineModule({
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(message.module, imports).then((instance) =>
          receive(instance, message.module));
        return {};
      },
    });
    await ready;
    self.postMessage({ type: "ready" });
  } else if (message.type === "reverse") {
    await reverse(message);
  }
};
