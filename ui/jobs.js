'use strict';
// Command calls, job progress and passwords. Loaded before app.js, which
// defines the shared helpers these functions use when they run.

/* ---------- command calls ---------- */

// An error object that flows catch: a message and, for the back end's
// error records, a code.
function failure(message, code) {
  const e = new Error(message);
  if (code !== undefined) e.code = code;
  return e;
}

function asFailure(rejection) {
  if (rejection && typeof rejection === 'object') {
    const message = typeof rejection.message === 'string' && rejection.message !== '' ? rejection.message : String(rejection);
    return failure(message, rejection.code);
  }
  return failure(String(rejection));
}

async function call(cmd, args) {
  try {
    return await invoke(cmd, args);
  } catch (e) {
    throw asFailure(e);
  }
}

/* ---------- jobs ---------- */

const POLL_MS = 120;
const SHOW_DELAY_MS = 250;
const SPEED_WINDOW_MS = 8000;
const LEFT_AFTER_MS = 1500;

let currentJob = null;
let lastJobSeconds = 0;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the progress dialog shows for one status answer. `samples` is the
// run's list of [time, done] pairs; this adds the new one and drops the
// ones older than the speed window. Answers the bar's look ('indet',
// 'finishing' or none), its width (null: unchanged), the percentage text
// and the statistics text (null: unchanged).
function progressLook(status, samples, now, t0) {
  const p = status.progress || { done: 0, total: 0, current: '' };
  samples.push([now, p.done]);
  while (samples.length && now - samples[0][0] >= SPEED_WINDOW_MS) samples.shift();
  let speed = 0;
  if (samples.length > 1) {
    const [t1, d1] = samples[0];
    const [t2, d2] = samples[samples.length - 1];
    speed = t2 > t1 ? (d2 - d1) / ((t2 - t1) / 1000) : 0;
  }
  const elapsed = (now - t0) / 1000;
  if (p.total > 0 && p.done >= p.total && status.state === 'running') {
    return { look: 'finishing', width: '100%', pct: 'Finishing…', stats: `Compressing the last part · ${fmtTime(elapsed)} so far`, elapsed };
  }
  if (p.total > 0) {
    const pct = Math.min(99, (p.done / p.total) * 100);
    let stats = `${fmtSize(p.done)} of ${fmtSize(p.total)}`;
    if (speed > 0) stats += ` · ${fmtSize(speed)}/s`;
    const left = (p.total - p.done) / speed;
    if (Number.isFinite(left) && now - t0 > LEFT_AFTER_MS) stats += ` · ${fmtTime(left)} left`;
    return { look: '', width: `${pct.toFixed(1)}%`, pct: `${Math.floor(pct)}%`, stats, elapsed };
  }
  return { look: 'indet', width: null, pct: '', stats: null, elapsed };
}

function resetProgress(title) {
  $('pTitle').textContent = title;
  const fill = $('pFill');
  fill.style.width = '0%';
  fill.classList.remove('finishing');
  $('pPct').textContent = '0%';
  $('pStats').textContent = '';
  $('pCurrent').textContent = '';
  $('pCancel').disabled = false;
}

function drawProgress(view, current) {
  const fill = $('pFill');
  fill.classList.toggle('indet', view.look === 'indet');
  fill.classList.toggle('finishing', view.look === 'finishing');
  if (view.width !== null) fill.style.width = view.width;
  $('pPct').textContent = view.pct;
  if (view.stats !== null) $('pStats').textContent = view.stats;
  $('pCurrent').textContent = current || '';
}

// Waits for a job started by `start` (the pending answer of a start
// command), showing the progress dialog when it takes longer than a
// moment. Answers the job's result; throws its error. The job is always
// forgotten at the end.
async function runJob(title, start) {
  const id = await start;
  currentJob = id;
  resetProgress(title);
  const showTimer = setTimeout(() => $('progressModal').classList.remove('hidden'), SHOW_DELAY_MS);
  const t0 = performance.now();
  const samples = [];
  try {
    for (;;) {
      await sleep(POLL_MS);
      const s = await invoke('job_status', { id });
      const now = performance.now();
      const view = progressLook(s, samples, now, t0);
      drawProgress(view, s.progress && s.progress.current);
      if (s.state === 'done') {
        lastJobSeconds = view.elapsed;
        return s.result;
      }
      if (s.state === 'failed') throw failure(s.message, s.code);
      if (s.state === 'missing') throw failure('Job lost');
    }
  } finally {
    clearTimeout(showTimer);
    $('progressModal').classList.add('hidden');
    invoke('forget_job', { id }).catch(() => {});
    currentJob = null;
  }
}

function cancelCurrentJob() {
  if (currentJob === null) return;
  invoke('cancel_job', { id: currentJob }).catch(() => {});
  $('pCancel').disabled = true;
  $('pTitle').textContent = 'Cancelling…';
}

/* ---------- passwords ---------- */

// The last password typed for each archive path, for as long as the page lives.
const passwords = new Map();

// Asks for a password for `path`; answers the typed text, or null when the
// user cancels. Only the latest prompt can answer.
function askPassword(path, wrong) {
  return new Promise((resolve) => {
    $('pwFor').textContent = baseName(path);
    const input = $('pwInput');
    input.value = '';
    input.type = 'password';
    $('pwErr').classList.toggle('hidden', !wrong);
    const modal = $('pwModal');
    $('pwForm').onsubmit = (ev) => {
      ev.preventDefault();
      modal.classList.add('hidden');
      resolve(input.value);
    };
    $('pwCancel').onclick = () => {
      modal.classList.add('hidden');
      resolve(null);
    };
    modal.classList.remove('hidden');
    setTimeout(() => input.focus(), 30);
  });
}

function togglePasswordShown() {
  const input = $('pwInput');
  input.type = input.type === 'password' ? 'text' : 'password';
}

// Runs `operation` with the password remembered for `path`, asking for one
// and running it again for as long as the back end wants a (right) password.
async function withPassword(path, operation) {
  let wrong = false;
  for (;;) {
    try {
      return await operation(passwords.get(path));
    } catch (e) {
      const code = e && e.code;
      if (code !== 'need-password' && code !== 'wrong-password') throw e;
      const remembered = passwords.has(path);
      if (code === 'wrong-password' || (remembered && passwords.get(path) !== '')) wrong = true;
      const text = await askPassword(path, wrong && remembered);
      if (text === null) throw failure('cancelled', 'cancelled');
      passwords.set(path, text);
      wrong = true;
    }
  }
}

// The password as the commands take it: null for none or empty.
const pwArg = (pw) => (pw ? pw : null);

function attachJobHandlers() {
  // A property, not a listener: the update download takes the button over
  // and gives it back.
  $('pCancel').onclick = cancelCurrentJob;
  $('pwShow').addEventListener('click', togglePasswordShown);
}
