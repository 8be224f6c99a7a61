"""Fixtures: qztsim started per test module on loopback, stopped by its PID."""

import os
import select
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package of this source tree


def _qztsim_path():
    path = os.environ.get("QZTSIM")
    if path:
        return path
    return os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "tools", "qztsim")


class Simulator:
    """One qztsim run with a controller and an LED board on free ports."""

    def __init__(self, *options):
        self.process = subprocess.Popen(
            [_qztsim_path(), "--controller", "0", "--led", "0:1", "--duration", "120"]
            + list(options),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.controller = self.led = None
        pending = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if words[:1] == ["controller"]:
                    self.controller = int(words[1].rsplit(":", 1)[1])
                elif words[:1] == ["led"]:
                    self.led = int(words[1].rsplit(":", 1)[1])
                elif words[:1] == ["ready"]:
                    return
        self.stop()
        raise RuntimeError("qztsim did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)


@pytest.fixture(scope="module")
def sim():
    s = Simulator()
    yield s
    s.stop()


@pytest.fixture
def make_sim():
    started = []

    def start(*options):
        s = Simulator(*options)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
