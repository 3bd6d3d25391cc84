/*
 * Runs CCampaignRemover once per database engine against real campaign folders and SendLog_<c_no>
 * tables, then checks which files and rows survive. Files are aged by backdating their
 * modification time. Send-log rows carry OLE dates, so their ages are fractions of a day before
 * platform::NowOleDate. The tests cover the RelayCampaignKeepLogDay setting and how its value is
 * read, removal of the send log in slices, removal of campaigns marked c_deleted, and folder
 * lookup without regard to case. They also check that ids which are not GUIDs never reach the
 * filesystem.
 */
#include "ops/CampaignRemover.h"

#include "campaign/CampaignId.h"
#include "ops/OpsFixture.h"

using namespace std::chrono_literals;
using opstest::OpsTest;
namespace fs = std::filesystem;

namespace {

constexpr auto kDay = std::chrono::seconds(86400);

class CampaignRemoverTest : public OpsTest {
protected:
    // This is an UPDATE, so it only takes effect if the fixture database already holds the
    // RelayCampaignKeepLogDay row.
    void SetKeepDays(const std::string& value) {
        m_db->Exec(
            "UPDATE GlobalConfig SET gc_attr_value = $1 WHERE gc_attr_name = "
            "'RelayCampaignKeepLogDay'",
            {value});
    }
    // A file below the campaign folder whose modification time lies age in the past.
    std::string CampaignFile(const std::string& cid, const std::string& name,
                             std::chrono::seconds age) {
        // The path is built with campaign::StoreFolder, so the file lands in the same folder the
        // remover scans for this id.
        std::string path = campaign::StoreFolder(CampaignFolder(), cid) + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
        // The time is set after writing, because the write itself stamps the file with the current
        // time.
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
        return path;
    }
    // Creates SendLog_<cno> through CDbAccess, then inserts one row per OLE date (a day count as a
    // double), each with result 0.
    void MakeSendLog(int cno, const std::vector<double>& times) {
        CDbAccess db(m_db->ConnString());
        db.Open();
        db.CreateSendLogTable(cno);
        db.Close();
        for (double t : times)
            m_db->Exec("INSERT INTO SendLog_" + std::to_string(cno) +
                           " (sl_time, sl_result) VALUES ($1, 0)",
                       {OleDateToDbText(t)});
    }
    int SendLogRows(int cno) { return Count("SendLog_" + std::to_string(cno)); }
};

}  // namespace

TEST_P(CampaignRemoverTest, RelayCampaignLogsAndSendLogsFollowTheKeepDays) {
    SetKeepDays("10");
    const std::string plain = testsupport::NewCampaignId();
    const std::string keeper = testsupport::NewCampaignId();  // so_flag 0x10: send log kept
    int plainNo = AddCampaign(plain, 2);
    // so_flag 0x11 carries both the 0x10 bit that keeps the send log and the 0x01 bit.
    int keeperNo = AddCampaign(keeper, 2, true, 0x10 | 0x01);
    const double now = platform::NowOleDate();
    // Rows aged 10.5, 10.2 and 9.5 days, against a keep of 10 days.
    for (int cno : {plainNo, keeperNo}) MakeSendLog(cno, {now - 10.5, now - 10.2, now - 9.5});
    std::string oldLog[2], youngLog[2], store[2];
    int i = 0;
    for (const std::string& cid : {plain, keeper}) {
        oldLog[i] = CampaignFile(cid, "20240101.log", 11 * kDay);
        youngLog[i] = CampaignFile(cid, "20240201.log", 9 * kDay);
        // The .mqe store is 40 days old, far beyond the keep, yet it must stay because only log
        // files are aged out.
        store[i] = CampaignFile(cid, "messages.mqe", 40 * kDay);  // not a log
        ++i;
    }

    CDbAccess db(m_db->ConnString());
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign).RemoveLogOfRelayCampaign(db);
    // The remover must close every connection it opened on db.
    EXPECT_EQ(0, db.GetOpenCount());
    for (int k = 0; k < 2; ++k) {
        EXPECT_FALSE(fs::exists(oldLog[k]));
        EXPECT_TRUE(fs::exists(youngLog[k]));
        EXPECT_TRUE(fs::exists(store[k]));
    }
    // For the plain campaign, the 10.5- and 10.2-day rows are past the 10-day keep; only the
    // 9.5-day row remains. The 0x10 campaign keeps all three.
    EXPECT_EQ(1, SendLogRows(plainNo));
    EXPECT_EQ(3, SendLogRows(keeperNo));
}

TEST_P(CampaignRemoverTest, KeepDaysDefaultIs30AndNonNumericTextIsZero) {
    struct Case {
        const char* value;  // nullptr: attribute missing
        int keptFiles;
    } cases[] = {{nullptr, 1}, {"abc", 0}, {"31", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(missing)");
        // The row is deleted first so that each case starts without the setting, and only the
        // cases with a value insert it again.
        m_db->Exec("DELETE FROM GlobalConfig WHERE gc_attr_name = 'RelayCampaignKeepLogDay'");
        if (c.value)
            m_db->Exec(
                "INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) VALUES "
                "('RelayCampaignKeepLogDay', $1)",
                {std::string(c.value)});
        const std::string cid = testsupport::NewCampaignId();
        AddCampaign(cid, 2);
        std::string a = CampaignFile(cid, "a.log", 5s);
        // The extra minute puts b clearly past the 30-day default, so clock drift during the test
        // cannot decide the case.
        std::string b = CampaignFile(cid, "b.log", 30 * kDay + 60s);
        CDbAccess db(m_db->ConnString());
        CCampaignRemover(m_logs.SysErr(), m_folders.campaign).RemoveLogOfRelayCampaign(db);
        EXPECT_EQ(c.keptFiles, int(fs::exists(a)) + int(fs::exists(b)));
    }
}

TEST_P(CampaignRemoverTest, SendLogGoesInSlicesOfAtMostOneDayPerPass) {
    // Keep 1 day; rows relative to the cut-off (now - 1 day).
    const double now = platform::NowOleDate();
    const double cutoff = now - 1;
    const std::string cid = testsupport::NewCampaignId();
    int cno = AddCampaign(cid, 2);
    // Rows at 3.0, 2.6, 1.7 and 0.4 days before the cut-off, and one 0.5 days after it, which must
    // never be removed.
    MakeSendLog(cno, {cutoff - 3.0, cutoff - 2.6, cutoff - 1.7, cutoff - 0.4, cutoff + 0.5});
    // The injected clock returns one fixed time, so the cut-off stays the same across all four
    // passes.
    CCampaignRemover remover(m_logs.SysErr(), m_folders.campaign, [now] { return now; });
    CDbAccess db(m_db->ConnString());
    // These counts fit a slice of one day starting at the oldest remaining row and never going
    // past the cut-off. Pass 1 takes -3.0 and -2.6. Pass 2 takes -1.7. Pass 3 takes -0.4. Pass 4
    // finds only the row after the cut-off.
    const int expectedAfterPass[] = {3, 2, 1, 1};  // 24 hours of backlog per pass
    for (int rows : expectedAfterPass) {
        remover.RemoveSendLog(db, cno, 1);
        EXPECT_EQ(rows, SendLogRows(cno));
    }
    EXPECT_EQ(0, db.GetOpenCount());
}

TEST_P(CampaignRemoverTest, CampaignWithoutSendLogIsLeftAlone) {
    const std::string cid = testsupport::NewCampaignId();
    int cno = AddCampaign(cid, 2);
    CDbAccess db(m_db->ConnString());
    // A missing table and an empty table must both pass without error and without leaving a
    // connection open.
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign)
        .RemoveSendLog(db, cno, 0);  // no table at all
    MakeSendLog(cno, {});
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign)
        .RemoveSendLog(db, cno, 0);  // an empty table
    EXPECT_EQ(0, SendLogRows(cno));
    EXPECT_EQ(0, db.GetOpenCount());
}

TEST_P(CampaignRemoverTest, MarkedCampaignLosesItsRowsEvenWhenItsFolderStays) {
    const std::string cid = testsupport::NewCampaignId();
    // The campaign is switched off and marked deleted.
    int cno = AddCampaign(cid, 2, false, 0, true);
    MakeSendLog(cno, {platform::NowOleDate() - 1});
    std::string old = CampaignFile(cid, "messages.mqe", 60s);
    std::string fresh = CampaignFile(cid, "now.log", 0s);  // written this second: kept
    CDbAccess db(m_db->ConnString());
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign).RemoveCampaign(db);
    // The 60-second-old store is removed but the fresh log keeps the folder alive. Even so, the
    // Campaign row and the SendLog table go.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    // Scalar yields an empty string when the query returns no row.
    EXPECT_EQ("", m_db->Scalar("SELECT c_no FROM Campaign WHERE c_no = $1", {int64_t{cno}}));
    db.Open();
    EXPECT_FALSE(db.Connection().TableExists("SendLog_" + std::to_string(cno)));
    db.Close();
}

TEST_P(CampaignRemoverTest, CampaignFoldersMatchTheIdWithoutRegardToCase) {
    // A row whose id another writer left in lower case still names the folder the
    // message store wrote.
    std::string cid = testsupport::NewCampaignId();
    std::string lower = cid;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    AddCampaign(lower, 2, false, 0, true);
    // The store file lands in the folder spelled the way the generated id was, as the assert below
    // confirms before removal runs.
    std::string file = CampaignFile(lower, "messages.mqe", 60s);
    // Creating the file refreshed the folder's own time, so the folder is backdated as well to
    // make it old enough to remove.
    fs::last_write_time(fs::path(file).parent_path(), fs::file_time_type::clock::now() - 60s);
    ASSERT_TRUE(fs::exists(CampaignFolder() + "/" + cid + "/messages.mqe"));
    CDbAccess db(m_db->ConnString());
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign).RemoveCampaign(db);
    EXPECT_FALSE(fs::exists(CampaignFolder() + "/" + cid));
}

TEST_P(CampaignRemoverTest, IdsThatAreNotGuidsTouchNoFiles) {
    // A row written around the schema's own checks must never name a path.
    std::string outside = m_programFolder + "/LogFiles/SMTPR/keep.log";
    std::ofstream(outside) << "x";
    // At 60 days old and with a keep of 0 days, the file's age would qualify it, so only the id
    // check can save it.
    fs::last_write_time(outside, fs::file_time_type::clock::now() - 60 * kDay);
    m_db->Exec(
        "INSERT INTO Campaign (c_id, c_type, c_name, c_deleted) VALUES ('../LogFiles/SMTPR', 2, "
        "'bad', 1)");
    m_db->Exec(
        "INSERT INTO Campaign (c_id, c_type, c_name, c_deleted) VALUES ('../LogFiles', 2, 'bad', "
        "0)");
    SetKeepDays("0");
    CDbAccess db(m_db->ConnString());
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign).RemoveLogOfRelayCampaign(db);
    CCampaignRemover(m_logs.SysErr(), m_folders.campaign).RemoveCampaign(db);
    EXPECT_TRUE(fs::exists(outside));
    // The marked row is still removed from the database, even though no file was touched for it.
    EXPECT_EQ("", m_db->Scalar("SELECT c_no FROM Campaign WHERE c_id = '../LogFiles/SMTPR'"));
}

// Instantiates the suite once for SQLite and once for PostgreSQL.
KOVA_OPS_ENGINES(CampaignRemoverTest);
