// spotra-mcp driven by the MCP SDK's own client over stdio: the handshake, ping, the listings,
// the tool catalogue and the argument failures of tool calls. No models are needed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { passedOn } from './server_env.mjs';
import { LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';
import { EXPECTED_TOOLS, INSTRUCTIONS } from './catalogue.mjs';

const exe = process.env.SPOTRA_MCP_EXE;
if (!exe) throw new Error('SPOTRA_MCP_EXE must name the spotra-mcp binary');

let home;
let client;
let transport;
const sent = [];
const received = [];

// Records every message in both directions.
function recording(t) {
  const send = t.send.bind(t);
  t.send = async (message) => {
    sent.push(message);
    return send(message);
  };
  let handler;
  Object.defineProperty(t, 'onmessage', {
    get: () => handler && ((m) => { received.push(m); handler(m); }),
    set: (fn) => { handler = fn; },
  });
  return t;
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'spotra-e2e-'));
  transport = recording(new StdioClientTransport({
    command: exe,
    // No model folder anywhere: LOCALAPPDATA is an empty folder of our own.
    env: { HOME: home, LOCALAPPDATA: home, ...passedOn(process.env) },
    stderr: 'pipe',
  }));
  client = new Client({ name: 'spotra-e2e', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  try {
    await client?.close();
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('initialize echoes the client protocol version and names the server', () => {
  const init = sent.find((m) => m.method === 'initialize');
  assert.equal(init.params.protocolVersion, LATEST_PROTOCOL_VERSION);
  const answer = received.find((m) => m.id === init.id);
  assert.equal(answer.result.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.deepEqual(answer.result.capabilities, { tools: { listChanged: false } });
  assert.deepEqual(client.getServerVersion(), { name: 'korvane-spotra', version: '0.1.0' });
  assert.equal(client.getInstructions(), INSTRUCTIONS);
});

test('ping and the empty listings', async () => {
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(await client.listPrompts(), { prompts: [] });
  assert.deepEqual(await client.listResources(), { resources: [] });
});

test('listTools is the catalogue', async () => {
  assert.deepEqual(await client.listTools(), { tools: EXPECTED_TOOLS });
  assert.deepEqual(await client.listTools(), { tools: EXPECTED_TOOLS });
});

test('an unknown tool raises -32602', async () => {
  await assert.rejects(client.callTool({ name: 'Find_objects', arguments: {} }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, -32602);
    assert.match(err.message, /unknown tool: Find_objects/);
    return true;
  });
});

test('bad arguments give isError results with their texts', async () => {
  const file = join(home, 'notes.txt');
  writeFileSync(file, 'hello');
  const missing = join(home, 'missing.png');
  const cases = [
    ['find_objects', {}, 'missing required argument: path'],
    ['find_objects', { path: 5, object: 'cat' }, 'missing required argument: path'],
    ['cut_out_object', { path: missing, object: 'cat' }, `file not found: ${missing}`],
    ['find_objects', { path: home, object: 'cat' }, `file not found: ${home}`],
    ['find_objects', { path: file }, 'missing required argument: object'],
    ['cut_out_object', { path: file, object: 'cat', region: [0.5, 0.5, 0.2] },
      'region must be 4 numbers: [center_x, center_y, width, height]'],
    ['cut_out_object', { path: file, object: '../cat' }, 'object text cannot be used in a file name: ../cat'],
    // Arguments pass, so the models are looked for: there are none.
    ['find_objects', { path: file, object: 'cat' },
      'the Spotra models are not installed. Open the Korvane Spotra app once and let it download its models, then retry.'],
  ];
  for (const [name, args, text] of cases) {
    const result = await client.callTool({ name, arguments: args });
    assert.deepEqual(result, { content: [{ type: 'text', text }], isError: true }, `${name} ${JSON.stringify(args)}`);
  }
});
