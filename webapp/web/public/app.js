// The page. Works in a plain browser; inside Halcyra it also talks to the shell:
//   window.halcyraMenu.run(cmd)         the shell runs a menu command in the page
//   window.halcyraSpeech.dispatch(ev)   the shell pushes dictation events
//   posts on "halcyraMenu" (state reports, upload requests), "halcyraSpeech"
//   (dictation commands) and "chooseFolder" (a folder chooser).
(function () {
  'use strict';
  const Model = window.HalcyraModel;

  // ---------------------------------------------------------------------------
  // Small DOM helpers

  const $ = (id) => document.getElementById(id);

  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
      else if (key === 'text') el.textContent = value;
      else el.setAttribute(key, value === true ? '' : value);
    }
    for (const child of children.flat()) {
      if (child !== null && child !== undefined && child !== false) {
        el.append(child instanceof Node ? child : String(child));
      }
    }
    return el;
  }

  // Entries the shell's tests can read back with a script.
  const record = { log: [], speechEvents: [], states: [] };
  window.halcyraPage = record;

  function log(line, isError) {
    const stamp = new Date().toLocaleTimeString();
    record.log.push(line);
    const list = $('log');
    list.prepend(h('li', { class: isError ? 'error' : null, text: `${stamp} ${line}` }));
    while (list.children.length > 200) list.lastChild.remove();
  }

  // ---------------------------------------------------------------------------
  // Shell channels: present only inside Halcyra's web view.

  function channel(name) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers[name] ? handlers[name] : null;
  }

  // postMessage on a reply-capable channel returns a promise of the shell's answer.
  async function post(name, body) {
    const handler = channel(name);
    if (!handler) throw new Error(`Halcyra's "${name}" channel is not available in this browser.`);
    return handler.postMessage(body);
  }

  const errorText = (error) => (error && error.message) || String(error);

  // ---------------------------------------------------------------------------
  // Page state

  const stored = (key, fallback) => {
    try {
      return window.localStorage.getItem(key) ?? fallback;
    } catch {
      return fallback;
    }
  };
  const store = (key, value) => {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch {
      // storage can be unavailable; the page keeps working for this visit
    }
  };

  const page = {
    projects: [], // {slug, name, folder, platforms: [{id, kind, label}]}
    project: stored('halcyra.project', null), // the open project's slug
    sidebarCollapsed: stored('halcyra.sidebarCollapsed', 'false') === 'true',
    theme: Model.THEMES.includes(stored('halcyra.theme', 'system')) ? stored('halcyra.theme', 'system') : 'system',
  };
  let lastReported = null;

  const openProject = () => page.projects.find((p) => p.slug === page.project) || null;

  function currentState() {
    return Model.stateMessage({
      path: Model.statePath(location.pathname, location.search),
      project: openProject() ? page.project : null,
      projects: page.projects,
      sidebarCollapsed: page.sidebarCollapsed,
      theme: page.theme,
    });
  }

  // Tells the shell about every change; the shell titles menus and enables
  // commands from what the page last reported.
  function reportState() {
    const state = currentState();
    const text = JSON.stringify(state);
    if (text === lastReported) return;
    lastReported = text;
    record.states.push(state);
    if (record.states.length > 100) record.states.shift();
    if (!channel('halcyraMenu')) return;
    post('halcyraMenu', state).catch((error) => log(`state report refused: ${errorText(error)}`, true));
  }

  async function api(method, path, body) {
    const response = await fetch(path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(answer.error || `${method} ${path} failed (HTTP ${response.status}).`);
    return answer;
  }

  async function refreshProjects() {
    const answer = await api('GET', '/api/projects');
    page.projects = answer.projects;
    renderProjects();
  }

  function setProject(slug) {
    page.project = slug;
    store('halcyra.project', slug);
    const open = openProject();
    $('project-name').textContent = open ? `· ${open.name}` : '';
    $('upload-build').hidden = !(open && channel('halcyraMenu'));
  }

  function setTheme(theme) {
    page.theme = theme;
    store('halcyra.theme', theme);
    document.documentElement.dataset.theme = theme;
    $('theme').value = theme;
    reportState();
  }

  function setSidebar(collapsed) {
    page.sidebarCollapsed = collapsed;
    store('halcyra.sidebarCollapsed', String(collapsed));
    document.body.classList.toggle('sidebar-collapsed', collapsed);
    const toggle = $('sidebar-toggle');
    toggle.setAttribute('aria-expanded', String(!collapsed));
    toggle.title = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
    reportState();
  }

  // ---------------------------------------------------------------------------
  // Navigation: pages are rendered here; the server answers every page path with
  // this same document, so a reload or a path the shell loads lands on the right view.

  function navigate(path) {
    if (path !== location.pathname + location.search) history.pushState(null, '', path);
    render();
  }

  function render() {
    const route = Model.matchRoute(location.pathname);
    let view = route ? route.view : 'notFound';
    let title = route ? route.title : 'Not found';
    if (route && route.slug) {
      if (page.projects.some((p) => p.slug === route.slug)) {
        setProject(route.slug);
      } else {
        view = 'noProject';
        title = 'No such project';
      }
    }
    const project = openProject();
    document.body.dataset.view = view;
    document.title = project ? `${title} · ${project.name} · Halcyra` : `${title} · Halcyra`;
    $('title').textContent = title;
    const container = $('view');
    container.replaceChildren(...(views[view] || views.notFound)(route, project));
    for (const link of document.querySelectorAll('.sidebar a')) {
      if (link.getAttribute('href') === location.pathname) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
    reportState();
  }

  function renderProjects() {
    const list = $('projects');
    list.replaceChildren(...page.projects.map((p) => h('li', {}, h('a', { href: Model.projectPath(p.slug), text: p.name }))));
    setProject(page.project);
  }

  // ---------------------------------------------------------------------------
  // Views: each returns the nodes of the main area.

  const KIND_NAMES = { ios: 'iOS', android: 'Android', desktop: 'desktop', web: 'web' };

  function runsTable(runs) {
    if (!runs.length) return h('p', { text: 'No runs yet.' });
    const next = { queued: 'preparing', preparing: 'running', running: 'finishing', finishing: 'passed' };
    const update = (run, status) => async () => {
      try {
        await api('PATCH', `/api/runs/${encodeURIComponent(run.id)}`, { status });
        log(`run ${run.id} is ${status}`);
      } catch (error) {
        log(errorText(error), true);
      }
      render();
    };
    return h('table', {},
      h('tr', {}, h('th', { text: 'Run' }), h('th', { text: 'Project' }), h('th', { text: 'Status' }), h('th', {})),
      runs.map((run) => {
        const active = Model.ACTIVE_RUN_STATUSES.includes(run.status);
        return h('tr', {},
          h('td', { text: run.title }),
          h('td', { text: run.project || '—' }),
          h('td', { text: run.status }),
          h('td', {}, active ? [
            h('button', { type: 'button', onclick: update(run, next[run.status]), text: `→ ${next[run.status]}` }),
            ' ', h('button', { type: 'button', onclick: update(run, 'failed'), text: 'Fail' }),
            ' ', h('button', { type: 'button', onclick: update(run, 'cancelled'), text: 'Cancel' }),
          ] : []));
      }));
  }

  // A view part filled in when its data arrives.
  function later(load) {
    const holder = h('div', {}, h('p', { text: 'Loading…' }));
    load().then((nodes) => holder.replaceChildren(...[nodes].flat()))
      .catch((error) => holder.replaceChildren(h('p', { class: 'error', text: errorText(error) })));
    return holder;
  }

  function projectLinks(project) {
    return page.projects.length
      ? h('ul', {}, page.projects.map((p) => h('li', {}, h('a', { href: Model.projectPath(p.slug), text: p.name }),
        p.slug === project?.slug ? ' (open)' : '')))
      : h('p', { text: 'No projects yet.' });
  }

  function projectForm(onFolder) {
    const input = h('input', { name: 'folder', placeholder: '/path/to/project', size: 40, required: true });
    return h('form', {
      class: 'stack',
      onsubmit: (event) => {
        event.preventDefault();
        onFolder(input.value.trim());
      },
    }, h('label', {}, 'Folder ', input), h('button', { type: 'submit', text: 'Open as project' }));
  }

  const views = {
    home: (route, project) => [
      h('p', { text: 'The local QA workspace. Pick a project or start a run.' }),
      later(async () => {
        const { tiles } = await api('GET', '/api/runs/live');
        const active = tiles.filter((t) => Model.ACTIVE_RUN_STATUSES.includes(t.status)).length;
        return h('p', { text: `${active} run${active === 1 ? '' : 's'} in progress.` });
      }),
      h('h2', { text: 'Projects' }),
      projectLinks(project),
    ],
    dashboard: () => [
      later(async () => {
        const { tiles } = await api('GET', '/api/runs/live');
        const counts = {};
        for (const t of tiles) counts[t.status] = (counts[t.status] || 0) + 1;
        const rows = Object.entries(counts).map(([s, n]) => h('tr', {}, h('td', { text: s }), h('td', { text: n })));
        return rows.length ? h('table', {}, rows) : h('p', { text: 'Nothing has run yet.' });
      }),
      h('p', {}, h('a', { href: '/runs/new', text: 'New run…' })),
    ],
    runs: () => [
      h('p', {}, h('a', { href: '/runs/new', text: 'New run…' })),
      later(async () => runsTable((await api('GET', '/api/runs')).runs)),
    ],
    newRun: (route, project) => {
      const title = h('input', { name: 'title', placeholder: 'Checkout smoke test', size: 30 });
      const select = h('select', { name: 'project' }, h('option', { value: '', text: 'No project' }),
        page.projects.map((p) => h('option', { value: p.slug, selected: p.slug === project?.slug, text: p.name })));
      const submit = async (event) => {
        event.preventDefault();
        try {
          const { run } = await api('POST', '/api/runs', { title: title.value, project: select.value || null });
          log(`run ${run.id} started`);
          navigate('/runs');
        } catch (error) {
          log(errorText(error), true);
        }
      };
      return [h('form', { class: 'stack', onsubmit: submit },
        h('label', {}, 'Title ', title), h('label', {}, 'Project ', select),
        h('button', { type: 'submit', text: 'Start run' }))];
    },
    issues: () => [h('p', { text: 'No issues recorded. Runs that fail would list their issues here.' })],
    scenarios: () => [h('p', { text: 'This stand-in keeps no scenarios; open a project to write or record one.' })],
    newExploration: (route, project) => {
      const goal = h('input', { name: 'goal', placeholder: 'Find broken links', size: 30, required: true });
      const submit = async (event) => {
        event.preventDefault();
        try {
          await api('POST', '/api/runs', { title: `Exploration: ${goal.value}`, project: project?.slug || null });
          navigate('/runs');
        } catch (error) {
          log(errorText(error), true);
        }
      };
      return [h('p', { text: project ? `Explore ${project.name} on its own.` : 'Explore an app on its own.' }),
        h('form', { class: 'stack', onsubmit: submit }, h('label', {}, 'Goal ', goal),
          h('button', { type: 'submit', text: 'Start exploring' }))];
    },
    settings: () => {
      const params = new URLSearchParams(location.search);
      const tab = params.get('tab') === 'feedback' ? 'feedback' : 'general';
      const tabs = h('nav', { class: 'tabs' },
        h('a', { href: '/settings', 'aria-current': tab === 'general' ? 'page' : null, text: 'General' }),
        h('a', { href: '/settings?tab=feedback', 'aria-current': tab === 'feedback' ? 'page' : null, text: 'Feedback' }));
      if (tab === 'general') {
        return [tabs, h('p', { text: `Theme: ${page.theme}. Sidebar: ${page.sidebarCollapsed ? 'collapsed' : 'expanded'}.` })];
      }
      const kind = params.get('compose');
      const text = h('textarea', { rows: 6, cols: 50, placeholder: 'What happened?' });
      const submit = (event) => {
        event.preventDefault();
        log(`${kind || 'feedback'} written (${text.value.length} characters); this stand-in sends nothing`);
        text.value = '';
      };
      return [tabs, kind
        ? h('form', { class: 'stack', id: 'compose', 'data-kind': kind, onsubmit: submit },
          h('p', { text: kind === 'issue' ? 'Report an issue' : `Compose: ${kind}` }), text,
          h('button', { type: 'submit', text: 'Send' }))
        : h('p', {}, h('a', { href: '/settings?tab=feedback&compose=issue', text: 'Report an issue…' }))];
    },
    onboarding: () => [
      h('p', { text: 'A project is a folder with an app to test.' }),
      h('p', {}, h('button', { type: 'button', onclick: () => chooseFolder(true), text: 'Choose folder…' })),
      projectForm((folder) => openFolder(folder).catch((error) => log(errorText(error), true))),
    ],
    project: (route, project) => [
      project.folder ? h('p', { text: `Folder: ${project.folder}` }) : null,
      h('h2', { text: 'Platforms' }),
      project.platforms.length
        ? h('ul', {}, project.platforms.map((p) => h('li', { text: `${p.label} (${KIND_NAMES[p.kind] || p.kind})` })))
        : h('p', { text: 'No platforms yet.' }),
      h('p', {}, h('a', { href: Model.projectPath(project.slug, '/platforms'), text: 'Platforms settings' })),
      h('h2', { text: 'Work' }),
      h('ul', {},
        [['/scenarios/new', 'New scenario'], ['/scenarios/record', 'Record a scenario'], ['/import', 'Import tests'],
          ['/explore', 'Explorations'], ['/map', 'Map']]
          .map(([rest, label]) => h('li', {}, h('a', { href: Model.projectPath(project.slug, rest), text: label })))),
      h('button', {
        type: 'button',
        text: 'Close project',
        onclick: () => {
          setProject(null);
          navigate('/');
        },
      }),
    ],
    platforms: (route, project) => {
      const kind = h('select', { name: 'kind' }, Object.entries(KIND_NAMES).map(([k, n]) => h('option', { value: k, text: n })));
      const label = h('input', { name: 'label', placeholder: `${project.name} Phone`, size: 24 });
      const submit = async (event) => {
        event.preventDefault();
        try {
          const { platform } = await api('POST', `/api/projects/${encodeURIComponent(project.slug)}/platforms`,
            { kind: kind.value, label: label.value });
          log(`platform ${platform.label} added`);
          await refreshProjects();
          render();
        } catch (error) {
          log(errorText(error), true);
        }
      };
      return [
        project.platforms.length
          ? h('ul', {}, project.platforms.map((p) => h('li', { text: `${p.label} (${KIND_NAMES[p.kind] || p.kind}) — ${p.id}` })))
          : h('p', { text: 'No platforms yet.' }),
        h('form', { class: 'stack', onsubmit: submit }, h('label', {}, 'Kind ', kind), h('label', {}, 'Name ', label),
          h('button', { type: 'submit', text: 'Add platform' })),
      ];
    },
    newScenario: (route, project) => [
      h('p', { text: `A new scenario for ${project.name}. This stand-in does not keep scenarios.` }),
      h('form', { class: 'stack', onsubmit: (e) => { e.preventDefault(); log('scenario drafted'); } },
        h('label', {}, 'Name ', h('input', { name: 'name', size: 30 })), h('button', { type: 'submit', text: 'Save draft' })),
    ],
    recordScenario: (route, project) => {
      const status = h('p', { class: 'recording', text: `● Recording a scenario in ${project.name}` });
      return [status, h('button', {
        type: 'button',
        text: 'Stop recording',
        onclick: (e) => {
          status.textContent = 'Recording stopped.';
          status.className = '';
          e.target.disabled = true;
        },
      })];
    },
    importTests: (route, project) => {
      const chosen = h('ul', {});
      const input = h('input', {
        type: 'file',
        multiple: true,
        onchange: () => chosen.replaceChildren(...[...input.files].map((f) => h('li', { text: `${f.name} (${f.size} bytes)` }))),
      });
      return [h('p', { text: `Import test files into ${project.name}.` }), h('label', {}, 'Files ', input), chosen];
    },
    explore: (route, project) => [
      h('p', { text: `Explorations of ${project.name} appear here.` }),
      h('a', { href: Model.projectPath(project.slug, '/explore/new'), text: 'New exploration…' }),
    ],
    map: (route, project) => [h('p', { text: `The map of ${project.name}'s screens appears here once it has been explored.` })],
    noProject: () => [h('p', { text: `There is no project at ${location.pathname}.` }), projectLinks(null)],
    notFound: () => [h('p', { text: `There is no page at ${location.pathname}.` }), h('a', { href: '/', text: 'Go to the start page' })],
  };

  // ---------------------------------------------------------------------------
  // Panels the menu commands open

  function openPalette() {
    const dialog = $('palette');
    const input = $('palette-input');
    const list = $('palette-list');
    const fill = () => {
      const query = input.value.trim().toLowerCase();
      list.replaceChildren(...Model.PALETTE.filter((item) => item.title.toLowerCase().includes(query)).map((item) =>
        h('li', {}, h('button', {
          type: 'button',
          text: item.title,
          onclick: () => {
            dialog.close();
            run(item.cmd).catch((error) => log(errorText(error), true));
          },
        }))));
    };
    input.value = '';
    input.oninput = fill;
    fill();
    if (!dialog.open) dialog.showModal();
    input.focus();
  }

  function openAsk() {
    const dialog = $('ask');
    $('ask-answer').textContent = '';
    if (!dialog.open) dialog.showModal();
    $('ask-input').focus();
  }

  function openFind() {
    $('findbar').hidden = false;
    $('find-input').focus();
    $('find-input').select();
  }

  function countMatches() {
    const query = $('find-input').value.trim().toLowerCase();
    if (!query) {
      $('find-count').textContent = '';
      return;
    }
    const text = $('main').textContent.toLowerCase();
    let count = 0;
    for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length)) count++;
    $('find-count').textContent = `${count} match${count === 1 ? '' : 'es'}`;
  }

  function showBanner(text, failed) {
    $('banner-text').textContent = text;
    $('banner').classList.toggle('failed', Boolean(failed));
    $('banner').hidden = false;
  }

  function showUpload({ phase, file, target, error }) {
    if (phase === 'started') showBanner(`Uploading ${file} to ${target}…`);
    else if (phase === 'done') showBanner(`Uploaded ${file} to ${target}.`);
    else showBanner(`Could not upload ${file}: ${error}`, true);
  }

  async function openFolder(folder) {
    const answer = await api('POST', '/api/projects', { folder });
    await refreshProjects();
    log(`${answer.created ? 'opened new project' : 'opened project'} ${answer.project.name} from ${folder}`);
    navigate(Model.projectPath(answer.project.slug));
    return answer.project;
  }

  async function chooseFolder(openAsProject) {
    const out = $('folder-answer');
    out.className = 'answer';
    try {
      const folder = await post('chooseFolder', {});
      out.textContent = folder ? `Chosen: ${folder}` : 'No folder chosen.';
      log(`chooseFolder answered ${JSON.stringify(folder ?? null)}`);
      if (folder && openAsProject) await openFolder(folder);
    } catch (error) {
      out.textContent = errorText(error);
      out.className = 'answer error';
      log(`chooseFolder: ${errorText(error)}`, true);
    }
  }

  // ---------------------------------------------------------------------------
  // window.halcyraMenu.run: the shell's menu commands

  let ready;

  async function run(cmd, args) {
    if (typeof cmd === 'string') cmd = { ...(args || {}), command: cmd };
    await ready;
    if (cmd && cmd.command !== 'state') log(`command ${JSON.stringify(cmd)}`);
    let plan;
    try {
      plan = Model.planCommand(cmd, { project: openProject() ? page.project : null });
    } catch (error) {
      log(errorText(error), true);
      throw error; // the shell logs a failed page call
    }
    if (plan.error) {
      log(plan.error, true);
      return { ok: false, error: plan.error };
    }
    if (plan.answer === 'state') return currentState();
    if (plan.answer === 'buildTargets') {
      await refreshProjects().catch((error) => log(errorText(error), true));
      return Model.buildTargetsAnswer(openProject());
    }
    if (plan.navigate) {
      navigate(plan.navigate);
      return { ok: true, path: plan.navigate };
    }
    if (plan.panel) {
      ({ palette: openPalette, ask: openAsk, find: openFind })[plan.panel]();
      return { ok: true, panel: plan.panel };
    }
    if (plan.toggleSidebar) {
      setSidebar(!page.sidebarCollapsed);
      return { ok: true, sidebarCollapsed: page.sidebarCollapsed };
    }
    if (plan.theme) {
      setTheme(plan.theme);
      return { ok: true, theme: page.theme };
    }
    if (plan.openProject) {
      if (!page.projects.some((p) => p.slug === plan.openProject)) {
        const error = `There is no project "${plan.openProject}".`;
        log(error, true);
        return { ok: false, error };
      }
      navigate(Model.projectPath(plan.openProject));
      return { ok: true, path: location.pathname };
    }
    if (plan.openFolder) {
      try {
        const project = await openFolder(plan.openFolder);
        return { ok: true, project: { slug: project.slug, name: project.name } };
      } catch (error) {
        log(errorText(error), true);
        return { ok: false, error: errorText(error) };
      }
    }
    if (plan.buildUpload) {
      showUpload(plan.buildUpload);
      log(`build upload ${plan.buildUpload.phase}: ${plan.buildUpload.file}`);
      return { ok: true };
    }
    throw new Error(`The page has no action for ${JSON.stringify(cmd)}.`);
  }

  window.halcyraMenu = { run };

  // ---------------------------------------------------------------------------
  // window.halcyraSpeech.dispatch: dictation events from the shell

  let session = null;

  function dispatch(event) {
    record.speechEvents.push(event);
    const list = $('dictation-events');
    list.prepend(h('li', { text: JSON.stringify(event) }));
    while (list.children.length > 100) list.lastChild.remove();
    if (!event || typeof event !== 'object') return;
    switch (event.type) {
      case 'state':
        $('dictation-state').textContent = event.detail ? `${event.state} (${event.detail})` : event.state;
        if (event.state === 'idle') {
          $('transcript-partial').textContent = '';
          $('dictation-level').value = 0;
        }
        break;
      case 'partial':
        $('transcript-partial').textContent = event.text || '';
        break;
      case 'final':
        if (event.text) {
          const done = $('transcript-final');
          done.textContent += (done.textContent ? ' ' : '') + event.text;
        }
        $('transcript-partial').textContent = '';
        break;
      case 'level':
        $('dictation-level').value = Number(event.level) || 0;
        break;
      case 'error':
        $('dictation-answer').textContent = event.message || event.code || 'Dictation failed.';
        $('dictation-answer').className = 'answer error';
        break;
      default:
        break;
    }
  }

  window.halcyraSpeech = { dispatch };

  async function speech(body) {
    const out = $('dictation-answer');
    out.className = 'answer';
    try {
      const answer = await post('halcyraSpeech', body);
      out.textContent = JSON.stringify(answer);
      log(`halcyraSpeech ${body.action} answered ${JSON.stringify(answer)}`);
    } catch (error) {
      out.textContent = errorText(error);
      out.className = 'answer error';
      log(`halcyraSpeech ${body.action}: ${errorText(error)}`, true);
    }
  }

  const newSession = () => 's' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);

  function wireDictation() {
    const locale = () => $('dictation-locale').value.trim() || undefined;
    $('dictation-status').onclick = () => speech({ action: 'status', locale: locale(), locales: $('dictation-languages').checked });
    $('dictation-start').onclick = () => {
      session = newSession();
      $('transcript-final').textContent = '';
      speech({ action: 'start', session, locale: locale() });
    };
    $('dictation-stop').onclick = () => speech({ action: 'stop', session: session || '' });
    $('dictation-cancel').onclick = () => speech({ action: 'cancel', session: session || '' });
    $('dictation-microphone').onclick = () => speech({ action: 'openSettings', pane: 'microphone' });
    $('dictation-speech').onclick = () => speech({ action: 'openSettings', pane: 'speech' });
  }

  // ---------------------------------------------------------------------------
  // Start

  function wire() {
    const inShell = Boolean(channel('halcyraMenu'));
    $('shell-status').textContent = inShell
      ? 'Running inside Halcyra.'
      : 'Running in a browser: the shell\'s menus, folder chooser and dictation are not here.';
    $('sidebar-toggle').onclick = () => setSidebar(!page.sidebarCollapsed);
    $('theme').onchange = (e) => setTheme(e.target.value);
    $('open-palette').onclick = openPalette;
    $('choose-folder').onclick = () => chooseFolder(false);
    $('banner-close').onclick = () => { $('banner').hidden = true; };
    $('find-input').oninput = countMatches;
    $('find-input').onkeydown = (e) => { if (e.key === 'Escape') $('findbar').hidden = true; };
    $('find-close').onclick = () => { $('findbar').hidden = true; };
    $('upload-build').onclick = () => post('halcyraMenu', { type: 'uploadBuild' })
      .then((answer) => log(`uploadBuild answered ${JSON.stringify(answer)}`))
      .catch((error) => log(`uploadBuild: ${errorText(error)}`, true));
    $('ask-form').onsubmit = (e) => {
      if (e.submitter && e.submitter.value === 'ask') {
        e.preventDefault();
        const question = $('ask-input').value.trim();
        $('ask-answer').textContent = question
          ? `This stand-in has no assistant; you asked: ${question}`
          : 'Type a question first.';
        log('ask panel used');
      }
    };
    wireDictation();

    // Links inside the page change the view without reloading it.
    document.addEventListener('click', (e) => {
      const link = e.target.closest && e.target.closest('a[href]');
      if (!link || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const url = new URL(link.href, location.href);
      if (url.origin !== location.origin || link.target) return;
      e.preventDefault();
      navigate(url.pathname + url.search);
    });
    window.addEventListener('popstate', render);
  }

  function start() {
    wire();
    document.documentElement.dataset.theme = page.theme;
    $('theme').value = page.theme;
    document.body.classList.toggle('sidebar-collapsed', page.sidebarCollapsed);
    $('sidebar-toggle').setAttribute('aria-expanded', String(!page.sidebarCollapsed));
    ready = refreshProjects().catch((error) => log(`projects could not be loaded: ${errorText(error)}`, true));
    ready.then(render);
  }

  start();
})();
