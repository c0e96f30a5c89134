'use strict';
// webapp/assemble.sh, and the web server and worker started from what it assembles
// the way the shell starts them.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const {
  WEBAPP_DIR, WEB_DIR, tempDir, shellEnv, spawnChild, startServer, stopAll, getJson, eventually,
} = require('./helpers.js');

after(stopAll);

const ASSEMBLE = path.join(WEBAPP_DIR, 'assemble.sh');

function assemble(resources) {
  return spawnSync(ASSEMBLE, [resources], { encoding: 'utf8', timeout: 120000 });
}

function sitePackages(resources) {
  return execFileSync(path.join(resources, 'python', 'bin', 'python'),
    ['-c', 'import sysconfig; print(sysconfig.get_path("purelib"))'], { encoding: 'utf8' }).trim();
}

// The environment the shell gives both children, for a bundle at `resources`.
function bundleEnv(resources, home) {
  return shellEnv(home, {
    HALCYRA_APP_RESOURCES: resources,
    HALCYRA_PYTHON: path.join(resources, 'python', 'bin', 'python'),
    HALCYRA_DB_DIR: path.join(home, 'db'),
    HALCYRA_MCP_CONFIG: path.join(home, 'mcp.json'),
    PATH: [path.join(resources, 'python', 'bin'), '/usr/local/bin', '/usr/bin', '/bin', path.join(resources, 'node-bin')].join(':'),
    PYTHONFAULTHANDLER: '1',
    HALCYRA_PARENT_PID: String(process.pid),
  });
}

describe('assemble.sh', () => {
  it('fills a resources folder, and again over its own result', (t) => {
    const resources = path.join(tempDir(t), 'Halcyra.app', 'Contents', 'Resources');
    let result = assemble(resources);
    assert.equal(result.status, 0, result.stderr);
    // Leftovers of an earlier build must not survive the next one.
    fs.writeFileSync(path.join(resources, 'web', 'stale.js'), '');
    fs.writeFileSync(path.join(sitePackages(resources), 'halcyra', 'stale.py'), '');
    result = assemble(resources);
    assert.equal(result.status, 0, result.stderr);

    assert.deepEqual(fs.readdirSync(resources).sort(), ['bin', 'licenses', 'node', 'python', 'skills', 'web']);
    const node = fs.readlinkSync(path.join(resources, 'node'));
    assert.ok(path.isAbsolute(node), node);
    assert.equal(execFileSync(path.join(resources, 'node'), ['--version'], { encoding: 'utf8' }).trim(), process.version);

    assert.equal(fs.existsSync(path.join(resources, 'web', 'stale.js')), false);
    for (const file of ['server.js', 'multipart.js', 'public/index.html', 'public/app.js', 'public/model.js', 'public/app.css']) {
      assert.deepEqual(fs.readFileSync(path.join(resources, 'web', file)), fs.readFileSync(path.join(WEB_DIR, file)), file);
    }

    const pkg = path.join(sitePackages(resources), 'halcyra');
    assert.equal(fs.existsSync(path.join(pkg, 'stale.py')), false);
    assert.deepEqual(fs.readdirSync(pkg).sort(), ['__init__.py', '__main__.py', 'db.py', 'setup.py', 'worker.py']);

    const cli = path.join(resources, 'bin', 'halcyra');
    assert.ok(fs.statSync(cli).mode & 0o111, 'bin/halcyra is executable');
    assert.match(fs.readFileSync(path.join(resources, 'skills', 'README.md'), 'utf8'), /worker/);
    assert.match(fs.readFileSync(path.join(resources, 'licenses', 'THIRD_PARTY_NOTICES.md'), 'utf8'), /standard libraries of Node\.js\s+and Python/);
  });

  it('refuses to run without exactly one folder', () => {
    for (const args of [[], ['a', 'b'], ['']]) {
      const result = spawnSync(ASSEMBLE, args, { encoding: 'utf8' });
      assert.equal(result.status, 2, JSON.stringify(args));
      assert.match(result.stderr, /usage/);
    }
  });

  it('makes a bundle whose server, worker, setup check and command run where the bundle is moved', async (t) => {
    const tmp = tempDir(t);
    const built = path.join(tmp, 'build', 'Resources');
    const result = assemble(built);
    assert.equal(result.status, 0, result.stderr);
    // The bundle must not depend on the folder it was assembled in.
    const resources = path.join(tmp, 'moved', 'Resources');
    fs.mkdirSync(path.dirname(resources));
    fs.renameSync(built, resources);
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    const env = bundleEnv(resources, home);

    const server = await startServer(env, { webDir: path.join(resources, 'web'), node: path.join(resources, 'node') });
    assert.equal(fs.realpathSync(`/proc/${server.proc.pid}/cwd`), fs.realpathSync(path.join(resources, 'web')));
    const health = await eventually(async () => {
      const { json } = await getJson(server.base, '/api/health');
      return json.db ? json : null;
    }, 'the schema version in the health answer');
    assert.equal(health.ok, true);
    assert.equal(health.build.pid, server.proc.pid);
    assert.ok(Number.isInteger(health.db.schemaVersion));

    // The shell links the data folder's "bin" and "skills" to the bundle's.
    fs.symlinkSync(path.join(resources, 'bin'), path.join(home, 'bin'));
    fs.symlinkSync(path.join(resources, 'skills'), path.join(home, 'skills'));
    const worker = spawnChild(env.HALCYRA_PYTHON, ['-m', 'halcyra.worker', '--repo', home], { cwd: home, env });
    await worker.waitFor(/worker pid \d+ started/);

    const check = spawnSync(env.HALCYRA_PYTHON, ['-m', 'halcyra.setup', '--check', '--json'], { cwd: tmp, env, encoding: 'utf8' });
    assert.equal(check.status, 0, check.stdout + check.stderr);
    const node = JSON.parse(check.stdout).checks.find((c) => c.name === 'node');
    assert.equal(node.path, path.join(resources, 'node'));

    const version = spawnSync(path.join(home, 'bin', 'halcyra'), ['db', 'version'], { env, encoding: 'utf8' });
    assert.equal(version.status, 0, version.stderr);
    assert.equal(JSON.parse(version.stdout).schemaVersion, health.db.schemaVersion);

    for (const child of [worker, server]) {
      const { code, signal } = await child.stop('SIGTERM');
      assert.deepEqual([code, signal], [0, null], child.output);
    }
  });
});
