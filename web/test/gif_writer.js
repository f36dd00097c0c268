// GIFs for the browser tests and the benchmark: frames of seeded noise over a 256-colour table,
// coded with LZW codes of 9 bits and a clear code before the table fills, so the writer stays a
// few lines.
"use strict";

function xorshift(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
}

const word = (list, v) => list.push(v & 255, (v >> 8) & 255);

function head(width, height) {
  const bytes = [];
  bytes.push(..."GIF89a".split("").map((c) => c.charCodeAt(0)));
  word(bytes, width); word(bytes, height);
  bytes.push(0xf7, 0, 0);  // global table of 256 colours
  for (let i = 0; i < 256; ++i) bytes.push((i * 37) & 255, (i * 91) & 255, (i * 53) & 255);
  bytes.push(0x21, 0xff, 11, ..."NETSCAPE2.0".split("").map((c) => c.charCodeAt(0)), 3, 1, 0, 0, 0);
  return Buffer.from(bytes);
}

// One frame of noise at (0, 0), with a delay of 4/100 s.
function noiseFrame(width, height, random) {
  const frameHead = [0x21, 0xf9, 4, 0, 4, 0, 0, 0, 0x2c];
  word(frameHead, 0); word(frameHead, 0); word(frameHead, width); word(frameHead, height);
  frameHead.push(0, 8);
  // Codes of 9 bits: a clear code (256) every 254 pixels keeps the decoder's table from growing.
  const pixels = width * height;
  const codeCount = pixels + Math.ceil(pixels / 254) + 1;
  const data = new Uint8Array(Math.ceil(codeCount * 9 / 8));
  let at = 0, bits = 0, count = 0;
  const put = (code) => {
    bits |= code << count;
    count += 9;
    while (count >= 8) { data[at++] = bits & 255; bits >>>= 8; count -= 8; }
  };
  for (let p = 0; p < pixels; ++p) {
    if (p % 254 === 0) put(256);
    put(random() & 255);
  }
  put(257);
  if (count > 0) data[at++] = bits & 255;
  return Buffer.concat([Buffer.from(frameHead), subBlocks(data.subarray(0, at))]);
}

// Data in sub-blocks of up to 255 bytes, ended by an empty one.
function subBlocks(data) {
  const blocks = Buffer.alloc(data.length + Math.ceil(data.length / 255) + 1);
  let out = 0;
  for (let i = 0; i < data.length; i += 255) {
    const n = Math.min(255, data.length - i);
    blocks[out++] = n;
    blocks.set(data.subarray(i, i + n), out);
    out += n;
  }
  blocks[out++] = 0;
  return blocks.subarray(0, out);
}

function noiseGif(width, height, frames, seed) {
  const random = xorshift(seed);
  const chunks = [head(width, height)];
  for (let f = 0; f < frames; ++f) chunks.push(noiseFrame(width, height, random));
  chunks.push(Buffer.from([0x3b]));
  return Buffer.concat(chunks);
}

// A small file with a large whole-frame output: a Size × Size frame of noise, then Count frames of
// 1 × 1 (each of them a whole screen in the classic output).
function smallFramesGif(size, count, seed) {
  const random = xorshift(seed);
  const chunks = [head(size, size), noiseFrame(size, size, random)];
  for (let f = 0; f < count; ++f) chunks.push(noiseFrame(1, 1, random));
  chunks.push(Buffer.from([0x3b]));
  return Buffer.concat(chunks);
}

// Writes to Path a valid GIF of about Bytes bytes that is quick to reverse: one 16 × 16 frame, and
// comments making up the rest (which a reversal skips).
function writeCommentedGif(path, bytes) {
  const fs = require("fs");
  const fd = fs.openSync(path, "w");
  try {
    const start = Buffer.concat([head(16, 16), noiseFrame(16, 16, xorshift(5))]);
    fs.writeSync(fd, start);
    // Comment extensions of 4,000 sub-blocks of 255 bytes each (about 1 MB).
    const block = Buffer.alloc(256, 0x61);
    block[0] = 255;
    const comment = Buffer.concat([Buffer.from([0x21, 0xfe]), ...Array(4000).fill(block),
                                   Buffer.from([0])]);
    for (let written = start.length; written + comment.length + 1 <= bytes;
         written += comment.length)
      fs.writeSync(fd, comment);
    fs.writeSync(fd, Buffer.from([0x3b]));
  } finally {
    fs.closeSync(fd);
  }
}

// One pixel on a screen of 65535 × 65535: a canvas of 16 GiB, beyond any memory budget.
function hugeScreenGif() {
  return Buffer.from([
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0,  // screen, 2 colours
    0, 0, 0, 255, 255, 255,
    0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0,  // a 1 × 1 image
    2, 2, 0x44, 0x01, 0,              // LZW: clear, 1, end
    0x3b,
  ]);
}

module.exports = { noiseGif, smallFramesGif, writeCommentedGif, hugeScreenGif };
