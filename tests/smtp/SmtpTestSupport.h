#pragma once
// A session driven through the real command table, with the settings set from settings rows,
// the activity log in a temporary folder, and a relay queue, XDATA list and secure-PDF intake
// of its own behind the session's context.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "relay/MailRelayQueue.h"
#include "relay/XdataFileList.h"
#include "securepdf/SecurePdfMail.h"
#include "smtp/commands/CommandList.h"
#include "smtp/protocol/SmtprCmdTable.h"
#include "smtp/protocol/SmtprContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"
#include "smtp/protocol/SmtprUnit.h"
#include "support/TestFiles.h"

namespace smtptest {

using Rows = std::vector<std::pair<std::string, std::string>>;

inline const char* kSessionId = "{11111111-2222-4333-8444-555555555555}";

class SmtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 testsupport::CurrentTestFolderName("kova-smtp");
        std::filesystem::remove_all(folder);
        ASSERT_EQ(folders.Create(folder.string()), "");
        logs.Open(folders.log, FixedClock);
        Configure({{"AuthType", "3"}, {"AuthLoginId", "kova"}, {"AuthLoginPwd", "S3cret!"}});
        session.state = SmtprState::Connected;
        session.peerAddress = "127.0.0.1";
        logOffset = LogText().size();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    static platform::LocalTime FixedClock() { return {2026, 3, 1, 2, 10, 9, 8, 0}; }
    // The jobs PDATA hands over wait: no worker runs them.
    static CSecurePdfMail::Options WaitingJobs() {
        CSecurePdfMail::Options options;
        options.workerCount = CSecurePdfMail::kMinWorkers;
        options.startWorkers = false;
        return options;
    }

    void Configure(const Rows& rows) { settings.ApplyRows(rows); }

    // Dispatches one unit as the connection would and returns the reply on the wire.
    std::string Send(const std::string& unit) {
        std::vector<char> buffer(unit.begin(), unit.end());
        buffer.push_back('\0');
        CSmtprRequest request(buffer.data(),
                              UnitRequestLength(session, buffer.data(), unit.size()));
        commands.Dispatch(session, request, reply);
        lastBodyLength = request.Length();
        return std::string(reply.View());
    }

    // Bytes as a connection reads them: gathered, cut into units by the unit scanner, each
    // unit dispatched and each refused body or line answered as the connection does. Returns
    // the replies written, in order.
    std::string Receive(const std::string& bytes) {
        using Verdict = CSmtprUnitScanner::Verdict;
        gathered += bytes;
        std::string replies;
        for (;;) {
            const CSmtprUnitScanner::Result result = connectionScanner.Scan(session, gathered);
            switch (result.verdict) {
                case Verdict::NeedMore:
                    gathered.erase(0, result.dropFront);
                    return replies;
                case Verdict::Unit:
                    replies += Send(gathered.substr(0, result.length));
                    break;
                case Verdict::LineTooLong:
                    SetLineTooLong(session, reply);
                    gathered.clear();
                    return replies + std::string(reply.View());
                case Verdict::BodyTooLarge:
                    SetBodyTooLarge(session, reply, result.bodyBytes);
                    replies += reply.View();
                    break;
                case Verdict::BodyPart:
                    session.bodySink->Write(gathered.data(), result.length);
                    break;
            }
            gathered.erase(0, result.length);
        }
    }

    // A dialogue of units; stops at the first reply that does not begin with the expected code.
    void Dialogue(const std::vector<std::pair<std::string, std::string>>& steps) {
        for (const auto& [unit, code] : steps) {
            std::string answer = Send(unit);
            ASSERT_EQ(answer.substr(0, code.size()), code) << "unit: " << unit;
        }
    }

    void Greet() { ASSERT_EQ(Send("EHLO client.example\r\n").substr(0, 4), "250-"); }
    void LogIn() {
        Greet();
        Dialogue({{"AUTH LOGIN a292YQ==\r\n", "334"}, {"UzNjcmV0IQ==\r\n", "235"}});
    }

    std::string LogText() const {
        return testsupport::ReadFileText((folder / "LogFiles/SMTPR/20260302.log").string());
    }
    // Activity lines written since the last call, without their time stamps.
    std::string NewLogLines() {
        std::string text = LogText();
        std::string fresh = text.substr(std::min(logOffset, text.size()));
        logOffset = text.size();
        std::string out;
        std::istringstream lines(fresh);
        for (std::string line; std::getline(lines, line);)
            out += line.substr(line.find(' ') + 1) + "\n";
        return out;
    }

    std::filesystem::path folder;
    CServiceFolders folders;
    CServiceLogs logs;
    CServiceSettings settings;
    CMailRelayQueue queue{logs};
    CXdataFileList xdataFiles{logs, settings, queue.Campaigns()};
    CSecurePdfMail securePdf{WaitingJobs(), logs, settings, queue.Campaigns()};
    CSmtprContext context{logs,
                          settings,
                          folders,
                          queue,
                          queue.Campaigns(),
                          xdataFiles,
                          securePdf,
                          [this] { queue.Wake(); }};
    const CSmtprCmdTable commands{SmtpCommand::StandardCommands()};
    CSmtprSession session{context, kSessionId};
    CSmtprReply reply;
    CSmtprUnitScanner connectionScanner;  // for Receive
    std::string gathered;                 // bytes Receive has not made a unit of yet
    uint32_t lastBodyLength = 0;
    size_t logOffset = 0;
};

}  // namespace smtptest
