// The web console in headless Chromium against the real program: what an operator sees on
// each page, the table browser's search, sort and paging, the live log and the version reset.
// Usage: node console_browser.js <QuillmereSync> <screenshot folder>
'use strict';

const assert = require('assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [program, shots] = process.argv.slice(2);
if (!program || !shots) {
  console.error('usage: node console_browser.js <QuillmereSync> <screenshot folder>');
  process.exit(2);
}
const WAIT_MS = 15000;

// The whole run is bounded; a hang fails the test instead of holding ctest.
const watchdog = setTimeout(() => { console.error('console_browser: timed out'); cleanup(); process.exit(1); }, 180000);

let server = null;
let browser = null;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qs-browser-'));

function cleanup() {
  if (server && server.exitCode === null) server.kill('SIGKILL');
  fs.rmSync(home, { recursive: true, force: true });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An installed copy in a folder of its own: instance/ and uploads/ land beside it.
function install() {
  const from = path.dirname(program);
  for (const f of ['QuillmereSync', 'libapp.so']) fs.copyFileSync(path.join(from, f), path.join(home, f));
  fs.chmodSync(path.join(home, 'QuillmereSync'), 0o755);
  fs.mkdirSync(path.join(home, 'templates'));
  fs.copyFileSync(path.join(from, 'templates', 'dashboard.html'), path.join(home, 'templates', 'dashboard.html'));
}

async function startServer(port) {
  const env = { ...process.env };
  for (const k of ['QUILLMERE_DB', 'QUILLMERE_UPLOAD', 'QUILLMERE_PORT', 'QUILLMERE_HOST']) delete env[k];
  server = spawn(path.join(home, 'QuillmereSync'), ['-p', String(port), '-H', '127.0.0.1', '--no-gui'],
    { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const deadline = Date.now() + WAIT_MS * 2;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error('server exited with ' + server.exitCode);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/api/system/sync_password`);
      if (res.ok) return;
    } catch (e) { /* not listening yet */ }
    await sleep(100);
  }
  throw new Error('server did not answer in time');
}

async function api(base, method, route, body, headers = {}) {
  const res = await fetch(base + route, {
    method, headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${method} ${route}: ${text}`);
  return JSON.parse(text);
}

// A note's content far longer than a cell shows at first.
const LONG = '长文本 <i>&</i> ' + 'abcdefghij '.repeat(120) + '最后一句 END';

// 2 folders, 20 notes (5 with a Chinese title, one with a long content), 2 tags and 3 links,
// pushed like a client.
async function seed(base) {
  const lock = await api(base, 'POST', '/api/sync/lock/acquire', { client_id: 'browser-test' });
  const notes = [];
  const titles = ['Cherry', 'apple', 'Banana', '苹果笔记', 'date'];
  for (let i = 1; i <= 20; i++) {
    notes.push({ id: `n${String(i).padStart(2, '0')}`, title: `${titles[i % 5]} ${i}`, content: `正文 <b>${i}</b>`,
      folder_id: i % 2 ? 'f1' : 'f2', version: 0 });
  }
  const body = {
    folders: [{ id: 'f1', title: '工作', version: 0 }, { id: 'f2', title: 'Home & Garden', version: 0 }],
    notes,
    tags: [{ id: 't1', name: '重要', version: 0 }, { id: 't2', name: 'todo', version: 0 }],
    note_tags: [{ note_id: 'n01', tag_id: 't1' }, { note_id: 'n02', tag_id: 't1' }, { note_id: 'n03', tag_id: 't2' }],
  };
  notes[4].content = LONG;
  await api(base, 'POST', '/api/sync/push', body, { 'X-Push-Lock-Token': lock.token });
  await api(base, 'POST', '/api/sync/lock/release', {}, { 'X-Push-Lock-Token': lock.token });
  return 2 + 20 + 2 + 3;
}

async function stats(page) {
  const out = {};
  for (const k of ['notes', 'folders', 'tags', 'resources', 'change_logs', 'max_version', 'today_changelog_count'])
    out[k] = (await page.textContent(`#stat-${k}`)).trim();
  return out;
}

const column = (page, i) => page.$$eval('#data-table tbody tr', (rows, i) =>
  rows.filter((r) => !r.querySelector('td.empty')).map((r) => r.children[i].textContent), i);

function sorted(list, desc) {
  const bytes = (s) => Buffer.from(s, 'utf8');
  for (let i = 1; i < list.length; i++) {
    const c = Buffer.compare(bytes(list[i - 1]), bytes(list[i]));
    if (desc ? c < 0 : c > 0) return false;
  }
  return true;
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  install();
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  await startServer(port);
  const entries = await seed(base);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'zh-CN' });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  // Nothing may leave the server: no CDN, font or other host.
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) outside.push(r.url()); });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  // Dashboard: every figure, the check's verdict, the password state.
  await page.goto(base + '/');
  assert.deepEqual(await stats(page), { notes: '20', folders: '2', tags: '2', resources: '0',
    change_logs: String(entries), max_version: String(entries), today_changelog_count: String(entries) });
  assert.equal(await page.getAttribute('#consistency', 'data-consistent'), 'true');
  assert.match(await page.textContent('#stat-sync_password_set'), /未设置/);
  await page.screenshot({ path: path.join(shots, 'dashboard.png'), fullPage: true });

  // Live log: lines arrive in id order, also lines logged after the page loaded.
  await page.click('nav >> text=实时日志');
  await page.waitForSelector('#log-box .logline');
  await fetch(base + '/api/sync/delta?last_version=3');
  await page.waitForSelector('#log-box .logline:has-text("/api/sync/delta")');
  const ids = await page.$$eval('#log-box .logline', (ls) => ls.map((l) => Number(l.dataset.id)));
  assert.ok(ids.every((id, i) => i === 0 || id > ids[i - 1]), 'log ids ascend: ' + ids);
  assert.ok(!(await page.textContent('#log-box')).includes('/api/sync/system/logs/data'), 'the feed does not log itself');
  await page.screenshot({ path: path.join(shots, 'logs.png'), fullPage: true });

  // Table browser: headings, paging, search, sort.
  await page.click('nav >> text=数据浏览');
  const headings = await page.$$eval('#data-table thead th', (ths) => ths.map((t) => t.textContent.trim()));
  assert.deepEqual(headings, ['id', 'title', 'title_pinyin', 'content', 'folder_id', 'version', 'is_deleted',
    'created_at', 'updated_at']);
  assert.equal((await column(page, 0)).length, 15);
  assert.equal(await page.textContent('#data-table tbody tr:first-child td:nth-child(4)'), '正文 <b>1</b>');
  await page.click('#pager a:text-is("2")');
  await page.waitForURL(/page=2/);
  assert.deepEqual(await column(page, 0), ['n16', 'n17', 'n18', 'n19', 'n20']);
  await page.click('#pager >> text=上一页');
  await page.waitForURL(/page=1/);

  await page.fill('#search-input', '苹果');
  await page.click('#search-form button[type=submit]');
  await page.waitForURL(/search=/);
  assert.deepEqual(await column(page, 0), ['n03', 'n08', 'n13', 'n18']);
  assert.match(await page.textContent('#data-summary'), /共 4 条匹配记录/);
  // The ideographic space a Chinese input method types around the words is no part of them.
  await page.fill('#search-input', '\u3000苹果\u3000');
  await page.click('#search-form button[type=submit]');
  await page.waitForURL(/search=%E3%80%80/);
  assert.deepEqual(await column(page, 0), ['n03', 'n08', 'n13', 'n18']);
  assert.equal(await page.inputValue('#search-input'), '苹果');

  // A long value is all there, folded until clicked.
  await page.goto(base + '/data/notes');
  const long = page.locator('#data-table tbody tr:nth-child(5) td:nth-child(4) .fold');
  assert.equal(await long.textContent(), LONG);
  const folded = (await long.boundingBox()).height;
  assert.ok(folded < 80, 'folded height ' + folded);
  await long.click();
  const opened = (await long.boundingBox()).height;
  assert.ok(opened > 2 * folded, `opened height ${opened} after ${folded}`);
  await page.screenshot({ path: path.join(shots, 'data-long-cell.png'), fullPage: true });
  await long.click();
  assert.equal((await long.boundingBox()).height, folded);

  // A page past the last is empty and keeps its number, however large.
  for (const asked of ['3', '9223372036854775807', '99999999999999999999']) {
    await page.goto(`${base}/data/notes?page=${asked}`);
    assert.deepEqual(await column(page, 0), [], 'rows of page ' + asked);
    assert.match(await page.textContent('#pager .info'), new RegExp(`第 ${asked} / 2 页`));
  }
  await page.screenshot({ path: path.join(shots, 'data-beyond-last.png'), fullPage: true });
  await page.goto(base + '/data/notes');

  await page.fill('#search-input', '');
  await page.click('#search-form button[type=submit]');
  await page.click('#data-table thead th a:text-matches("^title( [▲▼])?$")');
  await page.waitForURL(/sort=title&dir=asc/);
  assert.ok(sorted(await column(page, 1), false), 'ascending by title');
  await page.click('#data-table thead th a:text-matches("^title( [▲▼])?$")');
  await page.waitForURL(/sort=title&dir=desc/);
  const desc = await column(page, 1);
  assert.ok(sorted(desc, true), 'descending by title: ' + desc);
  assert.ok(desc[0].startsWith('苹果笔记'), desc[0]);
  await page.screenshot({ path: path.join(shots, 'data.png'), fullPage: true });
  await page.click('.tables a:text-is("note_tags")');
  assert.deepEqual(await column(page, 0), ['n01', 'n02', 'n03']);
  await page.click('.tables a:text-is("notes")');

  // Version reset: a refused confirmation sends nothing; an accepted one shows the answer.
  await page.click('nav >> text=仪表盘');
  page.once('dialog', (d) => d.dismiss());
  await page.click('#reset-button');
  await sleep(300);
  assert.equal(await page.isVisible('#reset-result'), false);
  page.once('dialog', (d) => { assert.match(d.message(), /重置全部版本/); d.accept(); });
  await page.click('#reset-button');
  await page.waitForSelector('#reset-result.success');
  assert.match(await page.textContent('#reset-result'), new RegExp(`重置成功！流水账清空并重新生成了 ${entries} 条记录。`));
  assert.equal(await page.textContent('#reset-result strong'), '重要：客户端已无法增量同步，请提示用户重新安装或清空本地数据！');
  await page.screenshot({ path: path.join(shots, 'reset.png'), fullPage: true });
  await page.reload();
  assert.equal((await stats(page)).max_version, String(entries));

  // Password page: shows the stored password and sets a new one through the API.
  await page.click('nav >> text=同步密码');
  assert.equal(await page.isVisible('#no-password'), true);
  await page.fill('#new-password', 'secret 密码 <i>');
  await page.click('#password-form button[type=submit]');
  await page.waitForSelector('#password-result.success');
  assert.equal(await page.textContent('#password-result'), '同步密码已保存');
  assert.equal(await page.textContent('#current-password'), 'secret 密码 <i>');
  await page.screenshot({ path: path.join(shots, 'password.png'), fullPage: true });
  // From now on the console needs it.
  const refused = await fetch(base + '/');
  assert.equal(refused.status, 401);

  assert.deepEqual(outside, [], 'requests outside the server');
  assert.deepEqual(pageErrors, [], 'script errors');
}

main().then(async () => {
  await browser.close();
  server.kill('SIGTERM');
  const code = await Promise.race([new Promise((r) => server.once('exit', (c) => r(c))), sleep(10000).then(() => 'timeout')]);
  assert.equal(code, 0, 'server exit');
  clearTimeout(watchdog);
  cleanup();
  console.log('console_browser: ok, screenshots in ' + shots);
}).catch(async (e) => {
  console.error(e);
  if (browser) await browser.close().catch(() => {});
  clearTimeout(watchdog);
  cleanup();
  process.exit(1);
});
