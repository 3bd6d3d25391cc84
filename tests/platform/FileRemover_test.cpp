/*
 * Tests CFileRemover::RemoveFiles(folder, pattern, days) on a private temporary tree: entries are
 * made with chosen modification times, and the tests then check which of them are gone. The cases
 * fix the age rule (strictly older than the limit), pattern matching that ignores letter case,
 * removal of old folders whose contents all went, that symbolic links are left alone, and that the
 * result is false when something old could not be removed. A missing folder counts as success.
 */
#include "platform/FileRemover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FileRemoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = fs::temp_directory_path().string() + "/kova-remover-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the template string itself becomes the new
        // folder's path; a null return fails the setup.
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_root = tmpl;
    }
    void TearDown() override { fs::remove_all(m_root); }

    // A file (or folder when the name ends with '/') whose modification time lies age in the past.
    fs::path Make(const std::string& name, std::chrono::seconds age) {
        fs::path p = m_root / name;
        // A name ending in '/' makes a folder; otherwise the parent folders are created first and
        // a one-byte file is written.
        if (name.back() == '/') {
            fs::create_directories(p);
        } else {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        SetAge(p, age);
        return p;
    }
    static void SetAge(const fs::path& p, std::chrono::seconds age) {
        // Sets the modification time back by age from the file clock's current time, so each age
        // is measured from the moment the entry is made.
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    }

    fs::path m_root;
    CFileRemover m_remover;
};

constexpr auto kDay = std::chrono::seconds(86400);

}  // namespace

TEST_F(FileRemoverTest, MissingFolderIsSuccess) {
    EXPECT_TRUE(m_remover.RemoveFiles((m_root / "none").string(), "*.log", 7));
}

TEST_F(FileRemoverTest, RemovesMatchingFilesStrictlyOlderThanTheLimit) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool removed;
    } cases[] = {
        {"20240101.log", 8 * kDay, true},     {"SysErr_20240101.log", 8 * kDay, true},
        {"UPPER.LOG", 8 * kDay, true},        // letter case is ignored
        {"20240102.log", 6 * kDay, false},    // younger than the limit
        {"edge.log", 7 * kDay - 60s, false},  // a minute short of the limit
        {"notes.txt", 30 * kDay, false},      // does not match the pattern
        {"archive.log.gz", 30 * kDay, false},
    };
    for (const auto& c : cases) Make(c.name, c.age);
    // With a limit of 7 days, the 8-day files go while the 6-day file and the one 60 s short of 7
    // days stay, so only ages past the full limit count.
    EXPECT_TRUE(m_remover.RemoveFiles(m_root.string(), "*.log", 7));
    for (const auto& c : cases) EXPECT_EQ(c.removed, !fs::exists(m_root / c.name)) << c.name;
}

TEST_F(FileRemoverTest, ZeroDaysKeepsWhatWasWrittenThisSecond) {
    Make("now.tmp", 0s);
    Make("older.tmp", 5s);
    Make("noext", 5s);  // "*.*" matches names without a dot too
    // Even zero days spares now.tmp, whose time falls in the current second, while the 5 s old
    // entries are removed.
    EXPECT_TRUE(m_remover.RemoveFiles(m_root.string(), "*.*", 0));
    EXPECT_TRUE(fs::exists(m_root / "now.tmp"));
    EXPECT_FALSE(fs::exists(m_root / "older.tmp"));
    EXPECT_FALSE(fs::exists(m_root / "noext"));
}

TEST_F(FileRemoverTest, OldFolderIsEmptiedAndRemoved) {
    Make("old/a.log", 40 * kDay);
    Make("old/deeper/b.log", 40 * kDay);
    // Folder times are set last because creating the files inside them reset those times to now,
    // which would keep the folders.
    SetAge(m_root / "old/deeper", 40 * kDay);
    SetAge(m_root / "old", 40 * kDay);
    EXPECT_TRUE(m_remover.RemoveFiles(m_root.string(), "*.*", 30));
    EXPECT_FALSE(fs::exists(m_root / "old"));
}

TEST_F(FileRemoverTest, YoungFileInAnOldFolderKeepsTheFolderAndFails) {
    Make("old/stale.log", 40 * kDay);
    Make("old/fresh.log", 1 * kDay);
    SetAge(m_root / "old", 40 * kDay);
    // The stale file still goes, but the fresh one keeps old/ in place, and that makes the whole
    // call return false.
    EXPECT_FALSE(m_remover.RemoveFiles(m_root.string(), "*.*", 30));
    EXPECT_TRUE(fs::exists(m_root / "old/fresh.log"));
    EXPECT_FALSE(fs::exists(m_root / "old/stale.log"));
}

TEST_F(FileRemoverTest, LinksAreNeitherFollowedNorRemoved) {
    fs::path outside = Make("outside/keep.log", 40 * kDay);
    fs::create_directories(m_root / "logs");
    fs::create_directory_symlink(m_root / "outside", m_root / "logs/link");
    fs::create_symlink(outside, m_root / "logs/file.log");
    // Even with 0 days and "*.*", which file.log matches, both links stay and the 40-day-old
    // target behind them is untouched.
    EXPECT_TRUE(m_remover.RemoveFiles((m_root / "logs").string(), "*.*", 0));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(m_root / "logs/link"));
    EXPECT_TRUE(fs::is_symlink(m_root / "logs/file.log"));
}

TEST_F(FileRemoverTest, UndeletableFileMakesTheResultFalse) {
    Make("locked/a.log", 40 * kDay);
    // Read and execute only: the folder's entries can be listed but not unlinked.
    fs::permissions(m_root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The folder's mode refuses the deletion to anyone but root: the remover runs without root.
    testsupport::GiveToUnprivileged(m_root);
    std::string locked = (m_root / "locked").string();
    int result = testsupport::RunUnprivileged(
        [&] { return m_remover.RemoveFiles(locked, "*.log", 1) ? 1 : 0; });
    // Owner write is given back before the checks so that TearDown's remove_all is not refused by
    // the folder's mode.
    fs::permissions(m_root / "locked", fs::perms::owner_all);
    EXPECT_EQ(0, result) << "1: removed, -1: the remover did not run";
    EXPECT_TRUE(fs::exists(m_root / "locked/a.log"));
}
