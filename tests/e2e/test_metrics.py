"""The metrics endpoint end to end: a real service under a small load, scraped over HTTP while
it works, its whole output read by the Prometheus text parser of the prometheus_client
package (Debian's python3-prometheus-client), not by anything written here."""
import http.client
import re
import smtplib
import socket
import sys
import threading
import unittest

from kova_service import KovaService, free_port, wait_for

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    text_string_to_metric_families = None

MESSAGES = 40
CLIENTS = 4
RECIPIENTS = ["first@example.com", "second@example.com"]


def require_parser():
    if text_string_to_metric_families is None:
        raise unittest.SkipTest("the Prometheus text parser is missing for %s: install the Debian "
                                "package python3-prometheus-client (scripts/install-deps.sh)"
                                % sys.executable)


def http_get(port, path, method="GET"):
    """Status, headers and body of one request on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        conn.close()


def scrape(port):
    """Every sample of /metrics as {(name, sorted labels): value}, parsed by prometheus_client."""
    status, headers, body = http_get(port, "/metrics")
    if status != 200:
        raise AssertionError("GET /metrics answered %d: %s" % (status, body))
    if not headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"):
        raise AssertionError("unexpected content type %r" % headers.get("Content-Type"))
    samples = {}
    for family in text_string_to_metric_families(body):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def message(index):
    return ("From: load@example.com\r\nTo: first@example.com\r\nSubject: load %d\r\n\r\n"
            "Message %d of the metrics load.\r\n" % (index, index)).encode()


class MetricsUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_parser()
        cls.metrics_port = free_port()
        cls.svc = KovaService(file_settings={"Metrics Address": "127.0.0.1:%d" % cls.metrics_port}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def send_share(self, indexes, data_codes, lock):
        for i in indexes:
            with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=60) as s:
                s.ehlo("load.example")
                s.mail("load@example.com")
                for rcpt in RECIPIENTS:
                    s.rcpt(rcpt)
                code, _ = s.data(message(i))
                with lock:
                    data_codes.append(code)

    def test_counters_move_by_what_was_sent(self):
        before = scrape(self.metrics_port)
        data_codes, lock = [], threading.Lock()
        scrapes, scrape_errors, done = [], [], threading.Event()

        def keep_scraping():
            while not done.is_set():
                try:
                    scrapes.append(scrape(self.metrics_port))
                except Exception as e:  # reported by the test below
                    scrape_errors.append(repr(e))
                done.wait(0.05)

        scraper = threading.Thread(target=keep_scraping)
        scraper.start()
        try:
            senders = [threading.Thread(target=self.send_share, args=(range(c, MESSAGES, CLIENTS), data_codes, lock))
                       for c in range(CLIENTS)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
        finally:
            done.set()
            scraper.join()
        self.assertEqual(scrape_errors, [])
        self.assertGreater(len(scrapes), 0)
        # Counters never go back between scrapes.
        for name in ("kova_smtp_messages_accepted_total", "kova_relay_messages_stored_total",
                     "kova_smtp_connections_accepted_total"):
            series = [value(s, name) for s in scrapes]
            self.assertEqual(series, sorted(series), name)

        accepted = sum(1 for code in data_codes if code == 250)
        self.assertEqual(accepted, MESSAGES, data_codes)
        # The service's own figures settle once every connection has been closed.
        after = wait_for(lambda: (lambda s: s if value(s, "kova_smtp_connections_open") == 0 else None)(
            scrape(self.metrics_port)), timeout=60)
        self.assertIsNotNone(after, "connections stayed open")

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        self.assertEqual(moved("kova_smtp_messages_accepted_total"), accepted)
        self.assertEqual(moved("kova_relay_messages_stored_total"), accepted)
        self.assertEqual(moved("kova_relay_queue_rows_inserted_total"), accepted * len(RECIPIENTS))
        self.assertEqual(moved("kova_smtp_connections_accepted_total"), MESSAGES)
        # Per message: the greeting, EHLO, MAIL, each RCPT, DATA's 354 and 250, QUIT.
        self.assertEqual(moved("kova_smtp_replies_total", code="220"), MESSAGES)
        self.assertEqual(moved("kova_smtp_replies_total", code="250"), MESSAGES * (3 + len(RECIPIENTS)))
        self.assertEqual(moved("kova_smtp_replies_total", code="354"), MESSAGES)
        self.assertEqual(moved("kova_smtp_replies_total", code="221"), MESSAGES)
        # The bytes are those the activity log reports for each accepted message.
        logged = sum(int(n) for n in re.findall(r"DATA received\((\d+) bytes\)", self.svc.activity_log()))
        self.assertEqual(moved("kova_smtp_message_bytes_accepted_total"), logged)
        self.assertGreater(logged, 0)
        for histogram in ("kova_relay_store_duration_seconds", "kova_relay_commit_duration_seconds"):
            batches = moved(histogram + "_count")
            self.assertGreaterEqual(batches, 1, histogram)
            self.assertLessEqual(batches, accepted, histogram)
            self.assertEqual(value(after, histogram + "_bucket", le="+Inf"), value(after, histogram + "_count"))
        self.assertEqual(value(after, "kova_relay_queue_messages"), 0)
        self.assertEqual(value(after, "kova_database_errors_total"), 0)
        self.assertGreater(value(after, "process_resident_memory_bytes"), 1 << 20)

    def test_health_and_requests_it_does_not_serve(self):
        self.assertEqual(http_get(self.metrics_port, "/healthz")[::2], (200, "ok\n"))
        cases = [("POST", "/metrics", 405), ("GET", "/", 404), ("GET", "/metrics/../secret", 404),
                 ("DELETE", "/healthz", 405)]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                got, headers, _ = http_get(self.metrics_port, path, method)
                self.assertEqual(got, status)
                if status == 405:
                    self.assertEqual(headers.get("Allow"), "GET")

    def test_garbage_and_oversized_requests_get_400_and_the_endpoint_lives_on(self):
        for request in (b"NOT HTTP AT ALL\r\n\r\n", b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n"):
            with self.subTest(size=len(request)):
                with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=30) as s:
                    s.sendall(request)
                    answer = b""
                    while True:
                        try:
                            chunk = s.recv(65536)
                        except ConnectionResetError:
                            break
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:100])
        self.assertEqual(http_get(self.metrics_port, "/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()
