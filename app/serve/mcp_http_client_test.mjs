// End-to-end test of MCP over HTTP with the reference MCP client and its Streamable HTTP
// transport: `korvane serve --port 0` with an ACL file, the handshake (2025-03-26 negotiated),
// the nine remote tools, calls that answer what the JSON routes answer, and a restricted token
// that sees only its repositories.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const bin = process.env.KORVANE_BIN;
assert.ok(bin, 'KORVANE_BIN must name the korvane binary');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-mcp-http-'));
const data = path.join(scratch, 'data');
const gitEnv = {
  ...process.env,
  GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com',
  GIT_CONFIG_NOSYSTEM: '1', HOME: scratch,
};
function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}
function repo(name, files) {
  const dir = path.join(scratch, name);
  for (const [p, text] of Object.entries(files)) write(path.join(dir, p), text);
  for (const args of [['init', '-q'], ['add', '-A'], ['commit', '-q', '-m', 'first']]) {
    execFileSync('git', ['-C', dir, ...args], { env: gitEnv });
  }
  execFileSync(bin, ['--data-dir', data, 'index', dir], { env: gitEnv });
}
repo('alpha', {
  'src/config.rs': 'pub fn parse_config(text: &str) -> usize {\n    text.len()\n}\n\n' +
    'pub fn load() -> usize {\n    parse_config("a")\n}\n',
});
repo('beta', { 'app.py': 'def parse_config(text):\n    return len(text)\n' });
const acl = path.join(scratch, 'acl.json');
write(acl, JSON.stringify({
  tokens: { 'admin-tok': { allow: ['*'] }, 'alpha-tok': { allow: ['alph*'], user: 'al' } },
}));

const server = spawn(bin, ['--data-dir', data, 'serve', '--port', '0', '--acl-file', acl], {
  env: { ...gitEnv, KORVANE_LOG: 'error',
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const announced = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('no announcement within 60 s')), 60000);
  readline.createInterface({ input: server.stdout }).once('line', (line) => {
    clearTimeout(timer);
    resolve(line);
  });
  server.once('exit', (code) => reject(new Error(`serve exited with ${code}`)));
});
const match = /^serving on (http:\/\/127\.0\.0\.1:(\d+))$/.exec(announced);
assert.ok(match, announced);
assert.notEqual(match[2], '0');
const base = match[1];

async function connect(token) {
  const transport = new StreamableHTTPClientTransport(new URL(base + '/mcp'), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  let offered = null;
  const send = transport.send.bind(transport);
  transport.send = async (message, options) => {
    if (message.method === 'initialize') offered = message.params.protocolVersion;
    return send(message, options);
  };
  const client = new Client({ name: 'korvane-http-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, offered };
}
async function route(token, p) {
  const r = await fetch(base + p, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(r.status, 200, p);
  return r.json();
}
function text(result) {
  assert.equal(result.isError, undefined);
  return result.content[0].text;
}

try {
  const { client, transport, offered } = await connect('admin-tok');
  assert.equal(offered, '2025-11-25');
  assert.equal(transport.protocolVersion, '2025-03-26');
  assert.deepEqual(client.getServerVersion(), { name: 'korvane', version: '0.1.8' });
  assert.match(client.getInstructions(),
    /^korvane is a shared, pre-built index of 2 repo\(s\): .* Repos: alpha, beta\. Paths/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['code_search', 'semantic_search', 'code_grep',
    'list_files', 'find_symbol', 'who_calls', 'impact_of_symbol', 'file_outline', 'read_span']);

  // JSON-format calls answer what the JSON routes answer.
  const outline = JSON.parse(text(await client.callTool({ name: 'file_outline',
    arguments: { repo: 'alpha', path: 'src/config.rs', format: 'json' } })));
  assert.deepEqual(outline, await route('admin-tok', '/outline?repo=alpha&path=src/config.rs'));
  const impact = JSON.parse(text(await client.callTool({ name: 'impact_of_symbol',
    arguments: { names: ['parse_config'], format: 'json' } })));
  const viaRoute = await route('admin-tok', '/impact/symbol?name=parse_config');
  delete impact.took_ms;
  delete viaRoute.took_ms;
  assert.deepEqual(impact, viaRoute);
  const span = text(await client.callTool({ name: 'read_span',
    arguments: { repo: 'alpha', path: 'src/config.rs', start: 1, end: 2 } }));
  assert.match(span, /parse_config/);
  const search = text(await client.callTool({ name: 'code_search',
    arguments: { query: 'parse_config' } }));
  assert.match(search, /alpha/);
  assert.match(search, /beta/);
  // A refused tool is a JSON-RPC error.
  await assert.rejects(client.callTool({ name: 'recall', arguments: {} }), /unknown tool: recall/);
  await client.close();

  // The restricted token sees alpha only, in the instructions and in every answer.
  const restricted = await connect('alpha-tok');
  assert.match(restricted.client.getInstructions(), /index of 1 repo\(s\): .* Repos: alpha\. Paths/);
  const found = text(await restricted.client.callTool({ name: 'find_symbol',
    arguments: { name: 'parse_config' } }));
  assert.match(found, /alpha/);
  assert.doesNotMatch(found, /beta/);
  const hits = text(await restricted.client.callTool({ name: 'code_search',
    arguments: { query: 'parse_config', format: 'json' } }));
  assert.doesNotMatch(hits, /beta/);
  await restricted.client.close();

  // A wrong token never gets through the handshake.
  await assert.rejects(connect('wrong'));
  console.log('mcp over http: ok');
} finally {
  server.kill('SIGTERM');
  await new Promise((resolve) => server.once('exit', resolve));
  fs.rmSync(scratch, { recursive: true, force: true });
}
