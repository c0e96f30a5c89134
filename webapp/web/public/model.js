// The page's routes, the page commands the shell sends and the state message the
// page reports. Pure functions only, so the server (which must know which paths are
// pages) and the page share one definition, and Node can test it without a browser.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.HalcyraModel = api;
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // The shell accepts these slugs only; anything else would make it drop the project.
  const SLUG = /^[A-Za-z0-9._-]{1,120}$/;
  const THEMES = ['system', 'light', 'dark'];
  const ACTIVE_RUN_STATUSES = ['queued', 'preparing', 'running', 'finishing'];
  const FINAL_RUN_STATUSES = ['passed', 'failed', 'cancelled'];
  const MAX_STATE_PATH = 2048;

  // Pages outside any project. The shell falls back to loading some of these paths
  // before the page has reported its state, so each must be a real page.
  const GLOBAL_PAGES = {
    '/': { view: 'home', title: 'Halcyra' },
    '/dashboard': { view: 'dashboard', title: 'Dashboard' },
    '/runs': { view: 'runs', title: 'Runs' },
    '/runs/new': { view: 'newRun', title: 'New run' },
    '/issues': { view: 'issues', title: 'Issues' },
    '/scenarios': { view: 'scenarios', title: 'Scenarios' },
    '/explore/new': { view: 'newExploration', title: 'New exploration' },
    '/settings': { view: 'settings', title: 'Settings' },
    '/onboarding': { view: 'onboarding', title: 'New project' },
  };

  // Pages of one project, under "/projects/" + slug.
  const PROJECT_PAGES = {
    '': { view: 'project', title: 'Project' },
    '/platforms': { view: 'platforms', title: 'Platforms' },
    '/scenarios/new': { view: 'newScenario', title: 'New scenario' },
    '/scenarios/record': { view: 'recordScenario', title: 'Record a scenario' },
    '/import': { view: 'importTests', title: 'Import tests' },
    '/explore': { view: 'explore', title: 'Explorations' },
    '/explore/new': { view: 'newExploration', title: 'New exploration' },
    '/map': { view: 'map', title: 'Map' },
  };

  // The "go" command's page names; "explore" and "map" live inside a project.
  const GO_GLOBAL = { dashboard: '/dashboard', runs: '/runs', issues: '/issues', scenarios: '/scenarios' };
  const GO_PROJECT = { explore: '/explore', map: '/map' };

  function isSlug(text) {
    return typeof text === 'string' && SLUG.test(text);
  }

  function projectPath(slug, rest) {
    return '/projects/' + slug + (rest || '');
  }

  // Which page a path shows, or null for a path that is no page. The query is not
  // part of the decision ("/settings?tab=feedback" is the settings page).
  function matchRoute(path) {
    if (typeof path !== 'string') return null;
    const pathname = path.split(/[?#]/, 1)[0];
    const global = GLOBAL_PAGES[pathname];
    if (global) return { view: global.view, title: global.title, slug: null };
    const m = /^\/projects\/([^/]+)(\/.*)?$/.exec(pathname);
    if (!m || !isSlug(m[1])) return null;
    const page = PROJECT_PAGES[m[2] || ''];
    if (!page) return null;
    return { view: page.view, title: page.title, slug: m[1] };
  }

  function slugify(name) {
    const slug = String(name)
      .toLowerCase()
      .replace(/[^a-z0-9._-]+/g, '-')
      .replace(/^[-.]+|-+$/g, '')
      .slice(0, 120)
      .replace(/-+$/, '');
    return slug || 'project';
  }

  // A slug not yet in `taken` (a Set), made from `name`: "shop", "shop-2", "shop-3", ...
  function uniqueSlug(name, taken) {
    const base = slugify(name);
    if (!taken.has(base)) return base;
    for (let n = 2; ; n++) {
      const suffix = '-' + n;
      const candidate = base.slice(0, 120 - suffix.length) + suffix;
      if (!taken.has(candidate)) return candidate;
    }
  }

  // The path the page reports: with its query when that fits the shell's limit,
  // since "/settings?tab=feedback" and "/settings" are different screens.
  function statePath(pathname, search) {
    const withQuery = pathname + (search || '');
    if (withQuery.length <= MAX_STATE_PATH) return withQuery;
    if (pathname.length <= MAX_STATE_PATH) return pathname;
    return '/';
  }

  // The body of a state message, as the shell reads it on "halcyraMenu" and as the
  // answer to the "state" command. `project` is a slug or null.
  function stateMessage(page) {
    const projects = (page.projects || []).map((p) => ({ slug: p.slug, name: p.name }));
    const open = page.project ? projects.find((p) => p.slug === page.project) : null;
    const message = { type: 'state', path: page.path };
    if (open) message.project = { slug: open.slug, name: open.name };
    message.projects = projects;
    message.sidebarCollapsed = Boolean(page.sidebarCollapsed);
    message.theme = THEMES.includes(page.theme) ? page.theme : 'system';
    return message;
  }

  // The answer to "buildTargets": the open project's platforms. The shell decides
  // which kinds can take a build, so every platform is listed, "web" ones included.
  function buildTargetsAnswer(project) {
    if (!project) return { ok: false, error: 'Open a project first to upload a build.' };
    return {
      ok: true,
      targets: (project.platforms || []).map((p) => ({ id: p.id, kind: p.kind, label: p.label })),
      platformsHref: projectPath(project.slug, '/platforms'),
    };
  }

  class UnknownCommand extends Error {}

  function needsProject(ctx) {
    return ctx.project ? null : { error: 'Open a project first.' };
  }

  // What the page does for one command dictionary of the shell. `ctx.project` is the
  // open project's slug or null. Returns one plan object:
  //   {answer: "state" | "buildTargets"}, {navigate: path}, {panel: name},
  //   {toggleSidebar: true}, {theme}, {openFolder}, {openProject}, {buildUpload},
  //   {error: sentence} for a known command that cannot run now.
  // An unknown command throws, so that the shell logs it as a failed page call.
  function planCommand(cmd, ctx) {
    if (!cmd || typeof cmd !== 'object' || typeof cmd.command !== 'string') {
      throw new UnknownCommand('A page command is an object with a text "command".');
    }
    const project = ctx.project;
    switch (cmd.command) {
      case 'state':
        return { answer: 'state' };
      case 'buildTargets':
        return { answer: 'buildTargets' };
      case 'buildUpload':
        if (!['started', 'done', 'failed'].includes(cmd.phase)) {
          throw new UnknownCommand('Unknown build upload phase ' + JSON.stringify(cmd.phase) + '.');
        }
        return { buildUpload: { phase: cmd.phase, file: cmd.file, target: cmd.target, error: cmd.error } };
      case 'openFolder':
        if (typeof cmd.folder !== 'string' || !cmd.folder.startsWith('/')) {
          return { error: 'The folder to open must be an absolute path.' };
        }
        return { openFolder: cmd.folder };
      case 'openProject':
        if (!isSlug(cmd.slug)) return { error: 'There is no project ' + JSON.stringify(cmd.slug) + '.' };
        return { openProject: cmd.slug };
      case 'appearance':
        if (!THEMES.includes(cmd.theme)) {
          return { error: 'The appearance must be system, light or dark.' };
        }
        return { theme: cmd.theme };
      case 'settings':
        return { navigate: '/settings' };
      case 'newProject':
        return { navigate: '/onboarding' };
      case 'newRun':
        return { navigate: '/runs/new' };
      case 'newScenario':
        return needsProject(ctx) || { navigate: projectPath(project, '/scenarios/new') };
      case 'newExploration':
        return { navigate: project ? projectPath(project, '/explore/new') : '/explore/new' };
      case 'recordScenario':
        return needsProject(ctx) || { navigate: projectPath(project, '/scenarios/record') };
      case 'importTests':
        return needsProject(ctx) || { navigate: projectPath(project, '/import') };
      case 'find':
        return { panel: 'find' };
      case 'go':
        if (Object.prototype.hasOwnProperty.call(GO_GLOBAL, cmd.page)) return { navigate: GO_GLOBAL[cmd.page] };
        if (Object.prototype.hasOwnProperty.call(GO_PROJECT, cmd.page)) {
          return needsProject(ctx) || { navigate: projectPath(project, GO_PROJECT[cmd.page]) };
        }
        throw new UnknownCommand('Unknown page ' + JSON.stringify(cmd.page) + '.');
      case 'toggleSidebar':
        return { toggleSidebar: true };
      case 'ask':
        return { panel: 'ask' };
      case 'palette':
        return { panel: 'palette' };
      case 'feedback':
        return { navigate: '/settings?tab=feedback&compose=' + encodeURIComponent(cmd.kind || 'issue') };
      default:
        throw new UnknownCommand('Unknown page command ' + JSON.stringify(cmd.command) + '.');
    }
  }

  // The commands the page's own palette offers, as the shell would send them.
  const PALETTE = [
    { title: 'Dashboard', cmd: { command: 'go', page: 'dashboard' } },
    { title: 'Runs', cmd: { command: 'go', page: 'runs' } },
    { title: 'Issues', cmd: { command: 'go', page: 'issues' } },
    { title: 'Scenarios', cmd: { command: 'go', page: 'scenarios' } },
    { title: 'Explorations', cmd: { command: 'go', page: 'explore' } },
    { title: 'Map', cmd: { command: 'go', page: 'map' } },
    { title: 'New Run…', cmd: { command: 'newRun' } },
    { title: 'New Project…', cmd: { command: 'newProject' } },
    { title: 'New Scenario', cmd: { command: 'newScenario' } },
    { title: 'New Exploration…', cmd: { command: 'newExploration' } },
    { title: 'Record a Scenario…', cmd: { command: 'recordScenario' } },
    { title: 'Import Tests…', cmd: { command: 'importTests' } },
    { title: 'Settings…', cmd: { command: 'settings' } },
    { title: 'Report an Issue…', cmd: { command: 'feedback', kind: 'issue' } },
    { title: 'Toggle Sidebar', cmd: { command: 'toggleSidebar' } },
  ];

  return {
    ACTIVE_RUN_STATUSES,
    FINAL_RUN_STATUSES,
    THEMES,
    PALETTE,
    UnknownCommand,
    isSlug,
    matchRoute,
    projectPath,
    slugify,
    uniqueSlug,
    statePath,
    stateMessage,
    buildTargetsAnswer,
    planCommand,
  };
});
