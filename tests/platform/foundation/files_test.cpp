// Private folders, atomic writes and bounded reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/files.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using foundation::makePrivateFolder;
using foundation::ReadError;
using foundation::readRegularFile;

namespace {

// Runs folder creation, atomic replacement and bounded reading against real directories, so the
// kernel's own modes, links and owners decide each result. The folder tests call makePrivateFolder
// with a base and a relative path, then check either the path it returns or the reason it gives
// for refusing. The write test replaces one target twice and inspects what remains beside it. The
// read test puts one entry of each kind in a directory and maps it to its bytes or a ReadError.
// The tests share no state: each builds its own TestDir.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // lstat reports on a link itself, so a link standing in for a folder cannot pass with its
  // target's mode.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit also
  // fails a comparison with 0700.
  return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFolder, CreatesEveryMissingComponentPrivately) {
  TestDir dir;
  std::string why;
  // Neither base nor the two folders below it exist yet, so this one call has to create three
  // levels.
  const auto made = makePrivateFolder(dir.path() / "base", "marlo-live/reports", &why);
  ASSERT_TRUE(made.has_value()) << why;
  EXPECT_EQ(*made, dir.path() / "base" / "marlo-live" / "reports");
  EXPECT_EQ(modeOf(dir.path() / "base" / "marlo-live"), 0700u);
  EXPECT_EQ(modeOf(*made), 0700u);
  // A second call accepts what the first made.
  EXPECT_EQ(makePrivateFolder(dir.path() / "base", "marlo-live/reports", &why), made);
}

TEST(PrivateFolder, RefusesWhatSomeoneElseCouldHavePlanted) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& base);
    const char* relative;
  };
  const Case cases[] = {
      {"symbolic link to a folder",
       [](const fs::path& b) {
         fs::create_directory(b / "elsewhere");
         fs::create_directory_symlink(b / "elsewhere", b / "MarloLiveMacOS");
       },
       "MarloLiveMacOS"},
      {"link in a middle component",
       [](const fs::path& b) {
         // The link's target holds a real reports folder. Following the path would therefore end
         // at a proper directory, and the link shows up just when each component is checked.
         fs::create_directories(b / "elsewhere" / "reports");
         fs::create_directory_symlink(b / "elsewhere", b / "marlo-live");
       },
       "marlo-live/reports"},
      {"group-writable folder", [](const fs::path& b) { fs::create_directory(b / "MarloLiveMacOS"), ::chmod((b / "MarloLiveMacOS").c_str(), 0770); },
       "MarloLiveMacOS"},
      {"world-writable folder", [](const fs::path& b) { fs::create_directory(b / "MarloLiveMacOS"), ::chmod((b / "MarloLiveMacOS").c_str(), 0703); },
       "MarloLiveMacOS"},
      {"regular file", [](const fs::path& b) { std::ofstream(b / "MarloLiveMacOS") << "x"; }, "MarloLiveMacOS"},
      {"dangling link", [](const fs::path& b) { fs::create_symlink(b / "nowhere", b / "MarloLiveMacOS"); }, "MarloLiveMacOS"},
      {"parent reference", [](const fs::path&) {}, "../escape"},
      {"absolute path", [](const fs::path&) {}, "/etc"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, because most cases plant something under the same name.
    TestDir dir;
    c.plant(dir.path());
    std::string why;
    EXPECT_FALSE(makePrivateFolder(dir.path(), c.relative, &why).has_value()) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(PrivateFolder, RefusesAnotherUsersFolder) {
  TestDir dir;
  const fs::path planted = dir.path() / "MarloLiveMacOS";
  // The mode is then set to 0700 whatever the umask, which leaves the owner as the one ground for
  // refusal.
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0700);
  std::string why;
  if (::geteuid() == 0) {
    // As root (CI) the folder really belongs to someone else.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(makePrivateFolder(dir.path(), "MarloLiveMacOS", &why).has_value());
  } else {
    // An ordinary user cannot give a folder away, so the expected owner is shifted instead: the
    // folder belongs to the caller, and the call asks for the next user ID.
    EXPECT_FALSE(makePrivateFolder(dir.path(), "MarloLiveMacOS", ::geteuid() + 1, &why).has_value());
  }
  // The wording matters here, since a refusal for another reason would also return no value.
  EXPECT_NE(why.find("another user"), std::string::npos) << why;
}

TEST(AtomicWrite, ReplacesTheFileWhole) {
  TestDir dir;
  const fs::path target = dir.path() / "status.json";
  ASSERT_TRUE(foundation::writeFileAtomically(target, "first"));
  ASSERT_TRUE(foundation::writeFileAtomically(target, "second, longer"));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "second, longer");
  EXPECT_EQ(modeOf(target), 0600u);
  // The target must be the single entry left in the directory after two writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "a temporary file was left";

  std::string why;
  // The parent folder does not exist, and the write reports that rather than creating it.
  EXPECT_FALSE(foundation::writeFileAtomically(dir.path() / "missing" / "f", "x", &why));
  EXPECT_FALSE(why.empty());
}

TEST(ReadRegularFile, ReadsOnlyBoundedRegularFiles) {
  TestDir dir;
  const auto small = dir.write("small", "KEY=value\n");
  dir.write("big", std::string(2000, 'x'));
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Reading follows a link to a regular file, unlike folder creation, which refuses links.
  fs::create_symlink(small, dir.path() / "link");

  struct Case {
    fs::path path;
    std::optional<ReadError> error;  // nullopt: read
  };
  const Case cases[] = {
      {small, std::nullopt},
      {dir.path() / "link", std::nullopt},
      {dir.path() / "absent", ReadError::notFound},
      {dir.path() / "folder", ReadError::notRegular},
      {dir.path() / "fifo", ReadError::notRegular},  // must not block waiting for a writer
      {"/dev/zero", ReadError::notRegular},
      {dir.path() / "big", ReadError::tooLarge},
  };
  for (const auto& c : cases) {
    // The limit of 1024 lies between the 10 bytes of small and the 2000 of big. /dev/zero never
    // ends, so it has to be refused by its type.
    const auto r = readRegularFile(c.path, 1024);
    if (!c.error) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r.bytes, "KEY=value\n");
    } else {
      EXPECT_FALSE(r) << c.path;
      EXPECT_EQ(r.error, *c.error) << c.path << ": " << foundation::readErrorName(r.error);
    }
  }
}
