'use strict';
// The stand-in server as the shell sees it: started as a child with the shell's
// environment, answering on 127.0.0.1, stopped with a signal.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const {
  WEB_DIR, PYTHON, PYTHON_DIR, BOUNDARY, MULTIPART,
  tempDir, shellEnv, withPython, spawnChild, startServer, withServer, stopAll,
  request, getJson, sendJson, shellUploadBody, filesUnder, eventually,
} = require('./helpers.js');

after(stopAll);

const MAX_BUILD_BYTES = 200 * 1024 * 1024;

function home(t) {
  const dir = path.join(tempDir(t), 'data');
  fs.mkdirSync(dir);
  return dir;
}

function assertSentence(answer, status) {
  assert.equal(answer.status, status, answer.text);
  assert.match(answer.headers['content-type'], /^application\/json/);
  assert.equal(typeof answer.json.error, 'string');
  assert.match(answer.json.error, /^\S.*[.]$/, 'an error is a finished sentence');
}

describe('start-up', () => {
  it('refuses to start without a usable port or data folder', (t) => {
    const dataFolder = home(t);
    const cases = [
      ['no PORT', { PORT: undefined }, /PORT/],
      ['PORT not a number', { PORT: 'http' }, /PORT/],
      ['PORT out of range', { PORT: '65536' }, /PORT/],
      ['no HALCYRA_HOME', { HALCYRA_HOME: undefined }, /HALCYRA_HOME/],
    ];
    for (const [name, change, message] of cases) {
      const result = spawnSync(process.execPath, [path.join(WEB_DIR, 'server.js')], {
        cwd: WEB_DIR, env: shellEnv(dataFolder, change), encoding: 'utf8', timeout: 60000,
      });
      assert.equal(result.status, 2, name);
      assert.match(result.stderr, message, name);
    }
  });

  it('cannot take a port that is in use and says so', async (t) => {
    const blocker = http.createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    t.after(() => blocker.close());
    const child = spawnChild(process.execPath, [path.join(WEB_DIR, 'server.js')], {
      cwd: WEB_DIR, env: shellEnv(home(t), { PORT: String(blocker.address().port) }),
    });
    const { code } = await child.exit;
    assert.equal(code, 1);
    assert.match(child.stderr, /cannot listen on 127\.0\.0\.1:\d+/);
  });
});

describe('health', () => {
  it('answers ok with its own process id, and no db when it has no Python', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      const answer = await getJson(server.base, '/api/health');
      assert.equal(answer.status, 200);
      assert.equal(answer.json.ok, true);
      assert.equal(answer.json.build.pid, server.proc.pid);
      assert.equal(answer.json.db, undefined);
      await server.waitFor(/HALCYRA_PYTHON is not set/);
    });
  });

  it('echoes the build the shell describes in its environment', async (t) => {
    const env = shellEnv(home(t), {
      HALCYRA_APP_VERSION: '1.2.3', HALCYRA_APP_BUILD: 'abc123', HALCYRA_APP_BUILD_NUMBER: '45', HALCYRA_RELEASE: '1',
    });
    await withServer(env, async (server) => {
      const { build } = (await getJson(server.base, '/api/health')).json;
      assert.deepEqual(
        [build.version, build.sha, build.buildNumber, build.release, build.builtAt],
        ['1.2.3', 'abc123', '45', true, undefined]);
    });
  });

  it('learns the schema version from the Python side and then reports it', async (t) => {
    const dataFolder = home(t);
    await withServer(withPython(shellEnv(dataFolder)), async (server) => {
      const answer = await eventually(async () => {
        const { json } = await getJson(server.base, '/api/health');
        assert.equal(json.ok, true); // ready before the database is known, too
        return json.db ? json : null;
      }, 'a schema version in the health answer');
      const expected = JSON.parse(execFileSync(PYTHON, ['-m', 'halcyra.db', '--home', dataFolder, 'version'], {
        env: { PYTHONPATH: PYTHON_DIR, PYTHONDONTWRITEBYTECODE: '1' }, encoding: 'utf8',
      })).schemaVersion;
      assert.equal(Number.isInteger(expected), true);
      assert.deepEqual(answer.db, { schemaVersion: expected });
      assert.equal(answer.build.pid, server.proc.pid);
    });
  });

  it('keeps serving without db when the Python runtime is missing', async (t) => {
    const env = { ...withPython(shellEnv(home(t))), HALCYRA_PYTHON: '/nonexistent/python' };
    await withServer(env, async (server) => {
      await server.waitFor(/database: could not migrate/, 'stderr');
      const { json } = await getJson(server.base, '/api/health');
      assert.equal(json.ok, true);
      assert.equal(json.db, undefined);
    });
  });
});

describe('runs', () => {
  it('lists runs in progress as live tiles and lets them finish', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      assert.deepEqual((await getJson(server.base, '/api/runs/live')).json, { tiles: [] });

      const first = await sendJson(server.base, 'POST', '/api/runs', { title: 'Checkout', project: 'shop' });
      assert.equal(first.status, 201);
      const second = await sendJson(server.base, 'POST', '/api/runs', { status: 'queued' });
      assert.equal(second.status, 201);
      let live = await getJson(server.base, '/api/runs/live');
      assert.equal(live.status, 200);
      assert.deepEqual(live.json.tiles.map((tile) => [tile.id, tile.status]),
        [[second.json.run.id, 'queued'], [first.json.run.id, 'running']]);
      assert.equal(live.json.tiles[1].project, 'shop');

      const finished = await sendJson(server.base, 'PATCH', `/api/runs/${first.json.run.id}`, { status: 'passed' });
      assert.equal(finished.status, 200);
      assert.equal(typeof finished.json.run.finishedAt, 'string');
      live = await getJson(server.base, '/api/runs/live');
      assert.deepEqual(live.json.tiles.map((tile) => tile.status), ['queued', 'passed']);
    });
  });

  it('refuses bad run requests with a sentence', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      const run = (await sendJson(server.base, 'POST', '/api/runs', {})).json.run;
      await sendJson(server.base, 'PATCH', `/api/runs/${run.id}`, { status: 'cancelled' });
      const cases = [
        ['POST', '/api/runs', { status: 'passed' }, 400],
        ['POST', '/api/runs', { status: 7 }, 400],
        ['POST', '/api/runs', { project: 'no-such-project' }, 422],
        ['POST', '/api/runs', 'not json', 400],
        ['POST', '/api/runs', '[1, 2]', 400],
        ['POST', '/api/runs', { title: 'x'.repeat(201) }, 400],
        ['POST', '/api/runs', JSON.stringify({ title: 'x'.repeat(70 * 1024) }), 413],
        ['PATCH', '/api/runs/run-999', { status: 'passed' }, 404],
        ['PATCH', `/api/runs/${run.id}`, { status: 'done' }, 400],
        ['PATCH', `/api/runs/${run.id}`, { status: 'running' }, 409],
        ['DELETE', '/api/runs', {}, 405],
        ['PATCH', '/api/runs/%E0%A4%A', { status: 'passed' }, 400],
      ];
      for (const [method, pathname, body, status] of cases) {
        assertSentence(await sendJson(server.base, method, pathname, body), status);
      }
      // None of the refused requests made a run.
      assert.equal((await getJson(server.base, '/api/runs/live')).json.tiles.length, 1);
    });
  });
});

describe('projects', () => {
  it('opens a folder as a project once and adds platforms to it', async (t) => {
    const tmp = tempDir(t);
    const folder = path.join(tmp, 'My Shop');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(tmp, 'file'), '');
    await withServer(shellEnv(home(t)), async (server) => {
      const opened = await sendJson(server.base, 'POST', '/api/projects', { folder });
      assert.equal(opened.status, 201);
      assert.deepEqual([opened.json.project.slug, opened.json.project.name], ['my-shop', 'My Shop']);
      const again = await sendJson(server.base, 'POST', '/api/projects', { folder });
      assert.deepEqual([again.status, again.json.created, again.json.project.slug], [200, false, 'my-shop']);

      const added = await sendJson(server.base, 'POST', '/api/projects/my-shop/platforms', { kind: 'android' });
      assert.equal(added.status, 201);
      assert.deepEqual(added.json.platform, { id: 'my-shop-android', kind: 'android', label: 'My Shop Android' });
      const listed = (await getJson(server.base, '/api/projects')).json.projects.find((p) => p.slug === 'my-shop');
      assert.deepEqual(listed.platforms, [added.json.platform]);

      const cases = [
        ['/api/projects', { folder: 'relative/path' }, 400],
        ['/api/projects', { folder: path.join(tmp, 'missing') }, 422],
        ['/api/projects', { folder: path.join(tmp, 'file') }, 422],
        ['/api/projects/nope/platforms', { kind: 'ios' }, 404],
        ['/api/projects/my-shop/platforms', { kind: 'watch' }, 400],
      ];
      for (const [pathname, body, status] of cases) {
        assertSentence(await sendJson(server.base, 'POST', pathname, body), status);
      }
    });
  });
});

describe('stored projects', () => {
  it('keeps opened projects and their platforms across restarts, in the database', async (t) => {
    const tmp = tempDir(t);
    const folder = path.join(tmp, 'My Shop');
    fs.mkdirSync(folder);
    const dataFolder = home(t);
    const env = withPython(shellEnv(dataFolder));
    const list = async (server) => (await getJson(server.base, '/api/projects')).json.projects;

    const before = await withServer(env, async (server) => {
      assert.equal((await sendJson(server.base, 'POST', '/api/projects', { folder })).status, 201);
      const added = await sendJson(server.base, 'POST', '/api/projects/my-shop/platforms', { kind: 'ios', label: 'Phone' });
      assert.equal(added.status, 201);
      return list(server);
    });
    assert.deepEqual(before.map((p) => p.slug), ['shop', 'atlas', 'ledger', 'my-shop']);

    // Stopped without a chance to write anything more: what was answered is stored.
    const after = await withServer(env, list);
    assert.deepEqual(after, before);
    const stored = execFileSync('/usr/bin/sqlite3', ['-readonly', path.join(dataFolder, 'halcyra.sqlite'),
      'SELECT slug, folder FROM projects ORDER BY position;'], { encoding: 'utf8' });
    assert.match(stored, /^my-shop\|.*My Shop$/m);

    // A project opened after the restart gets a slug of its own beside the stored ones.
    await withServer(env, async (server) => {
      const again = await sendJson(server.base, 'POST', '/api/projects', { folder });
      assert.deepEqual([again.status, again.json.project.slug], [200, 'my-shop']);
    });
  });

  it('starts from the sample projects without a database, in memory only', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      const { projects } = (await getJson(server.base, '/api/projects')).json;
      assert.deepEqual(projects.map((p) => p.slug), ['shop', 'atlas', 'ledger']);
    });
  });
});

describe('build upload', () => {
  it('stores the file the shell sends under the data folder', async (t) => {
    const dataFolder = home(t);
    // Bytes that almost make a delimiter, line breaks and a NUL.
    const bytes = Buffer.concat([
      Buffer.from(`\r\n--${BOUNDARY.slice(0, 20)}\r\n--\0`),
      crypto.randomBytes(300 * 1024),
      Buffer.from(`\r\n--${BOUNDARY.slice(0, -1)}`),
    ]);
    await withServer(shellEnv(dataFolder), async (server) => {
      const answer = await request(server.base, 'POST', '/api/builds/upload', {
        headers: { 'Content-Type': MULTIPART },
        body: shellUploadBody(BOUNDARY, 'shop-ios', 'Shop.ipa', bytes),
      });
      assert.equal(answer.status, 201, answer.text);
      const { build } = answer.json;
      assert.equal(answer.json.ok, true);
      assert.deepEqual([build.targetId, build.fileName, build.bytes], ['shop-ios', 'Shop.ipa', bytes.length]);
      assert.equal(build.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
      assert.equal(build.path, path.join(dataFolder, 'builds', 'shop-ios', build.id, 'Shop.ipa'));
      assert.deepEqual(fs.readFileSync(build.path), bytes);
      assert.deepEqual(filesUnder(path.join(dataFolder, 'builds')), [path.join('shop-ios', build.id, 'Shop.ipa')]);
    });
  });

  it('keeps a stored build inside its folder whatever name it declares', async (t) => {
    const dataFolder = home(t);
    const cases = [
      ['../../escape.zip', 'escape.zip'],
      ['/etc/passwd.zip', 'passwd.zip'],
      ['..zip', 'zip'],
      ['Shop_ Mac_.app.zip', 'Shop_ Mac_.app.zip'],
    ];
    await withServer(shellEnv(dataFolder), async (server) => {
      for (const [declared, stored] of cases) {
        const answer = await request(server.base, 'POST', '/api/builds/upload', {
          headers: { 'Content-Type': MULTIPART },
          body: shellUploadBody(BOUNDARY, 'shop-desktop', declared, Buffer.from('zip bytes')),
        });
        assert.equal(answer.status, 201, answer.text);
        assert.equal(answer.json.build.fileName, declared);
        assert.equal(answer.json.build.path, path.join(dataFolder, 'builds', 'shop-desktop', answer.json.build.id, stored));
      }
    });
  });

  it('answers every bad upload with a status and a sentence, storing nothing', async (t) => {
    const dataFolder = home(t);
    const part = (headers, content) => `--${BOUNDARY}\r\n${headers}\r\n\r\n${content}\r\n`;
    const field = (name, value) => part(`Content-Disposition: form-data; name="${name}"`, value);
    const file = (name, content) => part(`Content-Disposition: form-data; name="file"; filename="${name}"\r\nContent-Type: application/octet-stream`, content);
    const close = `--${BOUNDARY}--\r\n`;
    const cases = [
      ['not multipart', 'application/json', '{}', 415, /multipart\/form-data/],
      ['no boundary', 'multipart/form-data', close, 400, /boundary/],
      ['boundary too long', `multipart/form-data; boundary=${'b'.repeat(71)}`, close, 400, /boundary/],
      ['no target_id', MULTIPART, file('Shop.ipa', 'x') + close, 400, /target_id/],
      ['empty target_id', MULTIPART, field('target_id', '') + file('Shop.ipa', 'x') + close, 400, /target_id/],
      ['no file', MULTIPART, field('target_id', 'shop-ios') + close, 400, /"file"/],
      ['empty file', MULTIPART, field('target_id', 'shop-ios') + file('Shop.ipa', '') + close, 400, /^Shop\.ipa is empty\.$/],
      ['file without a name', MULTIPART, field('target_id', 'shop-ios') + file('', 'x') + close, 400, /file name/],
      ['unknown target', MULTIPART, field('target_id', 'nowhere') + file('Shop.ipa', 'x') + close, 422, /nowhere/],
      ['web platform', MULTIPART, field('target_id', 'ledger-web') + file('Ledger.zip', 'x') + close, 422, /Ledger Web/],
      ['wrong kind', MULTIPART, field('target_id', 'shop-ios') + file('shop.apk', 'x') + close, 422, /not a build for iOS/],
      ['file before its target', MULTIPART, file('shop.apk', 'x') + field('target_id', 'shop-ios') + close, 422, /not a build for iOS/],
      ['two files', MULTIPART, field('target_id', 'shop-ios') + file('a.ipa', 'x') + file('b.ipa', 'y') + close, 400, /more than one file/],
      ['two targets', MULTIPART, field('target_id', 'shop-ios') + field('target_id', 'shop-desktop') + close, 400, /more than one "target_id"/],
      ['unexpected file part', MULTIPART, part('Content-Disposition: form-data; name="other"; filename="a.ipa"', 'x') + close, 400, /unexpected file part/],
      ['not form data', MULTIPART, part('Content-Disposition: attachment; name="target_id"', 'x') + close, 400, /not form data/],
      ['part without a name', MULTIPART, part('Content-Disposition: form-data', 'x') + close, 400, /no name/],
      ['malformed header line', MULTIPART, part('Content-Disposition form-data', 'x') + close, 400, /header line/],
      ['truncated body', MULTIPART, field('target_id', 'shop-ios') + file('Shop.ipa', 'x').slice(0, -2), 400, /ended before/],
      ['no boundary in the body', MULTIPART, 'just some text', 400, /ended before|does not start/],
      ['bad boundary line', MULTIPART, `--${BOUNDARY}junk\r\n`, 400, /boundary line/],
      ['target_id too long', MULTIPART, field('target_id', 'x'.repeat(5000)) + close, 400, /too long/],
    ];
    await withServer(shellEnv(dataFolder), async (server) => {
      for (const [name, type, body, status, message] of cases) {
        const answer = await request(server.base, 'POST', '/api/builds/upload', {
          headers: { 'Content-Type': type }, body,
        });
        assertSentence(answer, status);
        assert.match(answer.json.error, message, name);
      }
      const wrongMethod = await getJson(server.base, '/api/builds/upload');
      assertSentence(wrongMethod, 405);
      assert.equal(wrongMethod.headers.allow, 'POST');
    });
    assert.deepEqual(filesUnder(path.join(dataFolder, 'builds')), []);
  });

  it('refuses a body that says it is too large before reading it', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      const answer = await new Promise((resolve, reject) => {
        const req = http.request(`${server.base}/api/builds/upload`, {
          method: 'POST',
          agent: false,
          headers: { 'Content-Type': MULTIPART, 'Content-Length': String(MAX_BUILD_BYTES + 65 * 1024) },
        }, (res) => {
          let text = '';
          res.setEncoding('utf8').on('data', (c) => { text += c; }).on('end', () => {
            req.destroy();
            resolve({ status: res.statusCode, headers: res.headers, text, json: JSON.parse(text) });
          });
        });
        req.on('error', reject);
        req.flushHeaders(); // and never send the body
      });
      assertSentence(answer, 413);
      assert.match(answer.json.error, /builds are up to 200 MB/);
    });
  });

  it('takes a file of exactly 200 MB and refuses one byte more, streamed', async (t) => {
    const dataFolder = home(t);
    const megabyte = Buffer.alloc(1024 * 1024, 0x5a);
    // Streamed without a length, so only the count of file bytes can catch it.
    const upload = (server, size) => new Promise((resolve, reject) => {
      const req = http.request(`${server.base}/api/builds/upload`, {
        method: 'POST', agent: false, headers: { 'Content-Type': MULTIPART, 'Transfer-Encoding': 'chunked' },
      }, (res) => {
        let text = '';
        res.setEncoding('utf8').on('data', (c) => { text += c; }).on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, json: JSON.parse(text) }));
      });
      req.on('error', reject);
      const [head, tail] = shellUploadBody(BOUNDARY, 'shop-android', 'Shop.apk', Buffer.from('|')).toString('latin1').split('|');
      let left = size;
      const pump = () => {
        while (left > 0) {
          const piece = left >= megabyte.length ? megabyte : megabyte.subarray(0, left);
          left -= piece.length;
          if (!req.write(piece)) return req.once('drain', pump);
        }
        req.end(Buffer.from(tail, 'latin1'));
      };
      req.write(Buffer.from(head, 'latin1'));
      pump();
    });
    await withServer(shellEnv(dataFolder), async (server) => {
      const accepted = await upload(server, MAX_BUILD_BYTES);
      assert.equal(accepted.status, 201, accepted.text);
      assert.equal(fs.statSync(accepted.json.build.path).size, MAX_BUILD_BYTES);
      fs.rmSync(accepted.json.build.path);

      const refused = await upload(server, MAX_BUILD_BYTES + 1);
      assertSentence(refused, 413);
      assert.equal(refused.json.error, 'Shop.apk is larger than 200 MB; builds are up to 200 MB.');
    });
    assert.deepEqual(filesUnder(path.join(dataFolder, 'builds')), []);
  });

  it('drops the partial file when the client goes away mid-upload', async (t) => {
    const dataFolder = home(t);
    const incoming = path.join(dataFolder, 'builds', '.incoming');
    await withServer(shellEnv(dataFolder), async (server) => {
      const req = http.request(`${server.base}/api/builds/upload`, {
        method: 'POST', agent: false, headers: { 'Content-Type': MULTIPART, 'Content-Length': '1000000' },
      });
      req.on('error', () => {});
      req.write(shellUploadBody(BOUNDARY, 'shop-ios', 'Shop.ipa', Buffer.alloc(50000)).subarray(0, 40000));
      await eventually(() => filesUnder(incoming).length === 1, 'a partial file');
      req.destroy();
      await eventually(() => filesUnder(incoming).length === 0, 'the partial file to go');
      await server.waitFor(/abandoned by the client/);
    });
  });
});

// A real client nobody here wrote: curl sends the form its own way (and asks for
// "100 Continue" before a large body).
describe('build upload from curl', { skip: !fs.existsSync('/usr/bin/curl') && 'needs /usr/bin/curl' }, () => {
  const curl = (args) => spawnSync('/usr/bin/curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', ...args], { encoding: 'utf8', timeout: 60000 });

  it('accepts curl\'s form and refuses a file over 200 MB before it is sent', async (t) => {
    const tmp = tempDir(t);
    const small = path.join(tmp, 'Shop Mac.zip');
    fs.writeFileSync(small, 'PK fake zip');
    const big = path.join(tmp, 'huge.zip');
    fs.closeSync(fs.openSync(big, 'w'));
    // Sparse: nothing is written to disk. Large enough that its length alone tells,
    // so the answer comes instead of "100 Continue" and curl never sends the file.
    fs.truncateSync(big, MAX_BUILD_BYTES + 1024 * 1024);
    await withServer(shellEnv(home(t)), async (server) => {
      const url = `${server.base}/api/builds/upload`;
      let result = curl(['-F', 'target_id=shop-desktop', '-F', `file=@${small}`, url]);
      let [body, code] = result.stdout.split('\n');
      assert.equal(code, '201', result.stdout + result.stderr);
      assert.equal(JSON.parse(body).build.fileName, 'Shop Mac.zip');

      result = curl(['-F', 'target_id=shop-desktop', '-F', `file=@${big}`, url]);
      [body, code] = result.stdout.split('\n');
      assert.equal(code, '413', result.stdout + result.stderr);
      assert.equal(JSON.parse(body).error, 'The upload is larger than 200 MB; builds are up to 200 MB.');
    });
  });
});

describe('pages', () => {
  it('serves the page at the start path and at every path the shell may load', async (t) => {
    const pagePaths = [
      '/',
      // fallback paths of the menu commands
      '/settings', '/onboarding', '/runs/new', '/dashboard', '/settings?tab=feedback&compose=issue',
      // recent projects, and the platforms page the upload flow may open
      '/projects/shop', '/projects/a-project-nobody-made', '/projects/shop/platforms',
      // pages the page itself navigates to
      '/runs', '/issues', '/scenarios', '/explore/new', '/projects/shop/map', '/projects/shop/explore',
    ];
    await withServer(shellEnv(home(t)), async (server) => {
      const index = fs.readFileSync(path.join(WEB_DIR, 'public', 'index.html'), 'utf8');
      for (const pagePath of pagePaths) {
        const answer = await request(server.base, 'GET', pagePath);
        assert.equal(answer.status, 200, pagePath);
        assert.match(answer.headers['content-type'], /^text\/html/, pagePath);
        assert.equal(answer.text, index, pagePath);
      }
      const head = await request(server.base, 'HEAD', '/settings');
      assert.deepEqual([head.status, head.text], [200, '']);
    });
  });

  it('answers unknown paths: 404 JSON under /api, the page with 404 elsewhere', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      const index = fs.readFileSync(path.join(WEB_DIR, 'public', 'index.html'), 'utf8');
      for (const apiPath of ['/api', '/api/nothing', '/api/health/extra']) {
        assertSentence(await getJson(server.base, apiPath), 404);
      }
      // Never the server's own files, however the path is spelled.
      for (const pagePath of ['/nothing', '/projects/bad%20slug', '/server.js', '/../server.js', '/%2e%2e/server.js', '/public/app.js', '/index.html']) {
        const answer = await request(server.base, 'GET', pagePath);
        assert.equal(answer.status, 404, pagePath);
        assert.equal(answer.text, index, pagePath);
      }
      assertSentence(await request(server.base, 'POST', '/settings'), 405);
    });
  });

  it('serves the page\'s script, model and style', async (t) => {
    await withServer(shellEnv(home(t)), async (server) => {
      for (const [file, type] of [['app.js', /^text\/javascript/], ['model.js', /^text\/javascript/], ['app.css', /^text\/css/]]) {
        const answer = await request(server.base, 'GET', `/${file}`);
        assert.equal(answer.status, 200, file);
        assert.match(answer.headers['content-type'], type, file);
        assert.equal(answer.text, fs.readFileSync(path.join(WEB_DIR, 'public', file), 'utf8'), file);
      }
    });
  });
});

describe('stopping', () => {
  it('exits with status 0 on SIGTERM and SIGINT', async (t) => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const server = await startServer(shellEnv(home(t)));
      // A kept-alive connection must not hold the exit up.
      const agent = new http.Agent({ keepAlive: true });
      await new Promise((resolve) => http.get(`${server.base}/api/health`, { agent }, (res) => res.resume().on('end', resolve)));
      const { code, signal: killedBy } = await server.stop(signal);
      agent.destroy();
      assert.deepEqual([code, killedBy], [0, null], signal);
      assert.match(server.stdout, new RegExp(`web server stopping \\(${signal}\\)`));
    }
  });

  it('removes a half-received build when stopped during the upload', async (t) => {
    const dataFolder = home(t);
    const incoming = path.join(dataFolder, 'builds', '.incoming');
    const server = await startServer(shellEnv(dataFolder));
    const req = http.request(`${server.base}/api/builds/upload`, {
      method: 'POST', agent: false, headers: { 'Content-Type': MULTIPART, 'Content-Length': '1000000' },
    });
    req.on('error', () => {});
    req.write(shellUploadBody(BOUNDARY, 'shop-ios', 'Shop.ipa', Buffer.alloc(50000)).subarray(0, 40000));
    await eventually(() => filesUnder(incoming).length === 1, 'a partial file');
    const { code } = await server.stop('SIGTERM');
    req.destroy();
    assert.equal(code, 0);
    assert.deepEqual(filesUnder(incoming), []);
  });

  it('clears partial files a killed server left behind', async (t) => {
    const dataFolder = home(t);
    const incoming = path.join(dataFolder, 'builds', '.incoming');
    fs.mkdirSync(incoming, { recursive: true });
    fs.writeFileSync(path.join(incoming, 'left-over.part'), 'x');
    await withServer(shellEnv(dataFolder), async () => {
      assert.deepEqual(filesUnder(incoming), []);
    });
  });
});
