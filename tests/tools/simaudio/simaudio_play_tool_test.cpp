// simaudio-play as a program: a 440 Hz tone that starts at phase 0, played for 2 s through a
// speaker with 480 frames of latency, is first heard at speaker frame 480 or 481.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the tool with `args` (no shell) and returns its exit status, or -1.
int run(std::vector<std::string> args) {
  args.insert(args.begin(), SIMAUDIO_PLAY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(SimaudioPlayTool, TheSpeakerHearsTheToneAfterItsLatency) {
  const fs::path dir = fs::temp_directory_path() / ("simaudio-play-tool-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string speaker = (dir / "latency.wav").string();
  ASSERT_EQ(run({"--tone", "440", "--seconds", "2", "--latency", "480", "--speaker", speaker}), 0);

  SF_INFO info{};
  SNDFILE* f = sf_open(speaker.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  fs::remove_all(dir);
  ASSERT_EQ(info.samplerate, 48000);
  ASSERT_GT(info.frames, 2 * 48000);
  std::size_t first = 0;
  while (first < frames.size() && frames[first] == 0.0f) ++first;
  first /= static_cast<std::size_t>(info.channels);
  EXPECT_TRUE(first == 480 || first == 481) << "first non-zero frame " << first;

  // Nonsense latencies are refused.
  EXPECT_EQ(run({"--tone", "440", "--latency", "-1"}), 2);
  EXPECT_EQ(run({"--tone", "440", "--safety", "1.5"}), 2);
}
