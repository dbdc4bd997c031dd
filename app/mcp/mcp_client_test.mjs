// End-to-end test of `korvane mcp` with the reference MCP client: the handshake, the tool table
// (each input schema compiled strictly and checked against sample arguments), every tool in text
// and JSON, the error paths, edits seen by the very next call, and a clean close.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const bin = process.env.KORVANE_BIN;
assert.ok(bin, 'KORVANE_BIN must name the korvane binary');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-mcp-'));
const data = path.join(scratch, 'data');
const alpha = path.join(scratch, 'alpha');
const beta = path.join(scratch, 'beta');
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
function git(dir, ...args) {
  return execFileSync('git', ['-C', dir, ...args], { env: gitEnv, encoding: 'utf8' });
}
function korvane(...args) {
  return execFileSync(bin, ['--data-dir', data, ...args], { env: gitEnv, encoding: 'utf8' });
}

write(path.join(alpha, 'src/config.rs'),
  'pub fn parse_config(text: &str) -> usize {\n    text.len()\n}\n\n' +
  'pub fn load() -> usize {\n    parse_config("a")\n}\n');
write(path.join(alpha, 'src/sub/util.rs'), 'pub fn helper() -> usize {\n    crate::load()\n}\n');
write(path.join(alpha, 'README.md'), '# Alpha\n\nparse_config reads the settings.\n');
write(path.join(beta, 'app.py'),
  'def parse_config(text):\n    return len(text)\n\n\ndef main():\n    return parse_config("x")\n');
for (const dir of [alpha, beta]) {
  git(dir, 'init', '-q');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'first');
}
korvane('index', alpha);
korvane('index', beta);
korvane('embed');
// Edits made before the session starts: an untracked file and an uncommitted change.
write(path.join(alpha, 'src/pending.rs'), 'pub fn pending_before_start() -> usize {\n    1\n}\n');
write(path.join(alpha, 'README.md'), '# Alpha\n\nparse_config reads the settings (edited).\n');

// A reranker on 127.0.0.1 that puts the helper of src/sub/util.rs first: scores 0.9 for it, 0.1
// for every other document, and only for the documents it names.
const reranked = [];
const reranker = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    const ask = JSON.parse(body);
    reranked.push({ url: req.url, model: ask.model, query: ask.query });
    const results = ask.documents.map((d, index) =>
      ({ index, relevance_score: d.startsWith('src/sub/util.rs\n') ? 0.9 : 0.1 }));
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ results }));
  });
});
await new Promise((resolve) => reranker.listen(0, '127.0.0.1', resolve));

const transport = new StdioClientTransport({
  command: bin,
  args: ['--data-dir', data, 'mcp'],
  cwd: alpha,
  // Leak checking at exit takes long enough in a sanitizer build to blur the close timing; the
  // library tests check leaks in process.
  env: {
    ...gitEnv,
    KORVANE_LOG: 'error',
    KORVANE_RERANK_BASE: `http://127.0.0.1:${reranker.address().port}`,
    KORVANE_RERANK_MODEL: 'stub-rerank',
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':'),
  },
  stderr: 'pipe',
});
// Record the handshake as it crosses the wire.
let offered = null;
const send = transport.send.bind(transport);
transport.send = async (message) => {
  if (message.method === 'initialize') offered = message.params.protocolVersion;
  return send(message);
};
// The server's own errors (a sanitizer report, say) are shown when the test fails.
let serverErrors = '';
transport.stderr.on('data', (chunk) => { serverErrors += chunk; });
process.on('exit', (status) => {
  if (status !== 0 && serverErrors) console.error(`korvane mcp wrote to stderr:\n${serverErrors}`);
});
const client = new Client({ name: 'korvane-test', version: '1.0.0' });
await client.connect(transport);
const answered = client.getServerVersion();

assert.equal(offered, '2025-11-25');
// The handshake gives the version --version prints ("korvane 0.1.8").
const printed = execFileSync(bin, ['--version'], { encoding: 'utf8' }).trim().split(' ')[1];
assert.deepEqual(answered, { name: 'korvane', version: printed });
const instructions = client.getInstructions();
assert.match(instructions, /^korvane is a pre-built index of 2 repo\(s\), \d+ files: /);
assert.match(instructions, /Indexed repos: alpha, beta\. Paths are repo-relative\. You are in repo "alpha"/);
assert.equal(instructions.split('\n').length, 3);

// The tool table.
const { tools } = await client.listTools();
assert.equal(tools.length, 13);
assert.deepEqual(tools.map((t) => t.name), [
  'code_search', 'semantic_search', 'code_grep', 'list_files', 'find_symbol', 'who_calls',
  'index_stats', 'recall', 'refresh_index', 'impact_of_symbol', 'impact_of_diff', 'file_outline',
  'read_span',
]);
const samples = {
  code_search: { query: 'parse_config', limit: 5, lines: 2, mode: 'lexical' },
  semantic_search: { query: 'reading settings', k: 3 },
  code_grep: { pattern: 'fn \\w+', repo: 'alpha', path: 'src', head_limit: 3 },
  list_files: { pattern: '**/*.rs', repo: 'alpha', limit: 10 },
  find_symbol: { name: 'parse_config' },
  who_calls: { name: 'parse_config', repo: 'beta' },
  index_stats: {},
  recall: { query: 'what did we decide', brief: true },
  refresh_index: { repo: 'beta', embed: false, worktree: true },
  impact_of_symbol: { names: ['parse_config'], depth: 2, max_sites: 50 },
  impact_of_diff: { repo: 'alpha', base: 'HEAD' },
  file_outline: { repo: 'alpha', path: 'src/config.rs' },
  read_span: { repo: 'alpha', path: 'src/config.rs', start: 1, end: 3 },
};
const ajv = new Ajv2020({ strict: true });
for (const t of tools) {
  assert.equal(JSON.stringify(t.inputSchema).includes('"default"'), false, t.name);
  const validate = ajv.compile(t.inputSchema);
  assert.ok(validate(samples[t.name]), `${t.name}: ${JSON.stringify(validate.errors)}`);
}

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1, name);
  assert.equal(r.content[0].type, 'text', name);
  return r.content[0].text;
}
async function callError(name, args) {
  try {
    await client.callTool({ name, arguments: args });
  } catch (e) {
    return { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, '') };
  }
  assert.fail(`${name} ${JSON.stringify(args)} did not fail`);
}

// The first call of the session sees the working tree as it is.
async function expectWorkingTree(when) {
  assert.match(await call('code_grep', { pattern: 'pending_before_start' }),
    /^alpha:src\/pending\.rs\n  1: pub fn pending_before_start/, when);
  assert.equal(await call('read_span', { repo: 'alpha', path: 'README.md', start: 3, end: 3 }),
    'alpha:README.md L3-3\n3\tparse_config reads the settings (edited).', when);
  assert.match(await call('find_symbol', { name: 'pending_before_start' }),
    /^alpha:src\/pending\.rs\n  1-3: pub fn pending_before_start/, when);
  assert.match(await call('list_files', { repo: 'alpha', pattern: '**/pending.rs' }),
    /alpha:src\/ pending\.rs/, when);
}
await expectWorkingTree('first call');

// Every tool in text and JSON.
for (const t of tools) {
  for (const format of ['text', 'json']) {
    const args = { ...samples[t.name], format };
    const text = await call(t.name, args);
    if (format === 'json' && t.name !== 'recall') JSON.parse(text);  // brief recall is text
    else assert.ok(text.length > 0, t.name);
  }
}
const search = await call('code_search', { query: 'parse_config' });
assert.match(search, /^alpha:src\/config\.rs\n  1: pub fn parse_config/);
// The semantic searches, the current repository first.
const sem = JSON.parse(await call('semantic_search', { query: 'parse the config text', k: 2, format: 'json' }));
assert.equal(sem.hits.length, 2);
assert.equal(sem.hits[0].repo, 'alpha');
// Hybrid with rerank: the stub's favourite leads the current repository's hits with its score.
const hybrid = JSON.parse(await call('code_search',
  { query: 'parse config load helper', mode: 'hybrid', rerank: true, format: 'json' }));
assert.equal(hybrid.hits[0].hit.repo, 'alpha');
assert.equal(hybrid.hits[0].hit.path, 'src/sub/util.rs');
assert.ok(Math.abs(hybrid.hits[0].rerank_score - 0.9) < 1e-6, JSON.stringify(hybrid.hits[0]));
assert.ok(hybrid.hits.every((h) => h.rerank_score !== null && h.rrf > 0));
assert.deepEqual(reranked.at(-1), { url: '/rerank', model: 'stub-rerank', query: 'parse config load helper' });
const span = await call('read_span', { repo: 'alpha', path: 'alpha:src/config.rs', start: 5 });
assert.equal(span, 'alpha:src/config.rs L5-7\n5\tpub fn load() -> usize {\n\t    parse_config("a")\n7\t}');
const outline = JSON.parse(await call('file_outline', { repo: 'alpha', path: 'src/config.rs', format: 'json' }));
assert.deepEqual(outline.items.map((i) => i.name), ['parse_config', 'load']);
const defs = await call('find_symbol', { name: 'parse_config' });
assert.match(defs, /^alpha:src\/config\.rs\n  1-3: pub fn parse_config/);

const stats = await call('index_stats', {});
assert.match(stats, /^2 repos, \d+ files, .* source, \d+ shards?, index /);
assert.match(stats, /\ncurrent repo \(this session's working directory\): alpha/);
const statsJson = JSON.parse(await call('index_stats', { format: 'json' }));
assert.deepEqual(statsJson.repos_detail.map((r) => r.name).sort(), ['alpha', 'beta']);
assert.equal(await call('recall', { brief: true, all_projects: true }),
  'no session cards match (try recall without brief)');

// A commit in another repository is picked up by refresh_index and searchable at once.
write(path.join(beta, 'extra.py'), 'def freshly_committed():\n    return 1\n');
git(beta, 'add', '-A');
git(beta, 'commit', '-q', '-m', 'second');
const refreshed = await call('refresh_index', { repo: 'beta', worktree: false });
assert.match(refreshed, /^beta: \+1 -0 =1 \(\d+ ms\)\n-- 1 repo checked, 1 changed, \d+ chunks embedded, index reloaded/);
assert.match(await call('code_search', { query: 'freshly_committed' }), /^beta:extra\.py\n  1: def freshly_committed/);

// Error paths: code and message.
const errors = [
  ['no_such_tool', {}, -32602, 'unknown tool: no_such_tool'],
  ['code_search', {}, -32602, "missing or invalid 'query' parameter"],
  ['code_search', { query: 'x', limit: 0 }, -32602, "'limit' must be a positive integer"],
  ['code_search', { query: 'x', mode: 'Hybrid' }, -32602, "invalid mode 'Hybrid' (expected lexical|semantic|hybrid|bm25)"],
  ['code_search', { query: 'x', fusion: 'combmnz' }, -32602, 'fusion requires mode=hybrid'],
  ['code_search', { query: 'x', rerank: true }, -32602, 'rerank=true requires mode=hybrid'],
  ['code_search', { query: '/(/' }, -32602, 'invalid query: invalid regex /(/ at byte 0: unclosed group'],
  ['code_search', { query: 'x', format: 'JSON' }, -32602, '\'format\' must be "text" or "json"'],
  ['code_grep', { pattern: '[' }, -32602, 'invalid pattern: invalid regex /[/ at byte 0: unclosed character class'],
  ['list_files', { pattern: 5 }, -32602, "'pattern' must be a string"],
  ['find_symbol', { name: '' }, -32602, "missing or invalid 'name' parameter"],
  ['who_calls', { name: 'x', repo: 3 }, -32602, "'repo' must be a string"],
  ['read_span', { repo: 'alpha', path: 'config.rs' }, -32602, 'alpha:config.rs is not indexed; did you mean src/config.rs'],
  ['read_span', { repo: 'alpha', path: 'src/config.rs', start: 0 }, -32602, "'start' must be a positive integer"],
  ['impact_of_symbol', { names: [] }, -32602, "'names' must contain at least one symbol"],
  ['impact_of_symbol', { names: ['a', 3] }, -32602, "'names' must be an array of strings"],
  ['impact_of_symbol', { names: 'a', depth: 0 }, -32602, "'depth' must be a positive integer"],
  ['impact_of_diff', { repo: 'nope' }, -32602, "repo 'nope' is not registered here; pass 'diff' text explicitly"],
  ['impact_of_diff', { repo: 'alpha', base: '--output=/tmp/x' }, -32602, "'base' must be a revision, not an option"],
  ['impact_of_diff', { repo: 'alpha', base: 'no-such-rev' }, -32603, null],
  ['impact_of_diff', { repo: 'alpha', diff: 'fixed the parser\n' }, -32602, "'diff' is not a unified diff (no file header and no hunk)"],
  ['refresh_index', { repo: '../alpha' }, -32602, "'repo' must be a repository name"],
  ['refresh_index', { embed: 'yes' }, -32602, "'embed' must be a boolean"],
  ['refresh_index', { repo: 'nope' }, -32602, "repo 'nope' is not registered"],
  ['code_grep', { pattern: 'parse_config', repo: 'nope' }, -32602, "repo 'nope' is not indexed"],
  ['find_symbol', { name: 'parse_config', repo: 'nope' }, -32602, "repo 'nope' is not indexed"],
  ['who_calls', { name: 'parse_config', repo: 'nope' }, -32602, "repo 'nope' is not indexed"],
  ['list_files', { repo: 'nope' }, -32602, "repo 'nope' is not indexed"],
  ['file_outline', { repo: 'nope', path: 'src/config.rs' }, -32602, "repo 'nope' is not indexed"],
  ['code_grep', { pattern: 'x', repo: 123 }, -32602, "'repo' must be a string"],
  ['code_grep', { pattern: 'x', repo: ['alpha'] }, -32602, "'repo' must be a string"],
  ['code_grep', { pattern: 'x', head_limit: -1 }, -32602, "'head_limit' must be a non-negative integer"],
  ['code_grep', { pattern: 'x', head_limit: 'str' }, -32602, "'head_limit' must be a non-negative integer"],
  ['recall', { query: 'x', all_projects: 'yes' }, -32602, "'all_projects' must be a boolean"],
  ['recall', { brief: false }, -32602, "missing or invalid 'query' parameter"],
];
for (const [name, args, code, message] of errors) {
  const e = await callError(name, args);
  assert.equal(e.code, code, `${name} ${JSON.stringify(args)}: ${e.message}`);
  if (message !== null) assert.equal(e.message, message);
  else assert.match(e.message, /^git diff failed: /);
}

// An edit is seen by the very next call.
for (let i = 0; i < 50; i++) {
  const token = `fresh_token_${i}_${Date.now()}`;
  write(path.join(alpha, 'src/live.rs'), `pub fn ${token}() {}\n`);
  const text = await call('code_search', { query: token });
  assert.match(text, new RegExp(`^alpha:src/live\\.rs\\n  1: pub fn ${token}`), `round ${i}`);
}
// Another process indexes every repository from its last commit: the session's current
// repository is its working tree again at the next call.
korvane('reindex', '--all');
await expectWorkingTree('after reindex --all');

// A renamed directory is listed under its new name.
fs.renameSync(path.join(alpha, 'src/sub'), path.join(alpha, 'src/moved'));
const listing = await call('list_files', { repo: 'alpha' });
assert.match(listing, /alpha:src\/moved\/ util\.rs/);
assert.doesNotMatch(listing, /src\/sub\//);

// Close: the server ends on end of input with status 0 and leaves no lock file. The client ends
// stdin, sends SIGTERM after 2 s and SIGKILL after 4 s: a signal here means the server hung. The
// time is reported, not asserted (it depends on the machine's load; bench/mcp_bench.py measures).
const child = transport._process;
const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
const t0 = Date.now();
await client.close();
const { code, signal } = await exited;
assert.equal(signal, null);
assert.equal(code, 0);
const closeMs = Date.now() - t0;
console.log(`server closed ${closeMs} ms after end of input`);
const locks = fs.readdirSync(path.join(data, 'repos')).filter((f) => f.endsWith('.lock'))
  // planes.lock is a lock held by flock: its file stays, unheld, between writers.
  .concat(fs.readdirSync(data).filter((f) => f.endsWith('.lock') && f !== 'planes.lock'));
assert.deepEqual(locks, []);

reranker.close();
fs.rmSync(scratch, { recursive: true, force: true });
console.log('1 passed, 0 failed');
