'use strict';
// The page's routes, its answers to the shell's commands and its state message.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const model = require('../web/public/model.js');

const shop = { slug: 'shop', name: 'Shop', platforms: [{ id: 'shop-ios', kind: 'ios', label: 'Shop Phone' }, { id: 'shop-web', kind: 'web', label: 'Shop Web' }] };

describe('routes', () => {
  it('knows every page path and nothing else', () => {
    const cases = [
      ['/', 'home', null],
      ['/settings', 'settings', null],
      ['/settings?tab=feedback&compose=issue', 'settings', null],
      ['/onboarding', 'onboarding', null],
      ['/runs/new', 'newRun', null],
      ['/dashboard#top', 'dashboard', null],
      ['/projects/shop', 'project', 'shop'],
      ['/projects/Shop_2.v-1', 'project', 'Shop_2.v-1'],
      ['/projects/shop/platforms', 'platforms', 'shop'],
      ['/projects/shop/explore/new', 'newExploration', 'shop'],
      ['/projects/' + 'a'.repeat(120), 'project', 'a'.repeat(120)],
    ];
    for (const [path, view, slug] of cases) {
      assert.deepEqual([model.matchRoute(path)?.view, model.matchRoute(path)?.slug], [view, slug], path);
    }
    const notPages = ['', 'settings', '/settings/', '/projects', '/projects/', '/projects/shop/', '/projects/a b',
      '/projects/' + 'a'.repeat(121), '/projects/shop/unknown', '/api/health', '/projects/caf%C3%A9', null];
    for (const path of notPages) assert.equal(model.matchRoute(path), null, String(path));
  });
});

describe('page commands', () => {
  // Every dictionary the shell sends through window.halcyraMenu.run, with the plan
  // the page follows with a project open and without one.
  const cases = [
    [{ command: 'state' }, { answer: 'state' }, { answer: 'state' }],
    [{ command: 'buildTargets' }, { answer: 'buildTargets' }, { answer: 'buildTargets' }],
    [{ command: 'openFolder', folder: '/home/me/My Shop' }, { openFolder: '/home/me/My Shop' }, { openFolder: '/home/me/My Shop' }],
    [{ command: 'openProject', slug: 'atlas' }, { openProject: 'atlas' }, { openProject: 'atlas' }],
    [{ command: 'appearance', theme: 'dark' }, { theme: 'dark' }, { theme: 'dark' }],
    [{ command: 'settings' }, { navigate: '/settings' }, { navigate: '/settings' }],
    [{ command: 'newProject' }, { navigate: '/onboarding' }, { navigate: '/onboarding' }],
    [{ command: 'newRun' }, { navigate: '/runs/new' }, { navigate: '/runs/new' }],
    [{ command: 'newScenario' }, { navigate: '/projects/shop/scenarios/new' }, { error: 'Open a project first.' }],
    [{ command: 'newExploration' }, { navigate: '/projects/shop/explore/new' }, { navigate: '/explore/new' }],
    [{ command: 'recordScenario' }, { navigate: '/projects/shop/scenarios/record' }, { error: 'Open a project first.' }],
    [{ command: 'importTests' }, { navigate: '/projects/shop/import' }, { error: 'Open a project first.' }],
    [{ command: 'find' }, { panel: 'find' }, { panel: 'find' }],
    [{ command: 'go', page: 'dashboard' }, { navigate: '/dashboard' }, { navigate: '/dashboard' }],
    [{ command: 'go', page: 'runs' }, { navigate: '/runs' }, { navigate: '/runs' }],
    [{ command: 'go', page: 'issues' }, { navigate: '/issues' }, { navigate: '/issues' }],
    [{ command: 'go', page: 'scenarios' }, { navigate: '/scenarios' }, { navigate: '/scenarios' }],
    [{ command: 'go', page: 'explore' }, { navigate: '/projects/shop/explore' }, { error: 'Open a project first.' }],
    [{ command: 'go', page: 'map' }, { navigate: '/projects/shop/map' }, { error: 'Open a project first.' }],
    [{ command: 'toggleSidebar' }, { toggleSidebar: true }, { toggleSidebar: true }],
    [{ command: 'ask' }, { panel: 'ask' }, { panel: 'ask' }],
    [{ command: 'palette' }, { panel: 'palette' }, { panel: 'palette' }],
    [{ command: 'feedback', kind: 'issue' }, { navigate: '/settings?tab=feedback&compose=issue' }, { navigate: '/settings?tab=feedback&compose=issue' }],
    [{ command: 'buildUpload', phase: 'started', file: 'Shop.zip', target: 'Shop Phone (iOS)' },
      { buildUpload: { phase: 'started', file: 'Shop.zip', target: 'Shop Phone (iOS)', error: undefined } },
      { buildUpload: { phase: 'started', file: 'Shop.zip', target: 'Shop Phone (iOS)', error: undefined } }],
    [{ command: 'buildUpload', phase: 'failed', file: 'Shop.zip', error: 'Shop.zip is empty.' },
      { buildUpload: { phase: 'failed', file: 'Shop.zip', target: undefined, error: 'Shop.zip is empty.' } },
      { buildUpload: { phase: 'failed', file: 'Shop.zip', target: undefined, error: 'Shop.zip is empty.' } }],
  ];

  it('has a plan for every command the shell sends', () => {
    for (const [cmd, withProject, without] of cases) {
      assert.deepEqual(model.planCommand(cmd, { project: 'shop' }), withProject, JSON.stringify(cmd));
      assert.deepEqual(model.planCommand(cmd, { project: null }), without, JSON.stringify(cmd));
    }
  });

  it('navigates only to paths that are pages', () => {
    const plans = cases.flatMap(([cmd]) => [model.planCommand(cmd, { project: 'shop' }), model.planCommand(cmd, { project: null })]);
    for (const { navigate } of plans.filter((p) => p.navigate)) assert.notEqual(model.matchRoute(navigate), null, navigate);
  });

  it('offers in its palette only commands it can run', () => {
    for (const { cmd } of model.PALETTE) assert.doesNotThrow(() => model.planCommand(cmd, { project: 'shop' }));
  });

  it('refuses commands it does not know, so that the shell logs them', () => {
    const unknown = [undefined, null, 'state', {}, { command: 7 }, { command: 'State' }, { command: 'search' },
      { command: 'go', page: 'settings' }, { command: 'go' }, { command: 'buildUpload', phase: 'halfway' }];
    for (const cmd of unknown) {
      assert.throws(() => model.planCommand(cmd, { project: 'shop' }), model.UnknownCommand, JSON.stringify(cmd));
    }
  });

  it('answers a known command with bad arguments with a sentence', () => {
    const cases2 = [
      { command: 'openFolder' }, { command: 'openFolder', folder: 'relative' },
      { command: 'openProject', slug: 'a b' }, { command: 'appearance', theme: 'Dark' },
    ];
    for (const cmd of cases2) assert.match(model.planCommand(cmd, { project: null }).error, /^\S.*\.$/, JSON.stringify(cmd));
  });
});

describe('state message', () => {
  it('has the shape the shell reads', () => {
    const state = model.stateMessage({
      path: '/projects/shop', project: 'shop', projects: [shop, { slug: 'atlas', name: 'Atlas', platforms: [] }],
      sidebarCollapsed: true, theme: 'dark',
    });
    assert.deepEqual(state, {
      type: 'state',
      path: '/projects/shop',
      project: { slug: 'shop', name: 'Shop' },
      projects: [{ slug: 'shop', name: 'Shop' }, { slug: 'atlas', name: 'Atlas' }],
      sidebarCollapsed: true,
      theme: 'dark',
    });
  });

  it('leaves out a project it does not list and falls back to the system theme', () => {
    const state = model.stateMessage({ path: '/', project: 'gone', projects: [], sidebarCollapsed: undefined, theme: 'sepia' });
    assert.deepEqual(state, { type: 'state', path: '/', projects: [], sidebarCollapsed: false, theme: 'system' });
  });

  it('reports a path the shell accepts', () => {
    const long = '/' + 'a'.repeat(2047);
    const cases = [
      ['/settings', '?tab=feedback', '/settings?tab=feedback'],
      ['/', '', '/'],
      [long, '', long],
      [long, '?x=1', long],
      ['/' + 'a'.repeat(2048), '', '/'],
    ];
    for (const [pathname, search, expected] of cases) {
      const path = model.statePath(pathname, search);
      assert.equal(path, expected);
      assert.ok(path.startsWith('/') && path.length <= 2048);
    }
  });
});

describe('build targets answer', () => {
  it('lists every platform of the open project and where to add more', () => {
    assert.deepEqual(model.buildTargetsAnswer(shop), {
      ok: true,
      targets: [{ id: 'shop-ios', kind: 'ios', label: 'Shop Phone' }, { id: 'shop-web', kind: 'web', label: 'Shop Web' }],
      platformsHref: '/projects/shop/platforms',
    });
    assert.deepEqual(model.buildTargetsAnswer({ slug: 'x', name: 'X', platforms: [] }).targets, []);
  });

  it('says why without an open project', () => {
    const answer = model.buildTargetsAnswer(null);
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^\S.*\.$/);
  });
});

describe('slugs', () => {
  it('makes slugs the shell accepts from folder names', () => {
    const cases = [
      ['My Shop', 'my-shop'],
      ['shop', 'shop'],
      ['.hidden', 'hidden'],
      ['Café Ünïcode', 'caf-n-code'],
      ['---', 'project'],
      ['', 'project'],
      ['a'.repeat(200), 'a'.repeat(120)],
      ['a'.repeat(119) + ' b', 'a'.repeat(119)],
    ];
    for (const [name, slug] of cases) {
      assert.equal(model.slugify(name), slug, name);
      assert.ok(model.isSlug(model.slugify(name)), name);
    }
  });

  it('never reuses a slug', () => {
    const taken = new Set(['shop', 'shop-2', 'a'.repeat(120)]);
    assert.equal(model.uniqueSlug('Shop', taken), 'shop-3');
    assert.equal(model.uniqueSlug('Atlas', taken), 'atlas');
    const long = model.uniqueSlug('a'.repeat(130), taken);
    assert.equal(long, 'a'.repeat(118) + '-2');
    assert.ok(model.isSlug(long));
  });
});
