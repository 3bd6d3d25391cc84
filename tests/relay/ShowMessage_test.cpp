/*
 * Relays one message twice, once without and once with a campaign header, then runs the admin
 * tool's show-message command on the newest queue row and checks that it prints exactly the bytes
 * the relay produced. The command is then run again with the size argument raised by one, and must
 * end with status 1 and an error that mentions what the data inflates to.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/DbAccess.h"
#include "relay/CampaignCache.h"
#include "relay/MailRelay.h"
#include "relay/RelayTestFolder.h"
#include "support/RunProgram.h"
#include "support/TestDatabase.h"

namespace {

// Runs kova-admin with an argument vector.
testsupport::ProgramResult Admin(const std::vector<std::string>& args) {
    // The tool's path is built from the build's binary folder, and the given arguments follow the
    // program name.
    std::vector<std::string> all{std::string(KOVA_BIN_DIR) + "/kova-admin"};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunProgram(all);
}

TEST(ShowMessage, PrintsTheRecordOfAQueueRowByteForByte) {
    RelayTestFolder folder;
    TestDatabase database;
    const std::string config = folder.root.string() + "/system.conf";
    // The tool reads its connection text and folder from this file, which is passed with --config
    // on each run.
    std::ofstream(config) << "Conn String=" << database.ConnString()
                          << "\nProgram Folder=" << folder.root.string() << "\n";

    CDbAccess db(database.ConnString());
    db.Open();
    int cno = 0;
    db.CreateRelayCampaign("{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",
                           "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}", "c", "", cno);
    db.Close();
    CCampaignCache campaigns(folder.logs);
    // The second header names the campaign created above in lower case and without braces.
    for (const std::string header :
         {"", "X-KOVA-Campaign: 6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\r\n"}) {
        CMailRelay relay(folder.logs);
        std::string body = "From: a@x.com\r\nTo: b@x.com\r\n" + header + "\r\nline\r\n..dot";
        ASSERT_EQ(relay.InitializeMessage({campaigns, &db}, "s", "p", "a@x.com", {"b@x.com"},
                                          body.data(), body.size()),
                  CMailRelay::kReady);
        relay.Relay(db, folder.Campaigns());
        DbResult r = database.Exec(
            "SELECT sq_cno, sq_position, sq_length, sq_msgsize FROM SendQueue ORDER BY sq_no DESC");
        ASSERT_FALSE(r.rows.empty());
        std::vector<std::string> args{"--config", config, "show-message"};
        // The four selected columns (campaign number, position, length, message size) become the
        // command's last four arguments in that order, so args.back() is the size.
        for (int i = 0; i < 4; ++i) args.push_back(*r.rows[0][i]);
        testsupport::ProgramResult shown = Admin(args);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, relay.GetData());
        // A wrong size is refused, not printed.
        args.back() = std::to_string(relay.GetDataLength() + 1);
        testsupport::ProgramResult refused = Admin(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("inflates to"), std::string::npos);
    }
}

}  // namespace
