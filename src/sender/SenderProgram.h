#pragma once
#include <string>
#include <vector>

// The sender program "veduvudaz": started by the service as
//   veduvudaz -cid {GUID} [-send] [-config PATH]   (campaign mode)
//   veduvudaz -cid {GUID} -testsend [-config PATH] (test mode)
// with the program folder as its working folder. Returns the exit status.
int RunSenderProgram(const std::vector<std::string>& args);
