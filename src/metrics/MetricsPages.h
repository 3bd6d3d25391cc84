#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CDeliveryMetrics;
class CServiceMetrics;

// What the metrics endpoint answers, apart from the HTTP transport: "GET /metrics" gives
// the figures, "GET /healthz" 200 or 503 with the reason; anything else a clear error.
struct MetricsAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    // For 405: the methods the resource allows.
    std::string allow;
};

class CMetricsPages {
public:
    // residentBytes is only measured when the figures are asked for.
    using ResidentBytes = std::size_t (*)();
    // delivery, when given, adds the delivery side's figures to /metrics.
    static MetricsAnswer Answer(std::string_view method, std::string_view target,
                                const CServiceMetrics& metrics, ResidentBytes residentBytes,
                                CDeliveryMetrics* delivery = nullptr);
};

// "host:port" or "[IPv6]:port" of the metrics endpoint's listener. False, with a reason,
// for anything else; the empty text is handled by the caller (the endpoint is off).
bool ParseListenAddress(std::string_view text, std::string& host, uint16_t& port,
                        std::string& error);
