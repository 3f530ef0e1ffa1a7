// A websocket server for the station's tests, on the `ws` package: one peer station's listener.
//   node ws_server.js
// Listens on 127.0.0.1 on a port the system picks and prints "LISTENING <port>"; then "OPEN" per
// connection, "MSG <text>" per text frame and "CLOSE <code>" per closed connection. Each line read
// from stdin is sent as one text frame to the newest connection; "!close" closes it.
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
let newest = null;
server.on('listening', () => process.stdout.write('LISTENING ' + server.address().port + '\n'));
server.on('connection', (ws) => {
    newest = ws;
    process.stdout.write('OPEN\n');
    ws.on('message', (data, isBinary) => {
        if (!isBinary) {
            process.stdout.write('MSG ' + data.toString().replace(/\n/g, '\\n') + '\n');
        }
    });
    ws.on('close', (code) => process.stdout.write('CLOSE ' + code + '\n'));
});
readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (newest === null) {
        return;
    }
    if (line === '!close') {
        newest.close(1000);
    } else {
        newest.send(line);
    }
});
process.stdin.on('end', () => process.exit(0));
