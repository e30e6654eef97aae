// An h2c service for the HTTP/2 client's tests, on Node's own HTTP/2 server
// (prior knowledge, no TLS). The request path picks the answer:
//   /ends-early    200 and "first", then the answer ends while the client's side
//                  stays open; what the client sends is kept under "ends-early"
//   /error/<size>  400 and a body of exactly <size> bytes, ended at once
//   /reset         200 and "first", then the stream is reset (INTERNAL_ERROR)
//   /drop          200 and "first", then the connection is closed
//   /received      200 and a JSON object of what was kept
//
// Prints "h2c <port>" once it listens. Ends when its standard input closes.

import http2 from 'node:http2';

const received = {};

const server = http2.createServer();
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  stream.on('error', () => {});
  if (path === '/ends-early') {
    received['ends-early'] = '';
    stream.on('data', (chunk) => (received['ends-early'] += chunk.toString('utf8')));
    stream.respond({ ':status': 200 });
    stream.end('first');
  } else if (path.startsWith('/error/')) {
    stream.respond({ ':status': 400, 'content-type': 'application/json' });
    stream.end('x'.repeat(Number(path.slice('/error/'.length))));
  } else if (path === '/reset' || path === '/drop') {
    stream.respond({ ':status': 200 });
    stream.write('first');
    setTimeout(() => (path === '/reset' ? stream.destroy(new Error('reset')) : stream.session.destroy()), 50);
  } else if (path === '/received') {
    stream.respond({ ':status': 200, 'content-type': 'application/json' });
    stream.end(JSON.stringify(received));
  } else {
    stream.respond({ ':status': 404 });
    stream.end();
  }
});

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
process.stdout.write(`h2c ${server.address().port}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
