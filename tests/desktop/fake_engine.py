#!/usr/bin/env python3
"""A stand-in engine for the desktop program's tests: speaks one handshake form, then behaves as
the mode says. Writes its process id to $FAKE_ENGINE_PID when that is set."""
import os
import sys
import time

mode = sys.argv[1]
pid_file = os.environ.get("FAKE_ENGINE_PID")
if pid_file:
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.replace(pid_file + ".tmp", pid_file)

def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

if mode == "silent-exit":
    sys.exit(0)
if mode == "bad-port":
    say('{"port": 70000, "token": "t"}')
elif mode == "log-first":
    say("engine starting")
    say('{"port": 51234, "token": "t"}')
else:
    sys.stderr.write("first line\nsecond line\n")
    sys.stderr.flush()
    say('{"token": "t", "port": 51234, "extra": 1}')
if mode == "exit3":
    time.sleep(0.5)
    sys.exit(3)
while True:
    time.sleep(1)
