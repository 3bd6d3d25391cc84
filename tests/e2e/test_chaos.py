"""A chaos run: steady mail through SMTP, XDATA and database rows while the service is
killed (SIGKILL) and started again, stopped and started, its sender asked to stop, and (on
PostgreSQL, a private cluster) the database server restarted, at random moments. After a
quiet drain, every message the clients were told is taken has arrived exactly once per
recipient, byte for byte; nothing refused has arrived; nothing arrived twice.

KOVA_CHAOS_SECONDS  how long the chaos lasts (default 120); scripts/chaos.sh runs it longer
KOVA_CHAOS_SEED     the seed of the moments and the faults (default: a new one, printed)
KOVA_CHAOS_FAULTS   the faults to choose from, separated by commas (default: all but
                    kill-sender): kill (SIGKILL of the service, then a start), restart (stop
                    and start), stop-sender (the sender's stop request), pg-restart (a fast
                    restart of PostgreSQL, on that engine only), kill-sender (SIGKILL of the
                    sender). A sender killed between the smart host's 250 and its result's
                    commit delivers that message again (an SMTP client cannot know): with
                    kill-sender, duplicates are reported, not failed.
"""
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from exactly_once import (ACKED, REFUSED, UNKNOWN, DeliveringService, Handed, Ledger, SmtpLoad, check,
                          new_dbmail, new_test_id, plain_message, send_xdata_batch, submit_dbmail)
from kova_service import BIN_DIR, ENGINE, free_port, sender_pids, wait_for
from pg_cluster import PrivateCluster

SECONDS = float(os.environ.get("KOVA_CHAOS_SECONDS", "120"))
FAULTS = {"kill": 3, "restart": 1, "stop-sender": 2, "pg-restart": 2, "kill-sender": 2}  # name: weight
CHOSEN = [name.strip() for name in
          os.environ.get("KOVA_CHAOS_FAULTS", "kill,restart,stop-sender,pg-restart").split(",") if name.strip()]
SENDER_SIGKILL = "kill-sender" in CHOSEN


class Loads:
    """The steady mail of the run: SMTP sessions, XDATA batches, database rows."""

    def __init__(self, d, ledger, rng):
        self.d = d
        self.ledger = ledger
        self.rng = random.Random(rng.random())
        self.stopping = threading.Event()
        self.folder = tempfile.mkdtemp(prefix="kova-chaos-")
        self.smtp = SmtpLoad(lambda: d.svc.port, ledger, d.campaign_id, sessions=2, pause=0.1)
        self.threads = [threading.Thread(target=self._xdata, daemon=True),
                        threading.Thread(target=self._dbmail, daemon=True)]

    def start(self):
        self.smtp.start()
        for thread in self.threads:
            thread.start()
        return self

    def _xdata(self):
        while not self.stopping.is_set():
            batch = []
            for _ in range(self.rng.randint(10, 80)):
                test_id = new_test_id("xdata")
                batch.append(self.ledger.add(Handed("xdata", test_id, ["%s@example.com" % test_id],
                                                    plain_message(test_id, self.d.campaign_id))))
            send_xdata_batch(self.d.svc.port, batch, timeout=60)
            self.stopping.wait(self.rng.uniform(0.5, 2.5))

    def _dbmail(self):
        while not self.stopping.is_set():
            h = new_dbmail(self.ledger)
            submit_dbmail(self.d.svc, h, h.subject, h.text, self.d.campaign_id, self.folder)
            self.stopping.wait(self.rng.uniform(0.1, 0.5))

    def stop(self):
        self.stopping.set()
        self.smtp.stop()
        for thread in self.threads:
            thread.join(300)
        shutil.rmtree(self.folder, ignore_errors=True)
        if any(thread.is_alive() for thread in self.threads):
            raise AssertionError("a load thread did not end")


class Chaos(unittest.TestCase):
    def test_chaos(self):
        seed = int(os.environ.get("KOVA_CHAOS_SEED") or random.SystemRandom().randrange(1, 10 ** 9))
        unknown = [name for name in CHOSEN if name not in FAULTS]
        self.assertEqual(unknown, [], "KOVA_CHAOS_FAULTS names faults there are not: %s" % sorted(FAULTS))
        print("chaos: seed %d, %.0f s, %s, faults %s" % (seed, SECONDS, ENGINE, ",".join(CHOSEN)))
        rng = random.Random(seed)
        service_args = {"raw": True, "port": free_port()}
        cluster = None
        if ENGINE == "postgresql":
            cluster = PrivateCluster()
            self.addCleanup(cluster.cleanup)
            service_args["pg_server"] = cluster.conninfo
        d = DeliveringService(**service_args)
        self.addCleanup(d.cleanup)
        self.addCleanup(self.end_senders, d)
        d.svc.start()

        acts = {"kill": self.kill_service, "restart": self.restart_service, "stop-sender": self.stop_sender,
                "pg-restart": lambda d, rng: cluster.restart("fast"), "kill-sender": self.kill_sender}
        actions = [(name, FAULTS[name], acts[name]) for name in CHOSEN if name != "pg-restart" or cluster]
        done = {name: 0 for name, _, _ in actions}
        self.overlaps = 0

        ledger = Ledger()
        loads = Loads(d, ledger, rng).start()
        try:
            end = time.monotonic() + SECONDS
            while time.monotonic() < end:
                time.sleep(min(rng.uniform(2.0, 7.0), max(0.0, end - time.monotonic())))
                if time.monotonic() >= end or not actions:
                    continue
                name, _, act = rng.choices(actions, weights=[w for _, w, _ in actions])[0]
                act(d, rng)
                done[name] += 1
                # The service must be up again after every fault, whatever came before it.
                if d.svc.proc.poll() is not None:
                    d.svc.start()
        finally:
            loads.stop()
        print("chaos: faults " + ", ".join("%s %d" % item for item in done.items()))
        print("chaos: a sender of an earlier service still ran at %d restarts" % self.overlaps)

        handed = ledger.all()
        deliveries = d.wait_drained(ledger.units(), timeout=300, quiet=5.0, stalled=60.0)
        self.end_senders(d)
        deliveries = d.deliveries()
        report = check(handed, deliveries, d.line_ends)
        for way in ("smtp", "xdata", "dbmail"):
            print("chaos: %s: %d taken, %d refused, %d without answer" % (
                way, ledger.count(ACKED, way), ledger.count(REFUSED, way), ledger.count(UNKNOWN, way)))
        print("chaos: " + report.summary())
        if SENDER_SIGKILL and report.duplicated:
            print("chaos: %d duplicates with the sender killed by SIGKILL %d times (reported, not failed)"
                  % (report.duplicated, done.get("kill-sender", 0)))
            report.counts["duplicated"] = 0
        self.assertGreater(ledger.count(ACKED), 0, "no message was taken at all")
        if not report.ok:
            self.fail("chaos seed %d:\n%s\n%s" % (seed, report.text(), d.diagnostics()))

    # -- faults ------------------------------------------------------------------------

    def note_overlap(self, d):
        if self.earlier_senders(d):
            self.overlaps += 1

    def kill_service(self, d, rng):
        d.svc.kill()
        time.sleep(rng.uniform(0.2, 2.0))
        self.note_overlap(d)
        d.svc.start()

    def restart_service(self, d, rng):
        d.svc.stop(timeout=120)
        time.sleep(rng.uniform(0.2, 1.0))
        self.note_overlap(d)
        d.svc.start()

    def stop_sender(self, d, rng):
        try:
            subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", d.svc.conf, "command",
                            "SMTP_STOP_SENDER", d.campaign_id], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            pass

    def kill_sender(self, d, rng):
        for pid in sender_pids(d.svc.conf):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def earlier_senders(self, d):
        """Senders still running whose service is not the running one."""
        own = d.svc.proc.pid if d.svc.proc and d.svc.proc.poll() is None else None
        found = []
        for pid in sender_pids(d.svc.conf):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent != own:
                found.append(pid)
        return found

    def end_senders(self, d):
        """Senders left by killed services end once the queue is empty; those still running
        after a minute are ended by their process ids (the running service stops its own)."""
        wait_for(lambda: not self.earlier_senders(d), timeout=60, interval=0.5)
        for pid in self.earlier_senders(d):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
