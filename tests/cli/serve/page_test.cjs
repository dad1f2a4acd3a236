// The live page in headless Chromium: the pools are listed, a message appended after the page
// loaded shows up in the tail, the tag filter hides what it should, pause holds messages back,
// a data filter keeps what passes it.
// Usage: node page_test.cjs; QUORLANE_CLI, CHROMIUM, PLAYWRIGHT_DIR and SCREENSHOT from CTest.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const cli = process.env.QUORLANE_CLI;
const { chromium } = require(path.resolve(process.env.PLAYWRIGHT_DIR, 'node_modules', 'playwright-core'));

// A hang is a failure.
setTimeout(() => { console.error('page test: timed out'); process.exit(1); }, 90000).unref();

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlane-page-'));
const poolDir = path.join(work, 'pools');
const q = (...args) => execFileSync(cli, ['--dir', poolDir, ...args], { encoding: 'utf8' });

function startServer() {
  return new Promise((resolve, reject) => {
    const proc = spawn(cli, ['--dir', poolDir, 'serve', '--listen', '127.0.0.1:0'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    proc.on('exit', (code) => reject(new Error('serve exited with ' + code)));
    readline.createInterface({ input: proc.stdout }).once('line', (line) => {
      const m = /serving (\S+)/.exec(line);
      if (m) resolve({ proc, url: m[1] }); else reject(new Error('unexpected: ' + line));
    });
  });
}

function check(ok, what) {
  if (!ok) throw new Error('page test: ' + what);
}

async function main() {
  q('create', 'orders');
  q('create', 'audit');
  q('append', 'orders', '{"item":"tea","n":1}', '--tag', 'a');
  q('append', 'orders', '{"item":"cake","n":2}', '--tag', 'b');
  q('append', 'audit', '{"who":"me"}');
  const server = await startServer();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: process.env.CHROMIUM, headless: true, args,
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForSelector('#pools li[data-pool="audit"]');
    const listed = await page.$$eval('#pools li', (lis) => lis.map((li) => li.dataset.pool));
    check(JSON.stringify(listed) === '["audit","orders"]', 'pools listed: ' + listed);
    check((await page.textContent('#pools li[data-pool="orders"]')).includes('2 messages'),
      'the message count is shown');

    await page.click('#pools li[data-pool="orders"]');
    await page.waitForSelector('#messages li[data-seq="2"]');
    const started = Date.now();
    q('append', 'orders', '{"item":"scone","n":3}', '--tag', 'a');
    await page.waitForSelector('#messages li[data-seq="3"]', { timeout: 10000 });
    console.log('page test: appended message shown after ' + (Date.now() - started) + ' ms');
    const order = await page.$$eval('#messages li', (lis) => lis.map((li) => li.dataset.seq));
    check(JSON.stringify(order) === '["1","2","3"]', 'newest at the bottom: ' + order);

    // The tag filter hides the message tagged b only.
    await page.fill('#tag', 'a');
    check(!(await page.isVisible('#messages li[data-seq="2"]')), 'tag b hidden by filter a');
    check(await page.isVisible('#messages li[data-seq="1"]'), 'tag a still shown');
    check(await page.isVisible('#messages li[data-seq="3"]'), 'tag a still shown');
    await page.fill('#tag', '');
    check(await page.isVisible('#messages li[data-seq="2"]'), 'shown again without a filter');

    // Pretty-printed on demand.
    await page.click('#messages li[data-seq="3"]');
    check((await page.textContent('#messages li[data-seq="3"] .data')).includes('\n  "item"'),
      'pretty-printed on a click');

    // Paused, a new message waits; resumed, it is shown.
    await page.click('#pause');
    q('append', 'orders', '{"item":"jam","n":4}');
    await page.waitForFunction(() => document.getElementById('held').textContent === '1 waiting');
    check((await page.$('#messages li[data-seq="4"]')) === null, 'held back while paused');
    await page.click('#pause');
    await page.waitForSelector('#messages li[data-seq="4"]');
    check(errors.length === 0, 'no script errors: ' + errors.join('; '));
    await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });

    // A data filter reopens the tail with only what passes it.
    await page.fill('#where', '.n >= 3');
    await page.press('#where', 'Enter');
    await page.waitForSelector('#messages li[data-seq="4"]');
    const kept = await page.$$eval('#messages li', (lis) => lis.map((li) => li.dataset.seq));
    check(JSON.stringify(kept) === '["3","4"]', 'where keeps n >= 3: ' + kept);
  } finally {
    await context.close();
    server.proc.removeAllListeners('exit');
    server.proc.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log('page test: passed');
}

main().catch((e) => { console.error(e); process.exit(1); });
