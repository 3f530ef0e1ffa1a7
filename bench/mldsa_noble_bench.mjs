// @noble/post-quantum's ML-DSA-65 timed as bench/mldsa_bench.cpp times ours, then both side by
// side. Argument: the JSON output of mldsa_bench (--benchmark_format=json).
import { readFileSync } from 'node:fs';
import { ml_dsa65 } from '../tests/peers/node_modules/@noble/post-quantum/ml-dsa.js';
import { randomBytes } from 'node:crypto';

const ours = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const message = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7) & 0xff);
const keys = ml_dsa65.keygen(new Uint8Array(32).fill(42));

function time(fn, seconds = 1.0) {
    const ms = [];
    const end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
        const t = performance.now();
        fn();
        ms.push(performance.now() - t);
    }
    ms.sort((a, b) => a - b);
    return { perSecond: ms.length / (ms.reduce((a, b) => a + b, 0) / 1000), p50: ms[ms.length >> 1],
             p99: ms[Math.min(ms.length - 1, Math.floor(ms.length * 0.99))] };
}

const challenge = message(32), big = message(92 * 1024);
const sig = ml_dsa65.sign(challenge, keys.secretKey);
const noble = {
    BM_MlDsa65KeyGen: time(() => ml_dsa65.keygen(randomBytes(32))),
    BM_MlDsa65SignChallenge: time(() => ml_dsa65.sign(challenge, keys.secretKey)),
    BM_MlDsa65Sign92KB: time(() => ml_dsa65.sign(big, keys.secretKey)),
    BM_MlDsa65Verify: time(() => ml_dsa65.verify(sig, challenge, keys.publicKey)),
};

const pad = (s, n) => String(s).padStart(n);
console.log(`${'operation'.padEnd(26)}${pad('ours/s', 10)}${pad('p50 ms', 9)}${pad('p99 ms', 9)}` +
            `${pad('noble/s', 10)}${pad('p50 ms', 9)}${pad('p99 ms', 9)}${pad('ratio', 8)}`);
for (const b of ours.benchmarks) {
    const name = b.name.split("/")[0];
    const n = noble[name];
    if (!n) continue;
    const perSecond = 1e6 / b.real_time; // real_time in microseconds
    console.log(`${name.padEnd(26)}${pad(perSecond.toFixed(0), 10)}${pad(b.p50_ms.toFixed(3), 9)}` +
                `${pad(b.p99_ms.toFixed(3), 9)}${pad(n.perSecond.toFixed(0), 10)}${pad(n.p50.toFixed(3), 9)}` +
                `${pad(n.p99.toFixed(3), 9)}${pad((perSecond / n.perSecond).toFixed(1) + 'x', 8)}`);
}
