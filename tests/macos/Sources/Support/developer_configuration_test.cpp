/*
 * Drives DeveloperConfiguration::load against a temporary folder tree and compares the SDK root it
 * picks. Tests with the fixture build a DeveloperEnvironment from its folders, change the .env
 * entries on disk and load again, so a result depends on what exists at the moment of the call.
 * The cases cover the order of the sources, how a value becomes a path, the default folders, .env
 * entries that are no ordinary file, and the choice between a bundled model and one under the
 * root. The last test reads the real process environment instead and skips itself when no absolute
 * root is set there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Models/LiveError.h"
#include "Support/DeveloperConfiguration.h"
#include "foundation/bundle.h"
#include "test_dir.h"

namespace marlo {
namespace {

namespace fs = std::filesystem;

// root/
//   cwd/                     the working directory
//   bin/MarloLiveMacOS       argument zero, given as "../bin/./MarloLiveMacOS"
//   outer/apps/MarloLive.app the main bundle; outer/ holds the folder holding it
//   home/
class DeveloperConfigurationTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TestDir root_;
  fs::path cwd_ = root_.path() / "cwd";
  fs::path bin_ = root_.path() / "bin";
  fs::path outer_ = root_.path() / "outer";
  fs::path home_ = root_.path() / "home";

  void SetUp() override {
    // The bundle gets Contents but no Resources, so a test that wants a bundled model has to add
    // that folder itself.
    for (const auto& p : {cwd_, bin_, home_, outer_ / "apps" / "MarloLive.app" / "Contents"}) fs::create_directories(p);
  }

  DeveloperEnvironment environment() const {
    DeveloperEnvironment env;
    env.workingDirectory = cwd_;
    // Resolved against the working directory this is cwd/../bin/./MarloLiveMacOS, so the program's
    // folder is bin/. Rows that expect "/bin" fail if the path is taken relative to the test's own
    // working directory.
    env.programPath = "../bin/./MarloLiveMacOS";
    env.homeDirectory = home_;
    env.bundlePath = outer_ / "apps" / "MarloLive.app";
    return env;
  }
  // Binary mode keeps bytes such as 0xFF unchanged, and opening truncates, so a second call
  // replaces the earlier content.
  static void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string sdk(const std::string& value) { return std::string(kSdkRootSetting) + "=" + value + "\n"; }
};

TEST_F(DeveloperConfigurationTest, EnvironmentThenWorkingDirectoryThenProgramFolderThenBundleParent) {
  // For the three files nullopt means that no file is written. For env it means the variable is
  // unset, which differs from "": a variable that is set but empty still ends the search.
  const struct {
    const char* name;
    std::optional<std::string> env, cwd, bin, outer;
    bool bundleIsApp;
    fs::path expected;
  } rows[] = {
      {"environment wins", "/env", sdk("/cwd"), sdk("/bin"), sdk("/outer"), true, "/env"},
      {"working directory next", std::nullopt, sdk("/cwd"), sdk("/bin"), sdk("/outer"), true, "/cwd"},
      {"then the program's folder", std::nullopt, "OTHER=1\n", sdk("/bin"), sdk("/outer"), true, "/bin"},
      {"then the bundle's parent", std::nullopt, std::nullopt, std::nullopt, sdk("/outer"), true, "/outer"},
      {"bundle parent only for an .app", std::nullopt, std::nullopt, std::nullopt, sdk("/outer"), false,
       "HOME/Documents/sonarvelle-sdk/SonarvelleSDK_Apple"},
      {"first assignment in a file wins", std::nullopt, sdk("/first") + sdk("/second"), std::nullopt, std::nullopt, true,
       "/first"},
      {"a non-UTF-8 file is skipped whole", std::nullopt, sdk("/cwd") + "\xff", sdk("/bin"), std::nullopt, true, "/bin"},
      {"an empty setting still counts", "", sdk("/cwd"), std::nullopt, std::nullopt, true, "CWD/"},
  };
  for (const auto& row : rows) {
    // Removes what the previous row left behind; a file that was never written is no error here.
    for (const auto& folder : {cwd_, bin_, outer_}) fs::remove(folder / ".env");
    DeveloperEnvironment env = environment();
    env.environment = {{"PATH", "/usr/bin"}};
    if (row.env) env.environment[kSdkRootSetting] = *row.env;
    if (row.cwd) writeFile(cwd_ / ".env", *row.cwd);
    if (row.bin) writeFile(bin_ / ".env", *row.bin);
    if (row.outer) writeFile(outer_ / ".env", *row.outer);
    // Same parent folder, but a name without the .app extension: outer/.env exists and must still
    // be passed over, which leaves the default under the home folder.
    if (!row.bundleIsApp) env.bundlePath = outer_ / "apps" / "MarloLive";

    fs::path expected = row.expected;
    // The temporary folder is not known when the table is written, so a row names it by a prefix
    // that is cut off here: "HOME/" is 5 characters, "CWD/" is 4.
    if (expected.string().starts_with("HOME/")) expected = home_ / expected.string().substr(5);
    // For "CWD/" the rest is empty, and cwd_ / "" ends in a separator. Path comparison tells
    // "cwd/" from "cwd", so the row pins down that exact form.
    if (expected.string().starts_with("CWD/")) expected = cwd_ / expected.string().substr(4);
    EXPECT_EQ(DeveloperConfiguration::load(env).sdkRoot, expected) << row.name;
  }
}

TEST_F(DeveloperConfigurationTest, RootValueExpandsTildeAndResolvesRelativePaths) {
  // A lone "~" expects home_ with a trailing separator, for the same reason as the empty setting
  // in the table above.
  const std::pair<std::string, fs::path> rows[] = {
      {"~/sdk", home_ / "sdk"},
      {"~", home_ / ""},
      {"~other/sdk", cwd_ / "~other/sdk"},  // only the user's own home folder is expanded
      {"relative/sdk", cwd_ / "relative/sdk"},
      {"/absolute/sdk", "/absolute/sdk"},
  };
  for (const auto& [value, expected] : rows) {
    writeFile(cwd_ / ".env", sdk(value));
    EXPECT_EQ(DeveloperConfiguration::load(environment()).sdkRoot, expected) << value;
  }
}

TEST_F(DeveloperConfigurationTest, WithoutTheSettingAssetsUnderTheWorkingDirectoryWinOverTheHomeFolder) {
  // Nothing has created this folder, so the home default is returned without having to exist.
  EXPECT_EQ(DeveloperConfiguration::load(environment()).sdkRoot,
            home_ / "Documents" / "sonarvelle-sdk" / "SonarvelleSDK_Apple");
  const fs::path assets = cwd_ / "assets" / "sonarvelle-sdk" / "SonarvelleSDK_Apple";
  // An empty folder is enough to change the answer; its content plays no part.
  fs::create_directories(assets);
  EXPECT_EQ(DeveloperConfiguration::load(environment()).sdkRoot, assets);
}

TEST_F(DeveloperConfigurationTest, AnEnvThatIsNoRegularFileThrowsWithoutHangingAndAMissingOneIsSkipped) {
  // Only PlatformError is caught, so an exception of another type leaves the lambda and fails the
  // test. The message has to contain the full path of the .env.
  const auto throwsReadError = [&](const char* name) {
    try {
      (void)DeveloperConfiguration::load(environment());
      ADD_FAILURE() << name << ": no error";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.typeName(), "foundation::ReadError") << name;
      EXPECT_NE(e.description().find((cwd_ / ".env").string()), std::string::npos) << name << ": " << e.description();
    }
  };
  fs::create_directory(cwd_ / ".env");
  throwsReadError("folder");
  fs::remove(cwd_ / ".env");

  // Opening a FIFO for reading normally blocks until a writer appears, and there is none, so a
  // plain open would hang the test here.
  ASSERT_EQ(::mkfifo((cwd_ / ".env").c_str(), 0600), 0);
  throwsReadError("FIFO");
  fs::remove(cwd_ / ".env");

  // The device never reports an end of file, so reading to the end would not finish. The link has
  // to be judged by its target.
  fs::create_symlink("/dev/zero", cwd_ / ".env");
  throwsReadError("link to a device");
  fs::remove(cwd_ / ".env");

  // One byte over the limit. The content is a single comment line, so only the size can be the
  // cause of the error.
  writeFile(cwd_ / ".env", std::string(kMaxDotEnvBytes + 1, '#'));
  throwsReadError("oversized file");
  fs::remove(cwd_ / ".env");

  fs::create_symlink(cwd_ / "missing", cwd_ / ".env");  // a dangling link: nothing exists there
  EXPECT_NO_THROW((void)DeveloperConfiguration::load(environment()));
  fs::remove(cwd_ / ".env");

  // A link as such is accepted: this one leads to a regular file and its setting is used.
  writeFile(root_.path() / "real.env", sdk("/linked"));
  fs::create_symlink(root_.path() / "real.env", cwd_ / ".env");
  EXPECT_EQ(DeveloperConfiguration::load(environment()).sdkRoot, "/linked");
}

TEST_F(DeveloperConfigurationTest, ModelFileInTheBundleWinsOverTheDevelopmentRoot) {
  const fs::path app = outer_ / "apps" / "MarloLive.app";
  fs::create_directories(app / "Contents" / "Resources" / "models");
  writeFile(app / "Contents" / "Resources" / "models" / "4stems128cm17.crypt", "model");
  const auto bundle = foundation::Bundle::open(app);
  ASSERT_TRUE(bundle && bundle->resourcePath());

  writeFile(cwd_ / ".env", sdk("/sdk"));
  const auto config = DeveloperConfiguration::load(environment());
  const auto& medium = LiveModelProfile::find("medium");
  const auto& karaoke = LiveModelProfile::find("karaoke");
  EXPECT_EQ(config.modelURL(medium, *bundle), app / "Contents" / "Resources" / "models" / "4stems128cm17.crypt");
  // Only the medium model was put into the bundle, so this one falls back to the root. The path is
  // returned although the test never creates such a file.
  EXPECT_EQ(config.modelURL(karaoke, *bundle), fs::path("/sdk/models/vocals16cm17.crypt"));
  // A development build's bundle is the executable's folder, without resources.
  EXPECT_EQ(config.modelURL(medium, foundation::Bundle::forExecutable(bin_ / "MarloLiveMacOS")),
            fs::path("/sdk/models/4stems128cm17.crypt"));
}

TEST(DeveloperConfigurationProcessTest, ThisProcesssEnvironmentWins) {
  const char* root = std::getenv(kSdkRootSetting);
  // Without an absolute value there is nothing to compare directly, since load would expand or
  // resolve it first.
  if (root == nullptr || root[0] != '/') GTEST_SKIP() << "the test runner sets no absolute " << kSdkRootSetting;
  EXPECT_EQ(DeveloperConfiguration::load().sdkRoot, fs::path(root));
}

}  // namespace
}  // namespace marlo
