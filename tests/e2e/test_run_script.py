"""scripts/run.sh as a newcomer uses it: it prepares a fresh data folder, starts the service
in console mode and prints an example line with swaks; the message that line sends lands in
the Outbox as one file, with its envelope in Return-Path and Delivered-To, and x + Enter
stops the service.

The script runs against the programs under test (KOVA_BIN_DIR: nothing is installed or
built), a temporary data folder (KOVA_DATA_DIR) and a free port (KOVA_SMTP_PORT), so that
it never meets a data/ folder of the checkout or another service."""
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from kova_service import BIN_DIR, ENGINE, free_port, unlink_semaphore, wait_for
from peers import as_stored, swaks

SOURCE_DIR = os.environ.get("KOVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
RUN_SH = os.path.join(SOURCE_DIR, "scripts", "run.sh")
PROMPT = "To exit this program, press x and enter key."
START_LIMIT = 120     # seconds for the script to prepare the folder and start the service
DELIVERY_LIMIT = 120  # seconds for the sender (polled every 30 s) to deliver the message
STOP_LIMIT = 60

# What the newcomer sends: CR LF line ends, no "%" (swaks would read it as a token), a Date
# (the service adds one to mail without), a line that starts with a dot (the dot-stuffing
# must be undone on the way), and no line end after the last line: swaks ends DATA with
# CR LF . CR LF after what it is given (see peers.as_stored).
MESSAGE = (b"Date: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
           b"From: Shop <shop@example.com>\r\n"
           b"To: You <you@example.org>\r\n"
           b"Subject: run.sh delivers\r\n"
           b"Message-ID: <run-sh-test@example.com>\r\n"
           b"\r\n"
           b"Hello from the run.sh test.\r\n"
           b".a line that starts with a dot\r\n"
           b"Bye.")


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


class ConsoleRun:
    """scripts/run.sh as a child process; what it writes is collected by a thread, so that
    it never blocks on a full pipe."""

    def __init__(self, data, port):
        env = dict(os.environ, KOVA_BIN_DIR=BIN_DIR, KOVA_DATA_DIR=data, KOVA_SMTP_PORT=str(port))
        self.proc = subprocess.Popen(["bash", RUN_SH], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=SOURCE_DIR)
        self._output = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self._lock:
                self._output += chunk

    @property
    def output(self):
        with self._lock:
            return self._output.decode("utf-8", "replace")

    def type_line(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def stop(self):
        """x + Enter, then the signals, each with its bound; the exit status."""
        if self.proc.poll() is None:
            try:
                self.type_line("x")
                self.proc.wait(timeout=STOP_LIMIT)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for signo in (signal.SIGTERM, signal.SIGKILL):
            if self.proc.poll() is None:
                self.proc.send_signal(signo)
                try:
                    self.proc.wait(timeout=STOP_LIMIT)
                except subprocess.TimeoutExpired:
                    pass
        self._reader.join(timeout=STOP_LIMIT)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        return self.proc.returncode


@unittest.skipUnless(ENGINE == "sqlite", "scripts/run.sh sets up the embedded SQLite database only; "
                     "a PostgreSQL database is named in the settings file by hand")
class RunScript(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="kova-run-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.port = free_port()
        self.run_sh = ConsoleRun(self.data, self.port)
        self.addCleanup(self.forget_command_event)
        self.addCleanup(self.run_sh.stop)

    def forget_command_event(self):
        """The command event's name comes from the settings path; a service that was killed
        leaves it behind (a clean stop removes it, and unlinking it again is no error)."""
        out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config",
                              os.path.join(self.data, "system.conf"), "status"],
                             capture_output=True, text=True, timeout=60)
        for line in out.stdout.splitlines():
            if line.startswith("command event:"):
                unlink_semaphore(line.split(":", 1)[1].strip())

    def outbox_files(self):
        folder = os.path.join(self.data, "Outbox", "new")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_the_example_line_delivers_into_the_outbox(self):
        run = self.run_sh
        self.assertTrue(wait_for(lambda: PROMPT in run.output or run.proc.poll() is not None,
                                 timeout=START_LIMIT), "run.sh did not start the service:\n" + run.output)
        self.assertIsNone(run.proc.poll(), "run.sh ended:\n" + run.output)
        self.assertTrue(wait_for(lambda: accepts(self.port), timeout=START_LIMIT),
                        "nothing listens on port %d:\n%s" % (self.port, run.output))
        self.assertNotIn("warning", run.output.lower())

        # What it tells the newcomer: where it listens, the line to try, where mail goes.
        self.assertIn("Listening on 127.0.0.1:%d." % self.port, run.output)
        self.assertIn("Delivered mail: %s/Outbox/new/" % os.path.realpath(self.data), run.output)
        example = [line.strip() for line in run.output.splitlines() if line.strip().startswith("swaks ")]
        self.assertEqual(len(example), 1, run.output)
        args = shlex.split(example[0])
        self.assertEqual(args[:3], ["swaks", "--server", "127.0.0.1:%d" % self.port])

        message = os.path.join(self.data, "message.eml")
        with open(message, "wb") as f:
            f.write(MESSAGE)
        status, transcript = swaks(self.port, *args[3:], "--data", "@" + message)
        self.assertEqual(status, 0, transcript)

        self.assertTrue(wait_for(self.outbox_files, timeout=DELIVERY_LIMIT, interval=0.2),
                        "nothing in %s/Outbox/new within %d s:\n%s" % (self.data, DELIVERY_LIMIT, run.output))
        files = self.outbox_files()
        self.assertEqual(len(files), 1, files)
        with open(os.path.join(self.data, "Outbox", "new", files[0]), "rb") as f:
            delivered = f.read()
        sender, recipient = args[args.index("--from") + 1], args[args.index("--to") + 1]
        envelope = "Return-Path: <%s>\r\nDelivered-To: %s\r\n" % (sender, recipient)
        self.assertEqual(delivered, envelope.encode() + as_stored(MESSAGE))
        self.assertEqual(os.listdir(os.path.join(self.data, "Outbox", "tmp")), [])

        self.assertEqual(run.stop(), 0, run.output)


if __name__ == "__main__":
    unittest.main()
