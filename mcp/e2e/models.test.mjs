// spotra-mcp with the generated stand-in models (engine/testdata/make_test_models.py), driven by
// the MCP SDK's client: find_objects and cut_out_object answers, cut-out files, and a failed load
// retried on the next call. On a uniform (200, 100, 50) image, "red car" scores 0.57 and 0.47 and
// a text prompt's box is the middle half of the image.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, copyFileSync, existsSync, rmSync }
  from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { passedOn } from './server_env.mjs';

const exe = process.env.SPOTRA_MCP_EXE;
const models = process.env.SPOTRA_TEST_MODELS;
if (!exe || !models) throw new Error('SPOTRA_MCP_EXE and SPOTRA_TEST_MODELS must be set');
// The path the server names for `name` inside the folder it was given: the Windows server (run
// through wine on these Linux paths) joins with its own separator.
const windows = process.env.SPOTRA_MCP_SYSTEM === 'Windows';
const separator = windows ? '\\' : '/';
const serverPath = (folder, name) => folder + separator + name;

let dir;
let image;

// A 24-bit BMP of one colour.
function writeBmp(path, width, height, [r, g, b]) {
  const rowSize = Math.ceil((width * 3) / 4) * 4;
  const buf = Buffer.alloc(54 + rowSize * height);
  buf.write('BM', 0);
  buf.writeUInt32LE(buf.length, 2);
  buf.writeUInt32LE(54, 10);
  buf.writeUInt32LE(40, 14);
  buf.writeInt32LE(width, 18);
  buf.writeInt32LE(height, 22);
  buf.writeUInt16LE(1, 26);
  buf.writeUInt16LE(24, 28);
  buf.writeUInt32LE(rowSize * height, 34);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = 54 + y * rowSize + x * 3;
      buf[o] = b; buf[o + 1] = g; buf[o + 2] = r;
    }
  }
  writeFileSync(path, buf);
}

// Width, height and colour type from a PNG's header.
function pngHeader(path) {
  const b = readFileSync(path);
  assert.equal(b.subarray(1, 4).toString(), 'PNG');
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20), bitDepth: b[24], colorType: b[25] };
}

async function connect(modelDir) {
  const client = new Client({ name: 'spotra-e2e', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: exe,
    env: { SPOTRA_MODEL_DIR: modelDir, HOME: dir, LOCALAPPDATA: dir, ...passedOn(process.env) },
    stderr: 'pipe',
  }));
  return client;
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

let client;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'spotra-e2e-models-'));
  image = join(dir, 'street.bmp');
  writeBmp(image, 64, 48, [200, 100, 50]);
  client = await connect(join(models, 'fp16'));
});

after(async () => {
  try {
    await client?.close();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('find_objects answers with scores and pixel boxes', async () => {
  let r = await client.callTool({ name: 'find_objects', arguments: { path: image, object: 'red car' } });
  assert.equal(r.isError, false);
  assert.equal(text(r),
    "Found 1 instance(s) of 'red car':\n#1: score 0.57, bounding box px [left 16, top 12, right 48, bottom 36]\n" +
    'Image size: 64x48');
  r = await client.callTool({
    name: 'find_objects',
    arguments: { path: image, object: 'red car', min_score: 0.4, region: [0.5, 0.5, 0.25, 0.5] },
  });
  assert.equal(text(r),
    "Found 2 instance(s) of 'red car':\n" +
    '#1: score 0.57, bounding box px [left 24, top 12, right 40, bottom 36]\n' +
    '#2: score 0.47, bounding box px [left 24, top 12, right 40, bottom 36]\n' +
    'Image size: 64x48');
  r = await client.callTool({ name: 'find_objects', arguments: { path: image, object: 'red car', min_score: 1 } });
  assert.equal(r.isError, true);
  assert.equal(text(r),
    "no 'red car' was found in the image (confidence cutoff 1). Try different words or a lower min_score.");
});

test('cut_out_object writes one PNG per instance', async () => {
  const out = join(dir, 'one');
  let r = await client.callTool({ name: 'cut_out_object', arguments: { path: image, object: 'red car', output_dir: out } });
  const file = join(out, 'street (red car).png');
  assert.equal(text(r), `Cut out 1 instance(s) of 'red car':\n${serverPath(out, 'street (red car).png')} (score 0.57)`);
  // Box [16, 12, 48, 36] widened by 4 pixels on every side; 8-bit RGBA.
  assert.deepEqual(pngHeader(file), { width: 40, height: 32, bitDepth: 8, colorType: 6 });

  const many = 'a b c d e f g h i j k';
  r = await client.callTool({
    name: 'cut_out_object',
    arguments: { path: image, object: many, min_score: 0, output_dir: join(dir, 'many') },
  });
  const lines = text(r).split('\n');
  assert.equal(lines[0], `Cut out 11 instance(s) of '${many}':`);
  for (let k = 1; k <= 11; k++) {
    assert.ok(existsSync(join(dir, 'many', `street (${many} ${k}).png`)), `file ${k}`);
    assert.ok(lines[k].startsWith(serverPath(join(dir, 'many'), `street (${many} ${k}).png`) + ' (score '), lines[k]);
  }
});

test('a folder at a cut-out name stops the run there', async () => {
  const out = join(dir, 'blocked');
  const object = 'red car on a street';
  mkdirSync(join(out, `street (${object} 2).png`), { recursive: true });
  const r = await client.callTool({ name: 'cut_out_object', arguments: { path: image, object, min_score: 0, output_dir: out } });
  assert.equal(r.isError, true);
  // The system's text: Linux's for EISDIR; Windows refuses the rename over a folder as access denied.
  assert.match(text(r), windows ? /^.+ \(os error 5\)$/ : /^Is a directory \(os error 21\)$/);
  assert.ok(existsSync(join(out, `street (${object} 1).png`)));
  assert.ok(!existsSync(join(out, `street (${object} 3).png`)));
});

test('object texts with path syntax are refused and create nothing', async () => {
  const out = join(dir, 'refused');
  for (const object of ['../escape', 'car/truck', 'car\\truck']) {
    const r = await client.callTool({ name: 'cut_out_object', arguments: { path: image, object, output_dir: out } });
    assert.equal(r.isError, true);
    assert.equal(text(r), `object text cannot be used in a file name: ${object}`);
  }
  assert.ok(!existsSync(out));
});

test('a failed load is tried again on the next call', async () => {
  const modelDir = join(dir, 'downloading');
  mkdirSync(modelDir);
  const late = await connect(modelDir);
  try {
    let r = await late.callTool({ name: 'find_objects', arguments: { path: image, object: 'red car' } });
    assert.equal(text(r), `model file not found: ${serverPath(modelDir, 'sam3_image_encoder.onnx')}`);
    for (const name of readdirSync(join(models, 'fp16'))) copyFileSync(join(models, 'fp16', name), join(modelDir, name));
    r = await late.callTool({ name: 'find_objects', arguments: { path: image, object: 'red car' } });
    assert.equal(r.isError, false, text(r));
  } finally {
    await late.close();
  }
});
