"""What an operator relies on before and while the service runs: a settings file with a
mistake is reported and refused (by the service, the sender and kova-admin check), the
database's settings are checked too, kova-admin settings shows where each value comes from,
/healthz tells when mail cannot be stored, and status exits non-zero when the service is down.
Runs on the engine KOVA_E2E_ENGINE names."""

import http.client
import os
import smtplib
import socket
import subprocess
import unittest

from kova_service import BIN_DIR, KovaService, StartFailed, free_port, queue_inserts_refused, wait_for

MESSAGE = b"From: a@example.com\r\nTo: b@example.com\r\nSubject: check\r\n\r\nbody\r\n"


def http_get(port, path):
    """Status and body of one GET on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read().decode()
    finally:
        conn.close()


def send_one(port):
    """The reply code to the message's data (250 stored, 451 not)."""
    with smtplib.SMTP("127.0.0.1", port, timeout=150) as s:
        s.ehlo("client.example")
        try:
            s.sendmail("a@example.com", ["b@example.com"], MESSAGE)
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code


class SettingsFileChecks(unittest.TestCase):
    def service(self, **file_settings):
        svc = KovaService(file_settings=file_settings)
        self.addCleanup(svc.cleanup)
        return svc

    def test_mistakes_are_reported_and_the_start_refused(self):
        svc = self.service(**{"IO Threads": "abc", "SMTP Idle Timeout": "-5",
                              "Smart Hots": "relay.example.org:25"})
        with open(svc.conf, "a") as f:
            f.write("# a comment\n; another\n\nthis line is no setting\n")
        expected = ['"IO Threads" must be a whole number from 0 to 64, not "abc"',
                    '"SMTP Idle Timeout" must be a whole number from 1 to 86400, not "-5"',
                    "not a setting (Name=Value) nor a comment ('#' or ';'): \"this line is no setting\""]
        check = svc.admin_run("check")
        self.assertEqual(check.returncode, 1, check.stdout + check.stderr)
        for text in expected:
            self.assertIn(text, check.stdout)
        self.assertIn('warning: unknown setting "Smart Hots", ignored (did you mean "Smart Host"?)',
                      check.stdout)
        self.assertIn(svc.conf + ":", check.stdout)

        # The sender reads the same file and refuses it the same way.
        sender = subprocess.run([os.path.join(BIN_DIR, "veduvudaz"), "-cid",
                                 "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "-send", "-config", svc.conf],
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(sender.returncode, 0)
        self.assertIn('"IO Threads" must be a whole number', sender.stderr)

        with self.assertRaises(StartFailed) as failed:
            svc._launch(None)
        said = str(failed.exception)
        self.assertIn("cannot start: the settings file has errors", said)
        for text in expected:
            self.assertIn(text, said)

    def test_unknown_name_only_warns_and_the_service_starts(self):
        svc = self.service(**{"Smart Hots": "relay.example.org:25"})
        check = svc.admin_run("check")
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn('did you mean "Smart Host"?', check.stdout)
        svc.start()
        self.assertIn('warning: unknown setting "Smart Hots"', svc.stderr_text())
        self.assertIn('unknown setting "Smart Hots"', svc.activity_log())

    def test_database_settings_are_checked(self):
        svc = self.service()
        self.assertEqual(svc.admin_run("check").returncode, 0)
        svc.admin("set-global", "ShareSendLimit", "many")
        svc.execute_sql("UPDATE SmtpConfig SET s_attr_value = 'abc' WHERE s_attr_name = 'ServerPort'")
        check = svc.admin_run("check")
        self.assertEqual(check.returncode, 1, check.stdout + check.stderr)
        self.assertIn('database: error: GlobalConfig ShareSendLimit must be a whole number, 0 or more, '
                      'not "many"', check.stdout)
        self.assertIn('database: error: the setting ServerPort takes an integer, not "abc"', check.stdout)

    def test_settings_show_the_value_in_effect_and_its_source(self):
        svc = self.service(**{"Smart Host Password": "hunter2", "Sender Connections": "8"})
        svc.admin("set-smtp", "AuthLoginPwd", "secret")
        lines = svc.admin("settings").splitlines()
        self.assertIn("file\tSender Connections\t8\tfile", lines)
        self.assertIn("file\tSender Batch\t500\tdefault", lines)
        self.assertIn("file\tSmart Host Password\t(set)\tfile", lines)
        self.assertIn("file\tConn String\t(set)\tfile", lines)
        self.assertIn("smtp\tServerIP\t127.0.0.1\tdatabase", lines)
        self.assertIn("smtp\tAuthLoginPwd\t(set)\tdatabase", lines)
        self.assertIn("smtp\tMaxMessageSize\t(built in)\tdefault", lines)
        text = "\n".join(lines)
        self.assertNotIn("hunter2", text)
        self.assertNotIn("secret", text)


class HealthAndStatus(unittest.TestCase):
    def test_healthz_is_503_while_mail_cannot_be_stored_and_200_after(self):
        metrics_port = free_port()
        svc = KovaService(file_settings={"Metrics Address": "127.0.0.1:%d" % metrics_port})
        self.addCleanup(svc.cleanup)
        svc.start()
        self.assertEqual(http_get(metrics_port, "/healthz"), (200, "ok\n"))
        with queue_inserts_refused(svc):
            self.assertEqual(send_one(svc.port), 451)
            status, body = http_get(metrics_port, "/healthz")
            self.assertEqual(status, 503, body)
            self.assertIn("storing mail failed", body)
        self.assertEqual(send_one(svc.port), 250)
        self.assertEqual(http_get(metrics_port, "/healthz"), (200, "ok\n"))

    def test_a_metrics_address_in_use_stops_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            svc = KovaService(file_settings={"Metrics Address": address})
            self.addCleanup(svc.cleanup)
            svc.admin("set-smtp", "ServerPort", str(free_port()))
            with self.assertRaises(StartFailed) as failed:
                svc._launch(None)
        self.assertIn("cannot open the metrics endpoint on %s" % address, str(failed.exception))
        self.assertIn('see "Metrics Address"', str(failed.exception))

    def test_status_exit_codes_follow_the_service(self):
        svc = KovaService()
        self.addCleanup(svc.cleanup)
        down = svc.admin_run("status")
        self.assertEqual(down.returncode, 1, down.stderr)
        self.assertIn("service:         not running", down.stdout)
        svc.start()
        up = svc.admin_run("status")
        self.assertEqual(up.returncode, 0, up.stderr)
        self.assertIn("running (pid %d)" % svc.proc.pid, up.stdout)
        self.assertIn("senders running: 0\n", up.stdout)
        svc.stop()
        self.assertTrue(wait_for(lambda: svc.admin_run("status").returncode == 1, timeout=30),
                        "status still exits 0 after the service stopped")


class InstanceSemaphores(unittest.TestCase):
    def test_names_follow_the_program_folder_and_a_run_as_root_leaves_them_to_its_owner(self):
        svc = KovaService()
        self.addCleanup(svc.cleanup)
        # Without the fixture's own names the service and the tool derive them.
        with open(svc.conf) as f:
            lines = [line for line in f if not line.startswith(("Share Send Limit=", "Sender Stop Prefix="))]
        with open(svc.conf, "w") as f:
            f.writelines(lines)
        shown = {}
        for line in svc.admin("settings").splitlines():
            table, name, value, source = line.split("\t")
            if table == "file":
                shown[name] = (value, source)
        share, source = shown["Share Send Limit"]
        self.assertEqual(source, "default")
        self.assertRegex(share, r"^/ShareSendLimit_[0-9a-f]{16}$")
        self.assertRegex(shown["Sender Stop Prefix"][0], r"^/KM4_SMTPS_STOP_[0-9a-f]{16}_$")
        # The cleanup removes what a killed service would leave.
        svc.semaphores["Share Send Limit"] = share
        svc.stop_prefix = shown["Sender Stop Prefix"][0]

        other = KovaService()
        self.addCleanup(other.cleanup)
        other_share = [line for line in other.admin("settings").splitlines()
                       if line.startswith("file\tShare Send Limit\t")]
        self.assertEqual(len(other_share), 1)
        self.assertNotIn(share, other_share[0], "two program folders share one semaphore name")

        as_root = os.geteuid() == 0
        if as_root:
            # The folder of a service account; this run as root must not take the names from it.
            os.chown(svc.folder, 65534, 65534)
        svc.start()
        for name in (share, svc.command_event):
            path = "/dev/shm/sem." + name[1:]
            self.assertTrue(os.path.exists(path), path)
            if as_root:
                self.assertEqual(os.stat(path).st_uid, 65534, "%s stays root's" % path)
        svc.stop()
        self.assertFalse(os.path.exists("/dev/shm/sem." + share[1:]), "a clean stop leaves the semaphore")


if __name__ == "__main__":
    unittest.main()
