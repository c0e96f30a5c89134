'use strict';
// The stand-in web server Halcyra supervises. Node's standard library only, so it
// runs from the application bundle with nothing installed (Node 18 and later).
//
// Environment (as the shell sets it for its children):
//   PORT            port to listen on, on 127.0.0.1 only; 0 lets the system choose
//                   (the chosen port is in the "listening on" line)
//   HALCYRA_HOME    the data folder: uploaded builds go to HALCYRA_HOME/builds
//   HALCYRA_PYTHON  Python runtime holding the halcyra package, which owns the
//                   database: used at start to migrate it, learn its schema version
//                   and read the stored projects, and after each change of the
//                   projects to store them; without it projects live in memory only
//   HALCYRA_APP_VERSION, HALCYRA_APP_BUILD, HALCYRA_APP_BUILD_NUMBER,
//   HALCYRA_APP_BUILT_AT, HALCYRA_RELEASE   echoed in the health answer
//
// Paths: "/api/..." are JSON endpoints; an unknown one answers 404 with a JSON error.
// Every page path the page knows (model.js) answers the page with 200; any other
// path answers the same page with 404, and the page shows that it has no such page.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');

const model = require('./public/model.js');
const { MultipartReader, MultipartError, boundaryOf } = require('./multipart.js');

const MAX_BUILD_BYTES = 200 * 1024 * 1024;
// Room for the part heads and boundaries around the file in an upload body.
const MAX_UPLOAD_OVERHEAD = 64 * 1024;
const MAX_JSON_BYTES = 64 * 1024;
const MAX_FIELD_BYTES = 4096;
// After refusing an upload we read on a little so the client sees our answer rather
// than a reset connection, but a client that keeps sending is cut off.
const MAX_DRAIN_BYTES = 8 * 1024 * 1024;
const MAX_RUNS = 200;
const SCHEMA_LOOKUP_TIMEOUT_MS = 60 * 1000;
// How long a stop waits for projects being stored.
const STOP_SAVE_WAIT_MS = 5 * 1000;

const BUILD_EXTENSIONS = { ios: ['app', 'ipa', 'zip'], android: ['apk', 'aab'], desktop: ['zip', 'app'] };
const KIND_NAMES = { ios: 'iOS', android: 'Android', desktop: 'desktop', web: 'web' };
const PLATFORM_KINDS = Object.keys(KIND_NAMES);

const PUBLIC_DIR = path.join(__dirname, 'public');
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

function log(line) {
  process.stdout.write(`${new Date().toISOString()} ${line}\n`);
}

function logError(line) {
  process.stderr.write(`${new Date().toISOString()} ${line}\n`);
}

class HttpError extends Error {
  constructor(status, message, headers) {
    super(message);
    this.status = status;
    this.headers = headers || {};
  }
}

// ---------------------------------------------------------------------------
// Configuration

function readConfig(env) {
  const portText = env.PORT;
  if (portText === undefined || !/^\d{1,5}$/.test(portText) || Number(portText) > 65535) {
    throw new Error(`PORT must be a port number from 0 to 65535, not ${JSON.stringify(portText ?? null)}.`);
  }
  if (!env.HALCYRA_HOME) throw new Error('HALCYRA_HOME must name the data folder.');
  const build = { pid: process.pid, node: process.version, startedAt: new Date().toISOString() };
  const optional = {
    version: env.HALCYRA_APP_VERSION,
    buildNumber: env.HALCYRA_APP_BUILD_NUMBER,
    sha: env.HALCYRA_APP_BUILD,
    builtAt: env.HALCYRA_APP_BUILT_AT,
  };
  for (const [key, value] of Object.entries(optional)) if (value) build[key] = value;
  build.release = env.HALCYRA_RELEASE === '1';
  return {
    port: Number(portText),
    home: path.resolve(env.HALCYRA_HOME),
    python: env.HALCYRA_PYTHON || null,
    build,
  };
}

// ---------------------------------------------------------------------------
// Projects with their app platforms, kept in the database across restarts (through
// the Python side, which owns it), and runs, kept in memory.

const projects = new Map();

function addProject(slug, name, folder, platforms) {
  const project = { slug, name, folder: folder || null, platforms: [] };
  projects.set(slug, project);
  for (const [kind, label] of platforms) addPlatform(project, kind, label);
  return project;
}

// The stored list as halcyra.db gives it; platform ids stay, as stored builds name them.
function restoreProjects(stored) {
  for (const { slug, name, folder, platforms } of stored) {
    const project = addProject(slug, name, folder, []);
    for (const { id, kind, label } of platforms) project.platforms.push({ id, kind, label });
  }
}

function allPlatforms() {
  return [...projects.values()].flatMap((p) => p.platforms.map((platform) => ({ project: p, platform })));
}

function addPlatform(project, kind, label) {
  const taken = new Set(allPlatforms().map(({ platform }) => platform.id));
  const platform = { id: model.uniqueSlug(`${project.slug}-${kind}`, taken), kind, label };
  project.platforms.push(platform);
  return platform;
}

function seedProjects() {
  addProject('shop', 'Shop', null, [['ios', 'Shop Phone'], ['desktop', 'Shop Mac'], ['android', 'Shop Android']]);
  addProject('atlas', 'Atlas', null, [['android', 'Atlas Android']]);
  // A web-only project: the shell offers to open its platforms page instead of a file chooser.
  addProject('ledger', 'Ledger', null, [['web', 'Ledger Web']]);
}

const runs = []; // newest first
let runCounter = 0;

function runTile(run) {
  const tile = { id: run.id, title: run.title, status: run.status, startedAt: run.startedAt };
  if (run.project) tile.project = run.project;
  if (run.finishedAt) tile.finishedAt = run.finishedAt;
  return tile;
}

function dropOldRuns() {
  // Finished runs go first; active ones are what "runs in progress" must count.
  for (let i = runs.length - 1; runs.length > MAX_RUNS && i >= 0; i--) {
    if (model.FINAL_RUN_STATUSES.includes(runs[i].status)) runs.splice(i, 1);
  }
}

// ---------------------------------------------------------------------------
// HTTP helpers

function sendJson(res, status, body, headers) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...(headers || {}),
  });
  res.end(text);
}

function sendError(res, error) {
  if (res.headersSent) return;
  sendJson(res, error.status || 500, { error: error.message }, error.headers);
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > MAX_JSON_BYTES) {
        failed = true;
        reject(new HttpError(413, 'The request body is larger than 64 KB.'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (failed) return;
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve({});
      try {
        const value = JSON.parse(text);
        if (value === null || typeof value !== 'object' || Array.isArray(value)) {
          reject(new HttpError(400, 'The request body must be a JSON object.'));
        } else {
          resolve(value);
        }
      } catch {
        reject(new HttpError(400, 'The request body is not valid JSON.'));
      }
    });
    req.on('error', reject);
  });
}

function optionalText(body, key, maxLength) {
  const value = body[key];
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string' || value.length > maxLength) {
    throw new HttpError(400, `"${key}" must be a text of at most ${maxLength} characters.`);
  }
  return value;
}

// ---------------------------------------------------------------------------
// API handlers

function makeApi(config, status, store) {
  function health(req, res) {
    const body = { ok: true, build: config.build };
    if (status.schemaVersion !== null) body.db = { schemaVersion: status.schemaVersion };
    sendJson(res, 200, body);
  }

  function liveRuns(req, res) {
    sendJson(res, 200, { tiles: runs.map(runTile) });
  }

  function listRuns(req, res) {
    sendJson(res, 200, { runs: runs.map(runTile) });
  }

  async function createRun(req, res) {
    const body = await readJson(req);
    const title = optionalText(body, 'title', 200);
    const project = optionalText(body, 'project', 120);
    const runStatus = optionalText(body, 'status', 20) || 'running';
    if (project !== null && !projects.has(project)) throw new HttpError(422, `There is no project "${project}".`);
    if (!model.ACTIVE_RUN_STATUSES.includes(runStatus)) {
      throw new HttpError(400, `A new run's status must be one of ${model.ACTIVE_RUN_STATUSES.join(', ')}.`);
    }
    runCounter += 1;
    const run = {
      id: `run-${runCounter}`,
      title: title && title.trim() ? title.trim() : `Run ${runCounter}`,
      project,
      status: runStatus,
      startedAt: new Date().toISOString(),
      finishedAt: null,
    };
    runs.unshift(run);
    dropOldRuns();
    log(`run ${run.id} ${run.status}`);
    sendJson(res, 201, { run: runTile(run) });
  }

  async function updateRun(req, res, id) {
    const run = runs.find((r) => r.id === id);
    if (!run) throw new HttpError(404, `There is no run "${id}".`);
    const body = await readJson(req);
    const next = optionalText(body, 'status', 20);
    const known = [...model.ACTIVE_RUN_STATUSES, ...model.FINAL_RUN_STATUSES];
    if (!known.includes(next)) throw new HttpError(400, `"status" must be one of ${known.join(', ')}.`);
    if (model.FINAL_RUN_STATUSES.includes(run.status)) {
      throw new HttpError(409, `Run ${run.id} has already finished.`);
    }
    run.status = next;
    if (model.FINAL_RUN_STATUSES.includes(next)) run.finishedAt = new Date().toISOString();
    log(`run ${run.id} ${run.status}`);
    sendJson(res, 200, { run: runTile(run) });
  }

  function listProjects(req, res) {
    sendJson(res, 200, { projects: [...projects.values()] });
  }

  async function openFolderAsProject(req, res) {
    const body = await readJson(req);
    const folder = optionalText(body, 'folder', 4096);
    if (!folder || !path.isAbsolute(folder)) throw new HttpError(400, '"folder" must be an absolute path.');
    let stat;
    try {
      stat = await fs.promises.stat(folder);
    } catch {
      throw new HttpError(422, `${folder} does not exist.`);
    }
    if (!stat.isDirectory()) throw new HttpError(422, `${folder} is not a folder.`);
    const existing = [...projects.values()].find((p) => p.folder === folder);
    if (existing) return sendJson(res, 200, { project: existing, created: false });
    const name = path.basename(folder) || folder;
    const project = addProject(model.uniqueSlug(name, new Set(projects.keys())), name, folder, []);
    await store.save();
    log(`project ${project.slug} opened from ${folder}`);
    sendJson(res, 201, { project, created: true });
  }

  async function createPlatform(req, res, slug) {
    const project = projects.get(slug);
    if (!project) throw new HttpError(404, `There is no project "${slug}".`);
    const body = await readJson(req);
    const kind = optionalText(body, 'kind', 20);
    if (!PLATFORM_KINDS.includes(kind)) throw new HttpError(400, `"kind" must be one of ${PLATFORM_KINDS.join(', ')}.`);
    const label = (optionalText(body, 'label', 200) || '').trim() || `${project.name} ${KIND_NAMES[kind]}`;
    const platform = addPlatform(project, kind, label);
    await store.save();
    log(`platform ${platform.id} (${kind}) added to ${slug}`);
    sendJson(res, 201, { platform });
  }

  return { health, liveRuns, listRuns, createRun, updateRun, listProjects, openFolderAsProject, createPlatform };
}

// ---------------------------------------------------------------------------
// Build upload: a multipart body with the field "target_id" and the file part
// "file", streamed to a file in the data folder as it arrives.

function declaredKinds(fileName) {
  const dot = fileName.lastIndexOf('.');
  const ext = dot < 0 ? '' : fileName.slice(dot + 1).toLowerCase();
  return Object.keys(BUILD_EXTENSIONS).filter((kind) => BUILD_EXTENSIONS[kind].includes(ext));
}

// The name a build is stored under: the declared name without folders or control
// characters, never empty, never hidden.
function storedName(fileName) {
  const base = fileName.split(/[/\\]/).pop();
  // eslint-disable-next-line no-control-regex
  const clean = base.replace(/[\u0000-\u001f\u007f]/g, '_').replace(/^\.+/, '').slice(0, 200);
  return clean || 'build';
}

function targetProblem(targetId, fileName) {
  const found = allPlatforms().find(({ platform }) => platform.id === targetId);
  if (!found) return new HttpError(422, `There is no app platform with the id "${targetId}".`);
  const { project, platform } = found;
  if (!BUILD_EXTENSIONS[platform.kind]) {
    return new HttpError(422, `${platform.label} is a ${KIND_NAMES[platform.kind] || platform.kind} platform of ${project.name}; builds go to iOS, Android or desktop platforms.`);
  }
  if (fileName !== null && !declaredKinds(fileName).includes(platform.kind)) {
    const extensions = BUILD_EXTENSIONS[platform.kind].map((e) => '.' + e).join(', ');
    return new HttpError(422, `${fileName} is not a build for ${KIND_NAMES[platform.kind]}; ${platform.label} takes ${extensions} files.`);
  }
  return null;
}

class Uploads {
  constructor(home) {
    this.root = path.join(home, 'builds');
    this.incoming = path.join(this.root, '.incoming');
    this.active = new Set();
  }

  // Partial files of a server that was killed mid-upload.
  removeLeftovers() {
    let names = [];
    try {
      names = fs.readdirSync(this.incoming);
    } catch {
      return;
    }
    for (const name of names) {
      if (name.endsWith('.part')) fs.rmSync(path.join(this.incoming, name), { force: true });
    }
  }

  // Called on shutdown: nothing half-written is left behind.
  abortAll() {
    for (const upload of this.active) upload.discard();
  }

  handle(req, res) {
    const upload = new Upload(this, req, res);
    this.active.add(upload);
    upload.start();
  }
}

class Upload {
  constructor(uploads, req, res) {
    this.uploads = uploads;
    this.req = req;
    this.res = res;
    this.finished = false;
    this.fields = new Map();
    this.field = null; // {name, chunks, size} of the text part being read
    this.file = null; // {name, tempPath, stream, size, hash}
    this.drained = 0;
  }

  start() {
    const { req } = this;
    // Listen first: a refused upload still reads (and drops) what the client sends.
    req.on('data', (chunk) => {
      if (this.finished) return this.drain(chunk);
      try {
        this.reader.write(chunk);
      } catch (error) {
        this.fail(error instanceof MultipartError ? new HttpError(400, error.message) : error);
      }
    });
    req.on('end', () => {
      if (this.finished) return;
      try {
        this.reader.end();
      } catch (error) {
        return this.fail(new HttpError(400, error.message));
      }
      this.complete().catch((error) => this.fail(error));
    });
    req.on('close', () => {
      // The client went away before the body was complete: nothing to answer.
      if (!req.complete && !this.finished) {
        log('build upload abandoned by the client');
        this.discard();
      }
    });

    let boundary;
    try {
      boundary = boundaryOf(req.headers['content-type']);
    } catch (error) {
      return this.fail(new HttpError(400, error.message));
    }
    if (boundary === null) {
      return this.fail(new HttpError(415, 'A build upload must be sent as multipart/form-data.'));
    }
    if (Number(req.headers['content-length']) > MAX_BUILD_BYTES + MAX_UPLOAD_OVERHEAD) {
      return this.fail(new HttpError(413, 'The upload is larger than 200 MB; builds are up to 200 MB.'));
    }
    this.reader = new MultipartReader(boundary, {
      onPart: (part) => this.onPart(part),
      onData: (data) => this.onData(data),
      onPartEnd: () => this.onPartEnd(),
    });
  }

  onPart({ name, fileName }) {
    if (fileName !== null) {
      if (name !== 'file') throw new HttpError(400, `The upload has an unexpected file part "${name}".`);
      if (this.file) throw new HttpError(400, 'The upload has more than one file part.');
      if (fileName.trim() === '') throw new HttpError(400, 'The file part of the upload has no file name.');
      // With the target known already, a wrong one is refused before the file arrives.
      const targetId = this.fields.get('target_id');
      if (targetId) {
        const problem = targetProblem(targetId, fileName);
        if (problem) throw problem;
      }
      fs.mkdirSync(this.uploads.incoming, { recursive: true });
      const tempPath = path.join(this.uploads.incoming, `${crypto.randomUUID()}.part`);
      // Opened here, synchronously, so the file exists from now on and discard()
      // can always remove it, even in a shutdown that does not wait for callbacks.
      const stream = fs.createWriteStream(null, { fd: fs.openSync(tempPath, 'wx') });
      this.file = { name: fileName, tempPath, stream, size: 0, hash: crypto.createHash('sha256') };
      stream.on('error', (error) => this.fail(new HttpError(500, `The build could not be stored: ${error.message}.`)));
    } else {
      if (this.fields.has(name)) throw new HttpError(400, `The upload has more than one "${name}" field.`);
      this.field = { name, chunks: [], size: 0 };
    }
  }

  onData(data) {
    if (this.field) {
      this.field.size += data.length;
      if (this.field.size > MAX_FIELD_BYTES) throw new HttpError(400, `The field "${this.field.name}" is too long.`);
      this.field.chunks.push(Buffer.from(data));
      return;
    }
    const file = this.file;
    file.size += data.length;
    if (file.size > MAX_BUILD_BYTES) {
      throw new HttpError(413, `${file.name} is larger than 200 MB; builds are up to 200 MB.`);
    }
    file.hash.update(data);
    if (!file.stream.write(data)) {
      // Let the disk catch up before reading more of the body.
      this.req.pause();
      file.stream.once('drain', () => {
        if (!this.finished) this.req.resume();
      });
    }
  }

  onPartEnd() {
    if (this.field) {
      this.fields.set(this.field.name, Buffer.concat(this.field.chunks).toString('utf8'));
      this.field = null;
    }
  }

  async complete() {
    const targetId = this.fields.get('target_id');
    if (targetId === undefined || targetId.trim() === '') {
      throw new HttpError(400, 'The upload has no "target_id" field.');
    }
    const file = this.file;
    if (!file) throw new HttpError(400, 'The upload has no "file" part.');
    if (file.size === 0) throw new HttpError(400, `${file.name} is empty.`);
    const problem = targetProblem(targetId, file.name);
    if (problem) throw problem;

    await new Promise((resolve, reject) => {
      file.stream.once('error', reject);
      file.stream.end(resolve);
    });
    if (this.finished) return; // failed or shut down while the file was closing
    const buildId = `${Date.now()}-${crypto.randomBytes(3).toString('hex')}`;
    const folder = path.join(this.uploads.root, targetId, buildId);
    const finalPath = path.join(folder, storedName(file.name));
    try {
      await fs.promises.mkdir(folder, { recursive: true });
      await fs.promises.rename(file.tempPath, finalPath);
    } catch (error) {
      throw new HttpError(500, `The build could not be stored: ${error.message}.`);
    }
    this.finish();
    const build = {
      id: buildId,
      targetId,
      fileName: file.name,
      bytes: file.size,
      sha256: file.hash.digest('hex'),
      path: finalPath,
    };
    log(`build ${file.name} (${file.size} bytes) stored for ${targetId} at ${finalPath}`);
    sendJson(this.res, 201, { ok: true, build });
  }

  finish() {
    this.finished = true;
    this.uploads.active.delete(this);
  }

  // Removes the partial file; safe to call more than once.
  discard() {
    this.finish();
    if (this.file) {
      this.file.stream.destroy();
      try {
        fs.rmSync(this.file.tempPath, { force: true });
      } catch (error) {
        logError(`could not remove ${this.file.tempPath}: ${error.message}`);
      }
    }
  }

  fail(error) {
    if (this.finished) return;
    if (!(error instanceof HttpError)) {
      logError(`build upload failed: ${error.stack || error}`);
      error = new HttpError(500, `The build could not be stored: ${error.message}.`);
    }
    this.discard();
    log(`build upload refused (${error.status}): ${error.message}`);
    sendError(this.res, error);
    this.req.resume(); // in case the disk had paused it
  }

  drain(chunk) {
    this.drained += chunk.length;
    if (this.drained > MAX_DRAIN_BYTES) this.req.destroy();
  }
}

// ---------------------------------------------------------------------------
// Pages and static files

function publicFiles() {
  const files = new Map();
  for (const name of fs.readdirSync(PUBLIC_DIR)) {
    const type = CONTENT_TYPES[path.extname(name)];
    if (type && name !== 'index.html') files.set('/' + name, { file: path.join(PUBLIC_DIR, name), type });
  }
  return files;
}

async function sendFile(res, status, file, type) {
  const body = await fs.promises.readFile(file);
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': body.length,
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    // Everything the page needs comes from this server; no inline script or style.
    'Content-Security-Policy': "default-src 'self'",
  });
  res.end(body);
}

// ---------------------------------------------------------------------------
// Routing

function decodeSegment(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new HttpError(400, `${text} is not a valid path segment.`);
  }
}

function makeRouter(config, status, uploads, store) {
  const api = makeApi(config, status, store);
  // Health and the live tiles answer while the stored projects are still read.
  const withoutProjects = new Set(['/api/health', '/api/runs/live']);
  const files = publicFiles();
  const indexHtml = path.join(PUBLIC_DIR, 'index.html');
  const routes = [
    { path: '/api/health', methods: { GET: api.health } },
    { path: '/api/runs/live', methods: { GET: api.liveRuns } },
    { path: '/api/runs', methods: { GET: api.listRuns, POST: api.createRun } },
    { pattern: /^\/api\/runs\/([^/]+)$/, methods: { PATCH: api.updateRun } },
    { path: '/api/projects', methods: { GET: api.listProjects, POST: api.openFolderAsProject } },
    { pattern: /^\/api\/projects\/([^/]+)\/platforms$/, methods: { POST: api.createPlatform } },
    { path: '/api/builds/upload', methods: { POST: (req, res) => uploads.handle(req, res) } },
  ];

  function findRoute(pathname) {
    for (const route of routes) {
      if (route.path === pathname) return { route, args: [] };
      const m = route.pattern && route.pattern.exec(pathname);
      if (m) return { route, args: m.slice(1).map(decodeSegment) };
    }
    return null;
  }

  return async function handle(req, res) {
    const pathname = req.url.split(/[?#]/, 1)[0];
    const method = req.method === 'HEAD' ? 'GET' : req.method;
    try {
      if (pathname === '/api' || pathname.startsWith('/api/')) {
        const found = findRoute(pathname);
        if (!found) throw new HttpError(404, `There is no API endpoint at ${pathname}.`);
        const handler = found.route.methods[method];
        if (!handler) {
          const allowed = Object.keys(found.route.methods).join(', ');
          throw new HttpError(405, `${pathname} takes ${allowed} requests only.`, { Allow: allowed });
        }
        if (!withoutProjects.has(pathname)) await store.ready;
        return await handler(req, res, ...found.args);
      }
      if (method !== 'GET') {
        throw new HttpError(405, `${pathname} takes GET requests only.`, { Allow: 'GET, HEAD' });
      }
      const file = files.get(pathname);
      if (file) return await sendFile(res, 200, file.file, file.type);
      const page = model.matchRoute(pathname);
      return await sendFile(res, page ? 200 : 404, indexHtml, CONTENT_TYPES['.html']);
    } catch (error) {
      if (!(error instanceof HttpError)) logError(`${req.method} ${pathname} failed: ${error.stack || error}`);
      sendError(res, error instanceof HttpError ? error : new HttpError(500, 'The server failed to answer this request.'));
    }
  };
}

// ---------------------------------------------------------------------------
// The stored projects. Loading finishes before any request that reads or changes
// the projects is answered; each change is stored before it is answered, one store
// after the other, so what a client was told exists survives a restart.

class ProjectStore {
  constructor(config) {
    this.config = config;
    this.saving = Promise.resolve();
    this.ready = null;
  }

  run(action, input) {
    const args = ['-m', 'halcyra.db', '--home', this.config.home, action];
    return new Promise((resolve, reject) => {
      const child = execFile(this.config.python, args, { timeout: SCHEMA_LOOKUP_TIMEOUT_MS, maxBuffer: 16 * 1024 * 1024 },
        (error, stdout, stderr) => {
          if (error) return reject(new Error((stderr || '').trim() || error.message));
          try {
            resolve(JSON.parse(stdout));
          } catch {
            reject(new Error(`unexpected answer from halcyra.db: ${stdout.trim()}`));
          }
        });
      child.stdin.on('error', () => {}); // a runtime that failed to start reports through the callback
      child.stdin.end(input === undefined ? '' : JSON.stringify(input));
    });
  }

  // Reads the stored projects; a database without any gets the sample projects.
  load() {
    this.ready = (async () => {
      if (!this.config.python) {
        seedProjects();
        return;
      }
      let stored = [];
      try {
        stored = (await this.run('projects')).projects || [];
      } catch (error) {
        logError(`database: could not read the projects: ${error.message}`);
        seedProjects();
        return;
      }
      if (stored.length > 0) {
        restoreProjects(stored);
        log(`database: ${stored.length} project(s) read`);
        return;
      }
      seedProjects();
      await this.save();
    })();
    return this.ready;
  }

  save() {
    if (!this.config.python) return Promise.resolve();
    const list = [...projects.values()];
    this.saving = this.saving.then(() => this.run('save-projects', list).catch((error) => {
      logError(`database: could not store the projects: ${error.message}`);
    }));
    return this.saving;
  }
}

// ---------------------------------------------------------------------------
// Database schema version, learned from the Python side, which owns the database.

function lookUpSchemaVersion(config, status) {
  if (!config.python) {
    log('database: HALCYRA_PYTHON is not set; the schema version stays unknown');
    return null;
  }
  const args = ['-m', 'halcyra.db', '--home', config.home, 'migrate'];
  return execFile(config.python, args, { timeout: SCHEMA_LOOKUP_TIMEOUT_MS, maxBuffer: 64 * 1024 }, (error, stdout, stderr) => {
    if (error) {
      const detail = (stderr || '').trim() || error.message;
      logError(`database: could not migrate or read the schema version: ${detail}`);
      return;
    }
    try {
      const answer = JSON.parse(stdout);
      if (Number.isInteger(answer.schemaVersion)) {
        status.schemaVersion = answer.schemaVersion;
        log(`database: schema version ${answer.schemaVersion} (${answer.database})`);
        return;
      }
    } catch {
      // reported below
    }
    logError(`database: unexpected answer from halcyra.db: ${stdout.trim()}`);
  });
}

// ---------------------------------------------------------------------------

function main() {
  let config;
  try {
    config = readConfig(process.env);
  } catch (error) {
    logError(`web server cannot start: ${error.message}`);
    process.exit(2);
  }
  const status = { schemaVersion: null };
  const uploads = new Uploads(config.home);
  uploads.removeLeftovers();
  const store = new ProjectStore(config);
  store.load();
  const server = http.createServer(makeRouter(config, status, uploads, store));
  let lookup = null;

  server.on('request', (req, res) => {
    res.on('finish', () => log(`${req.method} ${req.url} ${res.statusCode}`));
  });
  // Refuse an oversized upload before the client sends its body.
  server.on('checkContinue', (req, res) => {
    const pathname = req.url.split(/[?#]/, 1)[0];
    if (pathname === '/api/builds/upload' && Number(req.headers['content-length']) > MAX_BUILD_BYTES + MAX_UPLOAD_OVERHEAD) {
      sendJson(res, 413, { error: 'The upload is larger than 200 MB; builds are up to 200 MB.' }, { Connection: 'close' });
      return;
    }
    res.writeContinue();
    server.emit('request', req, res);
  });
  server.on('error', (error) => {
    logError(`web server cannot listen on 127.0.0.1:${config.port}: ${error.message}`);
    process.exit(1);
  });

  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    log(`web server stopping (${signal})`);
    uploads.abortAll();
    if (lookup && lookup.exitCode === null) lookup.kill('SIGTERM');
    server.close();
    server.closeAllConnections();
    // A change being stored finishes first, so its database process is not left behind.
    const exit = () => process.exit(0);
    setTimeout(exit, STOP_SAVE_WAIT_MS).unref();
    store.saving.then(exit, exit);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));

  server.listen(config.port, '127.0.0.1', () => {
    const { port } = server.address();
    log(`web server listening on http://127.0.0.1:${port} (pid ${process.pid}, node ${process.version}, data folder ${config.home})`);
    // After listening, so health answers at once while the database is looked at.
    lookup = lookUpSchemaVersion(config, status);
  });
}

if (require.main === module) main();

module.exports = { readConfig, declaredKinds, storedName };
