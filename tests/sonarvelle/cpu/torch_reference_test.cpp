// The network against an independent PyTorch implementation that reads the same layer file
// (tools/cpumodel/cpu_reference.py). Skipped where /usr/bin/python3 has no torch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cpu/cpu_backend.h"
#include "test_support.h"

namespace sv::cpu {
namespace {

// The exit status of a one-line import decides, with its output discarded. numpy has to import as
// well as torch, else the test is skipped.
bool haveTorch() { return std::system("/usr/bin/python3 -c 'import torch, numpy' >/dev/null 2>&1") == 0; }

template <class T>
void writeFile(const std::filesystem::path& p, const T* data, std::size_t bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

TEST(CpuNetworkTorch, MatchesPyTorchOnTheSameLayerFile) {
  if (!haveTorch()) GTEST_SKIP() << "no torch for /usr/bin/python3";
  const unsigned frames = 16;
  const std::size_t n = 4ull * frames * 2048;
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("sv-cpu-torch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const test::Bytes& layers = test::minimalModel(1, 11);
  auto X = test::spectrum(frames, 12);
  writeFile(dir / "layers.bin", layers.data(), layers.size());
  // 4 planes x 16 frames x 2048 bins are 131072 floats, so 524288 bytes of raw native floats with
  // no header. The frame count reaches the script through --frames, which must agree with `frames`
  // above.
  writeFile(dir / "input.f32", X.data(), n * 4);
  const std::string cmd = std::string("/usr/bin/python3 ") + SV_CPU_REFERENCE_PY + " --layers " +
                          (dir / "layers.bin").string() + " --frames 16 --threads 2 --input " +
                          (dir / "input.f32").string() + " --output " + (dir / "output.f32").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Starts as zeros, so whatever the script did not write is compared as zero and not as leftover
  // memory.
  std::vector<float> want(n);
  std::ifstream(dir / "output.f32", std::ios::binary).read(reinterpret_cast<char*>(want.data()), n * 4);

  // The shapes name 2049 bins, while the buffers on both sides hold 2048 per frame, as n counts
  // them.
  CpuBackend backend(layers.data(), static_cast<std::uint32_t>(layers.size()), test::inShape(frames),
                     test::outShape(1, frames), false, 2);
  ASSERT_EQ(backend.error, nullptr);
  AlignedBuffer<float> out;
  out.allocate(n);
  backend.run(X.data(), out.data(), nullptr, nullptr);
  EXPECT_LT(test::relL2(out.data(), want.data(), n), 1e-4);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sv::cpu
