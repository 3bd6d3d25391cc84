#pragma once

#include <string>

#include "admin/ToolCommand.h"

// The work of each kova-admin command on its session; each prints to standard output and
// returns false only when it failed and said so on standard error.
namespace admin {

bool RunInitDb(ToolSession& session);
bool RunSetSmtp(ToolSession& session);
bool RunSetGlobal(ToolSession& session);
bool RunAddCampaign(ToolSession& session);
bool RunCampaigns(ToolSession& session);
bool RunUpload(ToolSession& session);
bool RunStatus(ToolSession& session);
bool RunSettings(ToolSession& session);
bool RunCheck(ToolArguments& arguments, const std::string& settingsPath);
bool RunQueue(ToolSession& session);
bool RunEvents(ToolSession& session);
bool RunRejects(ToolSession& session);
bool RunCommand(ToolSession& session);
bool RunShowMessage(ToolSession& session);
bool RunSubmit(ToolSession& session);
bool RunSendLog(ToolSession& session);
bool RunSetCampaignHeaders(ToolSession& session);
bool RunClearCampaignHeaders(ToolSession& session);
bool RunCampaignHeaders(ToolSession& session);
bool RunDelete(ToolSession& session);
bool RunHold(ToolSession& session);
bool RunRelease(ToolSession& session);
bool RunRetry(ToolSession& session);
bool RunPause(ToolSession& session);
bool RunResume(ToolSession& session);
bool RunProgress(ToolSession& session);
bool RunDkim(ToolArguments& arguments, const std::string& settingsPath);

}  // namespace admin
