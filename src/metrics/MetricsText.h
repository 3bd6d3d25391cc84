#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CLatencyHistogram;
class CServiceMetrics;

// The HELP and TYPE lines that open a family, for every page the endpoint writes.
void AppendMetricFamily(std::string& out, const char* name, const char* type, const char* help);

// The service's figures in the Prometheus text exposition format (version 0.0.4): a HELP
// and a TYPE line per family, then its samples.
class CMetricsText {
public:
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // residentBytes is the process's resident memory, measured by the caller.
    static std::string Render(const CServiceMetrics& metrics, std::size_t residentBytes);

private:
    explicit CMetricsText(std::string& out) : m_out(out) {}
    void Family(const char* name, const char* type, const char* help);
    void Sample(const char* name, const char* labels, double value);
    void Sample(const char* name, const char* labels, uint64_t value);
    void Sample(const char* name, const char* labels, int64_t value);
    void Counter(const char* name, const char* help, uint64_t value);
    void Gauge(const char* name, const char* help, int64_t value);

    void Connections(const CServiceMetrics& metrics);
    void Replies(const CServiceMetrics& metrics);
    void Messages(const CServiceMetrics& metrics);
    void Histogram(const char* name, const char* help, const CLatencyHistogram& histogram);
    void Operations(const CServiceMetrics& metrics, std::size_t residentBytes);

    std::string& m_out;
};
