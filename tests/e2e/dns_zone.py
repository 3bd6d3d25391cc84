"""Starts and stops dns_server.py (the tests' DNS server) from a unittest.

    with DnsZone(self, {"shop.test": {"mx": [[10, "mx1.shop.test"]]},
                        "mx1.shop.test": {"a": ["127.0.0.2"]}}) as dns:
        settings["DNS Server"] = dns.server       # "127.0.0.1:PORT"
        dns.update({...})                         # the next question sees the new zone

dns_server.py's docstring describes the zone. The server runs under /usr/bin/python3,
where Debian installs dnslib (python3-dnslib); the python3 on PATH may be another
interpreter. skip_without_dnslib(test) skips a test on a machine without it.
"""
import json
import os
import select
import subprocess
import tempfile
import time

SYSTEM_PYTHON = "/usr/bin/python3"
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dns_server.py")
START_LIMIT = 30  # seconds for the server to print its port


def dnslib_available():
    try:
        return subprocess.run([SYSTEM_PYTHON, "-c", "import dnslib"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def skip_without_dnslib(test):
    if not dnslib_available():
        test.skipTest("%s cannot import dnslib (Debian package python3-dnslib)" % SYSTEM_PYTHON)


class DnsZone:
    """A running dns_server.py answering from zone (a dict as its JSON file holds); stopped
    and its folder removed by stop(), at the end of a with block, or at the test's cleanup
    when test is given."""

    def __init__(self, test=None, zone=None):
        self._folder = tempfile.TemporaryDirectory(prefix="kova-dns-")
        self.zone_path = os.path.join(self._folder.name, "zone.json")
        self.log_path = os.path.join(self._folder.name, "server.log")
        self.update(zone or {})
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([SYSTEM_PYTHON, SERVER, self.zone_path],
                                            stdout=subprocess.PIPE, stderr=log)
        try:
            self.port = self._read_port()
        except Exception:
            self.stop()
            raise
        self.server = "127.0.0.1:%d" % self.port
        if test is not None:
            test.addCleanup(self.stop)

    def _read_port(self):
        deadline = time.monotonic() + START_LIMIT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise RuntimeError("dns_server.py printed no port within %d s" % START_LIMIT)
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                with open(self.log_path, encoding="utf-8", errors="replace") as log:
                    raise RuntimeError("dns_server.py ended at start: %s" % log.read())
            line += chunk
        return int(line)

    def update(self, zone):
        """Replaces the zone at once: the server reads the file for every question."""
        partial = self.zone_path + ".new"
        with open(partial, "w", encoding="utf-8") as f:
            json.dump(zone, f, indent=1)
        os.replace(partial, self.zone_path)

    def stop(self):
        if getattr(self, "process", None) is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
        if getattr(self, "process", None) is not None:
            self.process.stdout.close()
            self.process = None
        self._folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
