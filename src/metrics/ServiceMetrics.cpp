#include "metrics/ServiceMetrics.h"

CServiceMetrics& CServiceMetrics::Instance() {
    // Never destroyed: threads that end after main returns may still count.
    static CServiceMetrics* metrics = new CServiceMetrics();
    return *metrics;
}
