// Page side of the zxstream client: the worker does the socket and the decoding, this
// thread only receives decoded frames and hands them to a video track, a callback, or
// (through an OffscreenCanvas) lets the worker draw by itself.

const clients = new Map();

// The page's one client for `url`; a client ended with close() is made anew.
export function zxClient(url, options) {
  let client = clients.get(url);
  if (!client || client.ended) {
    client = new ZxClient(url, options);
    clients.set(url, client);
  } else if (options) {
    client.setOptions(options);
  }
  return client;
}

function decodeOptions(options) {
  const out = {};
  if (options && options.decodeThumb) out.decodeThumb = options.decodeThumb;
  if (options && options.decodeLive) out.decodeLive = options.decodeLive;
  return out;
}

export class ZxClient {
  constructor(url, options) {
    this.url = url;
    this.state = "connecting";
    this.bridge = null;
    this.onStats = null;
    this.onConn = null;
    this.ended = false;
    this._subs = new Map();
    this._nextId = 1;
    this._worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module", name: "zxstream" });
    this._worker.onmessage = (e) => this._onMessage(e.data);
    this._worker.onerror = (e) => console.error("[zxstream] worker", e.message);
    this._worker.postMessage({ op: "connect", url, opts: decodeOptions(options) });
  }

  subscribe(serial, options = {}) {
    const id = this._nextId++;
    const sub = new ZxSub(this, id, serial, options);
    this._subs.set(id, sub);
    if (options.canvas) {
      const offscreen = options.canvas.transferControlToOffscreen();
      this._post({ op: "sub", id, serial, tier: sub.tier, canvas: offscreen }, [offscreen]);
    } else {
      this._post({ op: "sub", id, serial, tier: sub.tier, canvas: null });
    }
    return sub;
  }

  setOptions(options) {
    this._post({ op: "opts", opts: decodeOptions(options) });
  }

  close() {
    if (this.ended) return;
    for (const sub of [...this._subs.values()]) sub.close();
    this._worker.terminate();
    this.ended = true;
    this.state = "closed";
    if (clients.get(this.url) === this) clients.delete(this.url);
  }

  _post(msg, transfer) {
    if (!this.ended) this._worker.postMessage(msg, transfer || []);
  }

  _forget(id) {
    this._subs.delete(id);
    this._post({ op: "unsub", id });
  }

  _onMessage(m) {
    const sub = m.id !== undefined ? this._subs.get(m.id) : undefined;
    switch (m.op) {
      case "conn":
        this.state = m.state;
        for (const s of this._subs.values()) if (s.onConn) s.onConn(m.state, m.msg);
        if (this.onConn) this.onConn(m.state, m.msg);
        break;
      case "stats":
        this.bridge = m.bridge;
        for (const entry of m.subs) {
          const s = this._subs.get(entry.id);
          if (s) s.stats = entry;
        }
        if (this.onStats) this.onStats(m);
        break;
      case "frame":
        if (sub) sub._frame(m.frame);
        else m.frame.close();
        this._post({ op: "ack", id: m.id });
        break;
      case "video":
        if (!sub) break;
        sub.width = m.w;
        sub.height = m.h;
        sub.tier = m.tier;
        if (sub.onVideo) sub.onVideo(m);
        break;
      case "state":
        if (!sub) break;
        sub.state = m.state;
        if (sub.onState) sub.onState(m);
        break;
      case "decoder":
        if (!sub) break;
        sub.decoder = m.pref;
        if (sub.onDecoder) sub.onDecoder(m);
        break;
      case "fallback":
        if (sub && sub.onFallback) sub.onFallback(m);
        break;
      case "error":
        if (sub && sub.onError) sub.onError(m);
        break;
    }
  }
}

export class ZxSub {
  constructor(client, id, serial, options = {}) {
    this.client = client;
    this.id = id;
    this.serial = serial;
    this.tier = options.tier || "thumb";
    this.width = 0;
    this.height = 0;
    this.state = "starting";
    this.stats = null;
    this.decoder = null;
    this.track = null;
    this.onFrame = options.onFrame || null;
    this.onConn = options.onConn || null;
    this.onVideo = options.onVideo || null;
    this.onState = options.onState || null;
    this.onDecoder = options.onDecoder || null;
    this.onFallback = options.onFallback || null;
    this.onError = options.onError || null;
    this.closed = false;
    this._asked = this.tier;
    this._writer = null;
    this._paint = null;
    this._paintCtx = null;
    this._kept = null;
    this._raf = null;
    if (!options.canvas && !this.onFrame) this._makeTrack();
  }

  _makeTrack() {
    if (typeof MediaStreamTrackGenerator === "function") {
      const generator = new MediaStreamTrackGenerator({ kind: "video" });
      this.track = generator;
      this._writer = generator.writable.getWriter();
    } else if (typeof document !== "undefined") {
      const canvas = document.createElement("canvas");
      this._paint = canvas;
      this._paintCtx = canvas.getContext("2d");
      if (this._paintCtx && canvas.captureStream) this.track = canvas.captureStream().getVideoTracks()[0] || null;
    }
  }

  _frame(frame) {
    if (this.closed) {
      frame.close();
      return;
    }
    if (this.onFrame) {
      this.onFrame(frame);
      return;
    }
    if (this._writer) {
      if (this._writer.desiredSize === null || this._writer.desiredSize <= 0) {
        frame.close();
        return;
      }
      this._writer.write(frame).catch(() => frame.close());
      return;
    }
    if (this._paint) {
      // Only the newest picture is worth painting.
      if (this._kept) this._kept.close();
      this._kept = frame;
      if (this._raf === null) this._raf = requestAnimationFrame(() => this._paintKept());
      return;
    }
    frame.close();
  }

  _paintKept() {
    this._raf = null;
    const frame = this._kept;
    this._kept = null;
    if (!frame) return;
    const canvas = this._paint;
    if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
      canvas.width = frame.displayWidth;
      canvas.height = frame.displayHeight;
    }
    this._paintCtx.drawImage(frame, 0, 0);
    frame.close();
  }

  setTier(tier) {
    if (this.closed || tier === this._asked) return;
    this._asked = tier;
    this.client._post({ op: "tier", id: this.id, tier });
  }

  pause(on = true) {
    if (this.closed) return;
    this.client._post({ op: "pause", id: this.id, on: !!on });
  }

  requestKey() {
    if (this.closed) return;
    this.client._post({ op: "key", id: this.id });
  }

  control(bytes) {
    if (this.closed || this.client.state !== "open") return false;
    const copy = new Uint8Array(bytes);
    this.client._post({ op: "control", id: this.id, bytes: copy }, [copy.buffer]);
    return true;
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.client._forget(this.id);
    if (this._writer) {
      this._writer.close().catch(() => {});
      this._writer = null;
    }
    if (this.track) this.track.stop();
    if (this._raf !== null) {
      cancelAnimationFrame(this._raf);
      this._raf = null;
    }
    if (this._kept) {
      this._kept.close();
      this._kept = null;
    }
  }
}
