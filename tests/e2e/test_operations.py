"""Front-end commands and the sender launcher through the running service."""
import os
import smtplib
import unittest

from kova_service import BIN_DIR, NO_CAMPAIGN, KovaService, wait_for

FAKE_SENDER = os.path.join(BIN_DIR, "fake_sender")
MESSAGE = b"From: a@example.com\r\nTo: b@example.com\r\nSubject: hi\r\n\r\nbody"


def ehlo_features(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
        s.ehlo("client.example")
        return dict(s.esmtp_features)


class FrontEndCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService().start()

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

    def test_command_prints_the_event_row_it_produced(self):
        out = self.svc.admin("command", "SMTP_SET_CONFIG")
        self.assertIn("\tConfig\t1\tSMTP 설정 정보가 적용되었습니다.\tThe SMTP settings were applied.\n", out)


class SenderLaunch(unittest.TestCase):
    def test_campaign_with_queued_mail_gets_one_sender_asked_to_stop_at_service_stop(self):
        # The test sender is built with the tests: without it this test cannot run.
        self.assertTrue(os.access(FAKE_SENDER, os.X_OK), FAKE_SENDER + " is not built")
        svc = KovaService(file_settings={"Sender Program": FAKE_SENDER})
        records = os.path.join(svc.folder, "senders")
        os.makedirs(records)
        try:
            svc.start(env_extra={"FAKE_SENDER_DIR": records, "FAKE_SENDER_LIFETIME_MS": "120000"})
            with smtplib.SMTP("127.0.0.1", svc.port, timeout=10) as s:
                s.ehlo("client.example")
                s.mail("a@example.com")
                s.rcpt("b@example.com")
                code, reply = s.data(MESSAGE + b"\r\n")
                self.assertEqual(code, 250, reply)
            rows = wait_for(svc.queue_rows)
            self.assertEqual(len(rows), 1, rows)
            self.assertTrue(svc.stored_message(rows[0]).endswith(b"\r\n" + MESSAGE + b"\r\n"))

            # The first sender poll runs 5 s after start, later polls every 30 s.
            def ready_runs():
                runs = []
                for name in os.listdir(records):
                    if not name.endswith(".run"):  # written as .tmp, renamed when whole
                        continue
                    with open(os.path.join(records, name)) as f:
                        if "\nready\n" in f.read():
                            runs.append(name)
                return runs

            runs = wait_for(ready_runs)
            self.assertEqual(len(runs), 1, runs)
            path = os.path.join(records, runs[0])
            with open(path) as f:
                text = f.read()
            # The sender's -cid names the very folder the message was stored in.
            self.assertIn("arg=-cid\narg=" + NO_CAMPAIGN + "\n", text)
            self.assertTrue(os.path.isfile(os.path.join(svc.folder, "Campaign", NO_CAMPAIGN, "messages.mqe")))
            self.assertEqual(svc.stop(), 0)
            with open(path) as f:
                self.assertIn("stopped", f.read())
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
