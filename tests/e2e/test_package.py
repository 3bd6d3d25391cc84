"""The Debian package on this machine: scripts/package.sh packages the build under test, dpkg
installs it, the installed service runs as its own user and takes a message from swaks, and
removing and purging the package leave the machine as it was. Runs as root only, once (on the
embedded database), and never touches a kova-zozadu package that was installed before."""
import glob
import gzip
import http.client
import shlex
import os
import pwd
import shutil
import signal
import stat
import subprocess
import time
import unittest

from kova_service import BIN_DIR, ENGINE, free_port, unlink_semaphore, wait_for

SOURCE_DIR = os.environ.get("KOVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
PACKAGE = "kova-zozadu"
CONF = "/etc/kova-zozadu/4.0/system.conf"
STATE = "/var/lib/kova-zozadu"
UNIT = "kovaziruzo4.service"
STARTED = "SMTP Receiving Service started."


def run(args, check=True, timeout=600, **kwargs):
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), **kwargs)
    if check and out.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), out.returncode, out.stdout, out.stderr))
    return out


def package_installed():
    out = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return out.returncode == 0 and "installed" in out.stdout


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def as_kova(*args):
    return run(["setpriv", "--reuid=kova", "--regid=kova", "--init-groups"] + list(args))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@unittest.skipUnless(ENGINE == "sqlite", "the package test runs once, on the embedded database")
class DebianPackage(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a Debian package into the machine needs root")
        if package_installed():
            self.skipTest("%s is already installed here; the test leaves that install alone" % PACKAGE)
        for tool in ("dpkg", "cpack", "swaks", "setpriv"):
            self.assertIsNotNone(shutil.which(tool), "%s is missing (scripts/install-deps.sh)" % tool)
        self.user_existed = user_exists("kova")
        self.proc = None
        self.deb = None
        self.semaphores = ["/KM4_COMMAND_EVENT_pkg_%d" % os.getpid(), "/ShareSendLimit_pkg_%d" % os.getpid()]
        self.addCleanup(self.remove_everything)

    def remove_everything(self):
        """Runs whatever happened: the service stopped, the package purged, the machine as before."""
        try:
            self.stop_service()
        finally:
            if package_installed() or run(["dpkg-query", "-W", PACKAGE], check=False).returncode == 0:
                run(["dpkg", "--purge", PACKAGE], check=False)
            if not self.user_existed and user_exists("kova"):
                run(["deluser", "--system", "--quiet", "kova"], check=False)
                run(["delgroup", "--system", "--quiet", "kova"], check=False)
            for name in self.semaphores:
                unlink_semaphore(name)
            if self.deb:
                shutil.rmtree(os.path.dirname(self.deb), ignore_errors=True)

    def systemd_runs(self):
        return os.path.isdir("/run/systemd/system")

    def start_service(self):
        if self.systemd_runs():
            run(["systemctl", "start", UNIT])
            pid = int(run(["systemctl", "show", "-p", "MainPID", "--value", UNIT]).stdout.strip())
        else:
            # No systemd here: the installed program, started as its user by hand.
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": STATE, "LANG": "C.UTF-8"}
            env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
            self.proc = subprocess.Popen(["setpriv", "--reuid=kova", "--regid=kova", "--init-groups",
                                          "/usr/bin/kovaziruzo4"], cwd="/", env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            pid = self.proc.pid
        started = wait_for(lambda: STARTED in self.activity_log(), timeout=120)
        self.assertTrue(started, "the installed service did not start:\n" + self.activity_log())
        return pid

    def stop_service(self):
        if self.systemd_runs() and package_installed():
            run(["systemctl", "stop", UNIT], check=False)
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def activity_log(self):
        folder = os.path.join(STATE, "LogFiles", "SMTPR")
        text = ""
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                if name[0].isdigit() and name.endswith(".log"):
                    with open(os.path.join(folder, name), "rb") as f:
                        text += f.read().decode("utf-8", "replace")
        return text

    def man_page(self, name):
        path = "/usr/share/man/man8/%s.8" % name
        if os.path.exists(path + ".gz"):
            with gzip.open(path + ".gz", "rt") as f:
                return f.read()
        with open(path) as f:
            return f.read()

    def assert_man_pages(self):
        """Every command of kova-admin's help has its entry; every page its exit statuses."""
        usage = run(["/usr/bin/kova-admin", "--help"]).stdout
        commands = {line.split()[0] for line in usage.split("Commands:\n", 1)[1].split("\n\n", 1)[0].splitlines()
                    if line.startswith("  ") and not line.startswith("   ")}
        self.assertGreater(len(commands), 10, usage)
        admin = self.man_page("kova-admin")
        for command in commands:
            self.assertIn("\n.B %s\n" % command, admin, command)
        for name in ("kovaziruzo4", "veduvudaz", "kova-admin"):
            page = self.man_page(name)
            for section in (".SH EXIT STATUS", ".SH SIGNALS", "version"):
                self.assertIn(section, page, name)
        for setting in ("Conn String", "Log Time Format", "Log JSON", "Metrics Address"):
            self.assertIn("\n.B %s\n" % setting, self.man_page("kovaziruzo4"), setting)

    def test_install_run_remove_purge(self):
        out = run([os.path.join(SOURCE_DIR, "scripts", "package.sh"), os.path.dirname(os.path.abspath(BIN_DIR))],
                  timeout=1800)
        self.deb = out.stdout.strip().splitlines()[-1]
        self.assertTrue(self.deb.endswith(".deb") and os.path.isfile(self.deb), out.stdout)
        contents = run(["dpkg-deb", "--contents", self.deb]).stdout
        for path in ("./usr/bin/kovaziruzo4", "./usr/bin/kova-admin", "./usr/bin/veduvudaz",
                     "./etc/kova-zozadu/4.0/system.conf",
                     "./usr/share/man/man8/kovaziruzo4.8", "./usr/share/man/man8/kova-admin.8",
                     "./usr/share/man/man8/veduvudaz.8", "./usr/share/doc/kova-zozadu/README.md",
                     "./usr/share/doc/kova-zozadu/changelog",
                     "./usr/share/kova-zozadu/reply-classes.conf"):
            self.assertIn(path, contents)
        self.assertIn(CONF, run(["dpkg-deb", "--info", self.deb, "conffiles"]).stdout)
        maintainer = run(["dpkg-deb", "--field", self.deb, "Maintainer"]).stdout.strip()
        self.assertRegex(maintainer, r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$|^[^@<>\s]+@[^@<>\s]+$")
        self.assertNotIn("root@localhost", maintainer)
        # The debug symbols are a package of their own, beside the stripped programs'.
        debug = glob.glob(os.path.join(os.path.dirname(self.deb), "kova-zozadu-dbgsym_*.*deb"))
        self.assertEqual(len(debug), 1, os.listdir(os.path.dirname(self.deb)))
        self.assertIn("/usr/lib/debug/.build-id/", run(["dpkg-deb", "--contents", debug[0]]).stdout)

        first = run(["dpkg", "-i", self.deb])
        # The first install says what to do next.
        for step in (CONF, "kova-admin check", "systemctl start kovaziruzo4"):
            self.assertIn(step, first.stdout + first.stderr)
        for program in ("kovaziruzo4", "veduvudaz", "kova-admin"):
            path = "/usr/bin/" + program
            self.assertNotIn(".debug_info", run(["readelf", "-S", "-W", path]).stdout, path + " is not stripped")
            version = run([path, "--version"])
            self.assertRegex(version.stdout, r"^%s \d+\.\d+" % program)
        self.assert_man_pages()
        kova = pwd.getpwnam("kova")
        self.assertEqual(os.stat(STATE).st_uid, kova.pw_uid)
        self.assertEqual(mode(STATE), 0o750)
        self.assertEqual(mode(CONF), 0o640)
        self.assertEqual(os.stat(CONF).st_gid, kova.pw_gid)
        with open(CONF) as f:
            settings = f.read()
        self.assertIn("Conn String=sqlite:/var/lib/kova-zozadu/kova.db\n", settings)
        self.assertIn("Program Folder=/var/lib/kova-zozadu\n", settings)
        database = os.path.join(STATE, "kova.db")
        self.assertEqual(os.stat(database).st_uid, kova.pw_uid, "init-db did not run as kova")
        unit = run(["dpkg", "-L", PACKAGE]).stdout
        unit_path = next(line for line in unit.splitlines() if line.endswith("/systemd/system/" + UNIT))
        with open(unit_path) as f:
            unit_text = f.read()
        for line in ("User=kova", "ExecStart=/usr/bin/kovaziruzo4", "ProtectSystem=strict",
                     "ReadWritePaths=/var/lib/kova-zozadu", "NoNewPrivileges=yes", "Restart=on-failure",
                     "ExecReload=/bin/kill -HUP $MAINPID"):
            self.assertIn(line + "\n", unit_text)
        wants = "/etc/systemd/system/multi-user.target.wants/" + UNIT
        self.assertTrue(os.path.lexists(wants), "the unit was not enabled")

        # Ports and semaphores of this test's own, so that nothing else running here is met.
        smtp_port, metrics_port = free_port(), free_port()
        as_kova("/usr/bin/kova-admin", "--config", CONF, "set-smtp", "ServerIP", "127.0.0.1")
        as_kova("/usr/bin/kova-admin", "--config", CONF, "set-smtp", "ServerPort", str(smtp_port))
        with open(CONF, "a") as f:
            f.write("Metrics Address=127.0.0.1:%d\nCommand Event=%s\nShare Send Limit=%s\n"
                    % (metrics_port, self.semaphores[0], self.semaphores[1]))

        pid = self.start_service()
        with open("/proc/%d/status" % pid) as f:
            uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
        self.assertEqual(uids, [str(kova.pw_uid)] * 4)

        out = run(["swaks", "--server", "127.0.0.1:%d" % smtp_port, "--from", "sender@example.com",
                   "--to", "package@example.com", "--header", "Subject: from the package test",
                   "--timeout", "60"], check=False, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        queue = as_kova("/usr/bin/kova-admin", "--config", CONF, "queue").stdout
        rows = [line.split("\t") for line in queue.splitlines() if line]
        self.assertEqual([(r[2], r[3]) for r in rows], [("sender@example.com", "package@example.com")])

        conn = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=30)
        conn.request("GET", "/healthz")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

        # Reload as the unit does it: systemctl where systemd runs, else its ExecReload line
        # run by hand (split into arguments, never through a shell).
        if self.systemd_runs():
            run(["systemctl", "reload", UNIT])
        else:
            line = next(l for l in unit_text.splitlines() if l.startswith("ExecReload="))
            run([a.replace("$MAINPID", str(pid)) for a in shlex.split(line[len("ExecReload="):])])
        self.assertTrue(wait_for(lambda: "SMTP settings reloaded (SIGHUP)" in self.activity_log(), timeout=60),
                        self.activity_log()[-2000:])
        self.assertIn(pid, [int(p) for p in os.listdir("/proc") if p.isdigit()], "the reload stopped the service")

        # Nobody else reads the mail or the database.
        self.assertEqual(mode(database) & 0o077, 0)
        for reader in (["ls", STATE], ["cat", database]):
            denied = run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + reader, check=False)
            self.assertIn("Permission denied", denied.stderr, reader)

        self.stop_service()
        run(["dpkg", "--remove", PACKAGE])
        self.assertTrue(os.path.exists(database), "removing the package must keep the data")
        self.assertFalse(os.path.exists(wants), "removing the package must disable the unit")
        self.assertFalse(os.path.exists("/usr/bin/kovaziruzo4"))
        run(["dpkg", "--purge", PACKAGE])
        self.assertFalse(os.path.exists(STATE), "purging the package must remove the data")
        self.assertFalse(os.path.exists(CONF))


if __name__ == "__main__":
    unittest.main()
