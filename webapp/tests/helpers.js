'use strict';
// Starting the stand-in server as the shell does (its own process, a small explicit
// environment, the "web" folder as working folder) and talking HTTP to it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const WEBAPP_DIR = path.join(__dirname, '..');
const WEB_DIR = path.join(WEBAPP_DIR, 'web');
const PYTHON_DIR = path.join(WEBAPP_DIR, 'python');
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// A guard against a hung child, not a measure of speed.
const PATIENCE_MS = 60 * 1000;

const running = new Set();

function tempDir(t, prefix = 'halcyra-webapp-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The variables the shell gives the web server, pointed at a temporary data folder.
function shellEnv(home, extra = {}) {
  const env = {
    HOME: path.dirname(home),
    PATH: process.env.PATH,
    PORT: '0',
    HOSTNAME: '127.0.0.1',
    HALCYRA_HOME: home,
    NODE_ENV: 'production',
    LANG: 'en_US.UTF-8',
    PYTHONDONTWRITEBYTECODE: '1',
    PYTHONUNBUFFERED: '1',
    ...extra,
  };
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  return env;
}

function withPython(env) {
  return { ...env, HALCYRA_PYTHON: PYTHON, PYTHONPATH: PYTHON_DIR };
}

class Child {
  constructor(proc) {
    this.proc = proc;
    this.stdout = '';
    this.stderr = '';
    this.exit = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        running.delete(this);
        resolve({ code, signal });
      });
    });
    proc.stdout.setEncoding('utf8').on('data', (text) => { this.stdout += text; });
    proc.stderr.setEncoding('utf8').on('data', (text) => { this.stderr += text; });
    running.add(this);
  }

  get output() {
    return `--- stdout ---\n${this.stdout}--- stderr ---\n${this.stderr}`;
  }

  // Resolves with the first match of `pattern` in standard output.
  waitFor(pattern, stream = 'stdout') {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { cleanup(); reject(new Error(`no ${pattern} in the output:\n${this.output}`)); }, PATIENCE_MS);
      const check = () => {
        const m = pattern.exec(this[stream]);
        if (m) { cleanup(); resolve(m); }
      };
      const onExit = () => { check(); cleanup(); reject(new Error(`exited without ${pattern}:\n${this.output}`)); };
      const cleanup = () => {
        clearTimeout(timer);
        this.proc[stream].off('data', check);
        this.proc.off('exit', onExit);
      };
      this.proc[stream].on('data', check);
      this.proc.on('exit', onExit);
      check();
    });
  }

  async stop(signal = 'SIGTERM') {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill(signal);
    return this.exit;
  }
}

function spawnChild(command, args, options) {
  return new Child(spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options }));
}

// Starts `node` (this one by default) on server.js in `webDir`, with that folder as
// working folder, and resolves once the server listens.
async function startServer(env, { webDir = WEB_DIR, node = process.execPath } = {}) {
  const child = spawnChild(node, [path.join(webDir, 'server.js')], { cwd: webDir, env });
  const m = await child.waitFor(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
  child.port = Number(m[1]);
  child.base = `http://127.0.0.1:${child.port}`;
  return child;
}

// Runs `fn` with a started server and always stops it afterwards.
async function withServer(env, fn) {
  const server = await startServer(env);
  try {
    return await fn(server);
  } finally {
    await server.stop('SIGKILL');
  }
}

async function stopAll() {
  await Promise.all([...running].map((child) => child.stop('SIGKILL')));
}

// One HTTP exchange. `body` is a Buffer or string, or an array of them written one
// after the other.
function request(base, method, pathname, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    // Host and path apart, so that a path like "/../x" reaches the server as written.
    const { hostname, port } = new URL(base);
    const req = http.request({ hostname, port, path: pathname, method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    for (const part of body === undefined ? [] : [body].flat()) req.write(part);
    req.end();
  });
}

const getJson = (base, pathname) => request(base, 'GET', pathname);
const sendJson = (base, method, pathname, value) => request(base, method, pathname, {
  headers: { 'Content-Type': 'application/json' },
  body: typeof value === 'string' ? value : JSON.stringify(value),
});

// The upload body exactly as the shell writes it: the "target_id" field, then the
// "file" part, then the closing boundary.
function shellUploadBody(boundary, targetId, fileName, bytes) {
  return Buffer.concat([
    Buffer.from(
      `--${boundary}\r\nContent-Disposition: form-data; name="target_id"\r\n\r\n${targetId}\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${fileName}"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n'),
    bytes,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
}

const BOUNDARY = 'HalcyraBoundary-0F8E3A4C-2B1D-4E6F-9A7B-5C3D2E1F0A9B';
const MULTIPART = `multipart/form-data; boundary=${BOUNDARY}`;

// Every file under `dir`, as paths relative to it.
function filesUnder(dir) {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else found.push(path.relative(dir, full));
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return found.sort();
}

// Polls `probe` until it returns a truthy value; fails after PATIENCE_MS.
async function eventually(probe, what) {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

module.exports = {
  WEBAPP_DIR, WEB_DIR, PYTHON_DIR, PYTHON, PATIENCE_MS, BOUNDARY, MULTIPART,
  tempDir, shellEnv, withPython, spawnChild, startServer, withServer, stopAll,
  request, getJson, sendJson, shellUploadBody, filesUnder, eventually,
};
