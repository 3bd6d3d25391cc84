// The golden messages, composed with a fixed clock, process id and boundary counter, are
// byte for byte the files in golden/ (compose_samples FOLDER writes them anew).
#include <gtest/gtest.h>

#include "mime/compose/ComposeSamples.h"
#include "support/TestFiles.h"

namespace {

class GoldenMessage : public ::testing::TestWithParam<composesamples::Sample> {};

TEST_P(GoldenMessage, ComposesToTheCommittedBytes) {
    const composesamples::Sample& sample = GetParam();
    composesamples::ScopedTimeZone zone(composesamples::kZone);
    composesamples::Composed composed =
        composesamples::Compose(sample, composesamples::FixedEnvironment());
    EXPECT_TRUE(composed.errors.empty());
    const std::string golden = testsupport::ReadFileText(
        std::string(KOVA_SOURCE_DIR) + "/tests/mime/compose/golden/" + sample.name + ".eml");
    ASSERT_FALSE(golden.empty()) << sample.name;
    EXPECT_EQ(composed.message, golden);
    // The same description and environment give the same bytes again.
    EXPECT_EQ(composesamples::Compose(sample, composesamples::FixedEnvironment()).message,
              composed.message);
}

INSTANTIATE_TEST_SUITE_P(Samples, GoldenMessage,
                         ::testing::ValuesIn(composesamples::GoldenSamples()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
