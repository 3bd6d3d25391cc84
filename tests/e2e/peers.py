"""Real SMTP peers nobody here wrote, for the interoperability tests: swaks, curl, Python's
smtplib, and a private Postfix instance that relays into the service.

Every peer is handed exact bytes, and the tests compare them with what the service stored
(read back from its message store with Python's zlib, see kova_service). A message that
does not end with a line end is stored with CR LF after its last line, as the DATA
terminator's first two bytes end that line.

The Postfix instance is one of its own: a configuration folder, queue and data folders in
a temporary folder, its own instance and syslog name, a port of its own on 127.0.0.1, no
local delivery, and every message relayed to the service. It never touches the system's
instance (/etc/postfix, port 25), and two of them (ctest runs the SQLite and the
PostgreSQL file at once) share nothing.
"""
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from kova_service import RawClient, free_port, wait_for

POSTFIX = "/usr/sbin/postfix"
POSTQUEUE = "/usr/sbin/postqueue"
POSTSUPER = "/usr/sbin/postsuper"

_serial = itertools.count(1)


def ehlo_keywords(port):
    """The extension keywords of the service's EHLO reply, upper case."""
    c = RawClient(port)
    try:
        c.read_reply()
        reply = c.cmd(b"EHLO interop.example")
        c.cmd(b"QUIT")
    finally:
        c.close()
    keywords = set()
    for line in reply.split(b"\r\n")[1:]:  # the first line is the greeting's
        if len(line) > 4 and line[:3] == b"250":
            keywords.add(line[4:].split(b" ", 1)[0].decode("ascii", "replace").upper())
    return keywords


def require_extensions(test, port, *names):
    """Fails a test whose peer needs extensions the service does not offer, naming them,
    before the peer's own error hides why."""
    missing = [n for n in names if n not in ehlo_keywords(port)]
    if missing:
        test.fail("the service's EHLO does not offer %s" % ", ".join(missing))


def as_stored(sent):
    """What the service stores for a message handed over as sent: the bytes themselves,
    with CR LF after a last line that has none."""
    return sent if sent.endswith(b"\r\n") else sent + b"\r\n"


def stored_by_header(svc, name):
    """{value: [(queue row, stored bytes), ...]} of every queued message with a header
    field "name: value" (rows sorted by recipient)."""
    field = re.compile(rb"(?:^|\r\n)" + re.escape(name.encode()) + rb": ([^\r\n]*)\r\n")
    found = {}
    for row in svc.queue_rows():
        data = svc.stored_message(row)
        m = field.search(data.split(b"\r\n\r\n", 1)[0] + b"\r\n")
        if m:
            found.setdefault(m.group(1).decode("utf-8", "replace"), []).append((row, data))
    for rows in found.values():
        rows.sort(key=lambda item: item[0].recipient)
    return found


def wait_stored(svc, name, values, count=1, timeout=60):
    """stored_by_header, once each of values has count rows (or the bounded wait ended)."""
    found = {}

    def ready():
        found.clear()
        found.update(stored_by_header(svc, name))
        return all(len(found.get(v, ())) >= count for v in values)

    wait_for(ready, timeout=timeout, interval=0.2)
    return found


def make_certificate(folder):
    """A self-signed certificate for localhost and 127.0.0.1 (an EC key: quick to make);
    (certificate path, key path). The certificate is its own CA file."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=120)
    os.chmod(key, 0o644)  # Postfix's and the service's readers need no other account
    return cert, key


# ---------------------------------------------------------------------------------------
# Command-line clients

def run_peer(args, timeout=120, input=None):
    """Runs a client program; its CompletedProcess (text output)."""
    return subprocess.run(args, capture_output=True, timeout=timeout, input=input)


def swaks(port, *args, timeout=120):
    """swaks against the service; (exit status, transcript text)."""
    if shutil.which("swaks") is None:
        raise AssertionError("swaks is not installed (scripts/install-deps.sh)")
    out = run_peer(["swaks", "--server", "127.0.0.1:%d" % port, "--timeout", "30"] + list(args), timeout=timeout)
    return out.returncode, (out.stdout + out.stderr).decode("utf-8", "replace")


def curl_smtp(port, *args, timeout=120):
    """curl's SMTP client against the service; (exit status, verbose output text)."""
    if shutil.which("curl") is None:
        raise AssertionError("curl is not installed (scripts/install-deps.sh)")
    out = run_peer(["curl", "--silent", "--show-error", "--verbose", "--max-time", "60",
                    "smtp://127.0.0.1:%d/interop.example" % port] + list(args), timeout=timeout)
    return out.returncode, (out.stdout + out.stderr).decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------
# Postfix

POSTFIX_TRACE = re.compile(rb"Received: from [^\r\n]*(?:\r\n[ \t][^\r\n]*)*\(Postfix\)[^\r\n]*(?:\r\n[ \t][^\r\n]*)*\r\n")


def without_postfix_trace(stored):
    """The stored message less the one Received: field Postfix puts in front (it folds it
    over several lines); None when the message does not begin with such a field."""
    m = POSTFIX_TRACE.match(stored)
    return stored[m.end():] if m else None


# Postfix's master leaves the test's process group when it starts: should the test process
# be killed (a ctest time-out) before its cleanup runs, this watchdog stops the instance and
# removes its folder. It ends by itself once the folder is gone.
WATCHDOG = """
import os, shutil, subprocess, sys, time
owner, config, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
while os.path.isdir(folder):
    try:
        os.kill(owner, 0)
    except ProcessLookupError:
        subprocess.run(["%s", "-c", config, "abort"], timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)
        break
    time.sleep(1)
""" % POSTFIX


MASTER_CF = """\
{listen} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       error
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


class PostfixRelay:
    """A private Postfix that takes mail on 127.0.0.1:port and relays all of it to the
    service on relay_port. tls_ca: encrypt every relayed session (smtp_tls_security_level
    = encrypt), with that CA file. port: the port to listen on (a free one unless given);
    server_tls: (certificate, key) to offer STARTTLS to its clients. Stop it with cleanup(),
    also when a test failed."""

    def __init__(self, relay_port, tls_ca=None, port=None, server_tls=None):
        if not os.access(POSTFIX, os.X_OK):
            raise AssertionError(POSTFIX + " is missing: scripts/install-deps.sh installs postfix")
        if os.geteuid() != 0:
            raise unittest.SkipTest("a private Postfix instance needs root")
        self.name = "postfix-kova-%d-%d" % (os.getpid(), next(_serial))
        self.folder = tempfile.mkdtemp(prefix="kova-postfix-")
        os.chmod(self.folder, 0o755)  # the daemons run as the postfix account
        self.config = os.path.join(self.folder, "etc")
        self.queue = os.path.join(self.folder, "queue")
        self.data = os.path.join(self.folder, "data")
        self.log_path = os.path.join(self.folder, "maillog")
        self.relay_port = relay_port
        self.tls_ca = tls_ca
        self.server_tls = server_tls
        self.started = False
        self.watchdog = None
        try:
            os.mkdir(self.config, 0o755)
            # "postfix start" makes the queue's subfolders, not the queue folder itself.
            os.mkdir(self.queue, 0o755)
            os.mkdir(self.data, 0o700)
            shutil.chown(self.data, "postfix")
            for attempt in range(1 if port else 5):
                self.port = port or free_port()
                self._write_config()
                if self._start():
                    return
                self._stop()
            raise RuntimeError("the private Postfix did not listen:\n" + self.log_text())
        except BaseException:
            self.cleanup()
            raise

    def _write_config(self):
        main = {
            "compatibility_level": "3.6",
            "multi_instance_name": self.name,
            "syslog_name": self.name,
            "maillog_file": self.log_path,
            "maillog_file_prefixes": self.folder,
            "queue_directory": self.queue,
            "data_directory": self.data,
            "myhostname": "relay-%d.interop.test" % next(_serial),
            "mydomain": "interop.test",
            "myorigin": "$myhostname",
            "mydestination": "",
            "local_recipient_maps": "",
            "alias_maps": "",
            "alias_database": "",
            "relay_domains": "",
            "relayhost": "[127.0.0.1]:%d" % self.relay_port,
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "smtpd_peername_lookup": "no",
            "smtp_dns_support_level": "disabled",
            "smtputf8_enable": "yes",
            "biff": "no",
            # Short retry times: a deferred message is tried again within seconds, and
            # the tests' waits are bounded anyway.
            "queue_run_delay": "1s",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "2s",
            "bounce_queue_lifetime": "0",
            "smtp_connect_timeout": "10s",
            "smtp_helo_timeout": "30s",
            "smtp_data_done_timeout": "60s",
            "default_destination_concurrency_limit": "4",
        }
        if self.tls_ca:
            main.update({
                "smtp_tls_security_level": "encrypt",
                "smtp_tls_CAfile": self.tls_ca,
                "smtp_tls_loglevel": "1",
            })
        if self.server_tls:
            main.update({
                "smtpd_tls_security_level": "may",
                "smtpd_tls_cert_file": self.server_tls[0],
                "smtpd_tls_key_file": self.server_tls[1],
                "smtpd_tls_loglevel": "1",
            })
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            f.write("".join("%s = %s\n" % item for item in main.items()))
        with open(os.path.join(self.config, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(listen="127.0.0.1:%d" % self.port))

    def postfix(self, *args, timeout=60):
        return subprocess.run([POSTFIX, "-c", self.config] + list(args), capture_output=True, text=True,
                              timeout=timeout)

    def _start(self):
        if self.watchdog is None:
            self.watchdog = subprocess.Popen([sys.executable, "-c", WATCHDOG, str(os.getpid()), self.config, self.folder],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL, start_new_session=True)
        out = self.postfix("start", timeout=120)
        if out.returncode != 0:
            raise RuntimeError("postfix start failed: %s%s\n%s" % (out.stdout, out.stderr, self.log_text()))
        self.started = True
        return wait_for(self._listening, timeout=30)

    def _listening(self):
        try:
            c = RawClient(self.port, timeout=5)
        except OSError:
            return False
        try:
            return c.read_reply().startswith(b"220 ")
        finally:
            c.close()

    def master_pid(self):
        try:
            with open(os.path.join(self.queue, "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def _stop(self):
        """Stops the instance and waits until its master has gone (killed if it lingers)."""
        if not self.started:
            return
        pid = self.master_pid()
        try:
            self.postfix("stop", timeout=60)
        except subprocess.TimeoutExpired:
            pass

        def gone():
            if pid is None:
                return True
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # ended, not reaped yet
            except (OSError, IndexError):
                return True

        if not wait_for(gone, timeout=30, interval=0.1):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_for(gone, timeout=10, interval=0.1)
        self.started = False

    def cleanup(self):
        try:
            self._stop()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
            if self.watchdog is not None:
                try:
                    self.watchdog.wait(timeout=10)  # it sees the folder gone within a second
                except subprocess.TimeoutExpired:
                    self.watchdog.kill()
                    self.watchdog.wait()

    # -- the queue and the log -----------------------------------------------------------

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def queue_listing(self):
        out = subprocess.run([POSTQUEUE, "-c", self.config, "-p"], capture_output=True, text=True, timeout=30)
        return out.stdout + out.stderr

    def queue_empty(self):
        return "Mail queue is empty" in self.queue_listing()

    def flush(self):
        subprocess.run([POSTQUEUE, "-c", self.config, "-f"], capture_output=True, timeout=30)

    def wait_until_delivered(self, timeout=120):
        """Waits (bounded) until the queue is empty, asking for a flush now and then; True
        when it is."""
        deadline = time.monotonic() + timeout
        last_flush = time.monotonic()
        while time.monotonic() < deadline:
            if self.queue_empty():
                return True
            if time.monotonic() - last_flush > 5:
                self.flush()
                last_flush = time.monotonic()
            time.sleep(0.3)
        return self.queue_empty()

    def outcomes(self):
        """The status= words of Postfix's delivery log lines (sent, deferred, bounced)."""
        return re.findall(r" status=(\w+)", self.log_text())
