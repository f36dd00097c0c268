// GIFs for the browser tests: frames of seeded noise over a 256-colour table, coded with LZW codes
// of 9 bits and a clear code before the table fills, so the writer stays a few lines.
"use strict";

function noiseGif(width, height, frames, seed) {
  let state = seed >>> 0 || 1;
  const random = () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
  const head = [];
  const word = (list, v) => list.push(v & 255, (v >> 8) & 255);
  head.push(..."GIF89a".split("").map((c) => c.charCodeAt(0)));
  word(head, width); word(head, height);
  head.push(0xf7, 0, 0);  // global table of 256 colours
  for (let i = 0; i < 256; ++i) head.push((i * 37) & 255, (i * 91) & 255, (i * 53) & 255);
  head.push(0x21, 0xff, 11, ..."NETSCAPE2.0".split("").map((c) => c.charCodeAt(0)), 3, 1, 0, 0, 0);
  const chunks = [Buffer.from(head)];
  const pixels = width * height;
  for (let f = 0; f < frames; ++f) {
    const frameHead = [0x21, 0xf9, 4, 0, 4, 0, 0, 0, 0x2c];  // delay 4/100 s, then the image
    word(frameHead, 0); word(frameHead, 0); word(frameHead, width); word(frameHead, height);
    frameHead.push(0, 8);
    chunks.push(Buffer.from(frameHead));
    // Codes of 9 bits: a clear code (256) every 254 pixels keeps the decoder's table from growing.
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
    const blocks = Buffer.alloc(at + Math.ceil(at / 255) + 1);
    let out = 0;
    for (let i = 0; i < at; i += 255) {
      const n = Math.min(255, at - i);
      blocks[out++] = n;
      blocks.set(data.subarray(i, i + n), out);
      out += n;
    }
    blocks[out++] = 0;
    chunks.push(blocks.subarray(0, out));
  }
  chunks.push(Buffer.from([0x3b]));
  return Buffer.concat(chunks);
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

module.exports = { noiseGif, hugeScreenGif };
