"""A PostgreSQL cluster of one test's own, which the test may restart or stop: the shared
server of scripts/with-postgres.sh serves every other test and is never restarted.

The binaries are found as scripts/with-postgres.sh finds them; the cluster lives in a
temporary folder and listens only on a Unix socket there. As root the server runs as the
account "postgres", since it refuses to run as root.

A cluster made with sync_standby=True is a primary that streams its WAL to a standby
(standby()) and waits for the standby's flush at every commit, so that a client told a
transaction committed finds it on the standby after a promotion."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kova_service import free_port, wait_for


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
    def __init__(self, sync_standby=False, base_backup_of=None):
        """A new cluster (initdb), or with base_backup_of (a primary made with
        sync_standby=True) a streaming standby copied from that primary."""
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
        self.sync_standby = sync_standby
        self.standby_mode = base_backup_of is not None
        try:
            if base_backup_of is not None:
                # -R leaves standby.signal and the primary's connection string in the copy.
                self._run("pg_basebackup", "-D", self.data, "-R", "-X", "stream", "-c", "fast", "--no-sync",
                          "-h", base_backup_of.folder, "-p", str(base_backup_of.port), "-U", "kova")
            else:
                self._run("initdb", "-D", self.data, "-U", "kova", "--auth=trust", "--no-locale", "-E", "UTF8",
                          "--no-sync")
                if sync_standby:
                    self._allow_local_replication()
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

    def _allow_local_replication(self):
        """The standby's WAL stream comes through the local socket, as the kova account."""
        hba = os.path.join(self.data, "pg_hba.conf")
        with open(hba) as f:
            lines = [line.split() for line in f if not line.lstrip().startswith("#")]
        if not any(fields[:3] in (["local", "replication", "all"], ["local", "replication", "kova"])
                   for fields in lines):
            with open(hba, "a") as f:
                f.write("local replication kova trust\n")

    def _options(self):
        # The cluster lives for one test: no flush to disk, as on the shared server. A
        # primary with a standby waits for the standby at every commit, which is what a
        # failover without loss needs; a promoted standby has no standby of its own and
        # commits alone (the setting is not in the files pg_basebackup copies).
        options = ("-k %s -p %d -c listen_addresses='' -c fsync=off -c full_page_writes=off "
                   "-c max_connections=200" % (self.folder, self.port))
        if self.sync_standby:
            return options + (" -c wal_level=replica -c max_wal_senders=4 -c synchronous_commit=on "
                              "-c synchronous_standby_names='*'")
        if self.standby_mode:
            return options + " -c hot_standby=on -c synchronous_commit=on"
        return options + " -c synchronous_commit=off"

    def psql(self, sql, timeout=60):
        """The first value of a query on this cluster's postgres database, as text."""
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-d", self.conninfo, "-c", sql],
                             capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError("psql %r failed: %s" % (sql, out.stderr.strip()))
        return out.stdout.strip()

    def standby(self, timeout=60):
        """A streaming standby of this primary (made with sync_standby=True), in a folder
        and on a socket of its own; returns once the primary counts it as its synchronous
        standby, so that from then on every commit waits for it."""
        if not self.sync_standby:
            raise ValueError("a standby needs a primary made with sync_standby=True")
        standby = PrivateCluster(base_backup_of=self)
        try:
            query = "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync' AND state = 'streaming'"
            if not wait_for(lambda: self.psql(query) == "1", timeout=timeout, interval=0.1):
                raise RuntimeError("the standby did not become synchronous within %d s: %s"
                                   % (timeout, standby.server_log()[-2000:]))
        except BaseException:
            standby.cleanup()
            raise
        return standby

    def stop_immediately(self):
        """Ends the server at once, as a crash would: sessions are cut, nothing is flushed."""
        self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "-t", "60", "stop")

    def promote(self, timeout=60):
        """Makes a standby the primary; returns once it takes writes."""
        self._run("pg_ctl", "-D", self.data, "-w", "-t", str(timeout), "promote")
        self.standby_mode = False
        if not wait_for(lambda: self.psql("SELECT pg_is_in_recovery()") == "f", timeout=timeout, interval=0.1):
            raise RuntimeError("the promoted standby still recovers after %d s" % timeout)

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
