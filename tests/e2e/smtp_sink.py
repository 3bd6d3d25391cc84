"""Postfix's smtp-sink as the smart host of end-to-end tests: every received message is
dumped to a file of its own and read back here with its envelope recipient."""
import os
import shutil
import socket
import subprocess
import tempfile

from kova_service import free_port, wait_for

SMTP_SINK = "/usr/sbin/smtp-sink"


class SmtpSink:
    """smtp-sink on 127.0.0.1. soft / hard: commands it answers with 4xx / 5xx ("RCPT");
    data_delay: seconds it waits before answering DATA."""

    def __init__(self, port=None, soft=None, hard=None, data_delay=None):
        if not os.access(SMTP_SINK, os.X_OK):
            raise RuntimeError(SMTP_SINK + " is missing: scripts/install-deps.sh installs postfix")
        self.port = port or free_port()
        self.folder = tempfile.mkdtemp(prefix="kova-sink-")
        os.chmod(self.folder, 0o777)  # the sink drops root's rights before it writes
        args = [SMTP_SINK, "-d", os.path.join(self.folder, "%H%M%S.")]
        if os.geteuid() == 0:
            args += ["-u", "nobody"]
        if soft:
            args += ["-r", soft]
        if hard:
            args += ["-f", hard]
        if data_delay:
            args += ["-w", str(data_delay)]
        args += ["127.0.0.1:%d" % self.port, "256"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_for(self._listening, timeout=30):
            self.stop()
            raise RuntimeError("smtp-sink did not listen on %d" % self.port)

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("smtp-sink ended: %s" % self.proc.stderr.read().decode())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def messages(self):
        """(recipient, message bytes) of every dumped message. The dump has LF line ends and
        the sink's own X- and Received: lines first; an empty line ends each message."""
        out = []
        for name in sorted(os.listdir(self.folder)):
            with open(os.path.join(self.folder, name), "rb") as f:
                data = f.read()
            if not data.endswith(b"\n\n"):
                continue  # still being written
            lines = data[:-1].split(b"\n")
            recipient = None
            i = 0
            while i < len(lines) and lines[i].startswith(b"X-"):
                if lines[i].startswith(b"X-Rcpt-Args: "):
                    recipient = lines[i][len(b"X-Rcpt-Args: "):].strip(b"<>").decode()
                i += 1
            if i < len(lines) and lines[i].startswith(b"Received: "):
                i += 1
                while i < len(lines) and lines[i][:1] in (b"\t", b" "):
                    i += 1
            out.append((recipient, b"\n".join(lines[i:])))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def as_dumped(message):
    """A message as the sink's dump holds it: LF line ends, ending with a line end."""
    text = message.replace(b"\r\n", b"\n")
    return text if text.endswith(b"\n") else text + b"\n"
