/*
 * Tests the MIME type table and the whole-file reader. ParseMimeTypes reads lines of a type
 * followed by extensions, skipping comments, blank lines and types without a slash, and keeps the
 * first type seen for an extension. RegisteredContentType looks up the system table ignoring
 * letter case. ReadWholeFile returns 0 or an errno value and clears its output on failure.
 */
#include "platform/MimeTypes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "platform/WholeFile.h"
#include "support/TestFiles.h"

namespace {

TEST(MimeTypes, ParsesTypesAndExtensionsFirstLineWins) {
    std::istringstream in(
        "# comment line\n"
        "application/pdf\t\t\tpdf\n"
        "text/plain  txt TEXT # trailing comment\n"
        "\n"
        "application/x-second pdf\n"
        "nonsense-without-slash abc\n"
        "image/png\n");
    platform::MimeTypeTable table = platform::ParseMimeTypes(in);
    // Three entries: pdf, txt and text. The second pdf line loses to the first, the line without a
    // slash adds nothing, and image/png lists no extension.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table["pdf"], "application/pdf");
    EXPECT_EQ(table["txt"], "text/plain");
    // The extension "TEXT" is stored in lower case.
    EXPECT_EQ(table["text"], "text/plain");
    EXPECT_EQ(table.count("abc"), 0u);
}

TEST(MimeTypes, SystemTableKnowsPdfInAnyLetterCase) {
    EXPECT_EQ(platform::RegisteredContentType("pdf"), "application/pdf");
    EXPECT_EQ(platform::RegisteredContentType("PDF"), "application/pdf");
    // An unknown extension and an empty one both give an empty string.
    EXPECT_EQ(platform::RegisteredContentType("kovabin"), "");
    EXPECT_EQ(platform::RegisteredContentType(""), "");
}

TEST(WholeFile, ReadsRegularFilesOnly) {
    testsupport::TempFolder folder(testsupport::CurrentTestFolderName("wholefile"));
    // A zero byte and 200000 more bytes show the reader keeps binary content whole.
    const std::string content = std::string("a\0b", 3) + std::string(200000, 'z');
    testsupport::WriteFileText(folder / "f", content);
    std::string read = "stale";
    EXPECT_EQ(platform::ReadWholeFile(folder / "f", read), 0);
    EXPECT_EQ(read, content);
    EXPECT_EQ(platform::ReadWholeFile(folder / "missing", read), ENOENT);
    // A failed read empties the string instead of leaving the earlier content.
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(platform::ReadWholeFile(folder.path.string(), read), EISDIR);
    // A FIFO is neither missing nor a folder, so it yields the third error, EINVAL.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::ReadWholeFile(folder / "fifo", read), EINVAL);
}

}  // namespace
