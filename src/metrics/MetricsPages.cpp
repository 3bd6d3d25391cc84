/*
 * Answers the metrics listener's requests and parses its listen address. Answer checks the path
 * before the method, so an unknown path gives 404 for any method; /healthz gives 200 or 503 with
 * the health reason, and /metrics joins the service's families with the delivery figures when a
 * delivery object is given. ParseListenAddress splits address and port and sets its outputs only
 * on success.
 */
#include "metrics/MetricsPages.h"

#include <charconv>

#include "metrics/DeliveryMetrics.h"
#include "metrics/MetricsText.h"
#include "metrics/ServiceMetrics.h"

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

MetricsAnswer PlainAnswer(int status, std::string body) {
    MetricsAnswer answer;
    answer.status = status;
    answer.contentType = kPlainText;
    answer.body = std::move(body);
    return answer;
}

// The path of a request target; the query, which neither page reads, is dropped.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

MetricsAnswer CMetricsPages::Answer(std::string_view method, std::string_view target,
                                    const CServiceMetrics& metrics, ResidentBytes residentBytes,
                                    CDeliveryMetrics* delivery) {
    const std::string_view path = PathOf(target);
    if (path != "/metrics" && path != "/healthz") return PlainAnswer(404, "not found\n");
    if (method != "GET") {
        MetricsAnswer answer = PlainAnswer(405, "only GET is served here\n");
        answer.allow = "GET";
        return answer;
    }
    if (path == "/healthz") {
        std::string reason;
        if (metrics.health.IsHealthy(reason)) return PlainAnswer(200, "ok\n");
        return PlainAnswer(503, reason + "\n");
    }
    MetricsAnswer answer;
    answer.contentType = CMetricsText::kContentType;
    // Without a resident-size callback the figure rendered is 0.
    answer.body = CMetricsText::Render(metrics, residentBytes ? residentBytes() : 0);
    // Text may call the database reader, or wait on its lock while another scrape reads.
    if (delivery) answer.body += delivery->Text();
    return answer;
}

bool ParseListenAddress(std::string_view text, std::string& host, uint16_t& port,
                        std::string& error) {
    std::string_view hostPart, portPart;
    // "[::1]:9100" gives host "::1" and port "9100"; "[::1]" and "[::1]9100" fail for lack of a
    // colon after the bracket.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "an IPv6 address is written [address]:port";
            return false;
        }
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        // The last colon splits an unbracketed address, so a host still holding a colon is a bare
        // IPv6 address such as "::1:9100" and is refused.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "the port is missing (address:port)";
            return false;
        }
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.find(':') != std::string_view::npos) {
            error = "an IPv6 address is written [address]:port";
            return false;
        }
    }
    if (hostPart.empty()) {
        error = "the address is missing (address:port)";
        return false;
    }
    unsigned value = 0;
    const auto [end, failure] =
        std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
    // from_chars takes no sign and the end check refuses trailing text, so "9100x", "+80", "0" and
    // "65536" all fail.
    if (portPart.empty() || failure != std::errc() || end != portPart.data() + portPart.size() ||
        value == 0 || value > 65535) {
        error = "the port must be a number from 1 to 65535";
        return false;
    }
    host.assign(hostPart);
    port = static_cast<uint16_t>(value);
    return true;
}
