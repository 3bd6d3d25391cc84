#pragma once
#include <memory>

#include "metrics/DeliveryMetrics.h"

class CServiceSettings;

// The delivery figures of the metrics page, read from the service's database: a connection
// of its own per read, opened and closed again, at most once every maxAge.
std::shared_ptr<CDeliveryMetrics> MakeDeliveryMetrics(const CServiceSettings& settings,
                                                      std::chrono::seconds maxAge);

// One read into a snapshot (false when the database does not answer); for tests too.
bool ReadDeliverySnapshot(const CServiceSettings& settings, DeliverySnapshot& snapshot);
