#!/usr/bin/env python3
"""The desktop program under Xvfb: engine launch and handshake forms, the watchdog's crash notes,
quitting, and one screenshot that shows the web UI with a real engine.

Usage: desktop_test.py <kestrio> <kestrio-engine>"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

KESTRIO = sys.argv[1] if len(sys.argv) > 1 else ""
ENGINE = sys.argv[2] if len(sys.argv) > 2 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_engine.py")
PYTHON = sys.executable


def eventually(check, timeout=20.0, what="condition"):
    """Waits until check() gives a true value and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def read_text(path):
    with open(path) as f:
        return f.read()


def read_json(path):
    with open(path) as f:
        return json.load(f)


def children(pid):
    """The process ids of pid's children."""
    out = []
    for task in glob.glob(f"/proc/{pid}/task/*/children"):
        out += [int(p) for p in read_text(task).split()]
    return out


def program_of(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class Display:
    """A private Xvfb server on the first free display number."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Desktop(unittest.TestCase):
    display = None

    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestrio-desktop-")
        self.notes = os.path.join(self.tmp, "data", "com.kestrio.app", "crash-notes")
        self.pid_file = os.path.join(self.tmp, "engine.pid")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=10)
        if os.path.exists(self.pid_file):
            pid = int(read_text(self.pid_file))
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, engine_cmd):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display.name,
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "PRAMBLE_DATA": os.path.join(self.tmp, "engine-data"),
            "PRAMBLE_ENGINE_CMD": engine_cmd,
            "FAKE_ENGINE_PID": self.pid_file,
            "NO_AT_BRIDGE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(env["HOME"], exist_ok=True)
        proc = subprocess.Popen([KESTRIO], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        self.procs.append(proc)
        return proc

    def fake(self, mode):
        return self.start(f"{PYTHON} {FAKE} {mode}")

    def engine_pid(self):
        return eventually(lambda: os.path.exists(self.pid_file) and int(read_text(self.pid_file)),
                          what="the engine to start")

    def notes_of(self, kind):
        return sorted(glob.glob(os.path.join(self.notes, f"{kind}-*.json")))

    def test_killed_engine_leaves_a_note_within_about_two_seconds(self):
        proc = self.fake("ok")
        pid = self.engine_pid()
        time.sleep(0.3)  # the fake's stderr lines reach the follower
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        notes = eventually(lambda: self.notes_of("engine"), timeout=10, what="the engine note")
        self.assertLess(time.monotonic() - killed, 4.5)
        note = read_json(notes[0])
        self.assertEqual(note["kind"], "engine_exit")
        self.assertEqual(note["status"], "signal: 9 (SIGKILL)")
        self.assertEqual(note["log"], ["first line", "second line"])
        self.assertEqual(note["app_version"], "0.2.24")
        self.assertIsNone(proc.poll(), "the program stays open without its engine")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        _, err = proc.communicate()
        self.assertIn("first line\nsecond line\n", err)

    def test_an_engine_that_exits_gives_its_exit_status(self):
        self.fake("exit3")
        notes = eventually(lambda: self.notes_of("engine"), timeout=10, what="the engine note")
        self.assertEqual(read_json(notes[0])["status"], "exit status: 3")

    def test_quitting_kills_the_engine_and_writes_no_note(self):
        proc = self.fake("ok")
        pid = self.engine_pid()
        eventually(lambda: os.path.isdir(self.notes), what="the notes folder")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        eventually(lambda: not alive(pid), timeout=5, what="the engine to end")
        time.sleep(2.5)  # a watchdog turn would have written a note by now
        self.assertEqual(os.listdir(self.notes), [])

    def test_a_failed_start_ends_the_program_with_a_shell_note(self):
        cases = [
            ("bad-port", 'bad engine handshake "{\\"port\\": 70000, \\"token\\": \\"t\\"}\\n": '),
            ("log-first", 'bad engine handshake "engine starting\\n": '),
            ("silent-exit", 'bad engine handshake "": '),
        ]
        for mode, start in cases:
            with self.subTest(mode=mode):
                for f in glob.glob(os.path.join(self.notes, "*")):
                    os.remove(f)
                proc = self.fake(mode)
                self.assertNotEqual(proc.wait(30), 0)
                _, err = proc.communicate()
                self.assertIn(start, err)
                notes = self.notes_of("shell")
                self.assertEqual(len(notes), 1)
                note = read_json(notes[0])
                self.assertEqual(note["kind"], "panic")
                self.assertTrue(note["message"].startswith(start), note["message"])
                self.assertEqual(note["thread"], "main")
        proc = self.start("   ")
        self.assertNotEqual(proc.wait(30), 0)
        self.assertIn("empty PRAMBLE_ENGINE_CMD", proc.communicate()[1])

    def screen_colours(self, *wanted):
        """The screen's colours when all of `wanted` are among them, else None."""
        shot = os.path.join(self.tmp, "window.png")
        grab = subprocess.run(["import", "-display", self.display.name, "-window", "root", shot], capture_output=True)
        if grab.returncode != 0:
            return None
        listing = subprocess.run(["convert", shot, "-unique-colors", "txt:-"], capture_output=True, text=True)
        found = listing.stdout.upper()
        if os.environ.get("KESTRIO_KEEP_SCREENSHOT"):
            shutil.copy(shot, os.environ["KESTRIO_KEEP_SCREENSHOT"])
        return found if all(c in found for c in wanted) else None

    def test_the_window_shows_the_ui_and_a_dead_engine_reaches_the_next_start(self):
        proc = self.start(ENGINE)
        # The side bar's panel, the brand's accent and the green "engine ok" light.
        eventually(lambda: self.screen_colours("#16181D", "#FE7D02", "#3ECF72"), timeout=60,
                   what="the UI with a green engine light")

        engine = eventually(lambda: [p for p in children(proc.pid) if program_of(p) == "kestrio-engine"],
                            what="the engine process")[0]
        os.kill(engine, signal.SIGKILL)
        notes = eventually(lambda: self.notes_of("engine"), timeout=10, what="the engine note")
        self.assertEqual(read_json(notes[0])["status"], "signal: 9 (SIGKILL)")
        # The light turns red ("engine down").
        eventually(lambda: self.screen_colours("#FF5D5D"), timeout=20, what="the red engine light")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)

        # The next start's engine takes the note into its crash reports and removes it.
        proc = self.start(ENGINE)
        eventually(lambda: not self.notes_of("engine"), timeout=60, what="the engine to take the note")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
