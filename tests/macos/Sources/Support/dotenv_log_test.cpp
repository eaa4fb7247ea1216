// A ".env" that is read but not (wholly) used says so once, with its path, and the places the
// model file is looked for are listed in the order modelURL tries them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Support/DeveloperConfiguration.h"
#include "foundation/bundle.h"
#include "foundation/log.h"
#include "test_dir.h"

namespace marlo {
namespace {

namespace fs = std::filesystem;

TEST(DotEnvLog, IgnoredFilesAreLoggedOnceWithTheirPath) {
  TestDir root;
  const auto cwd = root.path() / "cwd";
  const auto bin = root.path() / "bin";
  const std::string sdk = std::string(kSdkRootSetting) + "=/sdk\n";
  root.write("cwd/.env", sdk + "OTHER=\xFF\n");                      // one bad byte: skipped whole
  root.write("bin/.env", "\xEF\xBB\xBF" + sdk);                     // the mark joins the first key
  DeveloperEnvironment env;
  env.workingDirectory = cwd;
  env.programPath = (bin / "MarloLiveMacOS").string();
  env.homeDirectory = root.path() / "home";

  auto log = std::make_shared<foundation::RecordingLogSink>();
  const auto previous = foundation::setProcessLogSink(log);
  const auto first = DeveloperConfiguration::load(env);
  (void)DeveloperConfiguration::load(env);  // every start reads again; the lines are not repeated
  foundation::setProcessLogSink(previous);

  EXPECT_EQ(first.sdkRoot, root.path() / "home" / "Documents" / "sonarvelle-sdk" / "SonarvelleSDK_Apple");
  std::vector<std::string> lines;
  for (const auto& m : log->messages())
    if (m.find("operation=read-dotenv") != std::string::npos) lines.push_back(m);
  EXPECT_THAT(lines, testing::ElementsAre(
                         testing::AllOf(testing::HasSubstr("reason=not UTF-8"), testing::HasSubstr((cwd / ".env").string())),
                         testing::AllOf(testing::HasSubstr("reason=byte-order mark"),
                                        testing::HasSubstr((bin / ".env").string()))));
}

TEST(DotEnvLog, ModelSearchPathsAreTheBundlesThenTheRoots) {
  TestDir root;
  root.write("MarloLive.app/Contents/Resources/models/keep", "");
  const auto app = foundation::Bundle::open(root.path() / "MarloLive.app");
  ASSERT_TRUE(app && app->resourcePath());
  DeveloperConfiguration config;
  config.sdkRoot = "/sdk";
  const auto& medium = LiveModelProfile::find("medium");
  EXPECT_THAT(config.modelSearchPaths(medium, *app),
              testing::ElementsAre(*app->resourcePath() / "models" / medium.filename,
                                   fs::path("/sdk/models") / medium.filename));
  EXPECT_THAT(config.modelSearchPaths(medium, foundation::Bundle::forExecutable(root.path() / "MarloLiveMacOS")),
              testing::ElementsAre(fs::path("/sdk/models") / medium.filename));
}

}  // namespace
}  // namespace marlo
