// Reads streams written by qel-interop-streams through the official client
// libraries, served from a local server on 127.0.0.1, and checks that each
// library accepts them and arrives at the answer we assembled. The protobuf
// bytes of the Cursor adapter (qel-interop-cursor) are judged by
// @bufbuild/protobuf, whose own encodings are left in the folder for our reader.
// Usage: node interop.mjs <folder with the streams>
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import { fromBinary, fromJson, toBinary, toJson } from '@bufbuild/protobuf';
import { BinaryReader, WireType } from '@bufbuild/protobuf/wire';
import { ValueSchema } from '@bufbuild/protobuf/wkt';
import { GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';

const dir = process.argv[2];
const read = (name) => readFileSync(join(dir, name), 'utf8');

const streams = [
  [/^\/v1\/responses$/, 'responses.sse'],
  [/^\/v1\/messages$/, 'messages.sse'],
  [/^\/replay\/v1\/messages$/, 'messages-replay.sse'],
  [/^\/from-chat\/v1\/messages$/, 'messages-from-chat.sse'],
  [/^\/from-responses\/v1\/messages$/, 'messages-from-responses.sse'],
  [/^\/v1\/chat\/completions$/, 'chat.sse'],
  [/^\/v1beta\/models\/[^/]+:streamGenerateContent$/, 'gemini.sse'],
];

const server = createServer((request, response) => {
  request.resume();
  request.on('end', () => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const match = streams.find(([pattern]) => pattern.test(path));
    if (request.method !== 'POST' || !match) {
      response.writeHead(404, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ error: { message: `no stream at ${request.method} ${path}` } }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    // Sent in small pieces, so that the libraries put events together across reads.
    const body = Buffer.from(read(match[1]), 'utf8');
    for (let start = 0; start < body.length; start += 97) response.write(body.subarray(start, start + 97));
    response.end();
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;
const common = { apiKey: 'interop', maxRetries: 0, timeout: 20_000 };

const failures = [];
async function check(name, body) {
  try {
    await body();
    console.log(`ok ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAILED ${name}\n${error?.stack ?? error}`);
  }
}

const openai = new OpenAI({ ...common, baseURL: `${base}/v1` });

await check('openai responses.stream reads the Responses stream', async () => {
  const expected = JSON.parse(read('responses.json'));
  const stream = openai.responses.stream({ model: 'm', input: 'hi' });
  let text = '';
  for await (const event of stream) {
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  const final = await stream.finalResponse();
  // The helper adds its own parse results ("parsed", "parsed_arguments") to the items.
  const withoutParsed = JSON.parse(
    JSON.stringify(final.output, (key, value) => (key === 'parsed' || key === 'parsed_arguments' ? undefined : value)),
  );
  assert.deepEqual(withoutParsed, expected.output);
  assert.equal(final.id, expected.id);
  assert.equal(final.status, 'completed');
  assert.deepEqual(
    final.output.map((item) => item.type),
    ['reasoning', 'message', 'function_call', 'function_call'],
  );
  assert.equal(text, 'Reading now — 好.');
});

const anthropicCases = [
  ['the live Messages stream of a Messages upstream', '', 'messages.json', /^msg_stream_[0-9]+$/],
  ['the replayed Messages answer', '/replay', 'messages.json', null],
  ['the live Messages stream of a Chat upstream', '/from-chat', 'messages-from-chat.json', /^msg_stream_[0-9]+$/],
  [
    'the live Messages stream of a Responses upstream (a subscription account)',
    '/from-responses',
    'messages-from-responses.json',
    /^msg_stream_[0-9]+$/,
  ],
];
for (const [name, prefix, answerFile, liveId] of anthropicCases) {
  await check(`anthropic messages.stream reads ${name}`, async () => {
    const expected = JSON.parse(read(answerFile));
    const anthropic = new Anthropic({ ...common, baseURL: base + prefix });
    const stream = anthropic.messages.stream({
      model: 'claude-x',
      max_tokens: 100,
      messages: [{ role: 'user', content: 'hi' }],
    });
    const final = await stream.finalMessage();
    // Only text and tool uses reach a Messages client.
    const sent = expected.content.filter((block) => block.type === 'text' || block.type === 'tool_use');
    const shape = ({ type, text, id, name, input }) => ({ type, text, id, name, input });
    assert.deepEqual(final.content.map(shape), sent.map(shape));
    assert.equal(final.content.filter((block) => block.type === 'tool_use').length, 2);
    assert.equal(final.stop_reason, 'tool_use');
    // The live message is named before the answer is known.
    if (liveId) assert.match(final.id, liveId);
    else assert.equal(final.id, expected.id);
    for (const key of ['input_tokens', 'output_tokens']) assert.ok(Number.isInteger(final.usage[key]), key);
    assert.equal(final.usage.output_tokens, expected.usage.output_tokens);
  });
}

await check('openai chat.completions.stream reads the Chat chunks', async () => {
  const stream = openai.chat.completions.stream({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
  const final = await stream.finalChatCompletion();
  const message = final.choices[0].message;
  assert.equal(message.content, 'Reading now — 好.');
  assert.equal(final.choices[0].finish_reason, 'tool_calls');
  assert.deepEqual(
    message.tool_calls.map((call) => [call.id, call.function.name, JSON.parse(call.function.arguments)]),
    [
      ['call_r', 'read_file', { path: 'a.txt' }],
      ['call_s', 'shell', { cmd: 'pwd' }],
    ],
  );
});

await check('google genai generateContentStream reads the Gemini frames', async () => {
  const ai = new GoogleGenAI({ apiKey: 'interop', httpOptions: { baseUrl: base, timeout: 20_000 } });
  const stream = await ai.models.generateContentStream({ model: 'gemini-x', contents: 'hi' });
  let text = '';
  const calls = [];
  for await (const chunk of stream) {
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (typeof part.text === 'string' && !part.thought) text += part.text;
      if (part.functionCall) calls.push([part.functionCall.name, part.functionCall.args]);
    }
  }
  assert.equal(text, 'Reading now — 好.');
  assert.deepEqual(calls, [
    ['read_file', { path: 'a.txt' }],
    ['shell', { cmd: 'pwd' }],
  ]);
});

const fromHex = (hex) => new Uint8Array(Buffer.from(hex, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

await check('bufbuild reads our google.protobuf.Value encodings as the same JSON', async () => {
  const cases = JSON.parse(read('cursor-values.json'));
  assert.ok(cases.length > 10);
  for (const { hex, json } of cases) {
    const value = fromBinary(ValueSchema, fromHex(hex));
    assert.deepEqual(toJson(ValueSchema, value), json, JSON.stringify(json));
    // The same bytes as bufbuild's own, apart from the order of Struct entries.
    const sorted = (v) =>
      Array.isArray(v)
        ? v.map(sorted)
        : v && typeof v === 'object'
          ? Object.fromEntries(Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))).map((k) => [k, sorted(v[k])]))
          : v;
    assert.equal(toHex(toBinary(ValueSchema, fromJson(ValueSchema, sorted(json)))), hex, JSON.stringify(json));
  }
});

// Values bufbuild writes, for qel-interop-cursor to read back after this script.
{
  let deep = 'bottom';
  for (let level = 0; level < 64; level += 1) deep = level % 2 ? { [`l${level}`]: deep } : [deep];
  const values = [
    null,
    true,
    false,
    0,
    -1.5,
    2 ** 53,
    1e-7,
    '',
    'Grüße — 你好 😀',
    [],
    {},
    [1, [2, [3]], { a: null }],
    { zeta: 'z', alpha: [true, 'x'], ä: 1, '': {} },
    { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
    deep,
  ];
  const encoded = values.map((json) => ({ hex: toHex(toBinary(ValueSchema, fromJson(ValueSchema, json))), json }));
  writeFileSync(join(dir, 'cursor-values-bufbuild.json'), JSON.stringify(encoded));
}

await check('bufbuild lists the fields of our ToolDefinition in their order', async () => {
  const { hex, tool } = JSON.parse(read('cursor-tool.json'));
  const reader = new BinaryReader(fromHex(hex));
  const fields = [];
  while (reader.pos < reader.len) {
    const [number, wireType] = reader.tag();
    assert.equal(wireType, WireType.LengthDelimited, `field ${number}`);
    fields.push([number, reader.bytes()]);
  }
  const text = (bytes) => new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  const { name, description, parameters } = tool.function;
  assert.deepEqual(
    fields.map(([number]) => number),
    [1, 2, 3, 4, 5, 6],
  );
  assert.equal(text(fields[0][1]), name);
  assert.equal(text(fields[1][1]), description);
  assert.deepEqual(toJson(ValueSchema, fromBinary(ValueSchema, fields[2][1])), parameters);
  assert.equal(text(fields[3][1]), 'qelvask');
  assert.equal(text(fields[4][1]), name);
  assert.deepEqual(JSON.parse(text(fields[5][1])), parameters);
});

server.close();
if (failures.length > 0) {
  console.log(`${failures.length} interop check(s) failed`);
  process.exit(1);
}
