// Reads two Chromium traces taken over the sends (alice's and bob's browser,
// one machine, so one monotonic clock) and tells where the time between
// alice's Enter and the text in bob's DOM goes: each page's main-thread tasks
// inside that window, what ran in them, and the probe's marks (Enter, every
// native command sent and answered, the text shown).

const TASK_NAMES = new Set(['RunTask', 'ThreadControllerImpl::RunTask']);
/** Work inside a task worth naming in the timeline (everything else is summed as "other"). */
const PARTS = new Set([
  'EventDispatch', 'FunctionCall', 'TimerFire', 'FireAnimationFrame', 'RunMicrotasks', 'v8.run', 'EvaluateScript',
  'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Commit', 'Layerize', 'HitTest', 'MajorGC', 'MinorGC',
  'V8.GC_SCAVENGER', 'BlinkGC.AtomicPhase', 'ScheduleStyleRecalculation', 'UpdateLayer', 'ParseHTML',
]);

function partLabel(event) {
  const data = event.args?.data ?? {};
  if (event.name === 'EventDispatch') return `event ${data.type ?? '?'}`;
  if (event.name === 'FunctionCall') return `call ${data.functionName || '(anonymous)'}`;
  return event.name;
}

/** The main thread of the page that wrote the probe's marks, its tasks and marks (times in ms). */
function mainThread(trace) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const marks = events.filter((e) => e.name === 'TimeStamp' && String(e.args?.data?.message ?? '').startsWith('q-'));
  if (marks.length === 0) return null;
  const { pid, tid } = marks[0];
  const own = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && typeof e.dur === 'number');
  const tasks = [];
  for (const e of own.filter((x) => TASK_NAMES.has(x.name)).sort((x, y) => x.ts - y.ts)) {
    const task = { start: e.ts / 1000, end: (e.ts + e.dur) / 1000, parts: [] };
    const outer = tasks[tasks.length - 1];
    if (outer && task.start < outer.end) continue; // nested in the task before it
    tasks.push(task);
  }
  // Each named part goes to the task holding it; nested parts of one name count once (the outer one).
  const parts = own.filter((e) => PARTS.has(e.name)).sort((x, y) => x.ts - y.ts);
  let t = 0;
  for (const p of parts) {
    const start = p.ts / 1000;
    while (t < tasks.length && tasks[t].end < start) t += 1;
    const task = tasks[t];
    if (!task || task.start > start) continue;
    const label = partLabel(p);
    const last = task.parts[task.parts.length - 1];
    if (last && last.label === label && start < last.end) continue;
    task.parts.push({ label, start, end: start + p.dur / 1000, ms: p.dur / 1000 });
  }
  return { tasks, marks: marks.map((m) => ({ at: m.ts / 1000, text: m.args.data.message.slice(2) })).sort((x, y) => x.at - y.at) };
}

const fmt = (x) => x.toFixed(2).padStart(7);

/** One send's window: every task of both pages overlapping it and every mark in it, in time order. */
function windowLines(pages, from, to) {
  const rows = [];
  for (const [who, page] of pages) {
    for (const task of page.tasks) {
      if (task.end < from || task.start > to || task.end - task.start < 0.05) continue;
      const inner = task.parts
        .filter((p) => p.ms >= 0.05)
        .map((p) => `${p.label} ${p.ms.toFixed(2)}`)
        .join(', ');
      rows.push({ at: task.start, text: `${who.padEnd(5)} task ${fmt(task.end - task.start)} ms  ${inner}` });
    }
    for (const mark of page.marks) if (mark.at >= from && mark.at <= to) rows.push({ at: mark.at, text: `${who.padEnd(5)} ▸ ${mark.text}` });
  }
  rows.sort((x, y) => x.at - y.at);
  return rows.map((r) => `    ${fmt(r.at - from)}  ${r.text}`);
}

/** Busy time of a page's main thread inside [from, to], by the parts that ran. */
function busyInside(page, from, to, totals) {
  let busy = 0;
  for (const task of page.tasks) {
    const overlap = Math.min(task.end, to) - Math.max(task.start, from);
    if (overlap <= 0) continue;
    busy += overlap;
    for (const p of task.parts) {
      const o = Math.min(p.end, to) - Math.max(p.start, from);
      if (o > 0) totals.set(p.label, (totals.get(p.label) ?? 0) + o);
    }
  }
  return busy;
}

/** A text report: the median and the slowest send in full, and each page's mean busy time by part. */
export function summarizeSendTrace(aliceTrace, bobTrace) {
  const alice = mainThread(aliceTrace);
  const bob = mainThread(bobTrace);
  if (!alice || !bob) return '  (no probe marks in the traces)';
  const sends = [];
  for (const enter of alice.marks.filter((m) => m.text === 'enter')) {
    const shown = bob.marks.find((m) => m.text === 'shown' && m.at > enter.at);
    if (shown && shown.at - enter.at < 1_000) sends.push({ from: enter.at, to: shown.at, ms: shown.at - enter.at });
  }
  if (sends.length === 0) return '  (no send found in the traces)';
  const byTime = [...sends].sort((x, y) => x.ms - y.ms);
  const pages = [['alice', alice], ['bob', bob]];
  const out = [];
  for (const [label, send] of [['median', byTime[Math.floor(byTime.length / 2)]], ['slowest', byTime[byTime.length - 1]]]) {
    out.push(`  ${label} send in the trace: ${send.ms.toFixed(2)} ms (ms after Enter)`);
    out.push(...windowLines(pages, send.from, send.to));
  }
  for (const [who, page] of pages) {
    const totals = new Map();
    let busy = 0;
    for (const send of sends) busy += busyInside(page, send.from, send.to, totals);
    const top = [...totals.entries()]
      .sort((x, y) => y[1] - x[1])
      .slice(0, 8)
      .map(([name, ms]) => `${name} ${(ms / sends.length).toFixed(2)}`)
      .join(', ');
    out.push(`  ${who}: main thread busy ${(busy / sends.length).toFixed(2)} ms of ${(sends.reduce((s, x) => s + x.ms, 0) / sends.length).toFixed(2)} per send; ${top}`);
  }
  return out.join('\n');
}
