// zxstream decoding worker: one WebSocket for every tile of the page, one VideoDecoder
// per tile. The newest picture wins over complete playback: a decoder that falls behind
// drops to the next key frame, frames the page has not taken yet are dropped, and a
// hardware decoder that holds frames back is traded for software for good.

import { HEADER, KIND_CONFIG, KIND_FRAME, parseHeader, avcCodec, controlFrame } from "./protocol.js";

export const MAX_DECODE_QUEUE = { thumb: 3, live: 6 };
export const MAX_INFLIGHT = 2;
export const KEY_REQUEST_GAP_MS = 1000;
export const SLOW_DECODE_MS = 150;
export const STUCK_DECODE_MS = 700;
export const WATCH_FRAMES = 8;
export const STATS_EVERY_MS = 1000;
export const MAX_BACKLOG = 90;
export const RECONNECT_WAITS_MS = [500, 1000, 2000, 4000, 8000];
export const MAX_PENDING = 64;

const DEFAULT_OPTS = { decodeThumb: "prefer-software", decodeLive: "prefer-hardware" };

// Hooks the worker talks through; replaced when the module is driven from a page.
const env = {
  post: (msg, transfer) => self.postMessage(msg, transfer || []),
  now: () => performance.now(),
};

let url = null;
let opts = { ...DEFAULT_OPTS };
let socket = null;
let failures = 0;
let reconnectTimer = null;
let statsTimer = null;
let bridge = null;
const tiles = new Map();
// isConfigSupported answers per "codec|preference".
const supportCache = new Map();

function decodeQueueLimit(tier) {
  return MAX_DECODE_QUEUE[tier] ?? MAX_DECODE_QUEUE.thumb;
}

function zeroCounters() {
  return { recv: 0, bytes: 0, decoded: 0, shown: 0, dropped: 0, skipped: 0, errors: 0, keys: 0,
           delaySum: 0, delayCount: 0, delayMax: 0 };
}

function errorText(e) {
  return (e && e.message) || String(e);
}

export function makeTile(id, serial, tier, canvas) {
  const tile = {
    id, serial, tier: tier || "thumb", paused: false, gen: -1, config: null, codec: null,
    needsKey: true, inflight: 0, decoder: null, configured: false, pref: null, forceSoftware: false,
    backlog: [], pending: new Map(), avgCount: 0, avgSum: 0, lastKeyAt: -Infinity,
    canvas: canvas || null, ctx: null, w: 0, h: 0, c: zeroCounters(), configSeq: 0,
  };
  if (tile.canvas) tile.ctx = tile.canvas.getContext("2d", { alpha: false, desynchronized: true });
  return tile;
}

function send(obj) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(obj));
}

function closeDecoder(dec) {
  if (dec && dec.state !== "closed") {
    try { dec.close(); } catch { /* already gone */ }
  }
}

function resetTile(tile) {
  const dec = tile.decoder;
  tile.decoder = null;
  closeDecoder(dec);
  tile.configured = false;
  tile.backlog = [];
  tile.pending.clear();
  tile.gen = -1;
  tile.config = null;
  tile.codec = null;
  tile.needsKey = true;
  tile.inflight = 0;
  tile.configSeq++;
}

// A hardware decoder is watched for held-back frames; software ones are not.
function watching(tile) {
  return !tile.forceSoftware && tile.pref !== null && tile.pref !== "prefer-software";
}

// ---- connection ----

function connect() {
  if (socket || !url) return;
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (e) {
    env.post({ op: "conn", state: "error", msg: errorText(e) });
    scheduleReconnect();
    return;
  }
  ws.binaryType = "arraybuffer";
  socket = ws;
  ws.onopen = () => {
    if (socket !== ws) return;
    failures = 0;
    env.post({ op: "conn", state: "open", msg: null });
    for (const tile of tiles.values()) {
      resetTile(tile);
      send({ t: "sub", id: tile.id, serial: tile.serial, tier: tile.tier });
      if (tile.paused) send({ t: "pause", id: tile.id, on: true });
    }
  };
  ws.onerror = () => {
    if (socket !== ws) return;
    env.post({ op: "conn", state: "error", msg: "socket error" });
  };
  ws.onclose = (e) => {
    if (socket !== ws) return;
    socket = null;
    env.post({ op: "conn", state: "closed", msg: e && e.reason ? e.reason : null });
    for (const tile of tiles.values()) resetTile(tile);
    scheduleReconnect();
  };
  ws.onmessage = (e) => {
    if (socket !== ws) return;
    if (typeof e.data === "string") onText(e.data);
    else onBinary(e.data);
  };
}

function scheduleReconnect() {
  if (reconnectTimer !== null) return;
  const wait = RECONNECT_WAITS_MS[Math.min(failures, RECONNECT_WAITS_MS.length - 1)];
  failures++;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connect();
  }, wait);
}

// ---- messages from the bridge ----

function onText(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return;
  }
  if (!m || typeof m !== "object") return;
  if (m.t === "stats") {
    bridge = m;
    return;
  }
  const tile = tiles.get(m.id);
  if (!tile) return;
  if (m.t === "video") {
    if (m.gen !== undefined) tile.gen = m.gen;
    if (m.w !== undefined) tile.w = m.w;
    if (m.h !== undefined) tile.h = m.h;
    if (m.tier) tile.tier = m.tier;
    tile.needsKey = true;
    env.post({ op: "video", id: tile.id, w: tile.w, h: tile.h, tier: tile.tier, gen: tile.gen, name: m.name });
  } else if (m.t === "state") {
    env.post({ op: "state", id: tile.id, state: m.state, msg: m.msg ?? null, tier: m.tier });
  }
}

export function onBinary(buffer) {
  const h = parseHeader(buffer);
  if (!h) return;
  const tile = tiles.get(h.id);
  if (!tile || tile.paused || h.gen !== tile.gen) return;
  const data = new Uint8Array(buffer, HEADER);
  tile.c.bytes += data.length;
  if (h.kind === KIND_CONFIG) {
    tile.config = data;
    const codec = avcCodec(data);
    if (!codec) return;
    tile.needsKey = true;
    if (codec !== tile.codec || !tile.configured) {
      tile.codec = codec;
      configure(tile);
    } else if (tile.configured) {
      restart(tile);
    }
  } else if (h.kind === KIND_FRAME) {
    tile.c.recv++;
    feed(tile, { key: h.key, pts: h.pts, data });
  }
}

// ---- decoders ----

function wantedPreference(tile) {
  if (tile.forceSoftware) return "prefer-software";
  return tile.tier === "live" ? opts.decodeLive : opts.decodeThumb;
}

async function supported(codec, pref) {
  const key = codec + "|" + pref;
  if (supportCache.has(key)) return supportCache.get(key);
  let ok = false;
  try {
    const answer = await VideoDecoder.isConfigSupported({ codec, hardwareAcceleration: pref, optimizeForLatency: true });
    ok = !!answer.supported;
  } catch {
    ok = false;
  }
  supportCache.set(key, ok);
  return ok;
}

function configure(tile) {
  const seq = ++tile.configSeq;
  const codec = tile.codec;
  const want = wantedPreference(tile);
  // Frames arriving while the answer is awaited go to the backlog.
  tile.configured = false;
  if (want === "no-preference") {
    finishConfigure(tile, codec, want, seq);
    return;
  }
  const cached = supportCache.get(codec + "|" + want);
  if (cached !== undefined) {
    finishConfigure(tile, codec, cached ? want : "no-preference", seq);
    return;
  }
  supported(codec, want).then((ok) => finishConfigure(tile, codec, ok ? want : "no-preference", seq));
}

function makeDecoder(tile) {
  const dec = new VideoDecoder({
    output: (frame) => onFrame(tile, dec, frame),
    error: (e) => onDecoderError(tile, dec, e),
  });
  return dec;
}

function finishConfigure(tile, codec, pref, seq) {
  if (tiles.get(tile.id) !== tile || tile.codec !== codec || tile.configSeq !== seq) return;
  try {
    if (!tile.decoder || tile.decoder.state === "closed") tile.decoder = makeDecoder(tile);
    else if (tile.decoder.state === "configured") tile.decoder.reset();
    tile.decoder.configure({ codec, hardwareAcceleration: pref, optimizeForLatency: true });
  } catch (e) {
    tile.configured = false;
    env.post({ op: "error", id: tile.id, msg: "configure: " + errorText(e) });
    return;
  }
  tile.configured = true;
  tile.pref = pref;
  tile.pending.clear();
  tile.avgCount = 0;
  tile.avgSum = 0;
  env.post({ op: "decoder", id: tile.id, codec, pref });
  const backlog = tile.backlog;
  tile.backlog = [];
  for (const f of backlog) feed(tile, f);
}

function restart(tile) {
  const dec = tile.decoder;
  if (!dec || dec.state === "closed") return;
  try {
    dec.reset();
    tile.pending.clear();
    tile.avgCount = 0;
    tile.avgSum = 0;
    dec.configure({ codec: tile.codec, hardwareAcceleration: tile.pref, optimizeForLatency: true });
    tile.configured = true;
  } catch (e) {
    tile.configured = false;
    env.post({ op: "error", id: tile.id, msg: "configure: " + errorText(e) });
  }
}

function onDecoderError(tile, dec, e) {
  if (tiles.get(tile.id) !== tile || tile.decoder !== dec) return;
  tile.c.errors++;
  env.post({ op: "error", id: tile.id, msg: errorText(e) });
  tile.decoder = null;
  closeDecoder(dec);
  tile.configured = false;
  tile.needsKey = true;
  requestKey(tile, true);
  if (tile.pref !== "prefer-software") tile.forceSoftware = true;
  if (tile.codec) configure(tile);
}

function requestKey(tile, force) {
  const now = env.now();
  if (!force && now - tile.lastKeyAt < KEY_REQUEST_GAP_MS) return;
  tile.lastKeyAt = now;
  send({ t: "key", id: tile.id });
  tile.c.keys++;
}

function withConfig(config, data) {
  const out = new Uint8Array(config.length + data.length);
  out.set(config, 0);
  out.set(data, config.length);
  return out;
}

function feed(tile, f) {
  const dec = tile.decoder;
  if (!dec || !tile.configured) {
    if (tile.codec && (f.key || tile.backlog.length > 0)) {
      if (f.key) tile.backlog = [];
      if (tile.backlog.length < MAX_BACKLOG) tile.backlog.push(f);
    } else {
      tile.needsKey = true;
      tile.c.dropped++;
      requestKey(tile, false);
    }
    return;
  }
  if (!f.key && tile.needsKey) {
    tile.c.dropped++;
    requestKey(tile, false);
    return;
  }
  if (dec.decodeQueueSize > decodeQueueLimit(tile.tier)) {
    tile.c.dropped++;
    if (!f.key) {
      tile.needsKey = true;
      requestKey(tile, false);
      return;
    }
    restart(tile);
  }
  tile.pending.set(f.pts, env.now());
  if (tile.pending.size > MAX_PENDING) tile.pending.clear();
  try {
    const data = f.key && tile.config ? withConfig(tile.config, f.data) : f.data;
    dec.decode(new EncodedVideoChunk({ type: f.key ? "key" : "delta", timestamp: f.pts, data }));
    if (f.key) tile.needsKey = false;
  } catch {
    tile.c.errors++;
    tile.needsKey = true;
    requestKey(tile, false);
  }
}

export function onFrame(tile, dec, frame) {
  if (tiles.get(tile.id) !== tile || tile.decoder !== dec || tile.paused) {
    frame.close();
    return;
  }
  const c = tile.c;
  c.decoded++;
  const now = env.now();
  let delay = null;
  // Entries before this frame's own were dropped by the decoder: not stuck, just gone.
  for (const [pts, at] of tile.pending) {
    if (pts > frame.timestamp) break;
    tile.pending.delete(pts);
    if (pts === frame.timestamp) delay = now - at;
  }
  if (delay !== null) {
    c.delaySum += delay;
    c.delayCount++;
    if (delay > c.delayMax) c.delayMax = delay;
    if (watching(tile)) {
      tile.avgSum += delay;
      tile.avgCount++;
      if (tile.avgCount >= WATCH_FRAMES) {
        const avg = tile.avgSum / tile.avgCount;
        tile.avgSum = 0;
        tile.avgCount = 0;
        if (avg > SLOW_DECODE_MS) {
          fallBack(tile, "trễ " + avg.toFixed(0) + " ms");
          frame.close();
          return;
        }
      }
    }
  }
  if (tile.canvas) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    if (tile.canvas.width !== w || tile.canvas.height !== h) {
      tile.canvas.width = w;
      tile.canvas.height = h;
    }
    tile.ctx.drawImage(frame, 0, 0);
    frame.close();
    c.shown++;
    return;
  }
  if (tile.inflight >= MAX_INFLIGHT) {
    c.skipped++;
    frame.close();
    return;
  }
  tile.inflight++;
  c.shown++;
  env.post({ op: "frame", id: tile.id, frame }, [frame]);
}

function fallBack(tile, reason) {
  if (tile.forceSoftware || tile.pref === "prefer-software" || !tile.codec) return;
  const from = tile.pref;
  tile.forceSoftware = true;
  tile.needsKey = true;
  env.post({ op: "fallback", id: tile.id, from, reason });
  configure(tile);
  requestKey(tile, true);
}

// ---- statistics ----

function round(x, digits) {
  return Number(x.toFixed(digits));
}

export function statsTick() {
  const now = env.now();
  const subs = [];
  for (const tile of tiles.values()) {
    if (watching(tile) && tile.pending.size > 0) {
      const age = now - tile.pending.values().next().value;
      if (age > STUCK_DECODE_MS) fallBack(tile, "kẹt " + age.toFixed(0) + " ms");
    }
    const c = tile.c;
    subs.push({
      id: tile.id, tier: tile.tier, pref: tile.pref ?? null, fallback: tile.forceSoftware, w: tile.w, h: tile.h,
      recv: c.recv, bytes: c.bytes, decoded: c.decoded, shown: c.shown, dropped: c.dropped,
      skipped: c.skipped, errors: c.errors, keys: c.keys,
      decodeMs: c.delayCount ? round(c.delaySum / c.delayCount, 2) : null,
      decodeMaxMs: c.delayCount ? round(c.delayMax, 1) : null,
      queue: tile.decoder && tile.decoder.state !== "closed" ? tile.decoder.decodeQueueSize : 0,
    });
    tile.c = zeroCounters();
  }
  env.post({ op: "stats", subs, bridge });
}

function updateStatsTimer() {
  if (tiles.size > 0 && statsTimer === null) {
    statsTimer = setInterval(statsTick, STATS_EVERY_MS);
  } else if (tiles.size === 0 && statsTimer !== null) {
    clearInterval(statsTimer);
    statsTimer = null;
  }
}

// ---- commands from the page ----

export function handle(m) {
  const tile = m.id !== undefined ? tiles.get(m.id) : undefined;
  switch (m.op) {
    case "connect":
      url = m.url;
      opts = { ...DEFAULT_OPTS, ...(m.opts || {}) };
      connect();
      break;
    case "opts":
      opts = { ...opts, ...(m.opts || {}) };
      for (const t of tiles.values()) {
        t.forceSoftware = false;
        if (t.codec) configure(t);
      }
      break;
    case "sub": {
      if (tile) resetTile(tile);
      const t = makeTile(m.id, m.serial, m.tier, m.canvas);
      tiles.set(t.id, t);
      resetTile(t);
      send({ t: "sub", id: t.id, serial: t.serial, tier: t.tier });
      updateStatsTimer();
      break;
    }
    case "tier":
      if (tile) send({ t: "tier", id: tile.id, tier: m.tier });
      break;
    case "pause": {
      if (!tile) break;
      const on = !!m.on;
      if (on === tile.paused) break;
      tile.paused = on;
      if (on) resetTile(tile);
      send({ t: "pause", id: tile.id, on });
      break;
    }
    case "key":
      if (tile) requestKey(tile, true);
      break;
    case "ack":
      if (tile) tile.inflight = Math.max(0, tile.inflight - 1);
      break;
    case "control":
      if (tile && socket && socket.readyState === WebSocket.OPEN) socket.send(controlFrame(tile.id, m.bytes));
      break;
    case "unsub":
      if (!tile) break;
      resetTile(tile);
      tiles.delete(tile.id);
      send({ t: "unsub", id: tile.id });
      updateStatsTimer();
      break;
  }
}

// Lets a page drive this module's logic directly (tests of the decoding policy).
export const internals = { env, tiles, supportCache, makeTile, fallBack, onFrame, statsTick, watching };

if (typeof WorkerGlobalScope !== "undefined" && self instanceof WorkerGlobalScope) {
  self.onmessage = (e) => handle(e.data);
}
