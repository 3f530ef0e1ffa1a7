#!/usr/bin/env node
// Test cloud for the station's cloud stream link: a TLS websocket server on the `ws` package with a
// frame codec of its own (CRC-32C, the 40-byte header, the compressed-payload format, chunking and
// reassembly), written apart from the station's so that a codec fault cannot cancel out.
//
//   node test_cloud.js '<options as JSON>'
//
// Options (all optional):
//   "cert", "key"      server certificate and key (PEM files); without them the server is plain ws
//   "ca"               CA (PEM file) that client certificates must chain to
//   "requestCert"      ask for a client certificate and refuse a connection without a valid one
//   "minVersion", "maxVersion", "ciphers"   TLS versions and ciphers ("TLSv1.1" for an old server)
//   "reportPayload"    put every frame's payload in its report (default true)
//   "sink"             {"bytes": N}: no websocket at all, a bare TLS server that reads N bytes and
//                      reports {"event":"sunk"} (the benchmark's baseline)
//
// Reports on stdout, one JSON object a line:
//   {"event":"listening","port":N}
//   {"event":"tlsError","message":...}                           a refused TLS handshake
//   {"event":"open","protocol":...,"clientCN":...}
//   {"event":"frame","crcOk":bool,"messageBytes":N, header fields..., "payloadB64":...,"text":...,
//    "atUs":N}                                        atUs: monotonic clock [us] when it was read
//   {"event":"message","streamId":...,"flags":...,"status":...,"compressed":bool,"frames":N,
//    "announcedChunks":N,"json":value|null,"binaryLength":N,"binaryCrc":N}
//                                                    a complete message of the station
//                                                    (binaryCrc only while payloads are reported)
//   {"event":"close","code":N}
//   {"event":"done","id":...,"atUs":N}                           a command was carried out (atUs:
//                                                    monotonic clock [us] when it began, for "send"
//                                                    just before its frames went to the socket)
//
// Commands on stdin, one JSON object a line (each answered with "done" when it carries an "id"):
//   {"cmd":"send", "streamId":S, "flags":F, "json":V | "text":T, "binaryB64":B, "status":N,
//    "compress":true|false, "lengthDelta":D, "chunkSize":N, "totalChunks":N, "noLast":bool,
//    "order":[i...] (these frames first), "duplicate":[i...], "drop":[i...], "badCrc":[i...], "garbageHex":H,
//    "mode":"separate"|"merged"|"split", "splitSize":N, "payloadSize":{"i":N}, "sequence":{"i":N},
//    "binaryFill":N (N binary bytes, byte i being i % 251, in place of "binaryB64"), "totalSize":N}
//        builds the frames of one message (JSON frames, then binary frames) and sends them, one
//        websocket message per frame ("separate"), all in one ("merged") or each cut into pieces
//        of splitSize bytes ("split"); the other keys spoil single frames by their index
//   {"cmd":"raw","hex":H}       one websocket message of these bytes
//   {"cmd":"pause"} / {"cmd":"resume"}    stop and restart reading from the station's socket
//   {"cmd":"close","code":N}    websocket close;  {"cmd":"terminate"}: drop the TCP connection
//   {"cmd":"report","payload":bool,"crc":bool}   "crc": keep "binaryCrc" in message reports while
//                                               payloads are not reported (large files)
//   {"cmd":"autoAnswer","rules":{"<cmd>":[{"status":N,"json":V} | {"silent":true}, ...]}}
//        answers each complete request of the station whose "cmd" has a rule, with the rule's
//        entries in turn (the last one repeats); an answer is reported as {"event":"answered"}
'use strict';
const fs = require('fs');
const https = require('https');
const http = require('http');
const tls = require('tls');
const zlib = require('zlib');
const readline = require('readline');
const WebSocket = require('ws');

const PROTOCOL = 'qelt-cloud-stream';
const HEADER_SIZE = 40;
const CHUNK = 65536;
const F_REQUEST = 0x01, F_CHUNK = 0x04, F_LAST = 0x08, F_COMPRESSED = 0x80;
const T_JSON = 1, T_BINARY = 2;

const options = process.argv[2] ? JSON.parse(process.argv[2]) : {};
let reportPayload = options.reportPayload !== false;
let reportCrc = false;

// CLOCK_MONOTONIC, the clock of the station's steady_clock, so both sides' times compare [us].
function nowUs() {
    return Number(process.hrtime.bigint() / 1000n);
}

function out(object) {
    process.stdout.write(JSON.stringify(object) + '\n');
}

// ---- CRC-32C, one table of 256 entries over the reflected polynomial ----
const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let i = 0; i < 256; i++) {
        let c = i;
        for (let k = 0; k < 8; k++) {
            c = (c & 1) ? ((c >>> 1) ^ 0x82F63B78) : (c >>> 1);
        }
        table[i] = c >>> 0;
    }
    return table;
})();

function crc32c(buffer, start = 0, end = buffer.length) {
    let crc = 0xFFFFFFFF;
    for (let i = start; i < end; i++) {
        crc = CRC_TABLE[(crc ^ buffer[i]) & 0xFF] ^ (crc >>> 8);
    }
    return (crc ^ 0xFFFFFFFF) >>> 0;
}

// ---- header ----
function packHeader(h) {
    const b = Buffer.alloc(HEADER_SIZE);
    b.writeUInt32BE(h.version === undefined ? 1 : h.version, 0);
    b.writeUInt32BE(h.streamId >>> 0, 4);
    b.writeUInt32BE(h.sequence >>> 0, 8);
    b.writeUInt32BE(h.totalChunks >>> 0, 12);
    b.writeUInt32BE(h.chunkIndex >>> 0, 16);
    b.writeUInt32BE(h.payloadSize >>> 0, 20);
    b.writeUInt32BE(h.totalSize >>> 0, 24);
    b.writeUInt16BE(h.flags & 0xFFFF, 28);
    b.writeUInt8(h.dataType & 0xFF, 30);
    b.writeUInt8(h.priority & 0xFF, 31);
    b.writeUInt32BE((h.status || 0) >>> 0, 32);
    b.writeUInt32BE(crc32c(b, 0, 36), 36);
    return b;
}

function unpackHeader(b, offset) {
    return {
        crcOk: crc32c(b, offset, offset + 36) === b.readUInt32BE(offset + 36),
        version: b.readUInt32BE(offset),
        streamId: b.readUInt32BE(offset + 4),
        sequence: b.readUInt32BE(offset + 8),
        totalChunks: b.readUInt32BE(offset + 12),
        chunkIndex: b.readUInt32BE(offset + 16),
        payloadSize: b.readUInt32BE(offset + 20),
        totalSize: b.readUInt32BE(offset + 24),
        flags: b.readUInt16BE(offset + 28),
        dataType: b.readUInt8(offset + 30),
        priority: b.readUInt8(offset + 31),
        status: b.readUInt32BE(offset + 32),
        crc: b.readUInt32BE(offset + 36),
    };
}

// ---- compressed payload: u32 little-endian plain length, then one zlib stream ----
function compressPayload(plain, lengthDelta) {
    const prefix = Buffer.alloc(4);
    prefix.writeUInt32LE((plain.length + (lengthDelta || 0)) >>> 0, 0);
    return Buffer.concat([prefix, zlib.deflateSync(plain)]);
}

function inflatePayload(data) {
    if (data.length <= 4) {
        return null;
    }
    const length = data.readUInt32LE(0);
    try {
        const plain = zlib.inflateSync(data.subarray(4));
        return plain.length === length ? plain : null;
    } catch (e) {
        return null;
    }
}

// ---- building the frames of one message ----
function buildFrames(c) {
    let jsonBytes = null;
    if (c.json !== undefined) {
        jsonBytes = Buffer.from(JSON.stringify(c.json), 'utf8');
    } else if (c.text !== undefined) {
        jsonBytes = Buffer.from(c.text, 'utf8');
    }
    let binary = c.binaryB64 !== undefined ? Buffer.from(c.binaryB64, 'base64') : null;
    if (c.binaryFill !== undefined) {
        binary = Buffer.allocUnsafe(c.binaryFill);
        for (let i = 0; i < binary.length; i++) {
            binary[i] = i % 251;
        }
    }
    let flags = c.flags === undefined ? F_REQUEST : c.flags;
    if (jsonBytes !== null && c.compress) {
        jsonBytes = compressPayload(jsonBytes, c.lengthDelta);
        flags |= F_COMPRESSED;
    }
    const chunkSize = c.chunkSize || CHUNK;
    const parts = [];
    const cut = (bytes, type) => {
        if (bytes.length === 0) {
            parts.push({ bytes, type });
        }
        for (let at = 0; at < bytes.length; at += chunkSize) {
            parts.push({ bytes: bytes.subarray(at, Math.min(bytes.length, at + chunkSize)), type });
        }
    };
    if (jsonBytes !== null) {
        cut(jsonBytes, T_JSON);
    }
    if (binary !== null) {
        cut(binary, T_BINARY);
    }
    const totalSize = c.totalSize !== undefined ? c.totalSize
        : (jsonBytes ? jsonBytes.length : 0) + (binary ? binary.length : 0);
    const total = c.totalChunks !== undefined ? c.totalChunks : parts.length;
    return parts.map((p, i) => {
        const last = i === parts.length - 1 && !c.noLast;
        const seqOverride = c.sequence && c.sequence[String(i)] !== undefined ? c.sequence[String(i)] : i;
        const header = {
            streamId: c.streamId,
            sequence: seqOverride,
            totalChunks: total,
            chunkIndex: i,
            payloadSize: c.payloadSize && c.payloadSize[String(i)] !== undefined ? c.payloadSize[String(i)] : p.bytes.length,
            totalSize,
            flags: flags | F_CHUNK | (last ? F_LAST : 0),
            dataType: p.type,
            priority: 128,
            status: i === 0 ? (c.status || 0) : 0,
        };
        const head = packHeader(header);
        if (c.badCrc && c.badCrc.includes(i)) {
            head[36] ^= 0xFF;
        }
        return Buffer.concat([head, p.bytes]);
    });
}

// ---- reassembly of the station's messages ----
class Reassembly {
    constructor() {
        this.streams = new Map();
    }

    // Returns the finished message, or null. A message ends when every sequence number below the
    // announced total arrived, or every one up to a frame marked Last (so a message may end before
    // its announced total); a repeated sequence number is ignored. Its status is that of frame 0,
    // else the first non-zero status of a later frame.
    add(h, payload) {
        let s = this.streams.get(h.streamId);
        if (!s) {
            s = { first: null, announced: h.totalChunks, frames: new Map(), lastSeq: -1 };
            this.streams.set(h.streamId, s);
        }
        if (s.frames.has(h.sequence)) {
            return null;
        }
        if (h.sequence === 0) {
            s.first = h;
        }
        s.frames.set(h.sequence, { type: h.dataType, bytes: Buffer.from(payload), status: h.status });
        if ((h.flags & F_LAST) && (s.lastSeq < 0 || h.sequence < s.lastSeq)) {
            s.lastSeq = h.sequence;
        }
        let total = s.announced;
        if (s.lastSeq >= 0 && (total === 0 || s.lastSeq + 1 < total)) {
            total = s.lastSeq + 1;
        }
        if (total === 0 || s.first === null) {
            return null;
        }
        for (let i = 0; i < total; i++) {
            if (!s.frames.has(i)) {
                return null;
            }
        }
        let status = s.first.status;
        for (let i = 1; i < total && status === 0; i++) {
            status = s.frames.get(i).status;
        }
        this.streams.delete(h.streamId);
        const jsonParts = [];
        const binaryParts = [];
        for (let i = 0; i < total; i++) {
            const f = s.frames.get(i);
            (f.type === T_BINARY || binaryParts.length > 0 ? binaryParts : jsonParts).push(f.bytes);
        }
        let jsonData = Buffer.concat(jsonParts);
        const compressed = (s.first.flags & F_COMPRESSED) !== 0;
        let inflateOk = true;
        if (compressed) {
            const plain = inflatePayload(jsonData);
            inflateOk = plain !== null;
            jsonData = plain || Buffer.alloc(0);
        }
        let json = null;
        let jsonText = jsonData.toString('utf8');
        try {
            json = jsonData.length ? JSON.parse(jsonText) : null;
        } catch (e) {
            json = null;
        }
        const binary = Buffer.concat(binaryParts);
        return {
            event: 'message', streamId: h.streamId, flags: s.first.flags, status,
            compressed, inflateOk, frames: total, announcedChunks: s.announced, totalSize: s.first.totalSize, json,
            jsonText: reportPayload ? jsonText : undefined,
            binaryLength: binary.length, binaryCrc: reportPayload || reportCrc ? crc32c(binary) : undefined,
        };
    }
}

// ---- the server ----
let current = null;
let currentReq = null;
let answerRules = {};

function autoAnswer(message) {
    if (!(message.flags & F_REQUEST) || !message.json || typeof message.json.cmd !== 'string') {
        return;
    }
    const list = answerRules[message.json.cmd];
    if (!list || list.length === 0) {
        return;
    }
    const rule = list.length > 1 ? list.shift() : list[0];
    if (rule.silent) {
        out({ event: 'answered', streamId: message.streamId, cmd: message.json.cmd, silent: true });
        return;
    }
    sendCommand({ streamId: message.streamId, flags: 0x02, json: rule.json === undefined ? {} : rule.json,
        status: rule.status || 0, compress: rule.compress });
    // Frames a cloud sends right behind its answer, in the same turn (a notification, say).
    for (const c of rule.then || []) {
        sendCommand(c);
    }
    out({ event: 'answered', streamId: message.streamId, cmd: message.json.cmd, status: rule.status || 0 });
}

function onConnection(ws, req) {
    current = ws;
    currentReq = req;
    const peer = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
    out({ event: 'open', protocol: ws.protocol, clientCN: peer && peer.subject ? peer.subject.CN : null,
        tlsVersion: req.socket.getProtocol ? req.socket.getProtocol() : null });
    const reassembly = new Reassembly();
    ws.on('message', (data, isBinary) => {
        const buffer = Buffer.isBuffer(data) ? data : Buffer.concat(data);
        if (!isBinary) {
            out({ event: 'textMessage', text: buffer.toString('utf8') });
            return;
        }
        if (buffer.length < HEADER_SIZE) {
            out({ event: 'frame', crcOk: false, messageBytes: buffer.length });
            return;
        }
        const atUs = nowUs();
        const h = unpackHeader(buffer, 0);
        const payload = buffer.subarray(HEADER_SIZE, HEADER_SIZE + h.payloadSize);
        const report = Object.assign({ event: 'frame', messageBytes: buffer.length, atUs }, h);
        if (reportPayload) {
            report.payloadB64 = payload.toString('base64');
            if (h.dataType === T_JSON && !(h.flags & F_COMPRESSED)) {
                report.text = payload.toString('utf8');
            }
        }
        out(report);
        if (h.crcOk && payload.length === h.payloadSize) {
            const message = reassembly.add(h, payload);
            if (message) {
                out(message);
                autoAnswer(message);
            }
        }
    });
    ws.on('close', (code) => {
        if (current === ws) {
            current = null;
        }
        out({ event: 'close', code });
    });
    ws.on('error', (e) => out({ event: 'error', message: String(e && e.message) }));
}

function sendCommand(c) {
    if (!current) {
        out({ event: 'error', message: 'no connection' });
        return;
    }
    if (c.cmd === 'raw') {
        current.send(Buffer.from(c.hex, 'hex'), { binary: true });
        return;
    }
    let frames = buildFrames(c);
    if (c.order) {
        // The listed frames first, in that order, then the rest in their own order.
        const rest = frames.filter((f, i) => !c.order.includes(i));
        frames = c.order.map((i) => frames[i]).concat(rest);
    }
    if (c.duplicate) {
        for (const i of c.duplicate) {
            frames.push(frames[i]);
        }
    }
    if (c.drop) {
        frames = frames.filter((f, i) => !c.drop.includes(i));
    }
    const garbage = c.garbageHex ? Buffer.from(c.garbageHex, 'hex') : Buffer.alloc(0);
    const mode = c.mode || 'separate';
    if (mode === 'merged') {
        current.send(Buffer.concat([garbage, ...frames]), { binary: true });
    } else if (mode === 'split') {
        const all = Buffer.concat([garbage, ...frames]);
        const size = c.splitSize || 7;
        for (let at = 0; at < all.length; at += size) {
            current.send(all.subarray(at, Math.min(all.length, at + size)), { binary: true });
        }
    } else {
        frames.forEach((f, i) => current.send(i === 0 && garbage.length ? Buffer.concat([garbage, f]) : f, { binary: true }));
    }
}

function handle(line) {
    const startUs = nowUs();
    let c;
    try {
        c = JSON.parse(line);
    } catch (e) {
        out({ event: 'error', message: 'bad command: ' + line });
        return;
    }
    switch (c.cmd) {
    case 'send':
    case 'raw':
        sendCommand(c);
        break;
    case 'pause':
        if (currentReq) currentReq.socket.pause();
        break;
    case 'resume':
        if (currentReq) currentReq.socket.resume();
        break;
    case 'close':
        if (current) current.close(c.code || 1000);
        break;
    case 'terminate':
        if (currentReq) currentReq.socket.destroy();
        break;
    case 'report':
        reportPayload = c.payload !== false;
        reportCrc = c.crc === true;
        break;
    case 'autoAnswer':
        answerRules = c.rules || {};
        break;
    default:
        out({ event: 'error', message: 'unknown command ' + c.cmd });
    }
    if (c.id !== undefined) {
        out({ event: 'done', id: c.id, atUs: startUs });
    }
}

function tlsOptions() {
    const o = {
        cert: fs.readFileSync(options.cert),
        key: fs.readFileSync(options.key),
    };
    if (options.ca) o.ca = fs.readFileSync(options.ca);
    if (options.requestCert) {
        o.requestCert = true;
        o.rejectUnauthorized = true;
    }
    if (options.minVersion) o.minVersion = options.minVersion;
    if (options.maxVersion) o.maxVersion = options.maxVersion;
    if (options.ciphers) o.ciphers = options.ciphers;
    return o;
}

if (options.sink) {
    // The benchmark's baseline: the same bytes over a bare TLS socket.
    const server = tls.createServer(tlsOptions(), (socket) => {
        let got = 0;
        const started = process.hrtime.bigint();
        socket.on('data', (d) => {
            got += d.length;
            if (got >= options.sink.bytes) {
                out({ event: 'sunk', bytes: got, ms: Number(process.hrtime.bigint() - started) / 1e6 });
                socket.end('k');
            }
        });
        socket.on('error', () => {});
    });
    server.on('tlsClientError', (e) => out({ event: 'tlsError', message: String(e && e.message) }));
    server.listen(0, '127.0.0.1', () => out({ event: 'listening', port: server.address().port }));
} else {
    const server = options.cert ? https.createServer(tlsOptions()) : http.createServer();
    server.on('tlsClientError', (e) => out({ event: 'tlsError', message: String(e && e.message) }));
    const wss = new WebSocket.Server({
        server,
        perMessageDeflate: false,
        maxPayload: 64 * 1024 * 1024,
        handleProtocols: (protocols) => (protocols.has(PROTOCOL) ? PROTOCOL : false),
    });
    wss.on('connection', onConnection);
    server.listen(0, '127.0.0.1', () => out({ event: 'listening', port: server.address().port }));
}

readline.createInterface({ input: process.stdin }).on('line', handle);
process.stdin.on('end', () => process.exit(0));
