// One scenario's world: a private display (Xvfb -displayfd), the session bus this process runs
// on (e2e/run starts each scenario under dbus-run-session) with the StatusNotifierWatcher
// stand-in, a private PulseAudio with the cable's null sink, a fresh HOME with stored settings,
// the stub recognizer, a focus window of the test's own that records what it is typed and when
// each key arrived, and the real kestovane_client on the simulated mouse, in automation mode
// under WebKitWebDriver or as a plain process. Everything started here is stopped by its process id in dispose().
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, chmodSync,
  readdirSync, readlinkSync } from 'node:fs';
import { createServer, createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '..', '..');
// Generous: a loaded 2-core machine starts WebKit slowly. Only keeps a broken run from hanging.
export const LIMIT_MS = Number(process.env.KESTOVANE_E2E_LIMIT_MS ?? 60000);

export function buildDir() {
  return resolve(process.env.KESTOVANE_E2E_BUILD ?? join(root, 'build', 'dev'));
}

export function tool(relative) {
  const path = join(buildDir(), relative);
  if (!existsSync(path)) throw new Error(`missing ${path}: build the dev preset first`);
  return path;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives something truthy; throws with `what` after `limit`.
export async function eventually(probe, what, limit = LIMIT_MS) {
  const until = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) {
      throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await sleep(25);
  }
}

export function run(cmd, args, env) {
  return new Promise((resolveRun, reject) => {
    execFile(cmd, args, { env, timeout: 20000, encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolveRun(stdout);
    });
  });
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

// Children of `pid`, and theirs, from /proc.
export function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!parents.has(ppid)) parents.set(ppid, []);
      parents.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of parents.get(queue.shift()) ?? []) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export function exeName(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`).split('/').pop();
  } catch {
    return '';
  }
}

async function stopPid(pid, graceMs = 5000) {
  if (!alive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  const until = Date.now() + graceMs;
  while (alive(pid) && Date.now() < until) await sleep(20);
  if (alive(pid)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

class Child {
  constructor(name, cmd, args, env, logDir, extraStdio = []) {
    this.name = name;
    this.output = '';
    this.proc = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe', ...extraStdio] });
    this.log = join(logDir, `${name}.log`);
    const append = (chunk) => {
      this.output += chunk.toString();
      writeFileSync(this.log, this.output);
    };
    this.proc.stdout.on('data', append);
    this.proc.stderr.on('data', append);
    this.exited = new Promise((r) => this.proc.once('exit', (code, signal) => r({ code, signal })));
  }
  get pid() { return this.proc.pid; }
}

export class World {
  constructor(name) {
    this.name = name;
    this.dir = mkdtempSync(join(tmpdir(), `kestovane-e2e-${name}-`));
    this.logs = join(this.dir, 'logs');
    this.home = join(this.dir, 'home');
    this.runtime = join(this.dir, 'runtime');
    for (const d of [this.logs, this.home]) mkdirSync(d, { recursive: true });
    mkdirSync(this.runtime, { mode: 0o700 });
    this.configHome = join(this.home, '.config');
    this.dataHome = join(this.home, '.local', 'share');
    this.configDir = join(this.configHome, 'kestovane', 'KestovaneClient', 'config');
    this.settingsFile = join(this.configDir, 'config.json');
    this.recordingsDir = join(this.dir, 'recordings');
    this.modelDir = join(this.dir, 'model');
    this.controlPath = join(this.runtime, 'mouse.sock');
    this.typedFile = join(this.dir, 'typed.txt');
    this.keyTimesFile = join(this.dir, 'key-times.txt');
    this.children = [];
    this.env = { ...process.env };
  }

  // Everything a scenario normally needs, in order.
  static async create(name, { settings = {}, focusWindow = true } = {}) {
    const w = new World(name);
    try {
      await w.startDisplay();
      await w.startWatcher();
      await w.startPulse();
      w.writeRecognizer();
      w.writeSettings(settings);
      if (focusWindow) await w.startFocusWindow();
    } catch (e) {
      await w.dispose();
      throw e;
    }
    return w;
  }

  spawn(name, cmd, args, env = this.env, extraStdio = []) {
    const c = new Child(name, cmd, args, env, this.logs, extraStdio);
    this.children.push(c);
    return c;
  }

  async startDisplay() {
    const x = this.spawn('xvfb', 'Xvfb',
      ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], this.env, ['pipe']);
    const number = await new Promise((resolveNumber, reject) => {
      let text = '';
      x.proc.stdio[3].on('data', (d) => {
        text += d.toString();
        if (text.includes('\n')) resolveNumber(text.trim());
      });
      x.exited.then(() => reject(new Error(`Xvfb ended: ${x.output}`)));
    });
    this.display = `:${number}`;
    Object.assign(this.env, {
      DISPLAY: this.display,
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_DATA_HOME: this.dataHome,
      XDG_RUNTIME_DIR: this.runtime,
      KESTOVANE_BLE: 'sim',
      KESTOVANE_BLE_SIM_CONTROL: this.controlPath,
      NO_COLOR: '1',
      // No accessibility bus: nothing the session bus would start and leave behind.
      NO_AT_BRIDGE: '1',
    });
    delete this.env.WAYLAND_DISPLAY;
  }

  async startWatcher() {
    if (!this.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('no session bus: run under dbus-run-session');
    this.watcher = this.spawn('watcher', tool('kestovane-desktop/kestovane_sn_watcher'), []);
    await eventually(() => this.watcher.output.includes('owned'), 'the StatusNotifierWatcher stand-in');
  }

  async startPulse() {
    const dir = join(this.dir, 'pulse');
    mkdirSync(dir, { mode: 0o700 });
    const socket = join(dir, 'pa.sock');
    const env = { ...this.env, HOME: dir, XDG_RUNTIME_DIR: dir };
    this.pulse = this.spawn('pulse', 'pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`], env);
    this.env.PULSE_SERVER = `unix:${socket}`;
    await eventually(() => existsSync(socket), 'the sound server');
    await eventually(async () => {
      await run('pactl', ['load-module', 'module-null-sink', 'sink_name=cable',
        `sink_properties="device.description='CABLE Input (VB-Audio Virtual Cable)'"`], this.env);
      return true;
    }, 'the cable sink');
  }

  // The real worker script under python3 with the scenarios' stub recognizer; what it
  // "hears" is set with recognizerSays().
  writeRecognizer() {
    mkdirSync(this.modelDir, { recursive: true });
    writeFileSync(join(this.modelDir, 'model.int8.onnx'), '');
    writeFileSync(join(this.modelDir, 'tokens.txt'), 'tok\n');
    this.python = join(this.dir, 'python');
    const stub = join(root, 'e2e', 'fixtures', 'stub_python');
    writeFileSync(this.python, `#!/bin/sh\nPYTHONPATH='${stub}' exec /usr/bin/python3 "$@"\n`);
    chmodSync(this.python, 0o700);
  }

  recognizerSays(text) {
    writeFileSync(join(this.modelDir, 'says.txt'), text);
  }

  writeSettings(extra) {
    mkdirSync(this.configDir, { recursive: true });
    const settings = {
      recordings_dir: this.recordingsDir,
      injection_mode: 'native_ime',
      auto_connect_on_launch: true,
      show_hud_on_record: true,
      ...extra,
      asr: { provider: 'local_sense_voice', model_dir: this.modelDir, threads: 1,
        worker_python: this.python, idle_unload_secs: 300, cloud_base_url: '',
        cloud_api_key: '', cloud_model: '', ...(extra.asr ?? {}) },
    };
    writeFileSync(this.settingsFile, JSON.stringify(settings, null, 2));
  }

  // A settings file the client could not read is moved aside; a scenario must never run on
  // defaults by mistake.
  settingsRefused() {
    return existsSync(`${this.settingsFile}.corrupt.bak`);
  }

  settings() {
    return JSON.parse(readFileSync(this.settingsFile, 'utf8'));
  }

  async startFocusWindow() {
    this.focus = this.spawn('focus-window', tool('kestovane-platform/kestovane_recording_window'),
      [this.typedFile, `--key-times=${this.keyTimesFile}`]);
    await eventually(() => this.focus.output.includes('ready'), 'the focus window');
  }

  typed() {
    return existsSync(this.typedFile) ? readFileSync(this.typedFile, 'utf8') : '';
  }

  // Each key press the focus window took that gave text, in order: `at` is the wall-clock time
  // it was read from the window's queue, in ms (comparable with performance.timeOrigin +
  // performance.now()).
  keyTimes() {
    if (!existsSync(this.keyTimesFile)) return [];
    return readFileSync(this.keyTimesFile, 'utf8').split('\n').filter(Boolean).map((line) => {
      const space = line.indexOf(' ');
      return { at: Number(line.slice(0, space)) / 1000, text: line.slice(space + 1) };
    });
  }

  // One command to the simulated mouse; its reply line.
  mouse(command, limit = LIMIT_MS) {
    return new Promise((resolveReply, reject) => {
      const sock = createConnection(this.controlPath);
      let reply = '';
      const timer = setTimeout(() => { sock.destroy(); reject(new Error(`mouse ${command}: no reply`)); }, limit);
      sock.on('error', (e) => { clearTimeout(timer); reject(e); });
      sock.on('data', (d) => {
        reply += d.toString();
        if (reply.includes('\n')) {
          clearTimeout(timer);
          sock.end();
          resolveReply(reply.trim());
        }
      });
      sock.write(command + '\n');
    });
  }

  async mouseReady() {
    return eventually(async () => (await this.mouse('state')).includes('subscribed=1'),
      'the client to subscribe the mouse audio');
  }

  // A spoken phrase as a 16 kHz mono WAV (espeak-ng, then sox).
  async speech(name, text) {
    const raw = join(this.dir, `${name}-raw.wav`);
    const wav = join(this.dir, `${name}.wav`);
    await run('espeak-ng', ['-w', raw, text], this.env);
    await run('sox', [raw, '-r', '16000', '-c', '1', '-b', '16', wav], this.env);
    return wav;
  }

  // The client in automation mode under WebKitWebDriver; resolves with the session.
  async startClientUnderDriver() {
    const port = await freePort();
    this.driver = this.spawn('webdriver', 'WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
      { ...this.env, KESTOVANE_AUTOMATION: '1' });
    const base = `http://127.0.0.1:${port}`;
    await eventually(async () => (await fetch(`${base}/status`)).ok, 'WebKitWebDriver');
    this.session = await Session.create(base, {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: tool('app/kestovane_client'), args: [] },
        timeouts: { implicit: 0, script: 30000 },
      },
    }, { timeoutMs: LIMIT_MS * 2 });
    this.clientPid = await eventually(() => descendants(this.driver.pid)
      .find((p) => exeName(p) === 'kestovane_client'), 'the client process');
    return this.session;
  }

  // The client as a user starts it (single instance on this session bus).
  startClient(name = 'client') {
    return this.spawn(name, tool('app/kestovane_client'), [], this.env);
  }

  async dispose() {
    if (this.session) await this.session.end();
    for (const c of [...this.children].reverse()) {
      const kids = descendants(c.pid);
      await stopPid(c.pid);
      for (const k of kids) await stopPid(k, 2000);
    }
    if (!process.env.KESTOVANE_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }

  // The logs of every child, for a failed scenario's report.
  dumpLogs() {
    return this.children.map((c) => `---- ${c.name}\n${c.output.slice(-4000)}`).join('\n');
  }
}
