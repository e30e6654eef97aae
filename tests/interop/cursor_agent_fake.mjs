// A scripted stand-in for Cursor's agent service, on Node's own HTTP/2 server
// (plain h2c, as an isolated verification run speaks it). It reads the client's
// Connect envelopes with @bufbuild/protobuf, fetches the conversation documents
// the Run request names by digest as blobs, and then plays the next scripted
// answer. A small HTTP/1.1 control server takes the scripts and tells what the
// service saw.
//
// Prints "agent <port> control <port>" once both listen. Ends when its standard
// input closes.
//
// A script is a list of steps, one script per Run in arrival order:
//   {"fetchBlobs": true}            ask for every conversation digest and wait for the replies
//   {"text": "..."}                 a text delta
//   {"announce": n}                 the number of tool calls of the turn
//   {"toolCall": {"name", "id", "args"}}   an McpToolCall
//   {"turnEnd": {"input", "output"}}
//   {"endError": {...}}             an end-of-stream frame with this error object
//   {"end": true}                   a plain end-of-stream frame; the stream closes
//   {"close": true}                 the answer ends here without an end-of-stream frame,
//                                   while the client's side stays open
//   {"fail": {"status", "size", "error"}}  only step: the Run is answered with this
//                                   status and a JSON body {"error": ..., "padding": "..."}
//                                   of exactly `size` bytes, the client's side left open

import http from 'node:http';
import http2 from 'node:http2';
import { fromBinary, fromJson, toBinary } from '@bufbuild/protobuf';
import { BinaryReader, BinaryWriter, WireType } from '@bufbuild/protobuf/wire';
import { ValueSchema } from '@bufbuild/protobuf/wkt';

const scripts = [];
const runs = [];

function fields(bytes) {
  const reader = new BinaryReader(bytes);
  const out = [];
  while (reader.pos < reader.len) {
    const [number, wireType] = reader.tag();
    if (wireType === WireType.LengthDelimited) out.push({ number, bytes: reader.bytes() });
    else if (wireType === WireType.Varint) out.push({ number, value: Number(reader.uint64()) });
    else reader.skip(wireType);
  }
  return out;
}
const first = (list, number) => list.find((f) => f.number === number);
const text = (bytes) => Buffer.from(bytes).toString('utf8');
const hex = (bytes) => Buffer.from(bytes).toString('hex');

function envelope(message, flags = 0) {
  const head = Buffer.alloc(5);
  head.writeUInt8(flags, 0);
  head.writeUInt32BE(message.length, 1);
  return Buffer.concat([head, Buffer.from(message)]);
}
const message = (build) => {
  const writer = new BinaryWriter();
  build(writer);
  return writer.finish();
};
const update = (kind, inner) =>
  message((w) => w.tag(1, WireType.LengthDelimited).bytes(message((u) => u.tag(kind, WireType.LengthDelimited).bytes(inner))));

function toolCallMessage(execId, call) {
  const mcp = message((w) => {
    w.tag(1, WireType.LengthDelimited).string(`qelvask-${call.name}`);
    w.tag(3, WireType.LengthDelimited).string(call.id);
    w.tag(5, WireType.LengthDelimited).string(call.name);
    for (const [key, value] of Object.entries(call.args ?? {})) {
      const encoded = toBinary(ValueSchema, fromJson(ValueSchema, value));
      w.tag(2, WireType.LengthDelimited).bytes(
        message((e) => e.tag(1, WireType.LengthDelimited).string(key).tag(2, WireType.LengthDelimited).bytes(encoded)),
      );
    }
  });
  const exec = message((w) => {
    w.tag(1, WireType.Varint).uint32(execId);
    w.tag(15, WireType.LengthDelimited).string(`exec-key-${execId}`);
    w.tag(11, WireType.LengthDelimited).bytes(mcp);
  });
  return message((w) => w.tag(2, WireType.LengthDelimited).bytes(exec));
}

function decodeRun(payload) {
  const run = first(fields(payload), 1);
  const request = fields(run.bytes);
  const state = fields(first(request, 1).bytes);
  const selection = fields(first(request, 9).bytes);
  const toolList = fields(first(request, 4)?.bytes ?? new Uint8Array());
  return {
    digests: state.filter((f) => f.number === 1).map((f) => f.bytes),
    conversationId: text(first(request, 5).bytes),
    model: text(first(selection, 1).bytes),
    tools: toolList.map((f) => text(first(fields(f.bytes), 1).bytes)),
  };
}

function serve(stream, headers, rawHeaders) {
  const record = {
    path: headers[':path'],
    headers: rawHeaders,
    heartbeats: 0,
    blobs: {},
    replies: [],
    model: '',
    conversationId: '',
    tools: [],
    requestEnded: false,
  };
  runs.push(record);
  const script = scripts.shift() ?? [];
  stream.on('end', () => {
    record.requestEnded = true;
  });
  stream.on('error', () => {});
  const failure = script[0]?.fail;
  if (failure) {
    const bare = JSON.stringify({ error: failure.error, padding: '' });
    const body = JSON.stringify({ error: failure.error, padding: 'x'.repeat(Math.max(0, failure.size - bare.length)) });
    stream.respond({ ':status': failure.status, 'content-type': 'application/json' });
    stream.end(body);
    return;
  }
  stream.respond({ ':status': 200, 'content-type': 'application/connect+proto' });
  let buffer = Buffer.alloc(0);
  let run = null;
  const blobWaiters = new Map();
  let started = false;

  const play = async () => {
    let execId = 100;
    for (const step of script) {
      if (stream.destroyed || stream.closed) return;
      if (step.fetchBlobs) {
        const waits = run.digests.map((digest, index) => {
          const id = index + 1;
          const wait = new Promise((resolve) => blobWaiters.set(id, resolve));
          const get = message((w) => {
            w.tag(1, WireType.Varint).uint32(id);
            w.tag(2, WireType.LengthDelimited).bytes(message((g) => g.tag(1, WireType.LengthDelimited).bytes(digest)));
          });
          stream.write(envelope(message((w) => w.tag(4, WireType.LengthDelimited).bytes(get))));
          return wait.then((bytes) => {
            record.blobs[hex(digest)] = bytes === null ? null : text(bytes);
          });
        });
        await Promise.all(waits);
      } else if (step.text !== undefined) {
        stream.write(envelope(update(1, message((w) => w.tag(1, WireType.LengthDelimited).string(step.text)))));
      } else if (step.announce !== undefined) {
        stream.write(envelope(update(27, message((w) => w.tag(1, WireType.Varint).uint32(step.announce)))));
      } else if (step.toolCall) {
        stream.write(envelope(toolCallMessage(execId++, step.toolCall)));
      } else if (step.turnEnd) {
        stream.write(
          envelope(
            update(
              14,
              message((w) => w.tag(1, WireType.Varint).uint32(step.turnEnd.input).tag(2, WireType.Varint).uint32(step.turnEnd.output)),
            ),
          ),
        );
      } else if (step.endError) {
        stream.end(envelope(Buffer.from(JSON.stringify({ error: step.endError })), 2));
        return;
      } else if (step.end) {
        stream.end(envelope(Buffer.from('{}'), 2));
        return;
      } else if (step.close) {
        stream.end();
        return;
      }
    }
  };

  stream.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 5) {
      const size = buffer.readUInt32BE(1);
      if (buffer.length < 5 + size) break;
      const payload = new Uint8Array(buffer.subarray(5, 5 + size));
      buffer = buffer.subarray(5 + size);
      const top = fields(payload);
      const kind = top[0]?.number;
      if (kind === 1 && !run) {
        run = decodeRun(payload);
        record.model = run.model;
        record.conversationId = run.conversationId;
        record.tools = run.tools;
        record.digests = run.digests.map(hex);
        if (!started) {
          started = true;
          play().catch((error) => process.stderr.write(`script failed: ${error}\n`));
        }
      } else if (kind === 7) {
        record.heartbeats += 1;
      } else if (kind === 3) {
        const reply = fields(top[0].bytes);
        const id = first(reply, 1)?.value;
        const found = first(reply, 2);
        const inner = found ? fields(found.bytes) : [];
        const data = first(inner, 1);
        const resolve = blobWaiters.get(id);
        if (resolve) resolve(data ? data.bytes : null);
        record.replies.push(`blob ${id}`);
      } else {
        record.replies.push(`field ${kind}`);
      }
    }
  });
}

const agent = http2.createServer();
agent.on('stream', (stream, headers, _flags, rawHeaders) => {
  const pairs = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  serve(stream, headers, pairs);
});

const control = http.createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => (body += chunk));
  request.on('end', () => {
    if (request.method === 'POST' && request.url === '/script') {
      scripts.push(JSON.parse(body));
      response.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    } else if (request.method === 'GET' && request.url === '/runs') {
      response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(runs));
    } else {
      response.writeHead(404).end();
    }
  });
});

await new Promise((resolve) => agent.listen(0, '127.0.0.1', resolve));
await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));
process.stdout.write(`agent ${agent.address().port} control ${control.address().port}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
