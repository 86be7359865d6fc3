// zxstream wire format shared by the page and the decoding worker.

export const HEADER = 16;
export const KIND_CONFIG = 1;
export const KIND_FRAME = 2;

// The 16-byte big-endian header in front of every binary message from the bridge.
export function parseHeader(buffer) {
  if (!buffer || buffer.byteLength < HEADER) return null;
  const view = new DataView(buffer instanceof ArrayBuffer ? buffer : buffer.buffer,
                            buffer instanceof ArrayBuffer ? 0 : buffer.byteOffset, HEADER);
  return {
    id: view.getUint32(0),
    kind: view.getUint8(4),
    key: (view.getUint8(5) & 1) === 1,
    gen: view.getUint16(6),
    pts: Number(view.getBigUint64(8)),
  };
}

function hex2(b) {
  return b.toString(16).toUpperCase().padStart(2, "0");
}

// WebCodecs codec text ("avc1.PPCCLL") of the first SPS in Annex-B bytes, or null.
export function avcCodec(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  for (let i = 0; i + 3 < b.length; i++) {
    if (b[i] !== 0 || b[i + 1] !== 0) continue;
    let start;
    if (b[i + 2] === 1) start = i + 3;
    else if (b[i + 2] === 0 && b[i + 3] === 1) start = i + 4;
    else continue;
    if (start + 3 >= b.length) continue;
    if ((b[start] & 0x1f) === 7) {
      return "avc1." + hex2(b[start + 1]) + hex2(b[start + 2]) + hex2(b[start + 3]);
    }
  }
  return null;
}

// A control packet for the phone behind subscription `id`: 4-byte big-endian id, then the packet.
export function controlFrame(id, bytes) {
  const body = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, id >>> 0);
  out.set(body, 4);
  return out;
}
