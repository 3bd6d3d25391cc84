#pragma once
#include <string>

class CDbAccess;

// The product schema. Creating it is idempotent: tables and indexes that exist are
// kept, seeded values are only added when absent, so an upgrade never overwrites a
// value an operator has set. Runs in one transaction on an open CDbAccess.
void CreateOrUpgradeSchema(CDbAccess& db);
