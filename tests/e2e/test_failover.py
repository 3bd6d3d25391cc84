"""A PostgreSQL failover under SMTP load: the service's connection string names a primary
and its synchronous standby (libpq's multi-host form, read-write sessions only); the
primary is ended at once, as a crash would end it, and the standby is promoted while
clients keep handing over mail.

What must hold: every message answered 250 has exactly its queue rows on the new primary
(one per recipient, its record byte for byte), nothing refused has rows, nothing has rows
twice, and the service takes mail again after the promotion without a restart. The
test prints how many answers were temporary failures meanwhile and how long it was from
the primary's end to the first 250 after the promotion. How many temporary failures there
are depends on the moment of the end: a commit in flight then waits for the database to
tell its outcome (which only the promoted standby can), and the messages behind it wait
with it; with none in flight, every message gets 451 until the promotion.

Afterwards the service starts again with the first host of its string gone and its sender
delivers every acknowledged message once per recipient; the password in the string shows
nowhere (logs, kova-admin's output), and kova-admin check warns of a multi-host string
that may land on a standby.

PostgreSQL only: SQLite has no server to fail over."""
import os
import smtplib
import subprocess
import threading
import time
import unittest
import uuid

from exactly_once import (ACKED, REFUSED, UNKNOWN, DeliveringService, Handed, Ledger, check, check_stored,
                          new_test_id, plain_message)
from kova_service import BIN_DIR, ENGINE, wait_for
from pg_cluster import PrivateCluster

CLIENTS = 3
RECIPIENTS = 2
# How much mail goes through before the primary ends, and after the promotion; the load
# goes on for AFTER_SECONDS at least after the promotion.
TAKEN_BEFORE = 30
TAKEN_AFTER = 30
AFTER_SECONDS = 2.0
# Each client's pause between messages: a promoted standby without a standby of its own
# commits far faster than before, and everything taken is delivered afterwards.
PAUSE = 0.05
# How long the clients find no primary before the standby is promoted.
GAP_SECONDS = 2.0
# Longer than the service's longest wait for an answer from the database.
REPLY_TIMEOUT = 150


def multi_host(primary, standby, password):
    """libpq's multi-host connection string naming both servers: only a server that takes
    writes is accepted, so a standby is passed over until it is promoted. The servers trust
    local connections and never ask for the password: it is there to be looked for in
    everything the programs write."""
    return ("host=%s,%s port=%d,%d user=kova password=%s dbname=postgres target_session_attrs=read-write"
            % (primary.folder, standby.folder, primary.port, standby.port, password))


def files_holding(folder, secret, but=()):
    """The files under folder whose bytes hold secret, except the paths in but."""
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if path in but:
                continue
            try:
                with open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


class SmtpClients:
    """Client threads, each handing over new messages with smtplib, one after another, on
    a session it opens again after any failure; every message and its answer go to the
    ledger."""

    def __init__(self, port, ledger, campaign_id):
        self.port = port
        self.ledger = ledger
        self.campaign_id = campaign_id
        self.stopping = threading.Event()
        self.errors = []
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(CLIENTS)]

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def _new_message(self):
        test_id = new_test_id("failover")
        rcpts = ["%s-%d@example.com" % (test_id, k) for k in range(RECIPIENTS)]
        content = plain_message(test_id, self.campaign_id,
                                extra_headers=b"Message-ID: <%s@client.example>\r\n" % test_id.encode(),
                                body=b"body of " + test_id.encode() + b" " + uuid.uuid4().hex.encode() + b"\r\n")
        return self.ledger.add(Handed("smtp", test_id, rcpts, content))

    def _send(self, session, h):
        """The message's final answer into h; False when the session is to be opened again."""
        whole = False
        try:
            code, text = session.mail("sender@example.com")
            if code != 250:
                h.answer(REFUSED, "%d %s" % (code, text.decode(errors="replace")))
                return False
            for rcpt in h.recipients:
                code, text = session.rcpt(rcpt)
                if code != 250:
                    h.answer(REFUSED, "%d %s" % (code, text.decode(errors="replace")))
                    return False
            code, text = session.docmd("DATA")
            if code != 354:
                h.answer(REFUSED, "%d %s" % (code, text.decode(errors="replace")))
                return False
            # The content ends with CR LF and holds no line starting with a dot.
            session.send(h.content + b".\r\n")
            whole = True
            code, text = session.getreply()
        except (OSError, smtplib.SMTPException) as e:
            h.answer(UNKNOWN if whole else REFUSED, "no answer: %r" % e)
            return False
        if code == 250:
            h.answer(ACKED)
            return True
        h.answer(REFUSED, "%d %s" % (code, text.decode(errors="replace")))
        return False

    def _run(self):
        session = None
        try:
            while not self.stopping.is_set():
                try:
                    if session is None:
                        session = smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.example",
                                               timeout=REPLY_TIMEOUT)
                        session.ehlo()
                except (OSError, smtplib.SMTPException) as e:
                    self.errors.append("connect: %r" % e)
                    session = None
                    self.stopping.wait(0.2)
                    continue
                if not self._send(session, self._new_message()):
                    self._close(session)
                    session = None
                    # A refused or broken session waits a little before it knocks again.
                    self.stopping.wait(0.1)
                self.stopping.wait(PAUSE)
        finally:
            self._close(session)

    @staticmethod
    def _close(session):
        if session is not None:
            try:
                session.close()
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(REPLY_TIMEOUT + 30)
        if any(thread.is_alive() for thread in self.threads):
            raise AssertionError("an SMTP client did not end within %d s" % (REPLY_TIMEOUT + 30))


def answered_after(handed, moment, outcome=ACKED):
    return [h for h in handed if h.outcome == outcome and h.ended is not None and h.ended >= moment]


class Failover(unittest.TestCase):
    def test_no_acknowledged_message_is_lost_across_a_promotion(self):
        if ENGINE != "postgresql":
            self.skipTest("a failover needs a database server; SQLite is a file in the service's folder")
        started = time.monotonic()
        primary = PrivateCluster(sync_standby=True)
        self.addCleanup(primary.cleanup)
        standby = primary.standby()
        self.addCleanup(standby.cleanup)
        password = "failover-pw-" + uuid.uuid4().hex
        conninfo = multi_host(primary, standby, password)

        # The database is made on the primary and reaches the standby by replication; the
        # service, its sender and kova-admin all get the multi-host string. The campaign is
        # off until the failover is over: no sender takes rows away before the queue is read.
        d = DeliveringService(raw=True, campaigns_off=True, pg_server=primary.conninfo,
                              route_database=lambda single: conninfo + " dbname=" + single.rsplit("dbname=", 1)[1])
        svc = d.svc
        self.addCleanup(d.cleanup)
        # The database goes with the clusters' folders: the primary that made it is gone.
        self.addCleanup(setattr, svc, "database", None)
        campaign_id = d.campaign_id
        svc.start()

        ledger = Ledger()
        load_began = time.monotonic()
        clients = SmtpClients(svc.port, ledger, campaign_id).start()
        try:
            if not wait_for(lambda: ledger.count(ACKED) >= TAKEN_BEFORE, timeout=60, interval=0.1):
                self.fail("only %d messages taken in 60 s before the failover:\n%s"
                          % (ledger.count(ACKED), svc.log_text("SysErr")[-2000:]))
            lost_at = time.monotonic()
            primary.stop_immediately()
            gone_at = time.monotonic()
            time.sleep(GAP_SECONDS)
            promotion_began = time.monotonic()
            standby.promote()
            promoted_at = time.monotonic()
            if not wait_for(lambda: len(answered_after(ledger.all(), promoted_at)) >= TAKEN_AFTER,
                            timeout=90, interval=0.1):
                self.fail("only %d messages taken in 90 s after the promotion:\n%s"
                          % (len(answered_after(ledger.all(), promoted_at)), svc.log_text("SysErr")[-3000:]))
            time.sleep(max(0.0, promoted_at + AFTER_SECONDS - time.monotonic()))
        finally:
            clients.stop()
        self.assertIsNone(svc.proc.poll(), "the service ended during the failover")

        handed = ledger.all()
        temporary = [h for h in handed if h.outcome == REFUSED and h.detail[:1] == "4"]
        other_refusals = [h for h in handed if h.outcome == REFUSED and h.detail[:1] != "4"]
        # No server takes writes between the primary's end and the promotion: a 250 then can
        # only be the late answer to a commit the primary confirmed before its end.
        in_gap = [h for h in answered_after(handed, gone_at) if h.ended < promotion_began]
        first_after = min(h.ended for h in answered_after(handed, promotion_began))
        print("failover: %d messages, %d taken, %d temporary failures (4xx), %d other refusals, %d without "
              "answer" % (len(handed), ledger.count(ACKED), len(temporary), len(other_refusals),
                          ledger.count(UNKNOWN)))
        print("failover: primary lost to promotion done %.2f s; primary lost to first 250 after the promotion "
              "%.2f s; %d answered 250 between the primary's end and the promotion"
              % (promoted_at - lost_at, first_after - lost_at, len(in_gap)))
        codes = sorted({h.detail[:3] for h in temporary})
        print("failover: temporary answers %s" % (", ".join(codes) or "none"))

        # Everything is read back from the new primary through the multi-host string.
        rows = svc.queue_rows()
        report = check_stored(svc, handed)
        print("failover: %d queue rows; %s" % (len(rows), report.summary()))
        if not report.ok:
            self.fail("%s\n%s" % (report.text(), svc.log_text("SysErr")[-3000:]))
        self.assertEqual([h.detail for h in other_refusals], [],
                         "only temporary failures are expected during a failover")
        self.assertEqual(len(rows), len({(r.cno, r.recipient, r.msgid) for r in rows}), "a queue row twice")
        self.assertEqual(standby.psql("SELECT pg_is_in_recovery()"), "f")

        # The service starts again with the first host of its string gone, and its sender
        # (polled for at once after a start, else every 30 s) reads the same rows from the
        # new primary and delivers each acknowledged message once per recipient.
        failover_done = time.monotonic()
        svc.admin("resume", campaign_id)
        self.assertEqual(svc.stop(timeout=60), 0, "the service did not stop cleanly: " + svc.stderr_text()[-2000:])
        svc.start()
        deliveries = d.wait_drained(ledger.units(), timeout=120, quiet=2.0, stalled=30.0)
        delivered = check(handed, deliveries, d.line_ends)
        print("failover: delivered after the failover: %s" % delivered.summary())
        print("failover: run time %.1f s (clusters and service %.1f s, load and failover %.1f s, delivery %.1f s)"
              % (time.monotonic() - started, load_began - started, failover_done - load_began,
                 time.monotonic() - failover_done))
        if not delivered.ok:
            self.fail("%s\n%s" % (delivered.text(), d.diagnostics()))

        checked = svc.admin_run("check")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        shown = svc.admin_run("settings")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for what, text in (("check", checked.stdout + checked.stderr), ("settings", shown.stdout + shown.stderr)):
            self.assertNotIn(password, text, "kova-admin %s shows the database password" % what)
        self.assertEqual(files_holding(svc.folder, password, but=(svc.conf,)), [],
                         "the database password was written outside the settings file")
        self.assertNotIn("warning", checked.stdout)

        # The same string without the read-write demand: the check still passes, with a warning.
        with open(svc.conf) as f:
            text = f.read()
        any_host = os.path.join(svc.folder, "any-host.conf")
        with open(any_host, "w") as f:
            f.write(text.replace(" target_session_attrs=read-write", ""))
        warned = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", any_host, "check"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(warned.returncode, 0, warned.stdout + warned.stderr)
        self.assertIn("database: warning: the connection string names 2 hosts without "
                      "target_session_attrs=read-write", warned.stdout)
        self.assertNotIn(password, warned.stdout + warned.stderr)

if __name__ == "__main__":
    unittest.main()
