// Database steps of the configuration. Until the database layer exists the service
// cannot load its settings, so start-up stops after the key-container check.
#include "config/AppConfig.h"

bool CAppConfig::TestDBConn() { return true; }

void CAppConfig::ReadSchemaVersion() {}

bool CAppConfig::LoadSmtprConfig() { return false; }
