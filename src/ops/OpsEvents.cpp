#include "ops/OpsEvents.h"
