// ML-DSA-65 of @noble/post-quantum for cross-checks of the station's own implementation.
// Reads one JSON request from the file named on the command line and prints one JSON answer.
//   {"keys":[{"seed":hex,"messages":[{"message":hex,"rnd":hex}]}]}
//     -> {"keys":[{"publicKey":hex,"secretKey":hex,"signatures":[{"deterministic":hex,
//                  "withRnd":hex,"hedged":hex}]}]}
//   {"verify":[{"publicKey":hex,"message":hex,"signature":hex}]} -> {"verify":[bool,...]}
import { readFileSync } from 'node:fs';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answer = {};
if (request.keys) {
    answer.keys = request.keys.map((entry) => {
        const { publicKey, secretKey } = ml_dsa65.keygen(bytes(entry.seed));
        const signatures = (entry.messages || []).map((m) => {
            const message = bytes(m.message);
            return {
                deterministic: hex(ml_dsa65.sign(message, secretKey, { extraEntropy: false })),
                withRnd: hex(ml_dsa65.sign(message, secretKey, { extraEntropy: bytes(m.rnd) })),
                hedged: hex(ml_dsa65.sign(message, secretKey)),
            };
        });
        return { publicKey: hex(publicKey), secretKey: hex(secretKey), signatures };
    });
}
if (request.verify) {
    answer.verify = request.verify.map((v) => ml_dsa65.verify(bytes(v.signature), bytes(v.message), bytes(v.publicKey)));
}
process.stdout.write(JSON.stringify(answer));
