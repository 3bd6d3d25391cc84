"""A PostgreSQL cluster of one test's own, which the test may restart or stop: the shared
server of scripts/with-postgres.sh serves every other test and is never restarted.

The binaries are found as scripts/with-postgres.sh finds them; the cluster lives in a
temporary folder and listens only on a Unix socket there. As root the server runs as the
account "postgres", since it refuses to run as root."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kova_service import free_port


def postgres_binaries():
    """The folder of initdb and pg_ctl, or None."""
    def version(path):
        match = re.search(r"/postgresql/(\d+)/bin$", path)
        return int(match.group(1)) if match else 0
    candidates = ["/usr/lib/postgresql/15/bin"] + sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=version,
                                                          reverse=True)
    for folder in candidates:
        if os.access(os.path.join(folder, "initdb"), os.X_OK) and os.access(os.path.join(folder, "pg_ctl"), os.X_OK):
            return folder
    return None


class PrivateCluster:
    def __init__(self):
        self.bin = postgres_binaries()
        if not self.bin:
            text = "no PostgreSQL binaries for a private cluster (scripts/install-deps.sh installs them)"
            if os.environ.get("KOVA_SKIP_POSTGRES") == "1" and not os.environ.get("CI"):
                raise unittest.SkipTest(text)
            raise RuntimeError(text)
        self.as_server = []
        self.folder = tempfile.mkdtemp(prefix="kova-pgprivate-")
        os.chmod(self.folder, 0o755)
        if os.geteuid() == 0:
            self.as_server = ["runuser", "-u", "postgres", "--"]
            shutil.chown(self.folder, "postgres", "postgres")
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()  # names the socket file only
        self.conninfo = "host=%s port=%d user=kova dbname=postgres" % (self.folder, self.port)
        try:
            self._run("initdb", "-D", self.data, "-U", "kova", "--auth=trust", "--no-locale", "-E", "UTF8",
                      "--no-sync")
            self.start()
        except BaseException:
            self.cleanup()
            raise

    def _run(self, program, *args, timeout=120):
        out = subprocess.run(self.as_server + [os.path.join(self.bin, program)] + list(args),
                             capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError("%s %s failed: %s%s%s" % (program, " ".join(args), out.stdout, out.stderr,
                                                          self.server_log()[-2000:]))
        return out.stdout

    def _options(self):
        # The cluster lives for one test: durability is off, as on the shared server.
        return ("-k %s -p %d -c listen_addresses='' -c fsync=off -c synchronous_commit=off "
                "-c full_page_writes=off -c max_connections=200" % (self.folder, self.port))

    def server_log(self):
        try:
            with open(os.path.join(self.folder, "server.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "server.log"), "-w", "-t", "60",
                  "-o", self._options(), "start")

    def restart(self, mode="fast"):
        """Stops the server (fast: every session is ended and its open transaction rolled
        back) and starts it again; returns when it takes connections."""
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "server.log"), "-w", "-t", "60",
                  "-m", mode, "-o", self._options(), "restart")

    def cleanup(self):
        if os.path.isdir(self.data):
            subprocess.run(self.as_server + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate",
                                             "stop"], capture_output=True, timeout=120)
        shutil.rmtree(self.folder, ignore_errors=True)
