"""Several nodes on one database: three services, each with its own program folder, port and
message stores, share one PostgreSQL database. Each delivers exactly the mail it accepted,
commands reach every node or the one they name, a campaign's rate holds for all nodes
together, and a sender whose local time keeps another zone than the nodes' refuses to send."""
import os
import re
import subprocess
import time
import smtplib
import unittest
import uuid

from kova_service import BIN_DIR, ENGINE, KovaService, StartFailed, free_port, wait_for

DATE = "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
TOKEN = re.compile(rb"^Subject: (n\d-\d+)\r?$", re.M)


def new_campaign_id():
    return "{%s}" % str(uuid.uuid4()).upper()


def message(campaign_id, token):
    return (DATE + "From: shop@example.com\r\nTo: someone@example.com\r\n"
            "X-KOVA-Campaign: %s\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (campaign_id, token, token)).encode()


def outbox(svc):
    """[(token, delivered at)] of every file in the node's Outbox."""
    folder = os.path.join(svc.folder, "Outbox", "new")
    found = []
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            match = TOKEN.search(f.read())
        found.append((match.group(1).decode() if match else "?" + name, os.stat(path).st_mtime))
    return found


class NodeFixture(unittest.TestCase):
    def start_node(self, name, first=None, **settings):
        port = free_port()
        file_settings = {"Node Name": name, "SMTP Listen": "127.0.0.1:%d" % port,
                         "Sender Program": os.path.join(BIN_DIR, "veduvudaz")}
        file_settings.update(settings)
        # The nodes after the first use its database (the one each makes is never used).
        route = (lambda _: first.database.conn_string) if first else None
        svc = KovaService(file_settings=file_settings, port=port, route_database=route)
        self.addCleanup(svc.cleanup)
        return svc

    def submit(self, svc, campaign_id, tokens):
        accepted = []
        with smtplib.SMTP("127.0.0.1", svc.port, timeout=30) as s:
            for token in tokens:
                s.sendmail("shop@example.com", ["%s@example.com" % token], message(campaign_id, token))
                accepted.append(token)
        return accepted

    def node_events_after(self, svc, event_no):
        rows = svc.query_sql("SELECT el_node FROM EventLog WHERE el_no > %d" % event_no)
        return [row[0] for row in rows]

    def last_event_no(self, svc):
        return int(svc.query_sql("SELECT COALESCE(MAX(el_no), 0) FROM EventLog")[0][0])


@unittest.skipUnless(ENGINE == "postgresql", "several nodes share a PostgreSQL database")
class ThreeNodes(NodeFixture):
    RATE = 4  # messages per second of the campaign, all nodes together

    def test_each_node_delivers_its_own_mail_once_and_commands_reach_their_nodes(self):
        n1 = self.start_node("n1")
        cid = new_campaign_id()
        cno = n1.add_campaign(cid, 2, "nodes")
        n1.execute_sql("INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) VALUES ('SendRate_%d', '%d')"
                       % (cno, self.RATE))
        nodes = {"n1": n1, "n2": self.start_node("n2", n1), "n3": self.start_node("n3", n1)}
        for svc in nodes.values():
            svc.start()
        # A second service under a live node's name would deliver that node's rows from the
        # wrong store: it does not start.
        twin = self.start_node("n1", n1)
        with self.assertRaises(StartFailed) as failed:
            twin.start(attempts=1)
        self.assertIn("node n1 runs already", str(failed.exception))
        accepted = {name: self.submit(svc, cid, ["%s-%d" % (name, i) for i in range(20)])
                    for name, svc in nodes.items()}

        # A node that dies after it acknowledged mail delivers that mail once it runs again.
        nodes["n2"].kill()
        nodes["n2"].start()
        status = n1.admin("status")
        for name in nodes:
            self.assertRegex(status, r"\n  %s( \(this node\))?: live," % name, status)

        # A command for every node is carried out once by each; one for a node by that node.
        before = self.last_event_no(n1)
        n1.admin("command", "--timeout", "30", "SMTP_SET_CONFIG")
        by_node = self.node_events_after(n1, before)
        self.assertEqual(set(by_node), {"n1", "n2", "n3"}, by_node)
        self.assertEqual(by_node.count("n2"), by_node.count("n1"), by_node)
        before = self.last_event_no(n1)
        n1.admin("command", "--timeout", "30", "--node", "n3", "SMTP_SET_CONFIG")
        self.assertEqual(set(self.node_events_after(n1, before)), {"n3"})
        refused = n1.admin_run("command", "--node", "n9", "SMTP_SET_CONFIG")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("node n9 is not running", refused.stderr)

        def all_delivered():
            return sum(len(outbox(svc)) for svc in nodes.values()) >= 60 and not n1.queue_rows()
        self.assertTrue(wait_for(all_delivered, timeout=240, interval=0.5),
                        "delivered %s, queue %d rows" % ({n: len(outbox(s)) for n, s in nodes.items()},
                                                         len(n1.queue_rows())))
        deliveries = []
        for name, svc in nodes.items():
            tokens = [token for token, _ in outbox(svc)]
            self.assertEqual(sorted(tokens), sorted(accepted[name]), "node %s" % name)
            deliveries += [at for _, at in outbox(svc)]

        # The campaign's rate holds for the nodes together: each sender takes its share of it
        # (a sender that has not yet seen the others may send at the whole rate for a moment).
        deliveries.sort()
        window = 4.0
        busiest = max(sum(1 for t in deliveries if start <= t < start + window) for start in deliveries)
        print("\nthree nodes: busiest %.0f s held %d deliveries (rate %d/s)" % (window, busiest, self.RATE))
        self.assertLessEqual(busiest, self.RATE * window * 2, deliveries)


class SenderZone(NodeFixture):
    def test_a_sender_in_another_zone_than_the_nodes_refuses_to_send(self):
        svc = self.start_node("zone1")
        cid = new_campaign_id()
        cno = svc.add_campaign(cid, 2, "zones")
        svc.start(env_extra={"TZ": "UTC"})
        self.submit(svc, cid, ["n1-1"])
        run = subprocess.run([os.path.join(BIN_DIR, "veduvudaz"), "-cid", cid, "-config", svc.conf],
                             cwd=svc.folder, capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, TZ="Asia/Tokyo"))
        self.assertNotEqual(run.returncode, 0)
        said = run.stdout + run.stderr + svc.sender_log()
        self.assertIn("UTC+09:00", said)
        self.assertIn("node zone1", said)
        self.assertIn("UTC+00:00", said)
        self.assertEqual(len([r for r in svc.queue_rows() if r.cno == str(cno)]), 1)
        self.assertEqual(outbox(svc), [])


if __name__ == "__main__":
    unittest.main()
