"""Faults around the intake, checked end to end with the exactly-once checker: a COMMIT
whose answer is lost (or which never reaches the server), PostgreSQL restarted under
load, a stop while the database is locked with the lock let go right at the stop's
bound, and a secure-PDF job whose copies cannot be stored after the first batch.

What must hold every time: every message the client was told is taken is in the queue
(or delivered) once per recipient, byte for byte; no message the client was refused is
there; a message without an answer is there at most once."""
import glob
import os
import time
import unittest

from exactly_once import (ACKED, REFUSED, DeliveringService, Handed, Ledger, SmtpClient, SmtpLoad, check,
                          check_stored, new_pdf_job, new_test_id, plain_message, send_pdf_job,
                          send_xdata_batch)
from kova_service import ENGINE, KovaService, postgres_server, wait_for
from pg_cluster import PrivateCluster
from pg_proxy import PgProxy

FAILED_COPY = "Failed adding into the queue."
NEEDS_SERVER = "%s needs a database server; SQLite is a file in the service's folder"


def switch_campaigns_on(svc):
    svc.execute_sql("UPDATE Campaign SET c_on = 1 WHERE c_type = 2 AND c_on = 0")


def answer_label(h):
    if h.outcome == ACKED:
        return "250"
    if h.outcome == REFUSED:
        return h.detail[:3] if h.detail[:3].isdigit() else "cut off before the final dot"
    return "no answer"


class Fixture(unittest.TestCase):
    def delivering(self, **args):
        d = DeliveringService(**args)
        self.addCleanup(d.cleanup)
        return d

    def assert_report(self, d, report, title):
        print("%s: %s" % (title, report.summary()))
        if not report.ok:
            self.fail("%s\n%s\n%s" % (title, report.text(), d.diagnostics() if d else ""))

    def wait_queued(self, d, count, timeout=120):
        rows = wait_for(lambda: len(d.queued()) >= count and d.queued(), timeout=timeout, interval=0.3)
        return rows or []


class LostCommitAnswers(Fixture):
    """The service's database connection goes through a proxy that cuts it at the COMMIT of
    queue rows: "after" the server committed (the answer is lost), or "before" the COMMIT
    reached it (the server rolls back)."""

    def setUp(self):
        if ENGINE != "postgresql":
            self.skipTest(NEEDS_SERVER % "cutting the connection at a COMMIT")
        self.proxy = PgProxy(postgres_server())
        self.addCleanup(self.proxy.close)

    def service(self):
        d = self.delivering(campaigns_off=True, route_database=self.proxy.conninfo)
        d.svc.start()
        return d

    def test_smtp_messages_while_commits_are_cut(self):
        # (mode of the cuts, whether every message must still get 250)
        for mode, all_taken in (("after", True), ("before", False)):
            with self.subTest(mode):
                d = self.service()
                ledger = Ledger()
                client = SmtpClient(d.svc.port)
                self.proxy.arm([mode] * 8, every=2)
                for i in range(16):
                    test_id = new_test_id("cut")
                    h = ledger.add(Handed("smtp", test_id, ["%s-%d@example.com" % (test_id, k) for k in range(2)],
                                          plain_message(test_id, d.campaign_id)))
                    client.send(h)
                client.close()
                self.proxy.disarm()
                cuts = self.proxy.cut_count(mode)
                handed = ledger.all()
                answers = [h.outcome for h in handed]
                print("cut %s %d COMMITs: %d answered 250, %d refused, %d without answer"
                      % (mode, cuts, answers.count(ACKED), answers.count(REFUSED),
                         len(answers) - answers.count(ACKED) - answers.count(REFUSED)))
                self.assertGreaterEqual(cuts, 4, "the proxy cut too few COMMITs for the test to mean anything")
                # Whatever went on, the queue holds the rows of exactly the messages taken.
                time.sleep(2)  # a late retry would show
                report = check_stored(d.svc, handed)
                self.assert_report(d, report, "rows after COMMITs cut %s" % mode)
                if all_taken:
                    self.assertEqual([(h.test_id, h.detail) for h in handed if h.outcome != ACKED], [],
                                     "a message whose rows committed was not answered 250")
                    self.assertEqual(len(d.queued()), 32)
                switch_campaigns_on(d.svc)
                deliveries = d.wait_drained(ledger.units())
                self.assert_report(d, check(handed, deliveries, d.line_ends), "delivered after COMMITs cut %s" % mode)

    def test_xdata_batch_whose_commit_is_cut(self):
        d = self.service()
        ledger = Ledger()
        total = 0
        for mode, size in (("after", 1500), ("before", 300)):
            batch = []
            for _ in range(size):
                test_id = new_test_id("xcut")
                batch.append(ledger.add(Handed("xdata", test_id, [test_id + "@example.com"],
                                               plain_message(test_id, d.campaign_id))))
            self.proxy.arm([mode])
            cuts = self.proxy.cut_count(mode)
            send_xdata_batch(d.svc.port, batch)
            self.assertEqual([h.outcome for h in batch], [ACKED] * size, batch[0].detail)
            total += size
            rows = self.wait_queued(d, total)
            self.assertTrue(wait_for(lambda: self.proxy.cut_count(mode) > cuts, timeout=30),
                            "the batch's COMMIT was not cut")
            time.sleep(3)  # a second queueing of the batch would show
            self.proxy.disarm()
            rows = d.queued()
            print("XDATA batch of %d, COMMIT cut %s: %d rows" % (size, mode, len(rows)))
            self.assert_report(d, check_stored(d.svc, ledger.all()), "XDATA rows, COMMIT cut %s" % mode)
            self.assertEqual(len(rows), total)


class DatabaseRestart(Fixture):
    def test_postgresql_restarted_fast_under_smtp_load(self):
        if ENGINE != "postgresql":
            self.skipTest(NEEDS_SERVER % "restarting the database server")
        cluster = PrivateCluster()
        self.addCleanup(cluster.cleanup)
        d = self.delivering(pg_server=cluster.conninfo)
        d.svc.start()
        ledger = Ledger()
        load = SmtpLoad(d.svc.port, ledger, d.campaign_id, sessions=3, pause=0.02).start()
        try:
            for n in range(3):
                before = ledger.count(ACKED)
                self.assertTrue(wait_for(lambda: ledger.count(ACKED) >= before + 20, timeout=120),
                                "mail stopped flowing (restart %d)\n%s" % (n, d.diagnostics()))
                cluster.restart("fast")
            after = ledger.count(ACKED)
            self.assertTrue(wait_for(lambda: ledger.count(ACKED) >= after + 20, timeout=120),
                            "mail did not flow again after the last restart\n" + d.diagnostics())
        finally:
            load.stop()
        handed = ledger.all()
        deliveries = d.wait_drained(ledger.units())
        print("answers: %d 250, %d refused, %d without answer" % (
            ledger.count(ACKED), ledger.count(REFUSED), len(handed) - ledger.count(ACKED) - ledger.count(REFUSED)))
        self.assert_report(d, check(handed, deliveries, d.line_ends), "PostgreSQL restarted 3 times")


class StopAtTheBound(Fixture):
    STOP_BOUND = 20.0  # how long a stop waits for the answers of waiting clients

    def test_stop_while_locked_lock_released_at_the_bound(self):
        # Seconds from the bound at which the lock is let go: right at it, where the rows'
        # commit and the stop's refusal of the clients still waiting meet.
        for offset in (0.0,):
            with self.subTest(offset=offset):
                svc = KovaService()
                self.addCleanup(svc.cleanup)
                svc.start()
                ledger = Ledger()
                client = SmtpClient(svc.port)
                for _ in range(3):
                    test_id = new_test_id("warm")
                    client.send(ledger.add(Handed("smtp", test_id, [test_id + "@example.com"],
                                                  plain_message(test_id))))
                client.close()
                lock = svc.hold_queue_lock()
                load = SmtpLoad(svc.port, ledger, None, sessions=4, per_session=3)
                try:
                    load.start()
                    time.sleep(2)  # the sessions wait for their answers
                    stop_asked = time.monotonic()
                    svc.request_stop()
                    time.sleep(max(0.0, stop_asked + self.STOP_BOUND + offset - time.monotonic()))
                finally:
                    lock.release()
                    ended = wait_for(lambda: svc.proc.poll() is not None, timeout=60)
                    load.stop()
                if not ended:
                    svc.stop(timeout=120)
                handed = ledger.all()
                codes = [answer_label(h) for h in handed if h.began >= stop_asked - 2.5]
                print("lock released %+.1f s from the bound: answers %s"
                      % (offset, ", ".join("%s x%d" % (c, codes.count(c)) for c in sorted(set(codes)))))
                self.assert_report(None, check_stored(svc, handed), "stop at the bound %+.1f s" % offset)
                self.assertTrue(ended, "the stop did not end")


class SecurePdfStoreFailsPartWay(Fixture):
    RECIPIENTS = 200
    FIRST = 64  # copies stored before the store fails

    def refuse_after_first_copies(self, svc):
        """From now, the database takes the next FIRST queue rows and refuses every one
        after them with an error, until allow_rows()."""
        if svc.engine == "sqlite":
            svc.execute_sql("CREATE TABLE e2e_copies (n INTEGER NOT NULL); INSERT INTO e2e_copies VALUES (0);"
                            "CREATE TRIGGER e2e_refuse_rows BEFORE INSERT ON SendQueue BEGIN "
                            "SELECT RAISE(ABORT, 'the queue refuses rows') WHERE (SELECT n FROM e2e_copies) >= %d; "
                            "UPDATE e2e_copies SET n = n + 1; END;" % self.FIRST)
        else:
            svc.execute_sql("CREATE TABLE e2e_copies (n INTEGER NOT NULL); INSERT INTO e2e_copies VALUES (0);"
                            "CREATE FUNCTION e2e_refuse_rows() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                            "IF (SELECT n FROM e2e_copies) >= %d THEN RAISE EXCEPTION 'the queue refuses rows'; "
                            "END IF; UPDATE e2e_copies SET n = n + 1; RETURN NEW; END$$;"
                            "CREATE TRIGGER e2e_refuse_rows BEFORE INSERT ON SendQueue "
                            "FOR EACH ROW EXECUTE FUNCTION e2e_refuse_rows();" % self.FIRST)

    def allow_rows(self, svc):
        if svc.engine == "sqlite":
            svc.execute_sql("DROP TRIGGER e2e_refuse_rows; DROP TABLE e2e_copies;")
        else:
            svc.execute_sql("DROP TRIGGER e2e_refuse_rows ON SendQueue; DROP FUNCTION e2e_refuse_rows();"
                            "DROP TABLE e2e_copies;")

    def job_files(self, svc):
        return glob.glob(os.path.join(svc.folder, "SecurePDF", "*.pdat"))

    def test_job_goes_on_with_the_copies_left(self):
        # (case, whether the service is restarted while the store fails)
        for case, restart in (("the store recovers while the service runs", False),
                              ("the service is restarted while the store fails", True)):
            with self.subTest(case):
                d = self.delivering()
                svc = d.svc
                svc.start()
                ledger = Ledger()
                self.refuse_after_first_copies(svc)
                h, body = new_pdf_job(ledger, d.campaign_id, self.RECIPIENTS)
                send_pdf_job(svc.port, h, body)
                self.assertEqual((h.outcome, h.detail), (ACKED, None))
                refused = wait_for(lambda: "the queue refuses rows" in svc.log_text("SysErr"), timeout=180)
                self.assertTrue(refused, "the store never failed\n" + d.diagnostics())
                # Every copy after the first ones has been tried and refused (each failed copy
                # gets its line), so the job's first pass is over, or close to it.
                wait_for(lambda: svc.activity_log().count(FAILED_COPY) >= self.RECIPIENTS - self.FIRST,
                         timeout=60)
                time.sleep(1)
                self.assertEqual(len(self.job_files(svc)), 1,
                                 "the job's file is gone while copies of it are still refused\n" + d.diagnostics())
                if restart:
                    svc.stop()
                    self.allow_rows(svc)
                    svc.start()
                else:
                    self.allow_rows(svc)
                deliveries = d.wait_drained(self.RECIPIENTS, timeout=240, stalled=60)
                self.assert_report(d, check(ledger.all(), deliveries, d.line_ends), case)
                self.assertTrue(wait_for(lambda: not self.job_files(svc), timeout=30),
                                "the job's file is left after every copy was stored")


if __name__ == "__main__":
    unittest.main()
