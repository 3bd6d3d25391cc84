// Whole files into a folder from several threads that share its flushes.
#include "platform/DurableFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class DurableFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root =
            fs::temp_directory_path() / testsupport::CurrentTestFolderName("kova-durable-folder");
        fs::remove_all(root);
        fs::create_directories(root / "new");
        fs::create_directories(root / "tmp");
        // Open takes the destination folder and a staging folder; both are created beforehand, and
        // 0 means success.
        ASSERT_EQ(folder.Open((root / "new").string(), (root / "tmp").string()), 0);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    platform::CDurableFolder folder;
};

TEST_F(DurableFolderTest, ThreadsAddWholeFilesAndLeaveNothingStaged) {
    constexpr int kThreads = 8, kFiles = 40;
    const std::string body(70000, 'b');  // larger than one write of a pipe-sized buffer
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string head =
                    "file " + std::to_string(t) + "." + std::to_string(i) + "\n";
                // The parts are written in order and the empty middle part adds nothing, so each
                // file must read head followed by body. A nonzero return counts as one failure for
                // that thread.
                if (folder.AddFile(std::to_string(t) + "." + std::to_string(i), {head, "", body}) !=
                    0)
                    ++failures[t];
            }
        });
    for (std::thread& thread : threads) thread.join();
    // failures has one slot per thread, so no two workers ever write the same counter.
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root / "new")) {
        ++count;
        EXPECT_EQ(testsupport::ReadFileText(entry.path()),
                  "file " + entry.path().filename().string() + "\n" + body);
    }
    EXPECT_EQ(count, kThreads * kFiles);
    // Every staged copy must have been moved or removed, so tmp is empty after all 8 × 40 = 320
    // files are added.
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST_F(DurableFolderTest, RefusesNamesThatAreTakenOrLeaveTheFolder) {
    std::ofstream(root / "new" / "taken") << "first";
    const struct {
        const char* name;
        int error;
    } rows[] = {{"taken", EEXIST}, {"../escaped", EINVAL}, {"", EINVAL}};
    for (const auto& row : rows) {
        EXPECT_EQ(folder.AddFile(row.name, {"second"}), row.error) << row.name;
    }
    EXPECT_EQ(testsupport::ReadFileText(root / "new" / "taken"), "first");
    EXPECT_FALSE(fs::exists(root / "escaped"));
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

}  // namespace
