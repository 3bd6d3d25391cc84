"""Runs a real kovaziruzo4 service in a temporary data folder for end-to-end tests."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("KOVA_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KovaService:
    """A data folder with a SQLite database, the admin tool, and the service in console mode."""

    def __init__(self, smtp_settings=None, file_settings=None, conn_string=None):
        self.folder = tempfile.mkdtemp(prefix="kova-e2e-")
        self.port = free_port()
        self.conf = os.path.join(self.folder, "system.conf")
        lines = ["Program Folder=%s" % self.folder,
                 "Conn String=%s" % (conn_string or "sqlite:kova.db")]
        for name, value in (file_settings or {}).items():
            lines.append("%s=%s" % (name, value))
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.admin("init-db")
        self.admin("set-smtp", "ServerPort", str(self.port))
        self.admin("set-smtp", "ServerIP", "127.0.0.1")
        for name, value in (smtp_settings or {}).items():
            self.admin("set-smtp", name, value)
        self.proc = None

    def admin(self, *args):
        out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", self.conf] + list(args),
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("kova-admin %s failed: %s" % (args, out.stderr))
        return out.stdout

    def start(self, wait_listen=True, env_extra=None):
        env = dict(os.environ)
        env.update(env_extra or {})
        env["XDG_DATA_HOME"] = os.path.join(self.folder, "xdg")
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "kovaziruzo4"), "-config", self.conf, "-debug"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        if wait_listen:
            deadline = time.time() + 30
            while time.time() < deadline:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                        s.recv(1024)
                    return self
                except OSError:
                    if self.proc.poll() is not None:
                        raise RuntimeError("service ended at start:\n" + self.activity_log())
                    time.sleep(0.1)
            raise RuntimeError("service did not listen:\n" + self.activity_log())
        return self

    def stop(self, timeout=60):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"x\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError("service did not stop within %d s" % timeout)
            finally:
                self.proc.stdin.close()
        return self.proc.returncode if self.proc else None

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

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

    def cleanup(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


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
