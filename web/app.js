'use strict';
// The page: reads the image, shows what it holds, checks its signature, and upgrades one
// port or a gang of them at once. Each port has an instance of the library of its own
// (its own memory, port and trace), so that the ports run side by side; on each the run
// is the tool's: a short probe, the wake of the application only when the loader does
// not answer, then the one-shot upgrade on the image in memory (f28up_upgrade_image).
// Its verdict is the tool's diagnosis of the run (tools/cli/report/diagnosis.cpp,
// compiled into the page), told in the page's words.

const $ = (id) => document.getElementById(id);
const kDefaultBaudIndex = 10;  // 115200 bit/s
const kProbeMs = 150;
const kPhases = ['', 'test', 'wake the application', 'unlock', 'erase', 'stream', 'start', 'completion', 'port lost'];
const kStepWords = ['', 'begins', 'ends', ''];
const Phase = { test: 1, wake: 2, unlock: 3, erase: 4, stream: 5, start: 6, completion: 7, lost: 8 };
// The library's results the run acts on (f28upgrade.h).
const kOk = 0;
const kErrAck = -10;

let mainModule = null;   // the first port's instance; it also reads the image
const spareModules = []; // the other ports' instances, kept between runs
let running = false;
// A stop pressed during this run. The library forgets a stop asked for before its call
// began, so the page keeps it and asks before every call.
let stopAsked = false;
let runs = [];
let chosenPorts = [];    // Web Serial ports chosen with "Add a port"

function logLine(text) {
  const log = $('log');
  if (log.textContent && !log.textContent.endsWith('\n')) log.textContent += '\n';
  log.textContent += text + '\n';
  log.scrollTop = log.scrollHeight;
}

// ---- the library's messages --------------------------------------------------------

// A few of the library's messages are GBK text (code page 936): decoded, the full-width
// marks made plain (NFKC), and the Chinese ones given in English, so that no page shows
// characters its fonts may not have.
const kGbkMessages = [
  // "硬件系统可能不支持数据位和停止位这种配合！": said when the port did not take its settings,
  // which on this page means it did not open.
  ['\u786c\u4ef6\u7cfb\u7edf\u53ef\u80fd\u4e0d\u652f\u6301\u6570\u636e\u4f4d\u548c\u505c\u6b62\u4f4d\u8fd9\u79cd' +
   '\u914d\u5408\uff01', 'the port did not take its settings (bit rate, data bits, stop bits): it did not open\n'],
];
const kForeignText = /[\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef\ufffd]+/g;

function readableText(decoded) {
  let text = decoded;
  for (const [gbk, english] of kGbkMessages) text = text.split(gbk).join(english);
  text = text.normalize('NFKC');
  // A message not known here: its characters by code, never boxes.
  return text.replace(kForeignText, (run) => '[' + Array.from(run, (c) => 'U+' +
      c.codePointAt(0).toString(16).toUpperCase()).join(' ') + ']');
}

// ---- the page talks to this machine only -------------------------------------------

// ?serial= names WebSocket bridges to simulated devices (f28sim --websocket), on the
// loopback interface; any other address is refused before anything is sent. Without it
// the page uses Web Serial. Several serial= values make a gang.
const kBridgeForm = /^ws:\/\/(127\.0\.0\.1|\[::1\]|localhost):([0-9]{1,5})\/?$/i;
const kBridgeHelp = 'This page talks to a test bridge on this machine only: ?serial=ws://127.0.0.1:PORT, ' +
    'ws://[::1]:PORT or ws://localhost:PORT.';

// Why a ?serial= value is refused ('' when it is a loopback bridge's address).
function bridgeProblem(value) {
  const m = kBridgeForm.exec(value);
  if (m) {
    const port = Number(m[2]);
    return port >= 1 && port <= 65535 ? '' : 'the port ' + m[2] + ' is no TCP port (1-65535)';
  }
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(value);
  if (!scheme) return 'it is no ws:// address';
  if (scheme[1].toLowerCase() !== 'ws') return 'it is a ' + scheme[1] + ':// address, not ws://';
  let url = null;
  try {
    url = new URL(value);
  } catch (e) {
    return 'it is no well-formed address';
  }
  if (url.username || url.password) return 'it names a user';
  // The host as written: the address parser would make 127.1 or 0x7f.1 into 127.0.0.1.
  const host = /^ws:\/\/(\[[^\]]*\]|[^:/?#]*)/i.exec(value)[1].toLowerCase();
  if (!['127.0.0.1', '[::1]', 'localhost'].includes(host)) return 'the host ' + host + ' is not this machine';
  if (!url.port) return 'it names no port';
  return 'it names more than a host and a port';
}

// The bridges named by ?serial=, and why they are refused ('' when they are not).
function bridges() {
  const values = new URLSearchParams(location.search).getAll('serial');
  for (const v of values) {
    const why = bridgeProblem(v);
    if (why) {
      return { urls: [], problem: 'The address ?serial=' + v + ' is refused, and nothing was sent: ' + why + '. ' +
                                  kBridgeHelp };
    }
  }
  // The same bridge however it is written: the host's case, a closing '/', a port's
  // leading zeros.
  const bridgeKey = (v) => {
    const m = kBridgeForm.exec(v);
    return m[1].toLowerCase() + ':' + Number(m[2]);
  };
  if (new Set(values.map(bridgeKey)).size !== values.length) {
    return { urls: [], problem: 'The addresses in ?serial= are refused, and nothing was sent: a bridge is named twice. ' +
                                kBridgeHelp };
  }
  return { urls: values, problem: '' };
}

// Why this browser cannot upgrade ('' when it can).
function whyUnsupported() {
  const bridge = bridges();
  if (bridge.problem) return bridge.problem;
  if (bridge.urls.length) return '';
  if (!window.isSecureContext) {
    return 'This page was not opened from a secure address (https://, or http://127.0.0.1 or localhost), ' +
        'so the browser gives it no serial ports. Open it from such an address.';
  }
  if (!('serial' in navigator)) {
    return 'This browser has no Web Serial: use a current Chrome or Edge on a desktop computer.';
  }
  return '';
}

// ---- bytes and hashes ----------------------------------------------------------------

function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function fileBytes(input) {
  const file = input.files && input.files[0];
  return file ? new Uint8Array(await file.arrayBuffer()) : null;
}

function copyString(module, text) {
  const n = module.lengthBytesUTF8(text) + 1;
  const at = module._malloc(n);
  module.stringToUTF8(text, at, n);
  return at;
}

// ---- the image -----------------------------------------------------------------------

// The tool's summary of the image ('image info'), from the same walk.
function imageInfo(image) {
  const m = mainModule;
  const at = m._malloc(Math.max(image.length, 1));
  m.HEAPU8.set(image, at);
  const json = m.UTF8ToString(m._web_image_info(at, image.length));
  m._free(at);
  const answer = JSON.parse(json);
  // The tool's words on how to override it do not apply here: the page has no override.
  answer.summary.map_refusal = answer.map_refusal.replace(/ \(--[^)]*\)$/, '');
  answer.summary.plain_intel_hex = answer.plain_intel_hex;
  return answer.summary;
}

function hex6(word) {
  return '0x' + word.toString(16).toUpperCase().padStart(6, '0');
}

// The password words of the code security module, which a range may write.
const kPasswordFirst = 0x33fff8;
const kPasswordLast = 0x33ffff;

// The image's ranges of words, those that follow on from each other merged into one:
// [{first, last, bytes, sectors: [...], warnings: [...]}].
function mergedRanges(ranges) {
  const out = [];
  for (const r of ranges) {
    const last = out[out.length - 1];
    if (last && r.first_word === last.last + 1) {
      last.last = r.last_word;
      last.bytes += r.bytes;
      if (r.sector && !last.sectors.includes(r.sector)) last.sectors.push(r.sector);
      if (!r.sector) last.outside = true;
    } else {
      out.push({ first: r.first_word, last: r.last_word, bytes: r.bytes, sectors: r.sector ? [r.sector] : [],
                 outside: !r.sector });
    }
  }
  for (const r of out) {
    r.warnings = [];
    if (r.outside) r.warnings.push('outside the flash');
    if (r.first <= kPasswordLast && r.last >= kPasswordFirst) r.warnings.push('writes the CSM password words');
  }
  return out;
}

function addItem(list, text, className) {
  const li = document.createElement('li');
  li.textContent = text;
  if (className) li.className = className;
  list.appendChild(li);
}

async function showImage(image) {
  const info = imageInfo(image);
  $('sha256').textContent = hex(await crypto.subtle.digest('SHA-256', image));
  const usable = info.usable && !info.map_refusal;
  $('summary-verdict').textContent = usable ? 'Usable: the image can be streamed.' : 'Not usable: it is refused.';
  $('summary-verdict').className = usable ? 'good' : 'bad';
  const facts = $('summary-facts');
  facts.textContent = '';
  addItem(facts, 'password line ' + (info.password_line ? 'present' : 'absent'));
  addItem(facts, 'data records ' + info.data_records + ' (' + info.data_bytes + ' bytes)');
  addItem(facts, 'sectors ' + (info.sectors.length ? info.sectors.join(', ') : 'none'));
  info.problems.forEach((p) => addItem(facts, 'problem: ' + p, 'bad'));
  if (info.map_refusal) addItem(facts, 'refused: ' + info.map_refusal, 'bad');
  info.warnings.forEach((w) => addItem(facts, 'warning: ' + w, 'warn'));
  const body = $('ranges').tBodies[0];
  body.textContent = '';
  for (const r of mergedRanges(info.ranges)) {
    const row = body.insertRow();
    const words = r.last - r.first + 1;
    [hex6(r.first) + '\u2013' + hex6(r.last), words + ' words (' + r.bytes + ' bytes)',
     r.sectors.length ? r.sectors.join(', ') : 'none', r.warnings.join('; ') || 'none']
        .forEach((text) => { row.insertCell().textContent = text; });
  }
  $('ranges').hidden = body.rows.length === 0;
  return info;
}

function clearImage() {
  $('sha256').textContent = '';
  $('summary-verdict').textContent = '';
  $('summary-facts').textContent = '';
  $('ranges').tBodies[0].textContent = '';
  $('ranges').hidden = true;
}

$('image').addEventListener('change', async () => {
  clearImage();
  const image = await fileBytes($('image'));
  if (image && mainModule) await showImage(image);
});

// ---- checks before any port is asked for -----------------------------------------------

function explain(module, code, portLost) {
  return module.UTF8ToString(module._web_explain(code, portLost));
}

// The run refused before anything was sent: the verdict says why, and what to do.
function refuse(code, what, next, explanation) {
  logLine('result ' + code + ': ' + what);
  showVerdict({ ok: false, title: 'Nothing was sent', what: sentence(what),
                state: 'Untouched: nothing was sent to the device.',
                next: sentence(next || 'choose another image, key or password, then upgrade'), code,
                explanation: explanation || what });
}

// Whether the run is refused before any port is asked for (the verdict then says why).
async function refused(image) {
  const m = mainModule;
  const info = await showImage(image);
  if (!info.usable) {
    // The library's code for it: a text it cannot read is malformed; one it reads, but
    // without data, has none.
    const code = info.library_check && info.walk_result ? info.walk_result : m._web_image_refusal();
    refuse(code, info.problems[0] || 'the image is unusable',
           info.plain_intel_hex ? 'make an image of it with \'f28upgrade image encode FILE IMAGE\', then choose that image'
                                : 'check how the image was made, or choose another', explain(m, code, 0));
    return true;
  }
  if (info.map_refusal) {
    refuse(m._web_image_refusal(), info.map_refusal + ': nothing was sent',
           info.outside_flash_records ? 'check the addresses the firmware was linked to (the image summary above)'
                                      : 'make the image with other password words (\'f28upgrade image encode\')');
    return true;
  }
  const password = $('password').value.trim();
  if (password && !/^[0-9A-Fa-f]{32}$/.test(password)) {
    const code = m._web_password_refusal();
    refuse(code, explain(m, code, 0));
    return true;
  }
  const key = await fileBytes($('pubkey'));
  const sig = await fileBytes($('signature'));
  if (key || sig) {
    const problem = key && sig ? (await judgeSignature(image, key, sig)).problem
                               : 'give both the public key and the image\'s .sig, or neither';
    if (problem) {
      refuse(m._web_image_refusal(), problem + ': nothing was sent');
      return true;
    }
    logLine('signature verified');
  }
  return false;
}

// ---- the ports -------------------------------------------------------------------------

// The links to the devices; [] when the user chose no port.
async function chooseLinks() {
  const urls = bridges().urls;
  if (urls.length) return urls.map(socketLink);
  if (!chosenPorts.length) {
    try {
      chosenPorts.push(await navigator.serial.requestPort());
    } catch (e) {
      return [];
    }
  }
  return chosenPorts.map((p, k) => serialLink(p, chosenPorts.length > 1 ? 'Web Serial ' + (k + 1) : 'Web Serial'));
}

function showChosenPorts() {
  const n = chosenPorts.length;
  $('ports-chosen').textContent = n ? n + (n === 1 ? ' port chosen' : ' ports chosen: they are upgraded at once') : '';
  $('upgrade').textContent = n ? (n === 1 ? 'Upgrade' : 'Upgrade ' + n + ' ports') : 'Choose a port and upgrade';
}

$('add-port').addEventListener('click', async () => {
  if (running) return;
  try {
    const port = await navigator.serial.requestPort();
    if (!chosenPorts.includes(port)) chosenPorts.push(port);
  } catch (e) {
    return;
  }
  showChosenPorts();
});

// A library instance for each port of the run: the main one first.
async function modulesFor(n) {
  while (spareModules.length < n - 1) spareModules.push(await newModule());
  return [mainModule].concat(spareModules.slice(0, n - 1));
}

function newModule() {
  const holder = {};
  return createF28Module({
    print: (t) => (holder.module && holder.module.run ? holder.module.run.log(t) : logLine(t)),
    printErr: (t) => (holder.module && holder.module.run ? holder.module.run.log(t) : logLine(t)),
    onMessage: (bytes) => holder.module && holder.module.run && holder.module.run.message(bytes),
    onEvent: (phase, step, done, total, result) =>
      holder.module && holder.module.run && holder.module.run.event(phase, step, done, total, result),
    onProgress: () => {},
  }).then((m) => {
    holder.module = m;
    m._web_attach();
    return m;
  });
}

// ---- one port's run --------------------------------------------------------------------

function began(phases, phase) {
  return ((phases >>> phase) & 1) === 1;
}

// The tool's hints name its options; the page's words for them.
const kPageWords = [
  [/give --password (F{32})/g, 'type $1 as the CSM password'],
  [/ \(--password or --password-file\)/g, ' (the CSM password field)'],
  [/check the password \(--password, or the image's password line: 'f28upgrade image info'\)/g,
   'check the CSM password typed in, or the image\'s password line (the image summary above)'],
  [/or give the device's with --password/g, 'or type the device\'s in the CSM password field'],
  [/'f28upgrade image info'/g, 'the image summary above'],
  [/'f28upgrade ports' lists the serial ports of this system/g,
   'check that the device (or its bridge) is on and its port free, then choose it again'],
  [/run the (same|whole) upgrade again/g, 'upgrade again'],
];

function pageWords(text) {
  return kPageWords.reduce((t, [from, to]) => t.replace(from, to), text);
}

function sentence(text) {
  return text ? text[0].toUpperCase() + text.slice(1) + (/[.!]$/.test(text) ? '' : '.') : '';
}

class PortRun {
  constructor(module, link, index, gang) {
    this.module = module;
    this.link = link;
    this.index = index;
    this.gang = gang;
    this.prefix = gang ? '[' + link.name + '] ' : '';
    this.gbk = new TextDecoder('gbk');
    this.done = 0;
    this.total = 0;
    this.code = null;
    this.openText = '';
    this.called = false;
    this.streamStart = 0;
    this.streamEnd = 0;
    this.row = null;
  }
  log(text) {
    logLine(this.prefix + text);
  }
  message(bytes) {
    const text = readableText(this.gbk.decode(bytes, { stream: true }));
    if (!this.gang) {
      const log = $('log');
      log.textContent += text;
      log.scrollTop = log.scrollHeight;
      return;
    }
    this.partial = (this.partial || '') + text;
    const lines = this.partial.split('\n');
    this.partial = lines.pop();
    lines.forEach((l) => { if (l.trim()) this.log(l.replace(/\r$/, '')); });
  }
  event(phase, step, done, total, result) {
    if (phase === Phase.stream) {
      if (step === 1) this.streamStart = performance.now();
      if (step === 2) this.streamEnd = performance.now();
      this.done = done;
      this.total = total;
      if (step === 2 && done > 0) this.noteStreamTime(done);
    }
    const words = [kPhases[phase] || 'phase ' + phase, kStepWords[step] || ''];
    if (total > 0) words.push(done + '/' + total);
    this.phase = words.filter(Boolean).join(' ');
    progressSoon();
  }
  // How fast the lines went: the stream's time from its first line to its last answer.
  noteStreamTime(done) {
    const ms = performance.now() - this.streamStart;
    this.msPerLine = ms / done;
    if (this.index === 0) $('phase').dataset.msPerLine = this.msPerLine.toFixed(3);
    this.log('streamed ' + done + ' lines in ' + (ms / 1000).toFixed(2) + ' s (' + this.msPerLine.toFixed(2) +
             ' ms a line)');
  }

  // One call into the library, unless a stop came first.
  async call(name, types, args) {
    if (stopAsked) return this.module._web_stop_code();
    this.called = true;
    return this.module.ccall(name, 'number', types, args, { async: true });
  }

  async run(image, baudIndex, password) {
    const m = this.module;
    m.run = this;
    m._web_trace_reset();
    m.f28port = new PagePort(m, this.link, (t) => {
      this.log(t);
      if (/did not open/.test(t)) this.openText = t.replace(/^the port did not open: /, '');
    });
    const at = m._malloc(image.length);
    m.HEAPU8.set(image, at);
    const name = copyString(m, this.link.name);
    const secret = copyString(m, password);
    const baud = baudIndex;
    try {
      this.log('upgrade at ' + m._web_bit_rate(baud) + ' bit/s on ' + this.link.name);
      // The probe: a loader that answers it is upgraded at once.
      let code = await this.call('f28up_probe', ['number', 'number', 'number'], [name, baud, kProbeMs]);
      if (code === kErrAck) {
        // No loader answered: wake the application. A stop it does not confirm leaves the
        // one-shot upgrade's own test and wake to find the device.
        const stop = await this.call('stop_sample_api', ['number', 'number'], [name, baud]);
        if (stop === kOk) await this.call('enter_update_api', ['number', 'number'], [name, baud]);
      }
      code = await this.call('f28up_upgrade_image', ['number', 'number', 'number', 'number', 'number'],
                             [name, baud, secret, at, image.length]);
      this.code = code;
    } finally {
      m.HEAPU8.fill(0, secret, secret + m.lengthBytesUTF8(password));
      [at, name, secret].forEach((p) => m._free(p));
    }
    this.verdict = this.judge(password);
    m.run = null;
    return this.verdict;
  }

  // The tool's diagnosis of the run, with the device's state and the next step.
  judge(password) {
    const m = this.module;
    const code = this.code;
    const source = password ? 'given' : this.imageHasPassword ? 'image' : 'default';
    const args = [code, this.called ? 1 : 0, this.link.name, this.openText, source];
    const d = JSON.parse(m.UTF8ToString(m.ccall('web_diagnose', 'number', ['number', 'number', 'string', 'string',
                                                                           'string'], args)));
    const ok = code === kOk;
    const lost = !ok && d.port_lost;
    let state;
    if (ok) {
      state = 'started: every line was programmed and the device reported the update\'s end';
    } else if (began(d.phases, Phase.completion)) {
      state = 'started: every line was programmed and the update began; its end was not seen';
    } else if (began(d.phases, Phase.start)) {
      state = 'every line was programmed; the start of the update may not have reached the device';
    } else if (began(d.phases, Phase.stream)) {
      state = 'partly programmed, ' + d.lines_done + ' of ' + d.lines_total + ' lines';
    } else if (began(d.phases, Phase.erase)) {
      state = 'in its loader and erased';
    } else if (began(d.phases, Phase.unlock)) {
      state = 'untouched: nothing was erased or programmed; it runs its upgrade loader';
    } else if (began(d.phases, Phase.wake)) {
      state = 'untouched: nothing was erased or programmed; it may now run its upgrade loader';
    } else {
      state = 'untouched: nothing was erased or programmed';
    }
    // A stop's diagnosis is the device's state alone: what happened is the stop.
    const what = ok ? 'The upgrade succeeded: ' + this.total + ' lines programmed, and the update ran to its end.'
        : sentence(pageWords(d.name === 'interrupted' ? explain(m, code, 0) + ', at a safe point' : d.explanation));
    const next = ok ? 'Nothing more to do: the device runs the new firmware.' : sentence(pageWords(d.suggestion));
    return { ok, code, what, state: sentence(state), next, explanation: explain(m, code, lost ? 1 : 0),
             title: ok ? 'Upgrade succeeded' : 'Upgrade failed' };
  }
}

// ---- progress, verdicts ----------------------------------------------------------------

function clock(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

let runStart = 0;
let progressFrame = 0;

// The progress shown at the next frame the browser draws, once however many lines came
// since: the lines' own time is not spent on the page.
function progressSoon() {
  if (!progressFrame) progressFrame = requestAnimationFrame(() => {
    progressFrame = 0;
    showProgress();
  });
}

function showProgress() {
  const done = runs.reduce((n, r) => n + r.done, 0);
  const total = runs.reduce((n, r) => n + r.total, 0);
  $('progress').max = Math.max(total, 1);
  $('progress').value = done;
  const now = performance.now();
  if (runs.length === 1) {
    $('phase').textContent = runs[0].phase || '';
  } else {
    const busy = runs.filter((r) => r.code === null).length;
    $('phase').textContent = busy ? busy + ' of ' + runs.length + ' ports running' : 'all ports done';
  }
  const words = [];
  if (total > 0) {
    words.push(done + ' of ' + total + ' lines', Math.floor((100 * done) / total) + '%');
  }
  words.push(clock(now - runStart) + ' so far');
  // Time left: the slowest port's lines still to go at its own pace so far.
  const left = runs.map((r) => {
    if (!r.total || !r.done || r.code !== null || r.streamEnd) return 0;
    return ((now - r.streamStart) / r.done) * (r.total - r.done);
  });
  if (left.some((ms) => ms > 0)) words.push('about ' + clock(Math.max(...left)) + ' left');
  $('progress-text').textContent = words.join(', ');
  for (const r of runs) {
    if (!r.row) continue;
    r.row.cells[1].textContent = r.phase || 'waiting';
    r.row.cells[2].textContent = r.total ? r.done + ' of ' + r.total + ' lines' : '';
  }
}

function showVerdict(v) {
  const section = $('verdict');
  section.hidden = false;
  section.className = 'verdict ' + (v.ok ? 'ok' : 'fail');
  $('verdict-title').textContent = v.title;
  $('verdict-what').textContent = v.what;
  $('verdict-state').textContent = v.state ? 'Device: ' + v.state : '';
  $('verdict-next').textContent = v.next ? 'Next: ' + v.next : '';
  $('result').textContent = String(v.code);
  $('explanation').textContent = v.explanation;
}

function clearVerdict() {
  $('verdict').hidden = true;
  ['verdict-title', 'verdict-what', 'verdict-state', 'verdict-next', 'result', 'explanation']
      .forEach((id) => { $(id).textContent = ''; });
}

// The verdict of a gang: how many succeeded, and each failed port's state and next step.
function gangVerdict(verdicts) {
  const good = verdicts.filter((v) => v.ok).length;
  const all = good === verdicts.length;
  const failed = runs.filter((r) => !r.verdict.ok);
  const worst = failed.length ? failed[0].verdict : verdicts[0];
  return {
    ok: all,
    code: all ? kOk : worst.code,
    explanation: worst.explanation,
    title: good + ' of ' + verdicts.length + ' ports upgraded',
    what: all ? 'Every port was upgraded, and each device reported the update\'s end.'
              : failed.map((r) => r.link.name + ': ' + r.verdict.what).join(' '),
    state: all ? 'Every device started its new firmware.'
               : failed.map((r) => r.link.name + ': ' + r.verdict.state.replace(/\.$/, '')).join('; '),
    next: all ? 'Nothing more to do.' : failed.map((r) => r.link.name + ': ' + r.verdict.next).join(' '),
  };
}

function makeRows() {
  const table = $('ports');
  const body = table.tBodies[0];
  body.textContent = '';
  table.hidden = runs.length < 2;
  if (runs.length < 2) return;
  for (const r of runs) {
    r.row = body.insertRow();
    r.row.insertCell().textContent = r.link.name;
    for (let k = 0; k < 3; ++k) r.row.insertCell();
  }
}

function lockForm(locked) {
  $('image-fields').disabled = locked;
  $('device-fields').disabled = locked;
  $('upgrade').disabled = locked;
  $('stop').disabled = !locked;
  document.body.classList.toggle('running', locked);
}

// ---- the run of every port -------------------------------------------------------------

async function upgrade() {
  const image = await fileBytes($('image'));
  if (!image) {
    refuse(mainModule._web_image_refusal(), 'choose an image file first');
    return;
  }
  if (await refused(image)) return;
  const links = await chooseLinks();
  if (!links.length) {
    logLine('no port was chosen');
    return;
  }
  const modules = await modulesFor(links.length);
  const info = imageInfo(image);
  runs = links.map((link, k) => new PortRun(modules[k], link, k, links.length > 1));
  runs.forEach((r) => { r.imageHasPassword = info.password_line; });
  makeRows();
  showProgress();
  const password = $('password').value.trim();
  const baud = Number($('baud').value);
  const ticker = setInterval(showProgress, 1000);
  let verdicts;
  try {
    verdicts = await Promise.all(runs.map(async (r) => {
      const v = await r.run(image, baud, password);
      if (r.row) r.row.cells[3].textContent = v.code + ' ' + (v.ok ? 'success' : v.explanation);
      r.log('result ' + v.code + ': ' + v.explanation);
      showProgress();
      return v;
    }));
  } finally {
    clearInterval(ticker);
  }
  showProgress();
  showVerdict(runs.length === 1 ? verdicts[0] : gangVerdict(verdicts));
}

$('upgrade').addEventListener('click', async () => {
  if (running || !mainModule) return;
  running = true;
  stopAsked = false;
  runs = [];
  runStart = performance.now();
  clearVerdict();
  $('progress').value = 0;
  $('progress-text').textContent = '';
  lockForm(true);
  $('stop').focus();
  try {
    await upgrade();
  } catch (e) {
    logLine('internal error: ' + e.message);
  } finally {
    running = false;
    lockForm(false);
    if (!$('verdict').hidden) $('verdict-title').focus();
  }
});

// Enter in a field must not send the form away (and reload the page).
$('form').addEventListener('submit', (e) => e.preventDefault());

// A stop acts on every port of the run.
$('stop').addEventListener('click', () => {
  if (!running) return;
  stopAsked = true;
  [mainModule].concat(spareModules).forEach((m) => m._f28up_request_stop());
  logLine('stopping at the next safe point');
});

// ---- start -----------------------------------------------------------------------------

// Only the bit rates the library streams at.
function fillBitRates() {
  const select = $('baud');
  select.textContent = '';
  for (let k = 0; mainModule._web_bit_rate(k) > 0; ++k) {
    if (!mainModule._web_bit_rate_taken(k)) continue;
    const option = document.createElement('option');
    option.value = String(k);
    option.textContent = mainModule._web_bit_rate(k) + ' bit/s';
    option.selected = k === kDefaultBaudIndex;
    select.appendChild(option);
  }
}

async function start() {
  if ('serviceWorker' in navigator && window.isSecureContext) {
    // Once loaded, the page works without a network (sw.js keeps its files).
    navigator.serviceWorker.register('sw.js').catch((e) => logLine('offline use is not available: ' + e.message));
  }
  const why = whyUnsupported();
  if (why) {
    $('unsupported').textContent = why;
    $('unsupported').hidden = false;
    $('form').hidden = true;
    document.body.dataset.ready = bridges().problem ? 'refused' : 'unsupported';
    return;
  }
  const bridge = bridges().urls;
  if (bridge.length) {
    $('bridge').textContent = 'Test bridge: this page is talking to ' + bridge.join(', ') +
        (bridge.length > 1 ? ', simulated devices\' bridges' : ', a simulated device\'s bridge') +
        ' on this machine, not to a serial port.';
    $('bridge').hidden = false;
    $('upgrade').textContent = bridge.length > 1 ? 'Upgrade ' + bridge.length + ' ports' : 'Upgrade';
  } else {
    $('add-port').hidden = false;
  }
  mainModule = await newModule();
  fillBitRates();
  const image = await fileBytes($('image'));
  if (image) await showImage(image);
  $('upgrade').disabled = false;
  document.body.dataset.ready = '1';
}

start();
