// The live page: pools with their fill level, and a live tail of one of them over
// server-sent events, read with fetch so that a bearer token can go along.
'use strict';

const $ = (id) => document.getElementById(id);
const KEEP = 2000;  // rows kept in the tail
let token = sessionStorage.getItem('quorlane-token') || '';
let current = null;  // {name, controller, lastId}
let paused = false;
let held = [];

function headers(extra) {
  const h = Object.assign({}, extra || {});
  if (token) h.Authorization = 'Bearer ' + token;
  return h;
}

function status(text) { $('status').textContent = text; }

async function api(path) {
  const res = await fetch(path, { headers: headers() });
  if (res.status === 401) {
    $('login').hidden = false;
    throw new Error('a token is needed');
  }
  const body = await res.json();
  if (!res.ok) throw new Error(body.error ? body.error.message : res.statusText);
  return body;
}

async function refreshPools() {
  try {
    const body = await api('/pools');
    const list = $('pools');
    list.replaceChildren(...body.pools.map(poolItem));
    status('');
  } catch (e) {
    status(e.message);
  }
}

function poolItem(p) {
  const li = document.createElement('li');
  li.dataset.pool = p.name;
  if (current && current.name === p.name) li.classList.add('open');
  const name = document.createElement('div');
  name.className = 'name';
  name.textContent = p.name;
  li.append(name);
  if (p.info) {
    const fill = document.createElement('div');
    fill.className = 'fill';
    const bar = document.createElement('span');
    bar.style.width = (p.info.utilization_bp / 100).toFixed(1) + '%';
    fill.append(bar);
    const count = document.createElement('div');
    count.className = 'count';
    count.textContent = p.info.message_count + ' messages, ' +
      (p.info.utilization_bp / 100).toFixed(1) + '% full';
    li.append(fill, count);
  } else if (p.error) {
    const err = document.createElement('div');
    err.className = 'count';
    err.textContent = p.error.message;
    li.append(err);
  }
  li.addEventListener('click', () => open(p.name));
  return li;
}

function tagWanted(tags) {
  const want = $('tag').value.trim();
  return !want || tags.includes(want);
}

function messageRow(m) {
  const li = document.createElement('li');
  li.dataset.seq = m.seq;
  const tags = (m.meta && m.meta.tags) || [];
  li.dataset.tags = JSON.stringify(tags);
  const parts = [['seq', '#' + m.seq], ['time', String(m.time).replace('T', ' ')],
    ['tags', tags.join(', ')]];
  for (const [cls, text] of parts) {
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
    li.append(span);
  }
  const data = document.createElement('span');
  data.className = 'data';
  data.textContent = JSON.stringify(m.data);
  li.append(data);
  li.addEventListener('click', () => {
    li.classList.toggle('open');
    data.textContent = li.classList.contains('open') ? JSON.stringify(m.data, null, 2)
      : JSON.stringify(m.data);
  });
  if (!tagWanted(tags)) li.classList.add('hidden');
  return li;
}

function noticeRow(text) {
  const li = document.createElement('li');
  li.className = 'notice';
  li.textContent = text;
  return li;
}

function show(rows) {
  if (paused) {
    held.push(...rows);
    $('held').textContent = held.length + ' waiting';
    return;
  }
  const list = $('messages');
  const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(...rows);
  while (list.children.length > KEEP) list.firstChild.remove();
  if (atBottom) list.scrollTop = list.scrollHeight;
}

function onEvent(type, data) {
  const d = JSON.parse(data);
  if (type === 'message') return show([messageRow(d)]);
  if (type === 'dropped') {
    return show([noticeRow(d.count === 1 ? 'message ' + d.first + ' was dropped before it could be shown'
      : 'messages ' + d.first + ' to ' + d.last + ' were dropped before they could be shown')]);
  }
  if (type === 'damaged') return show([noticeRow('message ' + d.seq + ' is damaged: ' + d.message)]);
}

async function follow(tail, query) {
  while (current === tail) {
    const extra = tail.lastId !== null ? { 'Last-Event-ID': String(tail.lastId) } : {};
    try {
      const res = await fetch('/pools/' + encodeURIComponent(tail.name) + '/follow?' + query,
        { headers: headers(extra), signal: tail.controller.signal });
      if (!res.ok) {
        const body = await res.json().catch(() => ({}));
        status(body.error ? body.error.message : res.statusText);
        return;
      }
      status('live');
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buf = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += value;
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end + 2);
          let type = 'message';
          const data = [];
          for (const line of block.split('\n')) {
            if (line.startsWith(':')) continue;
            const colon = line.indexOf(':');
            const field = colon < 0 ? line : line.slice(0, colon);
            const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
            if (field === 'id') tail.lastId = Number(value);
            else if (field === 'event') type = value;
            else if (field === 'data') data.push(value);
          }
          if (data.length) onEvent(type, data.join('\n'));
        }
      }
    } catch (e) {
      if (tail.controller.signal.aborted) return;
    }
    if (current !== tail) return;
    status('reconnecting');
    await new Promise((r) => setTimeout(r, 1000));
  }
}

async function open(name) {
  if (current) current.controller.abort();
  const tail = { name, controller: new AbortController(), lastId: null };
  current = tail;
  for (const li of $('pools').children) li.classList.toggle('open', li.dataset.pool === name);
  $('tail').hidden = false;
  $('tail-name').textContent = name;
  $('messages').replaceChildren();
  held = [];
  $('held').textContent = '';
  const params = new URLSearchParams();
  const where = $('where').value.trim();
  if (where) params.set('where', where);
  try {
    // The last 200 messages held, then what comes.
    const info = (await api('/pools/' + encodeURIComponent(name))).info;
    if (info.newest_seq > 200) params.set('since', String(info.newest_seq - 199));
  } catch (e) {
    status(e.message);
    return;
  }
  follow(tail, params.toString());
}

$('pause').addEventListener('click', () => {
  paused = !paused;
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  if (!paused) {
    const rows = held;
    held = [];
    $('held').textContent = '';
    show(rows);
  }
});

$('tag').addEventListener('input', () => {
  for (const li of $('messages').children) {
    if (li.dataset.tags) li.classList.toggle('hidden', !tagWanted(JSON.parse(li.dataset.tags)));
  }
});

$('where').addEventListener('change', () => { if (current) open(current.name); });

$('login').addEventListener('submit', (e) => {
  e.preventDefault();
  token = $('token').value;
  sessionStorage.setItem('quorlane-token', token);
  $('login').hidden = true;
  refreshPools();
});

refreshPools();
setInterval(refreshPools, 5000);
