'use strict';
// Command calls, the progress dialog's figures, runJob and the password loop.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const page = loadPage();
const ui = page.context;
const plain = (x) => JSON.parse(JSON.stringify(x));

test('call turns rejections into error objects', async () => {
  page.shell.handler = async (cmd) => {
    if (cmd === 'record') throw { code: 'corrupt', message: 'Some data is damaged' };
    if (cmd === 'text') throw 'plain text';
    return { ok: true };
  };
  assert.deepEqual(plain(await ui.call('fine', {})), { ok: true });
  await assert.rejects(ui.call('record', {}), (e) => e.message === 'Some data is damaged' && e.code === 'corrupt');
  await assert.rejects(ui.call('text', {}), (e) => e.message === 'plain text' && e.code === undefined && !('code' in e));
});

const status = (state, done, total, kind = 'compress') => ({ state, kind, progress: { done, total, current: 'x' } });

test('progress figures: speed window, cap at 99%, time left, finishing, no total', () => {
  const samples = [];
  // The first answer has one sample: no speed, no time left.
  let v = plain(ui.progressLook(status('running', 1024, 10 * 1024 * 1024), samples, 1120, 1000));
  assert.deepEqual(v, { look: '', width: '0.0%', pct: '0%', stats: '1.00 KB of 10.0 MB', elapsed: 0.12 });
  // One second later, 1 MiB more: speed shows, but no time left before 1.5 s.
  v = ui.progressLook(status('running', 1024 + 1048576, 10 * 1024 * 1024), samples, 2120, 1000);
  assert.equal(v.stats, '1.00 MB of 10.0 MB · 1.00 MB/s');
  v = ui.progressLook(status('running', 1024 + 2 * 1048576, 10 * 1024 * 1024), samples, 3120, 1000);
  assert.equal(v.stats, '2.00 MB of 10.0 MB · 1.00 MB/s · 8s left');
  assert.equal(v.pct, '20%');
  // Samples older than 8 s leave the window.
  ui.progressLook(status('running', 9 * 1048576, 10 * 1024 * 1024), samples, 11000, 1000);
  assert.equal(samples.length, 2);
  assert.equal(samples[0][0], 3120);
  // Never above 99% while running; all read and still running: finishing.
  v = plain(ui.progressLook(status('running', 999, 1000), [], 5000, 0));
  assert.deepEqual([v.pct, v.width], ['99%', '99.0%']);
  v = plain(ui.progressLook(status('running', 1000, 1000), [], 65000, 0));
  assert.deepEqual(v, { look: 'finishing', width: '100%', pct: 'Finishing…', stats: 'Compressing the last part · 1m 5s so far', elapsed: 65 });
  // Only a compression compresses at its end.
  for (const kind of ['extract', 'test', 'split', 'join', 'repair']) {
    v = plain(ui.progressLook(status('running', 1000, 1000, kind), [], 65000, 0));
    assert.deepEqual(v, { look: 'finishing', width: '100%', pct: 'Finishing…', stats: '1m 5s so far', elapsed: 65 }, kind);
  }
  v = plain(ui.progressLook(status('done', 1000, 1000), [], 5000, 0));
  assert.equal(v.pct, '99%');
  // No byte count: the sliding bar, no percentage, statistics untouched.
  v = plain(ui.progressLook({ state: 'running' }, [], 300, 0));
  assert.deepEqual(v, { look: 'indet', width: null, pct: '', stats: null, elapsed: 0.3 });
});

// Every progress block the page makes, newest last.
const blocks = [];
page.run('const realBlock = progressBlock; progressBlock = (...a) => { const b = realBlock(...a); blocksMade.push(b); return b; }');
page.context.blocksMade = blocks;
const lastBlock = () => blocks[blocks.length - 1];

test('runJob answers the result, forgets the job and keeps the run time', async () => {
  let polls = 0;
  page.shell.calls.length = 0;
  page.shell.handler = async (cmd) => {
    if (cmd === 'job_status') return ++polls < 2 ? status('running', 1, 2) : { state: 'done', result: { ok: 3 }, progress: { done: 2, total: 2, current: '' } };
    return null;
  };
  const result = await ui.runJob('Testing a.zip', Promise.resolve(41));
  assert.deepEqual(plain(result), { ok: 3 });
  assert.equal(lastBlock().title.textContent, 'Testing a.zip');
  assert.equal(lastBlock().cancel.disabled, false);
  assert.equal(page.run('jobViews.size'), 0);
  assert.ok(page.run('lastJobSeconds') > 0.2);
  assert.deepEqual(plain(page.shell.calls.map(([c, a]) => [c, a])), [
    ['job_status', { id: 41 }], ['job_status', { id: 41 }], ['forget_job', { id: 41 }],
  ]);
  assert.ok(page.element('progressModal').classList.contains('hidden'));
});

test('runJob: failed, missing and cancelled jobs, and a failed start', async () => {
  let cancelled = null;
  page.shell.handler = async (cmd, args) => {
    if (cmd !== 'job_status') return null;
    if (args.id === 1) return { state: 'failed', code: 'corrupt', message: 'Damaged', progress: { done: 0, total: 0, current: '' } };
    if (args.id === 2) return { state: 'missing' };
    page.run('cancelJob(3)');
    cancelled = { title: lastBlock().title.textContent, disabled: lastBlock().cancel.disabled };
    return { state: 'failed', code: 'cancelled', message: 'Cancelled', progress: { done: 0, total: 0, current: '' } };
  };
  await assert.rejects(ui.runJob('t', Promise.resolve(1)), (e) => e.code === 'corrupt' && e.message === 'Damaged');
  await assert.rejects(ui.runJob('t', Promise.resolve(2)), (e) => e.message === 'Job lost' && e.code === undefined);
  page.shell.calls.length = 0;
  await assert.rejects(ui.runJob('t', Promise.resolve(3)), (e) => e.code === 'cancelled');
  assert.deepEqual(plain(page.shell.calls.map(([c]) => c)), ['job_status', 'cancel_job', 'forget_job']);
  assert.deepEqual(cancelled, { title: 'Cancelling…', disabled: true });

  page.shell.calls.length = 0;
  const made = blocks.length;
  const refused = { code: 'io', message: 'no' };
  await assert.rejects(ui.runJob('t', Promise.reject(refused)), (e) => e === refused);
  assert.deepEqual(page.shell.calls, [], 'nothing to forget');
  assert.equal(blocks.length, made, 'no block for a job that never started');
});

test('two jobs at once: each its own block and Cancel; a cancelled one keeps saying so', async (t) => {
  // Job 7 is read to its end and then finishes; job 8 runs on until cancelled.
  const ended = { 7: false, 8: false };
  const cancels = [];
  page.shell.handler = async (cmd, args) => {
    if (cmd === 'cancel_job') {
      cancels.push(args.id);
      return null;
    }
    if (cmd !== 'job_status') return null;
    if (ended[args.id]) return { state: 'failed', code: 'cancelled', message: 'Cancelled', progress: { done: 10, total: 10, current: '' } };
    return status('running', args.id === 7 ? 10 : 5, 10);
  };
  const tick = () => new Promise((r) => setImmediate(r));
  const first = ui.runJob('Compressing to a.7z', Promise.resolve(7)).catch((e) => e);
  await tick();
  const firstBlock = lastBlock();
  const second = ui.runJob('Extracting b.zip', Promise.resolve(8)).catch((e) => e);
  await tick();
  const secondBlock = lastBlock();
  // Both polls end whatever an assertion says, so that the run does not hang.
  t.after(() => { ended[7] = ended[8] = true; });
  assert.notEqual(firstBlock, secondBlock);
  assert.deepEqual(plain([...page.run('jobViews').keys()]), [7, 8]);
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(firstBlock.pct.textContent, 'Finishing…');
  assert.equal(secondBlock.pct.textContent, '50%');
  page.run('cancelJob(7)');
  assert.deepEqual(cancels, [7], 'only the job whose Cancel was pressed');
  await new Promise((r) => setTimeout(r, 400));
  // Still running after the cancel: the block says "Cancelling…", not "Finishing…".
  assert.deepEqual([firstBlock.title.textContent, firstBlock.pct.textContent, firstBlock.stats.textContent, firstBlock.cancel.disabled],
    ['Cancelling…', '', 'Compressing to a.7z', true]);
  assert.equal(secondBlock.title.textContent, 'Extracting b.zip');
  assert.equal(secondBlock.cancel.disabled, false);
  ended[7] = true;
  assert.equal((await first).code, 'cancelled');
  assert.deepEqual(plain([...page.run('jobViews').keys()]), [8], 'the other job is still watched');
  page.run('cancelJob(8)');
  ended[8] = true;
  assert.equal((await second).code, 'cancelled');
  assert.deepEqual(cancels, [7, 8]);
  assert.equal(page.run('jobViews.size'), 0);
});

// Runs withPassword on `path` against a back end that wants `secret`, with
// the prompt answering `typed` in turn; answers the error line shown at
// each prompt, and the outcome.
async function passwordRun(path, typed, firstCode = 'need-password') {
  const shown = [];
  let asked = 0;
  ui.askPassword = async (p, wrong) => {
    shown.push(wrong);
    return asked < typed.length ? typed[asked++] : null;
  };
  const sent = [];
  try {
    const r = await ui.withPassword(path, async (pw) => {
      sent.push(pw === undefined ? 'none' : pw);
      if (pw === 'secret') return 'opened';
      throw Object.assign(new Error('x'), { code: pw ? 'wrong-password' : firstCode });
    });
    return { shown, sent, result: r };
  } catch (e) {
    return { shown, sent, error: e.code };
  }
}

test('password prompt: the error line by the table, retries, cancel, remembered passwords', async () => {
  const passwords = page.run('passwords');
  // Nothing remembered: first prompt without the line, later ones with it.
  let r = await passwordRun('/a.zip', ['nope', 'secret']);
  assert.deepEqual(r, { shown: [false, true], sent: ['none', 'nope', 'secret'], result: 'opened' });
  // The remembered password is tried first, without a prompt.
  r = await passwordRun('/a.zip', []);
  assert.deepEqual(r, { shown: [], sent: ['secret'], result: 'opened' });
  // An empty text remembered: need-password brings the prompt without the line ...
  passwords.set('/b.zip', '');
  r = await passwordRun('/b.zip', ['secret']);
  assert.deepEqual(r.shown, [false]);
  // ... wrong-password with it.
  passwords.set('/c.zip', '');
  r = await passwordRun('/c.zip', ['secret'], 'wrong-password');
  assert.deepEqual(r.shown, [true]);
  // A non-empty password remembered and failing: the line at once.
  passwords.set('/d.zip', 'old');
  r = await passwordRun('/d.zip', ['secret']);
  assert.deepEqual(r.shown, [true]);
  // Unlock with an empty input sends no password; failing for want of one shows the line.
  r = await passwordRun('/e.zip', ['', 'secret']);
  assert.deepEqual(r, { shown: [false, true], sent: ['none', '', 'secret'], result: 'opened' });
  // Cancel ends with the code "cancelled".
  r = await passwordRun('/f.zip', []);
  assert.deepEqual(r, { shown: [false], sent: ['none'], error: 'cancelled' });
  // Other errors pass through untouched.
  await assert.rejects(ui.withPassword('/g.zip', async () => { throw Object.assign(new Error('io'), { code: 'io' }); }), (e) => e.code === 'io');
  const pwArg = page.run('pwArg');
  assert.deepEqual([pwArg(''), pwArg(undefined), pwArg('x')], [null, null, 'x']);
});
