// A websocket client for the station's tests, on the `ws` package.
//   node ws_client.js URL
// Prints "OPEN", then one line "MSG <text>" per text frame received, and "CLOSE <code>" or
// "ERROR <text>" at the end. Each line read from stdin is sent as one text frame; the line "!close"
// closes the connection, "!pause" stops reading from the socket (a client that does not keep up).
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const ws = new WebSocket(process.argv[2], { maxPayload: 64 * 1024 * 1024 });
ws.on('open', () => process.stdout.write('OPEN\n'));
ws.on('message', (data, isBinary) => {
    if (!isBinary) {
        process.stdout.write('MSG ' + data.toString().replace(/\n/g, '\\n') + '\n');
    }
});
ws.on('close', (code) => {
    process.stdout.write('CLOSE ' + code + '\n');
    process.exit(0);
});
ws.on('error', (err) => {
    process.stdout.write('ERROR ' + err.message + '\n');
    process.exit(1);
});
readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (line === '!close') {
        ws.close(1000);
    } else if (line === '!pause') {
        ws._socket.pause();
    } else {
        ws.send(line);
    }
});
process.stdin.on('end', () => ws.terminate());
