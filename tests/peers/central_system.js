#!/usr/bin/env node
// Test central system for the station's OCPP 1.6-J tests.
//
// An ocpp-rpc RPCServer in strict mode (subprotocol "ocpp1.6"): every CALL the station sends and
// every answer given to it is validated against the OCPP 1.6 JSON schemas that ocpp-rpc ships; a
// CALL that fails validation is answered by ocpp-rpc with a CALLERROR and logged as
// "strictValidationFailure". Listens on 127.0.0.1 only.
//
// Command line (every option may also be given as an environment variable, in brackets):
//   --port N            port to listen on; 0 (default) lets the system choose      [CS_PORT]
//   --log PATH          JSON-lines log of every message and event (default: none)  [CS_LOG]
//   --tls-cert PATH     server certificate (PEM); with --tls-key switches to TLS   [CS_TLS_CERT]
//   --tls-key PATH      server private key (PEM)                                   [CS_TLS_KEY]
//   --tls-ca PATH       CA (PEM) that client certificates must chain to             [CS_TLS_CA]
//   --request-cert      ask for a client certificate and refuse a connection without a valid one
//                                                                                  [CS_REQUEST_CERT=1]
//   --auth-password PW  require HTTP Basic authentication with user = identity and this password;
//                       anything else is refused with HTTP 401                     [CS_AUTH_PASSWORD]
//   --scenario PATH     JSON file with the scenario (below)                        [CS_SCENARIO]
//   --scenario-json TXT the scenario as JSON text (merged over --scenario)         [CS_SCENARIO_JSON]
//   --ping-interval-ms N  pings from the central system (default 0 = none)        [CS_PING_INTERVAL_MS]
//
// When listening it prints one line on stdout: {"event":"listening","port":N,"tls":bool}.
//
// Scenario (all members optional):
//   "boot": ["Pending","Accepted"]  status of the 1st, 2nd, ... BootNotification; the last repeats
//                                   (default ["Accepted"])
//   "bootInterval": 300             interval of an Accepted BootNotification [s]
//   "pendingInterval": 1            interval of a Pending or Rejected one [s]
//   "rejectedIdTags": ["BAD1"]      Authorize / StartTransaction / StopTransaction answer "Invalid"
//   "idTagStatus": {"TAG":"Blocked"} any idTagInfo status per idTag (wins over rejectedIdTags)
//   "parentIdTags": {"TAG":"PARENT"} parentIdTag in idTagInfo
//   "transactionIdStart": 1         first transaction id given by StartTransaction
//   "delayMs": 0 | {"Authorize":500} delay before answering (all actions, or per action) [ms]
//   "noAnswer": ["Heartbeat"]       never answer these actions
//   "callError": {"Authorize":"InternalError"}  answer these actions with a CALLERROR of that code
//   "closeAfter": N                 close the connection right after answering the N-th CALL
//                                   received (counted from start or from the last scenario change)
//   "dropAfter": N                  close the connection instead of answering the N-th CALL
//   "dataTransfer": {"status":"Accepted"}  answer of DataTransfer
//   "remoteStopAfterStart": true    send RemoteStopTransaction for the id of every StartTransaction
//                                   answer the moment that answer goes out; the outcome is logged
//                                   as {"event":"remoteStopAfterStart","transactionId":..,"result":..}
//   "signCertificate": "Accepted"   status of the SignCertificate answer
// Actions without a handler below are answered with CALLERROR "NotImplemented".
//
// Control on stdin, one JSON object per line; each command is acknowledged on stdout with
// {"event":"ack","cmd":...,"ref":...} (ref echoed when given):
//   {"cmd":"call","action":"Reset","payload":{"type":"Soft"},"identity":"CP1","timeoutMs":5000,"ref":1}
//        send a CALL to the station (identity optional: the latest connected client); the outcome is
//        printed: {"event":"callResult","ref":1,"action":..,"result":{..}} or
//        {"event":"callError","ref":1,"action":..,"code":..,"message":..}
//   {"cmd":"raw","message":"[2,\"x\",\"Reset\",{}]"}  send a raw text (string or JSON value) as is
//   {"cmd":"close","code":1000,"force":false}  close every connected station's websocket
//   {"cmd":"stop"}        go away: stop listening and drop every connection (force)
//   {"cmd":"start"}       come back on the same port; prints the "listening" line again
//   {"cmd":"scenario","scenario":{...}}  merge into the scenario and reset the CALL counter
//   {"cmd":"exit"}        end the process
//
// Log lines (JSON, one per line, in order of handling): every one has "seq" (1, 2, ...) and "t"
// (milliseconds since the epoch, with fractions). Messages: {"dir":"in"|"out","identity":..,
// "message":<the frame as JSON, or the raw text when it is no JSON>}. Events: {"event":"connect",
// "identity":..,"protocol":..,"basicAuth":bool,"clientCert":<subject CN or null>},
// {"event":"disconnect","identity":..,"code":..}, {"event":"rejected","identity":..,"status":401},
// {"event":"ping","identity":..}, {"event":"badMessage",..}, {"event":"strictValidationFailure",..},
// {"event":"listening","port":..}, {"event":"stopped"}.

'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { RPCServer, createRPCError, NOREPLY } = require('ocpp-rpc');

function parseArgs(argv) {
    const env = process.env;
    const opts = {
        port: Number(env.CS_PORT || 0),
        log: env.CS_LOG || '',
        tlsCert: env.CS_TLS_CERT || '',
        tlsKey: env.CS_TLS_KEY || '',
        tlsCa: env.CS_TLS_CA || '',
        requestCert: env.CS_REQUEST_CERT === '1',
        authPassword: env.CS_AUTH_PASSWORD,
        scenarioFile: env.CS_SCENARIO || '',
        scenarioJson: env.CS_SCENARIO_JSON || '',
        pingIntervalMs: Number(env.CS_PING_INTERVAL_MS || 0),
    };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        const next = () => {
            if (i + 1 >= argv.length) throw new Error(`missing value after ${a}`);
            return argv[++i];
        };
        switch (a) {
        case '--port': opts.port = Number(next()); break;
        case '--log': opts.log = next(); break;
        case '--tls-cert': opts.tlsCert = next(); break;
        case '--tls-key': opts.tlsKey = next(); break;
        case '--tls-ca': opts.tlsCa = next(); break;
        case '--request-cert': opts.requestCert = true; break;
        case '--auth-password': opts.authPassword = next(); break;
        case '--scenario': opts.scenarioFile = next(); break;
        case '--scenario-json': opts.scenarioJson = next(); break;
        case '--ping-interval-ms': opts.pingIntervalMs = Number(next()); break;
        default: throw new Error(`unknown option ${a}`);
        }
    }
    return opts;
}

const opts = parseArgs(process.argv.slice(2));

let scenario = {};
if (opts.scenarioFile) scenario = JSON.parse(fs.readFileSync(opts.scenarioFile, 'utf8'));
if (opts.scenarioJson) scenario = Object.assign(scenario, JSON.parse(opts.scenarioJson));

let seq = 0;
const logFd = opts.log ? fs.openSync(opts.log, 'a') : null;
function log(entry) {
    const line = JSON.stringify(Object.assign({ seq: ++seq, t: performance.timeOrigin + performance.now() }, entry));
    if (logFd !== null) fs.writeSync(logFd, line + '\n');
}
function out(obj) {
    process.stdout.write(JSON.stringify(obj) + '\n');
}

// Counters of the running scenario.
let bootCount = 0;
let callCount = 0;
let nextTransactionId = 1;
function resetCounters() {
    callCount = 0;
    nextTransactionId = scenario.transactionIdStart !== undefined ? Number(scenario.transactionIdStart) : 1;
}
resetCounters();

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

function delayFor(action) {
    const d = scenario.delayMs;
    if (typeof d === 'number') return d;
    if (d && typeof d === 'object' && typeof d[action] === 'number') return d[action];
    return 0;
}

function idTagInfo(idTag) {
    let status = 'Accepted';
    if (Array.isArray(scenario.rejectedIdTags) && scenario.rejectedIdTags.includes(idTag)) status = 'Invalid';
    if (scenario.idTagStatus && scenario.idTagStatus[idTag]) status = scenario.idTagStatus[idTag];
    const info = { status };
    if (scenario.parentIdTags && scenario.parentIdTags[idTag]) info.parentIdTag = scenario.parentIdTags[idTag];
    return info;
}

const handlers = {
    BootNotification: () => {
        const list = Array.isArray(scenario.boot) && scenario.boot.length ? scenario.boot : ['Accepted'];
        const status = list[Math.min(bootCount, list.length - 1)];
        ++bootCount;
        const interval = status === 'Accepted' ? Number(scenario.bootInterval ?? 300) : Number(scenario.pendingInterval ?? 1);
        return { status, currentTime: new Date().toISOString(), interval };
    },
    Heartbeat: () => ({ currentTime: new Date().toISOString() }),
    StatusNotification: () => ({}),
    MeterValues: () => ({}),
    Authorize: ({ params }) => ({ idTagInfo: idTagInfo(params.idTag) }),
    StartTransaction: ({ params }) => ({ transactionId: nextTransactionId++, idTagInfo: idTagInfo(params.idTag) }),
    StopTransaction: ({ params }) => (params.idTag !== undefined ? { idTagInfo: idTagInfo(params.idTag) } : {}),
    DataTransfer: () => scenario.dataTransfer || { status: 'Accepted' },
    DiagnosticsStatusNotification: () => ({}),
    FirmwareStatusNotification: () => ({}),
    // Security extension.
    SecurityEventNotification: () => ({}),
    SignCertificate: () => ({ status: scenario.signCertificate || 'Accepted' }),
    LogStatusNotification: () => ({}),
    SignedFirmwareStatusNotification: () => ({}),
};

const clients = new Map(); // identity -> RPCServerClient
let latest = null;

const rpc = new RPCServer({
    protocols: ['ocpp1.6'],
    strictMode: true,
    pingIntervalMs: opts.pingIntervalMs > 0 ? opts.pingIntervalMs : 2147483647,
    callTimeoutMs: 30000,
});

rpc.auth((accept, reject, handshake) => {
    const sock = handshake.request.socket;
    let clientCert = null;
    if (typeof sock.getPeerCertificate === 'function') {
        const cert = sock.getPeerCertificate();
        if (cert && cert.subject) clientCert = cert.subject.CN || null;
    }
    if (opts.authPassword !== undefined) {
        const given = handshake.password ? handshake.password.toString('utf8') : undefined;
        if (given !== opts.authPassword) {
            log({ event: 'rejected', identity: handshake.identity, status: 401, basicAuth: given !== undefined });
            reject(401, 'Unauthorized');
            return;
        }
    }
    accept({ basicAuth: handshake.password !== undefined, clientCert });
});

rpc.on('client', (client) => {
    const identity = client.identity;
    clients.set(identity, client);
    latest = client;
    log({ event: 'connect', identity, protocol: client.protocol, basicAuth: client.session.basicAuth,
        clientCert: client.session.clientCert });

    client.on('message', ({ message, outbound }) => {
        const text = message.toString();
        let parsed;
        try {
            parsed = JSON.parse(text);
        } catch (e) {
            parsed = text;
        }
        log({ dir: outbound ? 'out' : 'in', identity, message: parsed });
        if (outbound && scenario.remoteStopAfterStart && Array.isArray(parsed) && parsed[0] === 3 &&
            parsed[2] && parsed[2].transactionId !== undefined && parsed[2].idTagInfo) {
            const transactionId = parsed[2].transactionId;
            client.call('RemoteStopTransaction', { transactionId })
                .then((result) => log({ event: 'remoteStopAfterStart', transactionId, result }))
                .catch((e) => log({ event: 'remoteStopAfterStart', transactionId, error: String(e.message) }));
        }
    });
    client.on('badMessage', ({ error }) => log({ event: 'badMessage', identity, error: String(error && error.message) }));
    client.on('strictValidationFailure', ({ error, method, outbound, isCall }) =>
        log({ event: 'strictValidationFailure', identity, method, outbound, isCall, error: String(error && error.message) }));
    client.on('close', ({ code }) => {
        log({ event: 'disconnect', identity, code });
        if (clients.get(identity) === client) clients.delete(identity);
        if (latest === client) latest = null;
    });
    if (client._ws && typeof client._ws.on === 'function') {
        client._ws.on('ping', () => log({ event: 'ping', identity }));
    }

    client.handle(async ({ method, params }) => {
        ++callCount;
        const n = callCount;
        const delay = delayFor(method);
        if (delay > 0) await sleep(delay);
        if (scenario.dropAfter !== undefined && n === Number(scenario.dropAfter)) {
            client.close({ code: 1001, force: true });
            return NOREPLY;
        }
        if (Array.isArray(scenario.noAnswer) && scenario.noAnswer.includes(method)) return NOREPLY;
        if (scenario.callError && scenario.callError[method]) throw createRPCError(scenario.callError[method]);
        const handler = handlers[method];
        if (!handler) throw createRPCError('NotImplemented');
        const result = handler({ method, params });
        if (scenario.closeAfter !== undefined && n === Number(scenario.closeAfter)) {
            setImmediate(() => client.close({ code: 1000 }));
        }
        return result;
    });
});

let httpServer = null;
let boundPort = opts.port;

function listen() {
    return new Promise((resolve, reject) => {
        const tls = Boolean(opts.tlsCert && opts.tlsKey);
        if (tls) {
            const tlsOpts = {
                cert: fs.readFileSync(opts.tlsCert),
                key: fs.readFileSync(opts.tlsKey),
                minVersion: 'TLSv1.2',
            };
            if (opts.tlsCa) tlsOpts.ca = fs.readFileSync(opts.tlsCa);
            if (opts.requestCert) {
                tlsOpts.requestCert = true;
                tlsOpts.rejectUnauthorized = true;
            }
            httpServer = https.createServer(tlsOpts);
        } else {
            httpServer = http.createServer();
        }
        httpServer.on('request', (req, res) => {
            res.writeHead(404);
            res.end();
        });
        httpServer.on('upgrade', rpc.handleUpgrade);
        httpServer.on('tlsClientError', (err) => log({ event: 'tlsClientError', error: String(err && err.message) }));
        httpServer.once('error', reject);
        httpServer.listen(boundPort, '127.0.0.1', () => {
            boundPort = httpServer.address().port;
            log({ event: 'listening', port: boundPort, tls });
            out({ event: 'listening', port: boundPort, tls });
            resolve();
        });
    });
}

async function goAway() {
    for (const c of clients.values()) c.close({ code: 1001, force: true });
    clients.clear();
    latest = null;
    if (httpServer) {
        const s = httpServer;
        httpServer = null;
        s.closeAllConnections && s.closeAllConnections();
        await new Promise((resolve) => s.close(() => resolve()));
    }
    log({ event: 'stopped' });
}

async function command(cmd) {
    const ack = { event: 'ack', cmd: cmd.cmd };
    if (cmd.ref !== undefined) ack.ref = cmd.ref;
    switch (cmd.cmd) {
    case 'call': {
        const client = cmd.identity ? clients.get(cmd.identity) : latest;
        out(ack);
        if (!client) {
            out({ event: 'callError', ref: cmd.ref, action: cmd.action, code: 'NoClient', message: 'no station connected' });
            return;
        }
        try {
            const result = await client.call(cmd.action, cmd.payload || {}, { callTimeoutMs: cmd.timeoutMs || 30000 });
            out({ event: 'callResult', ref: cmd.ref, action: cmd.action, result });
        } catch (e) {
            out({ event: 'callError', ref: cmd.ref, action: cmd.action, code: e.rpcErrorCode || 'Error', message: String(e.message) });
        }
        return;
    }
    case 'raw': {
        const client = cmd.identity ? clients.get(cmd.identity) : latest;
        if (client) client.sendRaw(typeof cmd.message === 'string' ? cmd.message : JSON.stringify(cmd.message));
        out(ack);
        return;
    }
    case 'close':
        for (const c of clients.values()) c.close({ code: cmd.code || 1000, force: Boolean(cmd.force) });
        out(ack);
        return;
    case 'stop':
        await goAway();
        out(ack);
        return;
    case 'start':
        if (!httpServer) await listen();
        out(ack);
        return;
    case 'scenario':
        scenario = Object.assign(scenario, cmd.scenario || {});
        resetCounters();
        out(ack);
        return;
    case 'exit':
        out(ack);
        await goAway();
        process.exit(0);
        return;
    default:
        out({ event: 'error', message: `unknown command ${cmd.cmd}` });
    }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
    if (!line.trim()) return;
    let cmd;
    try {
        cmd = JSON.parse(line);
    } catch (e) {
        out({ event: 'error', message: 'command is no JSON' });
        return;
    }
    command(cmd).catch((e) => out({ event: 'error', message: String(e && e.message) }));
});
// The test's end of stdin closing means the test is gone.
rl.on('close', () => {
    goAway().finally(() => process.exit(0));
});

listen().catch((e) => {
    process.stderr.write(`central system cannot listen: ${e.message}\n`);
    process.exit(1);
});
