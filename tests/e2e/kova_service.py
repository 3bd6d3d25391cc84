"""Runs a real kovaziruzo4 service in a temporary data folder for end-to-end tests.

The database engine comes from KOVA_E2E_ENGINE: "sqlite" (the default) or "postgresql".
A PostgreSQL service gets a fresh database of its own on the server that
scripts/with-postgres.sh started (KOVA_TEST_PG), dropped again at cleanup. Without that
server the service cannot be made and the test fails; only a local run outside CI that
sets KOVA_SKIP_POSTGRES=1 skips instead.

Each service has its own port, its own named semaphores and its own folder, and leaves
none of them behind. Stored mail is read back here, with Python's zlib, straight from the
campaign's message store, so that the product's own store reader never checks its writer.
"""
import collections
import contextlib
import ctypes
import ctypes.util
import errno
import glob
import itertools
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zlib

import leftovers  # noqa: F401  (every process a test starts ends with the run)

BIN_DIR = os.environ.get("KOVA_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
ENGINE = os.environ.get("KOVA_E2E_ENGINE", "sqlite")

# The campaign of mail that names none; its store folder has exactly this letter case.
NO_CAMPAIGN = "{63E3F849-267F-4b6b-BC6E-496295D789B3}"
STORE_FILE = "messages.mqe"

STARTED = "SMTP Receiving Service started."
CANNOT_LISTEN = "Cannot listen the specified ip and port"


class StartFailed(RuntimeError):
    """The service ended at start; log holds this start's activity-log lines."""

    def __init__(self, text, log):
        super().__init__(text)
        self.log = log

_serial = itertools.count(1)


# The 250 after DATA names the message's queue identifier after its usual text.
DATA_STORED = re.compile(rb"^250 Requested mail action okay, completed: queued as \{[0-9A-Fa-f-]{36}\}"
                         rb"( and \d+ more)?\r\n$")


def without_queue_id(reply):
    """A DATA reply as tests that do not follow the identifier compare it: the plain 250."""
    if reply and DATA_STORED.match(reply):
        return b"250 Requested mail action okay, completed\r\n"
    return reply


def wait_for(predicate, timeout=30, interval=0.05):
    """Polls predicate until it holds or the (generous) deadline passes; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


@contextlib.contextmanager
def queue_inserts_refused(svc):
    """While it lasts, the database refuses every new queue row with an error."""
    if svc.engine == "sqlite":
        svc.execute_sql("CREATE TRIGGER e2e_refuse_queue BEFORE INSERT ON SendQueue "
                        "BEGIN SELECT RAISE(ABORT, 'the queue refuses rows'); END;")
        drop = "DROP TRIGGER e2e_refuse_queue;"
    else:
        svc.execute_sql("CREATE FUNCTION e2e_refuse_queue() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'the queue refuses rows'; END$$; "
                        "CREATE TRIGGER e2e_refuse_queue BEFORE INSERT ON SendQueue "
                        "FOR EACH ROW EXECUTE FUNCTION e2e_refuse_queue();")
        drop = "DROP TRIGGER e2e_refuse_queue ON SendQueue; DROP FUNCTION e2e_refuse_queue();"
    try:
        yield
    finally:
        svc.execute_sql(drop)


def sender_pids(marker):
    """Process ids of the running sender programs whose command line holds marker: a
    service's settings file (its senders, whoever their parent is now: a sender outlives a
    service killed under it) or a campaign id (every sender of the campaign, also one started
    by hand)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"veduvudaz" and marker.encode() in argv:
            pids.append(int(entry))
    return pids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------
# Named semaphores

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.sem_unlink.argtypes = [ctypes.c_char_p]


def unlink_semaphore(name):
    """Removes a POSIX named semaphore; one that does not exist is no error."""
    if _libc.sem_unlink(name.encode()) != 0:
        err = ctypes.get_errno()
        if err != errno.ENOENT:
            raise OSError(err, "sem_unlink(%s): %s" % (name, os.strerror(err)))


# ---------------------------------------------------------------------------------------
# The message store, read without the product's code

QueueRow = collections.namedtuple(
    "QueueRow", ["cno", "msgid", "sender", "recipient", "schedule", "flag", "position", "length", "msgsize"])


class StoreError(AssertionError):
    """A queue row that does not point at exactly one whole record of its message."""


def read_record(path, position, length, msgsize):
    """The message of one store record: length bytes at position are exactly one zlib
    stream, with nothing after it, that inflates to exactly msgsize bytes."""
    if position < 0 or length <= 0:
        raise StoreError("position %d, length %d is no record" % (position, length))
    with open(path, "rb") as f:
        f.seek(position)
        record = f.read(length)
        end = f.seek(0, os.SEEK_END)
    if len(record) != length:
        raise StoreError("the record at %d (%d bytes) lies beyond the end of %s (%d bytes)"
                         % (position, length, path, end))
    inflater = zlib.decompressobj()
    try:
        message = inflater.decompress(record, msgsize + 1)
    except zlib.error as e:
        raise StoreError("the record at %d of %s is no zlib stream: %s" % (position, path, e))
    if len(message) > msgsize or inflater.unconsumed_tail:
        raise StoreError("the record at %d inflates to more than its %d bytes" % (position, msgsize))
    if not inflater.eof:
        raise StoreError("the zlib stream at %d goes on past the record's %d bytes" % (position, length))
    if inflater.unused_data:
        raise StoreError("the record at %d holds %d bytes after its zlib stream"
                         % (position, len(inflater.unused_data)))
    if len(message) != msgsize:
        raise StoreError("the record at %d inflates to %d bytes, not %d" % (position, len(message), msgsize))
    return message


# ---------------------------------------------------------------------------------------
# PostgreSQL databases for services

def postgres_server():
    """The server's connection string; a failure (or, when allowed, a skip) without it."""
    server = os.environ.get("KOVA_TEST_PG", "")
    if server:
        return server
    text = ("KOVA_TEST_PG is not set: no PostgreSQL server for this test. Run the tests through "
            "scripts/with-postgres.sh (scripts/test.sh does), or, on a machine without PostgreSQL "
            "and outside CI, set KOVA_SKIP_POSTGRES=1 to skip them.")
    if os.environ.get("KOVA_SKIP_POSTGRES") == "1" and not os.environ.get("CI"):
        raise unittest.SkipTest(text)
    raise RuntimeError(text)


def with_database(conninfo, name):
    """The server's connection string naming another database (URI or key-value form)."""
    if re.match(r"^postgres(ql)?://", conninfo):
        parts = urllib.parse.urlsplit(conninfo)
        return urllib.parse.urlunsplit(parts._replace(path="/" + name))
    # In the key-value form the last of two equal keywords holds.
    return conninfo + " dbname=" + name


def _psql(conninfo, sql):
    out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-c", sql],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("psql %r failed: %s" % (sql, out.stderr))


class PostgresDatabase:
    """A database of its own on the test server (or on server, a connection string of
    another one), dropped again by drop()."""

    def __init__(self, stem, server=None):
        self.server = server or postgres_server()
        self.name = "kova_e2e_%s_%d_%d" % (stem, os.getpid(), next(_serial))
        # The name becomes SQL text: only a checked identifier ever does.
        if not re.fullmatch(r"kova_e2e_[a-z0-9]+_[0-9]+_[0-9]+", self.name):
            raise ValueError("not a database name: %r" % self.name)
        _psql(self.server, "CREATE DATABASE " + self.name)
        self.conn_string = with_database(self.server, self.name)

    def drop(self):
        _psql(self.server, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.name)


# ---------------------------------------------------------------------------------------
# The service

class KovaService:
    """A data folder, a database of the selected engine, the admin tool, and the service in
    console mode on a port of its own.

    On PostgreSQL, pg_server names another server than the shared test server (a private
    cluster a test may restart), and route_database maps the database's connection string
    to the one the settings file gets (a proxy in between); the harness itself
    (execute_sql, hold_queue_lock, pg_conn_string) always talks to the database directly."""

    def __init__(self, smtp_settings=None, file_settings=None, port=None, engine=None, own_command_event=True,
                 pg_server=None, route_database=None):
        self.engine = engine or ENGINE
        if self.engine not in ("sqlite", "postgresql"):
            raise ValueError("KOVA_E2E_ENGINE must be sqlite or postgresql, not %r" % self.engine)
        self.proc = None
        self.database = None
        self.fixed_port = port
        self.port = port
        self.campaigns = {0: NO_CAMPAIGN}
        serial = "%d_%d" % (os.getpid(), next(_serial))
        # Named semaphores of this service alone, removed at cleanup.
        # Without own_command_event the service and the tool derive the command event's name
        # from the settings file, as an installed service does.
        self.semaphores = {"Share Send Limit": "/ShareSendLimit_e2e_" + serial}
        if own_command_event:
            self.semaphores["Command Event"] = "/KM4_COMMAND_EVENT_e2e_" + serial
        # The senders' stop semaphores too: the sqlite and postgresql runs of one test send
        # the same campaigns at the same time.
        self.stop_prefix = "/KM4_SMTPS_STOP_e2e_%s_" % serial
        self.folder = tempfile.mkdtemp(prefix="kova-e2e-")
        try:
            if self.engine == "postgresql":
                self.database = PostgresDatabase("svc", pg_server)
                conn_string = self.database.conn_string
                if route_database:
                    conn_string = route_database(conn_string)
            else:
                conn_string = "sqlite:kova.db"
            self.conf = os.path.join(self.folder, "system.conf")
            # The metrics endpoint's fixed default port would be shared by every service of
            # a parallel run: off unless a test names an address of its own.
            settings = {"Program Folder": self.folder, "Conn String": conn_string, "Metrics Address": ""}
            settings.update(self.semaphores)
            settings["Sender Stop Prefix"] = self.stop_prefix
            settings.update(file_settings or {})
            with open(self.conf, "w") as f:
                f.write("".join("%s=%s\n" % item for item in settings.items()))
            self.admin("init-db")
            self.admin("set-smtp", "ServerIP", "127.0.0.1")
            for name, value in (smtp_settings or {}).items():
                self.admin("set-smtp", name, value)
        except BaseException:
            self.cleanup()
            raise

    def admin(self, *args):
        out = self.admin_run(*args)
        if out.returncode != 0:
            raise RuntimeError("kova-admin %s failed: %s" % (args, out.stderr))
        return out.stdout

    def admin_run(self, *args):
        """kova-admin with this service's settings file, whatever its exit status."""
        return subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", self.conf] + list(args),
                              capture_output=True, text=True, timeout=60)

    @property
    def command_event(self):
        return self.semaphores.get("Command Event")

    # -- start and stop ------------------------------------------------------------------

    def start(self, env_extra=None, attempts=10, preexec_fn=None):
        """Starts the service and waits until it has started and listens: a port that
        someone took meanwhile (the service then ends) is given up for another one.
        preexec_fn runs in the child before the service is executed (resource limits,
        signal dispositions). A service that was stopped or killed starts again on the
        same folder and database."""
        try:
            for _ in range(attempts):
                if self.fixed_port is None:
                    self.port = free_port()
                self.admin("set-smtp", "ServerPort", str(self.port))
                try:
                    self._launch(env_extra, preexec_fn)
                    return self
                except StartFailed as e:
                    # The port was taken between the choice and the bind: another one.
                    if self.fixed_port is not None or CANNOT_LISTEN not in e.log or "bind" not in e.log:
                        raise
            raise RuntimeError("service found no free port in %d attempts" % attempts)
        except BaseException:
            self.cleanup()
            raise

    def _launch(self, env_extra, preexec_fn=None):
        """Runs the service until it has logged its start; the log lines of this start."""
        env = dict(os.environ)
        env.update(env_extra or {})
        env["XDG_DATA_HOME"] = os.path.join(self.folder, "xdg")
        env["TMPDIR"] = self.folder  # a crash dump stays in the folder
        log_before = len(self.activity_log())
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([os.path.join(BIN_DIR, "kovaziruzo4"), "-config", self.conf, "-debug"],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=err, env=env, preexec_fn=preexec_fn)
        # The started line follows the listener's result, so it tells whether one listens.
        started = wait_for(lambda: STARTED in self.activity_log()[log_before:] or self.proc.poll() is not None,
                           timeout=60)
        new_log = self.activity_log()[log_before:]
        if self.proc.poll() is not None:
            raise StartFailed("service ended at start (status %s): %s\n%s"
                              % (self.proc.returncode, self.stderr_text(), new_log), new_log)
        if not started:
            raise RuntimeError("service did not start within 60 s:\n" + new_log)
        return new_log

    @property
    def stderr_path(self):
        return os.path.join(self.folder, "service.stderr")

    def stderr_text(self):
        """What the last run of the service wrote to its standard error."""
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def request_stop(self):
        """Asks the running service to stop (the console's "x" line) without waiting."""
        if self.proc and self.proc.poll() is None:
            if self.proc.stdin is None:
                # Started by a test without a console (as systemd starts it): SIGTERM.
                self.proc.send_signal(signal.SIGTERM)
                return
            try:
                self.proc.stdin.write(b"x\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass

    def stop(self, timeout=60):
        if self.proc and self.proc.poll() is None:
            self.request_stop()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError("service did not stop within %d s" % timeout)
        if self.proc and self.proc.stdin:
            self.proc.stdin.close()
        return self.proc.returncode if self.proc else None

    def kill(self):
        """Ends the service by SIGKILL, as a crash or a power cut would: nothing of its own
        stop path runs. start() runs it again on the same folder and database."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc and self.proc.stdin:
            self.proc.stdin.close()
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        """Stops the service and removes what it had: folder, semaphores, database."""
        try:
            self.stop()
            if "Command Event" not in self.semaphores:
                # The name made from the settings file's path; a killed service leaves it.
                # status exits 1 once the service is down; what it prints still names the event.
                for line in self.admin_run("status").stdout.splitlines():
                    if line.startswith("command event:"):
                        self.semaphores["Command Event"] = line.split(":", 1)[1].strip()
        finally:
            for name in self.semaphores.values():
                unlink_semaphore(name)
            for name in glob.glob("/dev/shm/sem." + self.stop_prefix.lstrip("/") + "*"):
                unlink_semaphore("/" + os.path.basename(name)[len("sem."):])
            try:
                if self.database:
                    self.database.drop()
                    self.database = None
            finally:
                shutil.rmtree(self.folder, ignore_errors=True)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def network_sockets(self):
        """How many IP sockets the service holds open: its listener and every client
        connection it has not closed yet, a connection its peer has already reset included.
        (Such a socket is no longer listed in /proc/net/tcp, so the count is of the socket
        descriptors that are neither Unix nor netlink sockets.)"""
        local = set()
        for table in ("/proc/net/unix", "/proc/net/netlink"):
            with open(table) as f:
                header = f.readline().split()
                column = header.index("Inode")
                for line in f:
                    fields = line.split()
                    if len(fields) > column:
                        local.add(fields[column])
        count = 0
        fd_folder = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_folder):
            try:
                target = os.readlink(os.path.join(fd_folder, fd))
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:[") and target[8:-1] not in local:
                count += 1
        return count

    # -- logs ----------------------------------------------------------------------------

    def log_text(self, prefix=""):
        folder = os.path.join(self.folder, "LogFiles", "SMTPR")
        text = ""
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                if name.endswith(".log") and (name.startswith(prefix) if prefix else name[0].isdigit()):
                    with open(os.path.join(folder, name), "rb") as f:
                        text += f.read().decode("utf-8", "replace")
        return text

    def activity_log(self):
        return self.log_text()

    # -- the database from outside -------------------------------------------------------

    @property
    def sqlite_path(self):
        """The SQLite database file of a service on SQLite, else None."""
        return os.path.join(self.folder, "kova.db") if self.engine == "sqlite" else None

    @property
    def pg_conn_string(self):
        """The connection string of a service's own PostgreSQL database, else None."""
        return self.database.conn_string if self.database else None

    def execute_sql(self, sql):
        """Runs SQL text (one or more statements) on the service's database from a
        connection of its own, waiting for locks as long as the harness waits for anything."""
        if self.engine == "sqlite":
            conn = sqlite3.connect(self.sqlite_path, timeout=60, isolation_level=None)
            try:
                conn.executescript(sql)
            finally:
                conn.close()
        else:
            _psql(self.pg_conn_string, sql)

    def query_sql(self, sql):
        """The rows of one query on the service's database, each a tuple of text (None for
        NULL); for queries whose values hold no line break."""
        if self.engine == "sqlite":
            conn = sqlite3.connect(self.sqlite_path, timeout=60, isolation_level=None)
            try:
                return [tuple(None if v is None else str(v) for v in row) for row in conn.execute(sql)]
            finally:
                conn.close()
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-P", "null=\x1e",
                              "-v", "ON_ERROR_STOP=1", "-d", self.pg_conn_string, "-c", sql],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("psql %r failed: %s" % (sql, out.stderr))
        return [tuple(None if v == "\x1e" else v for v in line.split("\x1f"))
                for line in out.stdout.splitlines() if line]

    def hold_queue_lock(self):
        """A second connection that holds the write lock the queue rows need (SQLite: the
        database's exclusive lock; PostgreSQL: an ACCESS EXCLUSIVE lock of SendQueue) until
        its release(); taken when this returns."""
        return QueueLock(self)

    # -- campaigns, queue and store ------------------------------------------------------

    @property
    def campaign_folder(self):
        return os.path.join(self.folder, "Campaign")

    def add_campaign(self, campaign_id, campaign_type, name):
        """Adds a campaign with the admin tool; its number."""
        cno = int(self.admin("add-campaign", campaign_id, str(campaign_type), name).strip())
        self.campaigns[cno] = campaign_id
        return cno

    def start_with_campaigns(self, *campaigns):
        """Adds the campaigns, each (id, type, name), then starts the service; their numbers.
        A failure cleans up, so a test class's setUpClass can call it as its last step."""
        try:
            numbers = [self.add_campaign(*campaign) for campaign in campaigns]
            self.start()
            return numbers
        except BaseException:
            self.cleanup()
            raise

    def sender_log(self):
        """The sender's log files, oldest first."""
        folder = os.path.join(self.folder, "LogFiles", "SNDR")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if not name.endswith(".log"):
                continue  # the JSON companions hold the same lines
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def queue_rows(self):
        rows = []
        for line in self.admin("queue").splitlines():
            if line:
                fields = line.split("\t")
                if len(fields) != len(QueueRow._fields):
                    raise AssertionError("a queue line with %d fields: %r" % (len(fields), line))
                rows.append(QueueRow(*fields))
        return rows

    def store_path(self, cno):
        """The message store of a campaign number this service knows: the fixed campaign
        keeps its letter case, every other campaign folder is the upper-case identifier."""
        campaign_id = self.campaigns[int(cno)]
        folder = campaign_id if campaign_id == NO_CAMPAIGN else campaign_id.upper()
        return os.path.join(self.folder, "Campaign", folder, STORE_FILE)

    def stored_message(self, row):
        """The bytes of the message a queue row points at, read from its campaign's store."""
        return read_record(self.store_path(row.cno), int(row.position), int(row.length), int(row.msgsize))


class QueueLock:
    """See KovaService.hold_queue_lock."""

    def __init__(self, svc, timeout=60):
        self.engine = svc.engine
        self.conn = None
        self.psql = None
        if self.engine == "sqlite":
            # No busy time-out of its own: while the service writes, the lock is tried again.
            self.conn = sqlite3.connect(svc.sqlite_path, timeout=0, isolation_level=None,
                                        check_same_thread=False)

            def locked():
                try:
                    self.conn.execute("BEGIN EXCLUSIVE")
                    return True
                except sqlite3.OperationalError:
                    return False

            if not wait_for(locked, timeout=timeout, interval=0.01):
                self.conn.close()
                raise RuntimeError("the SQLite database stayed busy for %d s" % timeout)
        else:
            conninfo = svc.pg_conn_string
            self.psql = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            self.psql.stdin.write(b"BEGIN;\nLOCK TABLE SendQueue IN ACCESS EXCLUSIVE MODE;\n")
            self.psql.stdin.flush()
            # psql's own output is buffered in a pipe: the server's lock table tells instead.
            query = ("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                     "WHERE c.relname = 'sendqueue' AND l.mode = 'AccessExclusiveLock' AND l.granted")

            def locked():
                if self.psql.poll() is not None:
                    raise RuntimeError("psql ended: %s" % self.psql.stderr.read().decode())
                out = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-d", conninfo, "-c", query],
                                     capture_output=True, text=True, timeout=60)
                return out.returncode == 0 and out.stdout.strip() == "1"

            if not wait_for(locked, timeout=timeout, interval=0.05):
                self.release()
                raise RuntimeError("SendQueue was not locked within %d s" % timeout)

    def release(self):
        if self.conn is not None:
            try:
                self.conn.execute("COMMIT")
            finally:
                self.conn.close()
                self.conn = None
        if self.psql is not None:
            try:
                self.psql.stdin.write(b"COMMIT;\n")
                self.psql.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.psql.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.psql.kill()
                self.psql.wait()
            self.psql.stderr.close()
            self.psql = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


class RawClient:
    """A byte-exact SMTP client over a plain socket."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def read_reply(self):
        """Reads one whole reply (all continuation lines) and returns its bytes."""
        out = b""
        while True:
            while b"\r\n" not in self.buf:
                try:
                    chunk = self.sock.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    return out + self.buf
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            out += line + b"\r\n"
            if len(line) < 4 or line[3:4] != b"-":
                return out

    def send(self, data):
        self.sock.sendall(data)

    def cmd(self, line):
        self.send(line + b"\r\n")
        return self.read_reply()

    def closed_by_peer(self, timeout=10):
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
