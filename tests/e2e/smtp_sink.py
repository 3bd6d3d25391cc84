"""Smart hosts of end-to-end tests. Postfix's smtp-sink dumps every received message to a
file of its own, read back here with its envelope recipient; RawSmtpSink keeps the exact
bytes of each message, where a test compares line ends too."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading

from kova_service import free_port, wait_for

SMTP_SINK = "/usr/sbin/smtp-sink"


class SmtpSink:
    """smtp-sink on address (127.0.0.1 unless told). soft / hard: commands it answers with
    4xx / 5xx ("RCPT"); data_delay: seconds it waits before answering DATA."""

    def __init__(self, port=None, soft=None, hard=None, data_delay=None, address="127.0.0.1"):
        if not os.access(SMTP_SINK, os.X_OK):
            raise RuntimeError(SMTP_SINK + " is missing: scripts/install-deps.sh installs postfix")
        self.port = port or free_port()
        self.address = address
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
        args += ["%s:%d" % (address, self.port), "256"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_for(self._listening, timeout=30):
            self.stop()
            raise RuntimeError("smtp-sink did not listen on %s:%d" % (address, self.port))

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("smtp-sink ended: %s" % self.proc.stderr.read().decode())
        try:
            with socket.create_connection((self.address, self.port), timeout=1):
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


class RawSmtpSink:
    """A plain smart host that keeps the exact bytes of each message: what came between
    its 354 and the final dot line, dot-unstuffed, CR LF and all (smtp-sink's dump turns
    every line end into LF). received() is (recipient, bytes) per message and recipient;
    mail_commands() every MAIL line as sent; mail_of() the MAIL line a message came with.
    extensions: what its EHLO announces (smtp-sink
    cannot announce SMTPUTF8)."""

    def __init__(self, extensions=("PIPELINING", "8BITMIME")):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        lines = [b"raw-sink"] + [e.encode() for e in extensions]
        self.ehlo_reply = b"".join(b"250%s%s\r\n" % (b" " if i == len(lines) - 1 else b"-", text)
                                   for i, text in enumerate(lines))
        self.lock = threading.Lock()
        self.messages = []
        self.mails = []
        self.mail_lines = {}  # message bytes -> its MAIL line
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(120)
        stream = conn.makefile("rb")
        try:
            conn.sendall(b"220 raw-sink ESMTP\r\n")
            recipients = []
            mail = None
            while True:
                line = stream.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(self.ehlo_reply)
                elif verb == b"MAIL":
                    recipients = []
                    mail = line
                    with self.lock:
                        self.mails.append(line)
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"RCPT":
                    recipients.append(line[8:].strip().strip(b"<>").decode())
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    data = b""
                    while True:
                        part = stream.readline()
                        if part == b"":
                            return  # cut off before the end: nothing was delivered
                        if part == b".\r\n" and (not data or data.endswith(b"\r\n")):
                            break
                        data += part[1:] if part.startswith(b".") else part
                    with self.lock:
                        self.messages.extend((rcpt, data) for rcpt in recipients)
                        self.mail_lines[data] = mail
                    conn.sendall(b"250 queued\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            return
        finally:
            conn.close()

    def received(self):
        with self.lock:
            return list(self.messages)

    def mail_commands(self):
        with self.lock:
            return list(self.mails)

    def mail_of(self, data):
        with self.lock:
            return self.mail_lines.get(data)

    def cleanup(self):
        self.listener.close()
