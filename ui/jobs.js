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

// The jobs the progress sheet shows, by id, in the order they started: each
// has its own block in the sheet, with its own figures and its own Cancel.
const jobViews = new Map();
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
    // Everything is read; a compression still compresses what its encoders hold.
    const soFar = `${fmtTime(elapsed)} so far`;
    const stats = status.kind === 'compress' ? `Compressing the last part · ${soFar}` : soFar;
    return { look: 'finishing', width: '100%', pct: 'Finishing…', stats, elapsed };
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

// One block of the progress sheet: a heading, the bar, the percentage and
// statistics, the current item and a Cancel button. Answers the block with
// its parts; it is hidden until show() and leaves the sheet with remove().
function progressBlock(title, cancel) {
  const el = document.createElement('div');
  el.className = 'job hidden';
  const part = (tag, className, parent = el) => {
    const e = document.createElement(tag);
    e.className = className;
    parent.appendChild(e);
    return e;
  };
  const block = { el, title: part('h3', 'p-title') };
  block.fill = part('div', 'p-fill', part('div', 'bar'));
  const line = part('div', 'p-line');
  block.pct = part('span', 'p-pct', line);
  block.stats = part('span', 'p-stats muted', line);
  block.current = part('div', 'p-current muted ellipsis');
  block.cancel = part('button', 'btn p-cancel', part('div', 'foot'));
  block.show = () => {
    el.classList.remove('hidden');
    $('progressModal').classList.remove('hidden');
  };
  block.remove = () => {
    el.remove();
    if (!$('jobList').querySelector('.job:not(.hidden)')) $('progressModal').classList.add('hidden');
  };
  block.title.textContent = title;
  block.fill.style.width = '0%';
  block.pct.textContent = '0%';
  block.cancel.textContent = 'Cancel';
  if (cancel) block.cancel.addEventListener('click', cancel);
  else block.cancel.disabled = true;
  $('jobList').appendChild(el);
  return block;
}

function drawProgress(block, view, current) {
  const fill = block.fill;
  fill.classList.toggle('indet', view.look === 'indet');
  fill.classList.toggle('finishing', view.look === 'finishing');
  if (view.width !== null) fill.style.width = view.width;
  block.pct.textContent = view.pct;
  if (view.stats !== null) block.stats.textContent = view.stats;
  block.current.textContent = current || '';
}

// Waits for a job started by `start` (the pending answer of a start
// command), showing its block in the progress sheet when it takes longer
// than a moment. Answers the job's result; throws its error. The job is
// always forgotten at the end, and only its own block leaves the sheet.
async function runJob(title, start) {
  const id = await start;
  const job = { id, title, cancelling: false, block: progressBlock(title, () => cancelJob(id)) };
  jobViews.set(id, job);
  const showTimer = setTimeout(() => job.block.show(), SHOW_DELAY_MS);
  const t0 = performance.now();
  const samples = [];
  try {
    for (;;) {
      await sleep(POLL_MS);
      const s = await invoke('job_status', { id });
      const now = performance.now();
      const view = progressLook(s, samples, now, t0);
      // Once cancelled, the block says so until the job has ended.
      if (!job.cancelling) drawProgress(job.block, view, s.progress && s.progress.current);
      if (s.state === 'done') {
        lastJobSeconds = view.elapsed;
        return s.result;
      }
      if (s.state === 'failed') throw failure(s.message, s.code);
      if (s.state === 'missing') throw failure('Job lost');
    }
  } finally {
    clearTimeout(showTimer);
    job.block.remove();
    jobViews.delete(id);
    invoke('forget_job', { id }).catch(() => {});
  }
}

// Asks the job to stop; its block reads "Cancelling…" until it has ended.
function cancelJob(id) {
  const job = jobViews.get(id);
  if (!job || job.cancelling) return;
  job.cancelling = true;
  invoke('cancel_job', { id }).catch(() => {});
  const b = job.block;
  b.cancel.disabled = true;
  b.title.textContent = 'Cancelling…';
  b.fill.classList.remove('finishing');
  b.fill.classList.add('indet');
  b.pct.textContent = '';
  b.stats.textContent = job.title;
  b.current.textContent = '';
}

// The Cancel button of the one job the sheet shows, when it shows exactly
// one that can still be cancelled: what Escape presses.
function onlyJobCancel() {
  const shown = $('jobList').querySelectorAll('.job:not(.hidden)');
  if (shown.length !== 1) return null;
  const button = shown[0].querySelector('.p-cancel');
  return button.disabled ? null : button;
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
  $('pwShow').addEventListener('click', togglePasswordShown);
}
