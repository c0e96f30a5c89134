"""The page in a real WebKit web view, talked to the way the shell talks to it.

The web view has the shell's three reply-capable channels ("halcyraMenu",
"halcyraSpeech", "chooseFolder"); commands go in through the shell's script
"return window.halcyraMenu ? await window.halcyraMenu.run(cmd) : null" and
dictation events through its dispatch script.

Needs Python's GObject bindings with GTK 4 and WebKitGTK 6.0, and a display (run it
under xvfb-run). Exits with status 77 (skipped) when the bindings are missing.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIPPED = 77
try:
    import gi

    gi.require_version("Gtk", "4.0")
    gi.require_version("WebKit", "6.0")
    from gi.repository import GLib, Gtk, JavaScriptCore, WebKit
except (ImportError, ValueError) as error:
    print(f"skipped: GTK 4 and WebKitGTK 6.0 bindings are not available ({error})")
    sys.exit(SKIPPED)

WEB_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web")
PATIENCE_SECONDS = 60  # a guard against a hang, not a measure of speed
DISPATCH_SCRIPT = (
    "if (window.halcyraSpeech && typeof window.halcyraSpeech.dispatch === 'function') "
    "{ window.halcyraSpeech.dispatch(JSON.parse(json)); }"
)
CHANNELS = ("halcyraMenu", "halcyraSpeech", "chooseFolder")


def variant(value):
    if isinstance(value, dict):
        return GLib.Variant("a{sv}", {k: variant(v) for k, v in value.items()})
    return GLib.Variant("s", value)


class Page:
    """One web view showing the page, with or without the shell's channels."""

    def __init__(self, base, channels=True):
        self.base = base
        self.messages = []  # (channel, body) in arrival order
        # What each channel answers: a function of the body giving ("value", x) or ("error", text).
        self.replies = {name: (lambda body: ("value", {"ok": True})) for name in CHANNELS}
        manager = WebKit.UserContentManager()
        if channels:
            for name in CHANNELS:
                manager.register_script_message_handler_with_reply(name, None)
                manager.connect(f"script-message-with-reply-received::{name}", self.on_message, name)
        self.view = WebKit.WebView(user_content_manager=manager)
        self.window = Gtk.Window()
        self.window.set_child(self.view)
        self.window.present()

    def close(self):
        self.window.destroy()

    def on_message(self, manager, value, reply, name):
        body = json.loads(value.to_json(0))
        self.messages.append((name, body))
        kind, answer = self.replies[name](body)
        if kind == "error":
            reply.return_error_message(answer)
        else:
            reply.return_value(JavaScriptCore.Value.new_from_json(value.get_context(), json.dumps(answer)))
        return True

    def sent(self, name):
        return [body for channel, body in self.messages if channel == name]

    def spin_until(self, predicate, what):
        deadline = time.monotonic() + PATIENCE_SECONDS
        context = GLib.MainContext.default()
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"gave up waiting for {what}")
            context.iteration(True)

    def load(self, path):
        finished = []
        handler = self.view.connect(
            "load-changed", lambda view, event: finished.append(True) if event == WebKit.LoadEvent.FINISHED else None
        )
        self.view.load_uri(self.base + path)
        self.spin_until(lambda: finished, f"{path} to load")
        self.view.disconnect(handler)
        self.run({"command": "state"})  # resolves once the page has its projects

    def call(self, body, args=None):
        """Runs an asynchronous function body in the page; returns ("value", x) or ("error", text)."""
        out = []

        def done(view, result):
            try:
                value = view.call_async_javascript_function_finish(result)
                out.append(("value", None if value.is_null() or value.is_undefined() else json.loads(value.to_json(0))))
            except GLib.Error as error:
                out.append(("error", error.message))

        self.view.call_async_javascript_function(body, -1, variant(args or {}), None, None, None, done)
        self.spin_until(lambda: out, "the page to answer")
        return out[0]

    def run(self, cmd):
        """The shell's callPage: the page's answer, or an AssertionError when it rejects."""
        kind, value = self.call("return window.halcyraMenu ? await window.halcyraMenu.run(cmd) : null", {"cmd": cmd})
        if kind == "error":
            raise AssertionError(f"{cmd} was rejected: {value}")
        return value

    def run_error(self, cmd):
        kind, value = self.call("return window.halcyraMenu ? await window.halcyraMenu.run(cmd) : null", {"cmd": cmd})
        return value if kind == "error" else None

    def eval(self, expression):
        kind, value = self.call(f"return {expression};")
        if kind == "error":
            raise AssertionError(f"{expression}: {value}")
        return value

    def dispatch(self, event):
        self.call(DISPATCH_SCRIPT, {"json": json.dumps(event, separators=(",", ":"), sort_keys=True)})

    def click(self, element_id):
        self.call(f"document.getElementById({json.dumps(element_id)}).click(); return null;")

    def text(self, element_id):
        return self.eval(f"document.getElementById({json.dumps(element_id)}).textContent")

    def where(self):
        return self.eval("location.pathname + location.search")


def end_with_parent():
    """Runs in the server's process before it starts: if this test process dies
    (WebKit can abort it), the kernel sends the server SIGTERM, so nothing is left."""
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Gtk.init()
        cls.home = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.home, ignore_errors=True)
        cls.folder = tempfile.mkdtemp(prefix="Field Notes ")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.server = subprocess.Popen(
            [shutil.which("node") or "node", os.path.join(WEB_DIR, "server.js")],
            cwd=WEB_DIR,
            env={"PATH": os.environ.get("PATH", ""), "PORT": "0", "HALCYRA_HOME": cls.home},
            stdout=subprocess.PIPE,
            # Not the test runner's stream: a server outliving a crashed test would
            # otherwise keep that stream open and the runner waiting for it.
            stderr=subprocess.DEVNULL,
            text=True,
            preexec_fn=end_with_parent,
        )
        cls.addClassCleanup(cls.stop_server)
        line = cls.server.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        if not match:
            raise AssertionError(f"the server did not start: {line!r}")
        cls.base = match.group(1)

    @classmethod
    def stop_server(cls):
        cls.server.terminate()
        cls.server.wait()
        cls.server.stdout.close()

    def setUp(self):
        self.page = Page(self.base)
        self.addCleanup(self.page.close)
        self.page.load("/")
        # Every test starts from a page with nothing remembered.
        self.page.call("localStorage.clear(); return null;")
        self.page.load("/")

    def last_state(self):
        return self.page.sent("halcyraMenu")[-1]

    def test_answers_state_and_reports_it_on_its_own(self):
        state = self.page.run({"command": "state"})
        self.assertEqual(
            state,
            {
                "type": "state",
                "path": "/",
                "projects": [{"slug": "shop", "name": "Shop"}, {"slug": "atlas", "name": "Atlas"}, {"slug": "ledger", "name": "Ledger"}],
                "sidebarCollapsed": False,
                "theme": "system",
            },
        )
        self.assertEqual(self.last_state(), state)
        before = len(self.page.sent("halcyraMenu"))
        self.page.run({"command": "state"})
        self.assertEqual(len(self.page.sent("halcyraMenu")), before, "asking for the state is no change to report")

    def test_menu_commands_lead_to_their_pages(self):
        self.page.run({"command": "openProject", "slug": "shop"})
        cases = [
            ({"command": "settings"}, "/settings"),
            ({"command": "newProject"}, "/onboarding"),
            ({"command": "newRun"}, "/runs/new"),
            ({"command": "newScenario"}, "/projects/shop/scenarios/new"),
            ({"command": "newExploration"}, "/projects/shop/explore/new"),
            ({"command": "recordScenario"}, "/projects/shop/scenarios/record"),
            ({"command": "importTests"}, "/projects/shop/import"),
            ({"command": "go", "page": "dashboard"}, "/dashboard"),
            ({"command": "go", "page": "runs"}, "/runs"),
            ({"command": "go", "page": "issues"}, "/issues"),
            ({"command": "go", "page": "scenarios"}, "/scenarios"),
            ({"command": "go", "page": "explore"}, "/projects/shop/explore"),
            ({"command": "go", "page": "map"}, "/projects/shop/map"),
            ({"command": "feedback", "kind": "issue"}, "/settings?tab=feedback&compose=issue"),
        ]
        for cmd, path in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.page.run(cmd), {"ok": True, "path": path})
                self.assertEqual(self.page.where(), path)
                state = self.last_state()
                self.assertEqual((state["path"], state["project"]["slug"]), (path, "shop"))
        self.assertEqual(self.page.eval("document.getElementById('compose').dataset.kind"), "issue")

    def test_project_commands_need_an_open_project(self):
        for cmd in ({"command": "newScenario"}, {"command": "recordScenario"}, {"command": "importTests"}, {"command": "go", "page": "map"}):
            with self.subTest(cmd=cmd):
                answer = self.page.run(cmd)
                self.assertIs(answer["ok"], False)
                self.assertTrue(answer["error"].endswith("."))
                self.assertEqual(self.page.where(), "/")

    def test_build_targets_and_upload_reports(self):
        self.assertIs(self.page.run({"command": "buildTargets"})["ok"], False)
        self.page.run({"command": "openProject", "slug": "shop"})
        self.assertEqual(
            self.page.run({"command": "buildTargets"}),
            {
                "ok": True,
                "targets": [
                    {"id": "shop-ios", "kind": "ios", "label": "Shop Phone"},
                    {"id": "shop-desktop", "kind": "desktop", "label": "Shop Mac"},
                    {"id": "shop-android", "kind": "android", "label": "Shop Android"},
                ],
                "platformsHref": "/projects/shop/platforms",
            },
        )
        cases = [
            ({"phase": "started", "file": "Shop.zip", "target": "Shop Mac (desktop)"}, "Uploading Shop.zip to Shop Mac (desktop)…"),
            ({"phase": "done", "file": "Shop.zip", "target": "Shop Mac (desktop)"}, "Uploaded Shop.zip to Shop Mac (desktop)."),
            ({"phase": "failed", "file": "Shop.zip", "error": "Shop.zip is empty."}, "Could not upload Shop.zip: Shop.zip is empty."),
        ]
        for members, banner in cases:
            with self.subTest(phase=members["phase"]):
                self.assertEqual(self.page.run({"command": "buildUpload", **members}), {"ok": True})
                self.assertEqual(self.page.text("banner-text"), banner)
                self.assertIs(self.page.eval("document.getElementById('banner').hidden"), False)
        self.page.click("upload-build")
        self.page.spin_until(lambda: {"type": "uploadBuild"} in self.page.sent("halcyraMenu"), "the upload request")

    def test_sidebar_and_appearance_are_part_of_the_state(self):
        self.assertEqual(self.page.run({"command": "toggleSidebar"}), {"ok": True, "sidebarCollapsed": True})
        self.assertIs(self.last_state()["sidebarCollapsed"], True)
        self.assertIs(self.page.eval("document.body.classList.contains('sidebar-collapsed')"), True)
        self.assertEqual(self.page.run({"command": "appearance", "theme": "dark"}), {"ok": True, "theme": "dark"})
        self.assertEqual(self.last_state()["theme"], "dark")
        self.assertEqual(self.page.eval("getComputedStyle(document.body).backgroundColor"), "rgb(27, 30, 35)")
        # Both survive a reload, as a person's choices should.
        self.page.load("/dashboard")
        state = self.page.run({"command": "state"})
        self.assertEqual((state["theme"], state["sidebarCollapsed"]), ("dark", True))
        self.assertIs(self.page.run({"command": "appearance", "theme": "Dark"})["ok"], False)

    def test_panels_open(self):
        cases = [
            ("palette", "document.getElementById('palette').open"),
            ("ask", "document.getElementById('ask').open"),
            ("find", "!document.getElementById('findbar').hidden"),
        ]
        for command, shown in cases:
            with self.subTest(command=command):
                self.page.call("document.querySelectorAll('dialog[open]').forEach((d) => d.close()); return null;")
                self.assertEqual(self.page.run({"command": command}), {"ok": True, "panel": command})
                self.assertIs(self.page.eval(shown), True)

    def test_commands_it_does_not_know_are_rejected(self):
        for cmd in ({"command": "search"}, {"command": "go", "page": "settings"}, {"nothing": "here"}):
            with self.subTest(cmd=cmd):
                self.assertIsNotNone(self.page.run_error(cmd))

    def test_opens_folders_and_projects(self):
        answer = self.page.run({"command": "openFolder", "folder": self.folder})
        slug = answer["project"]["slug"]
        self.assertEqual(answer["project"]["name"], os.path.basename(self.folder))
        self.assertEqual(self.page.where(), f"/projects/{slug}")
        self.assertIn({"slug": slug, "name": os.path.basename(self.folder)}, self.last_state()["projects"])
        self.assertIs(self.page.run({"command": "openFolder", "folder": "/no/such/folder"})["ok"], False)
        self.assertIs(self.page.run({"command": "openProject", "slug": "nope"})["ok"], False)
        self.assertEqual(self.page.run({"command": "openProject", "slug": "atlas"})["path"], "/projects/atlas")

    def test_pages_loaded_directly(self):
        # The open project is the one last shown; it stays open on other pages.
        cases = [
            ("/settings?tab=feedback&compose=issue", "settings", None),
            ("/projects/gone", "noProject", None),
            ("/nothing-here", "notFound", None),
            ("/projects/atlas", "project", "atlas"),
            ("/runs/new", "newRun", "atlas"),
            ("/projects/gone", "noProject", "atlas"),
        ]
        for path, view, project in cases:
            with self.subTest(path=path):
                self.page.load(path)
                self.assertEqual(self.page.eval("document.body.dataset.view"), view)
                state = self.page.run({"command": "state"})
                self.assertEqual(state["path"], path)
                self.assertEqual(state.get("project", {}).get("slug"), project)

    def test_dictation_events_show(self):
        events = [
            {"session": "s1", "state": "preparing", "type": "state", "detail": "Installing the English model", "progress": 0.5},
            {"session": "s1", "state": "listening", "type": "state"},
            {"level": 0.42, "session": "s1", "type": "level"},
            {"session": "s1", "text": "open the", "type": "partial"},
            {"session": "s1", "text": "open the settings", "type": "final", "detail": "Transcribed on this device"},
            {"code": "noMicrophone", "message": "No microphone is connected.", "session": "s1", "type": "error"},
            {"session": "s1", "state": "idle", "type": "state"},
            {},
        ]
        for event in events:
            self.page.dispatch(event)
        self.assertEqual(self.page.eval("window.halcyraPage.speechEvents"), events)
        self.assertEqual(self.page.text("transcript-final"), "open the settings")
        self.assertEqual(self.page.text("transcript-partial"), "")
        self.assertEqual(self.page.text("dictation-answer"), "No microphone is connected.")
        self.assertEqual(self.page.text("dictation-state"), "idle")

    def test_dictation_buttons_send_commands(self):
        self.page.replies["halcyraSpeech"] = lambda body: (
            ("error", "Unknown dictation request.") if body["action"] == "openSettings" else ("value", {"ok": True})
        )
        self.page.call("document.getElementById('dictation-locale').value = ' en-US '; return null;")
        for button in ("dictation-status", "dictation-start", "dictation-stop", "dictation-cancel", "dictation-microphone", "dictation-speech"):
            self.page.click(button)
        self.page.spin_until(lambda: len(self.page.sent("halcyraSpeech")) == 6, "six dictation commands")
        status, start, stop, cancel, microphone, speech = self.page.sent("halcyraSpeech")
        self.assertEqual(status, {"action": "status", "locale": "en-US", "locales": False})
        self.assertEqual(start["action"], "start")
        self.assertRegex(start["session"], r"^[A-Za-z0-9_-]{1,64}$")
        self.assertEqual(stop, {"action": "stop", "session": start["session"]})
        self.assertEqual(cancel, {"action": "cancel", "session": start["session"]})
        self.assertEqual((microphone, speech), ({"action": "openSettings", "pane": "microphone"}, {"action": "openSettings", "pane": "speech"}))
        self.page.spin_until(lambda: self.page.text("dictation-answer") == "Unknown dictation request.", "the refusal to show")

    def test_choose_folder_shows_each_answer(self):
        cases = [
            (("value", "/home/me/Field Notes"), "Chosen: /home/me/Field Notes"),
            (("value", None), "No folder chosen."),
            (("error", "Only the local Halcyra page can choose a folder."), "Only the local Halcyra page can choose a folder."),
        ]
        for reply, shown in cases:
            with self.subTest(reply=reply):
                self.page.replies["chooseFolder"] = lambda body, reply=reply: reply
                self.page.call("document.getElementById('folder-answer').textContent = ''; return null;")
                self.page.click("choose-folder")
                self.page.spin_until(lambda: self.page.text("folder-answer") == shown, repr(shown))

    def test_works_in_a_plain_browser(self):
        plain = Page(self.base, channels=False)
        self.addCleanup(plain.close)
        plain.load("/projects/shop")
        self.assertEqual(plain.run({"command": "state"})["project"], {"slug": "shop", "name": "Shop"})
        self.assertEqual(plain.eval("window.halcyraPage.states.length > 0"), True)
        self.assertIs(plain.eval("document.getElementById('upload-build').hidden"), True)
        plain.click("choose-folder")
        plain.spin_until(lambda: "not available" in plain.text("folder-answer"), "the missing channel to be named")
        self.assertEqual(plain.eval("window.halcyraPage.log.filter((l) => /Error/.test(l))"), [])


if __name__ == "__main__":
    unittest.main()
