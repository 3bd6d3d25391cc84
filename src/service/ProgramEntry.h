#pragma once
#include "service/CmdParameters.h"

// What the process does, decided by the first of these options that is present, in this
// order (not in the order they were given): -install, -remove, -debug, -create_keyset;
// without any of them the process runs as the service.
enum class ProgramAction { Install, Remove, Debug, CreateKeyset, Service };
ProgramAction SelectAction(const CCmdParameters& parameters);

// The process entry of kovaziruzo4; the result is the process's exit status.
int RunProgram(int argc, char** argv);

// Writes "CRT invalid parameter." to the activity log of serviceLogs (a CServiceLogs): the
// bounded copies' report, installed by the service as the process's handler.
void WriteCrtInvalidParameter(void* serviceLogs);
