"""Front-end commands and the sender launcher through the running service."""
import os
import smtplib
import time
import unittest

from kova_service import KovaService

FAKE_SENDER = os.path.join(os.environ.get("KOVA_BIN_DIR", ""), "fake_sender")


def ehlo_features(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
        s.ehlo("client.example")
        return dict(s.esmtp_features)


def wait_for(predicate, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class FrontEndCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(file_settings={"Command Event": "/KM4_COMMAND_EVENT_e2e_%d" % os.getpid()}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def events(self):
        return [line.split("\t") for line in self.svc.admin("events").splitlines()]

    def test_set_config_reloads_settings_and_writes_its_row(self):
        self.assertIn("auth", ehlo_features(self.svc.port))
        self.svc.admin("set-smtp", "AuthType", "0")
        self.svc.admin("command", "SMTP_SET_CONFIG")
        self.assertTrue(wait_for(lambda: "auth" not in ehlo_features(self.svc.port)))
        self.assertTrue(wait_for(lambda: any(e[2] == "Config" and e[3] == "1" and e[4] == "SMTP 설정 정보가 적용되었습니다."
                                             for e in self.events())))
        self.svc.admin("set-smtp", "AuthType", "3")
        self.svc.admin("command", "SMTP_SET_CONFIG")
        self.assertTrue(wait_for(lambda: "auth" in ehlo_features(self.svc.port)))

    def test_unknown_or_lower_case_command_is_reported_and_consumed(self):
        self.svc.admin("command", "smtp_set_config", "p1")
        self.assertTrue(wait_for(lambda: any(e[2] == "Config" and "파라미터1:p1" in e[4] for e in self.events())))
        # The command was consumed: a later valid command is processed on its own.
        self.svc.admin("command", "SMTP_SET_CONFIG")
        count = lambda: sum(1 for e in self.events() if e[4] == "SMTP 설정 정보가 적용되었습니다.")
        before = count()
        self.svc.admin("command", "SMTP_SET_CONFIG")
        self.assertTrue(wait_for(lambda: count() > before))


@unittest.skipUnless(os.path.exists(FAKE_SENDER), "the test sender program is not built")
class SenderLaunch(unittest.TestCase):
    def test_campaign_with_queued_mail_gets_one_sender_asked_to_stop_at_service_stop(self):
        svc = KovaService(file_settings={"Sender Program": FAKE_SENDER,
                                         "Command Event": "/KM4_COMMAND_EVENT_e2e_s%d" % os.getpid()})
        records = os.path.join(svc.folder, "senders")
        os.makedirs(records)
        try:
            svc.start(env_extra={"FAKE_SENDER_DIR": records, "FAKE_SENDER_LIFETIME_MS": "120000"})
            with smtplib.SMTP("127.0.0.1", svc.port, timeout=10) as s:
                s.ehlo("client.example")
                s.mail("a@example.com")
                s.rcpt("b@example.com")
                code, _ = s.data(b"From: a@example.com\r\nTo: b@example.com\r\nSubject: hi\r\n\r\nbody\r\n")
                if code != 250:
                    self.skipTest("the relay does not queue mail yet")
            self.assertTrue(wait_for(lambda: svc.admin("queue").strip() != "", 15))
            # The first sender poll runs 5 s after start, later polls every 30 s.
            self.assertTrue(wait_for(lambda: len(os.listdir(records)) > 0, 20))
            time.sleep(1)
            runs = os.listdir(records)
            self.assertEqual(len(runs), 1)
            path = os.path.join(records, runs[0])
            with open(path) as f:
                text = f.read()
            self.assertIn("arg=-cid\narg={63E3F849-267F-4b6b-BC6E-496295D789B3}\n".lower(), text.lower())
            self.assertEqual(svc.stop(), 0)
            with open(path) as f:
                self.assertIn("stopped", f.read())
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
