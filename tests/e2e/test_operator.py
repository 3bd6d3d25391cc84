"""What an operator meets: a start that tells the truth to systemd and to its exit status,
SIGHUP, and the admin tool's status, settings, queue views and commands that wait."""
import os
import signal
import smtplib
import socket
import subprocess
import tempfile
import unittest

from kova_service import BIN_DIR, ENGINE, KovaService, free_port, wait_for

SERVICE = os.path.join(BIN_DIR, "kovaziruzo4")
ADMIN = os.path.join(BIN_DIR, "kova-admin")
MESSAGE = b"From: a@example.com\r\nTo: b@example.com\r\nSubject: hi\r\n\r\nbody\r\n"


class NotifySocket:
    """A datagram socket standing in for systemd's notify socket."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)

    def messages(self):
        """Every datagram received so far."""
        out = []
        while True:
            try:
                out.append(self.sock.recv(4096).decode())
            except (socket.timeout, BlockingIOError):
                return out

    def close(self):
        self.sock.close()


def run_service(conf, notify, timeout=120):
    """Runs the service in service mode (as systemd does) until it ends by itself."""
    env = dict(os.environ, NOTIFY_SOCKET=notify.path, XDG_DATA_HOME=os.path.join(os.path.dirname(conf), "xdg"))
    return subprocess.run([SERVICE, "-config", conf], capture_output=True, text=True, timeout=timeout,
                          env=env, stdin=subprocess.DEVNULL)


def ehlo_features(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
        s.ehlo("client.example")
        return dict(s.esmtp_features)


class FailedStart(unittest.TestCase):
    """A start that cannot work ends with status 1, one line on standard error and no READY=1."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kova-start-")
        self.notify = NotifySocket(self.folder.name)

    def tearDown(self):
        self.notify.close()
        self.folder.cleanup()

    def check_failure(self, conf, line):
        result = run_service(conf, self.notify)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"^kovaziruzo4: cannot start: .*%s.*\n$" % line)
        messages = self.notify.messages()
        self.assertFalse(any("READY=1" in m for m in messages), messages)
        self.assertTrue(any(m.startswith("STATUS=cannot start: ") for m in messages), messages)

    def write_conf(self, text):
        conf = os.path.join(self.folder.name, "system.conf")
        with open(conf, "w") as f:
            f.write(text)
        return conf

    def test_missing_settings_file(self):
        self.check_failure(os.path.join(self.folder.name, "absent.conf"), "cannot read .*absent.conf")

    def test_program_folder_that_cannot_be_created(self):
        blocker = os.path.join(self.folder.name, "a-file")
        open(blocker, "w").close()
        conf = self.write_conf("Program Folder=%s/data\nConn String=sqlite:kova.db\n" % blocker)
        self.check_failure(conf, "cannot use the folder .*a-file/data")

    def test_connection_string_of_an_unknown_form_and_a_database_never_made(self):
        data = os.path.join(self.folder.name, "data")
        for conn, line in (("SQLite:kova.db", "unknown connection string form"),
                           ("mysql://db/kova", "unknown connection string form"),
                           ("sqlite:kova.db", "database not initialised: run kova-admin init-db")):
            with self.subTest(conn=conn):
                conf = self.write_conf("Program Folder=%s\nConn String=%s\n" % (data, conn))
                self.check_failure(conf, line)
                self.assertFalse(os.path.exists(os.path.join(data, "kova.db")), "the service made a database")

    @unittest.skipUnless(ENGINE == "postgresql", "one engine is enough for a server that does not answer")
    def test_unreachable_postgresql(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # nobody listens once the socket is closed
        conf = self.write_conf("Program Folder=%s/data\nConn String=postgresql://kova@127.0.0.1:%d/kova"
                               "?connect_timeout=2\n" % (self.folder.name, port))
        self.check_failure(conf, "cannot connect to the database")

    def test_busy_port(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        svc = KovaService(port=blocker.getsockname()[1])
        try:
            svc.admin("set-smtp", "ServerPort", str(svc.port))
            self.check_failure(svc.conf, "cannot listen on 127.0.0.1:%d: bind" % svc.port)
            self.assertRegex(svc.activity_log(), r"1,3,Cannot listen the specified ip and port: bind: .+\r\n")
            # The live service's event table gets no started or stopped row from it.
            self.assertEqual(svc.admin("events"), "")
        finally:
            blocker.close()
            svc.cleanup()


class RunningService(unittest.TestCase):
    def test_ready_after_the_listener_then_sighup_reloads_and_sigterm_stops(self):
        svc = KovaService(own_command_event=False)
        notify = NotifySocket(svc.folder)
        try:
            svc.port = free_port()
            svc.admin("set-smtp", "ServerPort", str(svc.port))
            env = dict(os.environ, NOTIFY_SOCKET=notify.path, XDG_DATA_HOME=os.path.join(svc.folder, "xdg"))
            proc = subprocess.Popen([SERVICE, "-config", svc.conf], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            svc.proc = proc
            seen = []
            ready = wait_for(lambda: seen.extend(notify.messages()) or any("READY=1" in m for m in seen)
                             or proc.poll() is not None, timeout=60)
            self.assertTrue(ready and proc.poll() is None, seen)
            # READY=1 came once the port accepts: the first connection works without retries.
            self.assertIn("auth", ehlo_features(svc.port))
            status = [m for m in seen if "READY=1" in m][0]
            self.assertIn("STATUS=listening on 127.0.0.1:%d, 0 queued" % svc.port, status)

            svc.admin("set-smtp", "AuthType", "0")
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_for(lambda: "auth" not in ehlo_features(svc.port)))
            self.assertIsNone(proc.poll(), "SIGHUP ended the service")
            # The new settings hold before the reload's line is written: wait for the line too.
            reloaded = "1,3,SMTP settings reloaded (SIGHUP): every setting is in effect."
            self.assertTrue(wait_for(lambda: reloaded in svc.activity_log()), svc.activity_log())
            # A port change is read but waits for the next start, and says so.
            svc.admin("set-smtp", "ServerPort", str(svc.port + 1 if svc.port < 65535 else svc.port - 1))
            out = svc.admin("command", "SMTP_SET_CONFIG")
            self.assertIn("needs a restart: ServerPort", out)
            self.assertIn("still listening on 127.0.0.1:%d" % svc.port, out)
            self.assertNotIn("auth", ehlo_features(svc.port))

            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0)
            self.assertTrue(any(m.startswith("STOPPING=1") for m in notify.messages() + seen))
            proc.stderr.close()
        finally:
            notify.close()
            svc.cleanup()


class AdminTool(unittest.TestCase):
    def test_two_services_each_take_only_their_own_commands(self):
        first = KovaService(own_command_event=False)
        second = KovaService(own_command_event=False)
        try:
            first.start()
            second.start()
            events = [line.split(": ", 1)[1] for svc in (first, second)
                      for line in svc.admin("status").splitlines() if line.startswith("command event:")]
            self.assertEqual(len(set(events)), 2, events)
            # With one name for both, about every second command would wake the wrong service.
            for _ in range(3):
                for svc in (first, second):
                    self.assertIn("SMTP 설정 정보가 적용되었습니다.", svc.admin("command", "SMTP_SET_CONFIG"))
        finally:
            first.cleanup()
            second.cleanup()

    def test_command_without_a_service_fails_and_is_withdrawn(self):
        svc = KovaService(own_command_event=False)
        try:
            def command(*args):
                return subprocess.run([ADMIN, "--config", svc.conf, "command"] + list(args),
                                      capture_output=True, text=True, timeout=60)

            never = command("SMTP_SET_CONFIG")
            self.assertEqual(never.returncode, 1)
            self.assertIn("no service runs with this settings file", never.stderr)
            # A service killed outright leaves its command event behind: nobody takes the signal.
            svc.start()
            svc.kill()
            late = command("--timeout", "1", "SMTP_SET_CONFIG")
            self.assertEqual(late.returncode, 1)
            self.assertIn("did not take the command within 1.0 s", late.stderr)
            unknown = command("FLUSH")
            self.assertEqual(unknown.returncode, 2)
            self.assertIn('unknown command "FLUSH"', unknown.stderr)
            svc.start()  # the withdrawn command does not run now
            self.assertEqual(svc.admin("command", "SMTP_SET_CONFIG").count("SMTP 설정 정보가 적용되었습니다."), 1)
        finally:
            svc.cleanup()

    def test_set_smtp_refuses_bad_values_before_writing(self):
        svc = KovaService()
        try:
            for name, value, text in (("ListenAllowIPs", "127.0.0.1;192.0.2.2", "must begin with a"),
                                      ("ListenDenyIPs", "a300.1.1.1", "no IPv4 address"),
                                      ("ServerPort", "70000", "to 65535"),
                                      ("AuthType", "8", "0 to 7"),
                                      ("ServerIP", "localhost", "IPv4 address")):
                with self.subTest(name=name, value=value):
                    out = subprocess.run([ADMIN, "--config", svc.conf, "set-smtp", name, value],
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(out.returncode, 2)
                    self.assertIn(text, out.stderr)
            settings = svc.admin("settings")
            self.assertIn("smtp\tListenAllowIPs\ta127.0.0.1\tdatabase\n", settings)
            self.assertIn("smtp\tServerIP\t127.0.0.1\tdatabase\n", settings)
            svc.admin("set-smtp", "AuthLoginPwd", "secret")
            settings = svc.admin("settings")
            self.assertIn("smtp\tAuthLoginPwd\t(set)\tdatabase\n", settings)
            self.assertNotIn("secret", settings)
        finally:
            svc.cleanup()

    def test_status_queue_filters_summary_and_show_message(self):
        svc = KovaService().start()
        try:
            with smtplib.SMTP("127.0.0.1", svc.port, timeout=10) as s:
                s.ehlo("client.example")
                for to in ("b@example.com", "c@example.com"):
                    s.sendmail("a@example.com", [to], MESSAGE)
            rows = wait_for(lambda: len(svc.queue_rows()) == 2 and svc.queue_rows())
            self.assertTrue(rows)
            status = svc.admin("status")
            self.assertRegex(status, r"service: +running \(pid %d\)" % svc.proc.pid)
            self.assertRegex(status, r"listens on: +127.0.0.1:%d\n" % svc.port)
            self.assertIn("queue:           2 rows", status)
            self.assertIn("(missing: queued mail is not sent", status)
            self.assertIn("[The SMTP receiving service started.]", status)

            only_c = svc.admin("queue", "--header", "--to", "C@Example.com").splitlines()
            self.assertEqual(only_c[0].split("\t")[:4], ["cno", "msgid", "from", "to"])
            self.assertEqual([line.split("\t")[3] for line in only_c[1:]], ["c@example.com"])
            self.assertEqual(svc.admin("queue", "--msgid", rows[0].msgid, "--campaign", "0").count("\n"),
                             sum(1 for r in rows if r.msgid == rows[0].msgid))
            self.assertEqual(svc.admin("queue", "--to", "nobody@example.com"), "")

            summary = svc.admin("queue", "--summary").splitlines()
            self.assertEqual(summary[0].split("\t"),
                             ["cno", "campaign", "rows", "bytes", "<1m", "1m-1h", "1h-1d", ">=1d", "oldest"])
            total = summary[-1].split("\t")
            self.assertEqual(total[:3], ["total", "-", "2"])
            self.assertEqual(int(total[3]), sum(int(r.msgsize) for r in rows))

            shown = subprocess.run([ADMIN, "--config", svc.conf, "show-message", "--msgid", rows[0].msgid],
                                   capture_output=True, timeout=60)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertEqual(shown.stdout, svc.stored_message(rows[0]))
        finally:
            svc.cleanup()


class ProgramOptions(unittest.TestCase):
    def test_help_and_version_start_nothing(self):
        for option, text in (("--help", "Usage: kovaziruzo4"), ("--version", "kovaziruzo4 4.0")):
            with self.subTest(option=option):
                out = subprocess.run([SERVICE, option, "-config", "/nonexistent/system.conf"],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 0)
                self.assertIn(text, out.stdout)
                self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()
