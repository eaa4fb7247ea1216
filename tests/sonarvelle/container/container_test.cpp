// Model container and model description: the description's type rules, the container's bounds,
// and a round trip through the container tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container_writer.h"
#include "model_container.h"
#include "model_info.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// The members of a usable description without the enclosing braces, so that withBase() can append
// further members before closing the object.
const std::string kBase = R"("numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":["vocals","drums"])";

std::string withBase(const std::string& extra) { return "{" + kBase + (extra.empty() ? "" : "," + extra) + "}"; }

// A position-dependent pattern: 7 is odd, so the byte values repeat only after 256 bytes, and a
// section located a few bytes off shows up as a mismatch instead of comparing equal.
Bytes payloadBytes(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return p;
}

struct DescriptionCase {
  const char* name;
  std::string json;
  bool valid;
};

// A row is valid only if both steps accept it: the parser, which applies the type rules, and the
// separate limit check. The table does not record which of the two refused. The stem rows pin the
// edge of the range: 16 names pass, 17 do not.
TEST(ModelDescription, AcceptsAndRefusesByTheTypeRules) {
  const DescriptionCase cases[] = {
      {"base", withBase(""), true},
      {"fractional samplerate", R"({"numChannels":2,"chunkSize":4096,"samplerate":44100.0,"stemNames":["v"]})", false},
      {"missing samplerate", R"({"numChannels":2,"chunkSize":4096,"stemNames":["v"]})", false},
      {"string chunkSize", R"({"numChannels":2,"chunkSize":"4096","samplerate":44100,"stemNames":["v"]})", false},
      {"stemNames not an array", R"({"numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":"v"})", false},
      {"zero channels", R"({"numChannels":0,"chunkSize":4096,"samplerate":44100,"stemNames":["v"]})", false},
      {"17 channels", R"({"numChannels":17,"chunkSize":4096,"samplerate":44100,"stemNames":["v"]})", false},
      {"no stems", R"({"numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":[]})", false},
      {"17 stems", R"({"numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})", false},
      {"16 stems", R"({"numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"]})", true},
      {"non-string stem", R"({"numChannels":2,"chunkSize":4096,"samplerate":44100,"stemNames":["v",3]})", false},
      {"comment", "{" + kBase + " /* no */}", false},
      {"not an object", "[1,2,3]", false},
      {"two values", withBase("") + " {}", false},
      {"negative channels wrap to huge", R"({"numChannels":-1,"chunkSize":4096,"samplerate":44100,"stemNames":["v"]})", false},
      {"zero samplerate", R"({"numChannels":2,"chunkSize":4096,"samplerate":0,"stemNames":["v"]})", false},
      {"overlap not below chunk", withBase(R"("overlapLen":4096)"), false},
      {"huge frames", withBase(R"("stftFrames":100000)"), false},
      {"zero frames", withBase(R"("stftFrames":0)"), false},
      {"huge bins", withBase(R"("numBins":1000000)"), false},
      {"exportDate before 1995", withBase(R"("exportDate":1994)"), false},
      {"huge chunk", R"({"numChannels":2,"chunkSize":4294967295,"samplerate":44100,"stemNames":["v"]})", false},
      {"white space around", "  \n" + withBase("") + "\t ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, so nothing stored by an earlier description can influence the
    // limit check.
    sv::ModelInfo info;
    bool ok = sv::parseModelDescription(c.json, info) && sv::modelInfoWithinLimits(info);
    EXPECT_EQ(ok, c.valid);
  }
}

TEST(ModelDescription, StoresValuesAndDefaults) {
  sv::ModelInfo info;
  ASSERT_TRUE(sv::parseModelDescription(withBase(""), info));
  EXPECT_EQ(info.numChannels, 2u);
  EXPECT_EQ(info.stemCount, 2u);
  EXPECT_EQ(info.stemNames[0], "vocals");
  EXPECT_EQ(info.stemNames[1], "drums");
  EXPECT_EQ(info.overlapLen, 256u);  // chunkSize >> 4
  // The second dimension is twice the channel count (2 channels give 4), and the output's first
  // dimension is the stem count. 128 and 2049 are the values used when the description gives
  // neither stftFrames nor numBins.
  EXPECT_EQ(info.inputShape, (std::array<unsigned, 4>{1, 4, 128, 2049}));
  EXPECT_EQ(info.outputShape, (std::array<unsigned, 4>{2, 4, 128, 2049}));
  EXPECT_FALSE(info.fp16 || info.mlPackage || info.normalized || info.complexdim || info.hasExportDate);
  EXPECT_EQ(info.memoryStateSize, 0u);

  // Written before chunkSize, "overlapLen" still wins; frames and bins overwrite both shapes.
  ASSERT_TRUE(sv::parseModelDescription(
      R"({"overlapLen":100,"numChannels":1,"chunkSize":4096,"samplerate":48000,"stemNames":["a"],"stftFrames":16,"numBins":1025})",
      info));
  EXPECT_EQ(info.overlapLen, 100u);
  // The same object is parsed into again, so values of the first description must not linger: one
  // channel now gives 2 in the second dimension, and one stem gives 1 in the output's first.
  EXPECT_EQ(info.inputShape, (std::array<unsigned, 4>{1, 2, 16, 1025}));
  EXPECT_EQ(info.outputShape, (std::array<unsigned, 4>{1, 2, 16, 1025}));
}

// A flag of the wrong type does not refuse the description, unlike a required member such as
// samplerate: parsing still succeeds and the flag stays false. So true, 1.0 and "1" leave it
// unset, while any non-zero integer tried here, negative included, sets it.
TEST(ModelDescription, FlagsAreSetByNonZeroIntegersOnly) {
  struct FlagCase {
    const char* extra;
    bool fp16, mlPackage, normalized, complexdim;
  } cases[] = {
      {R"("fp16":true)", false, false, false, false},
      {R"("fp16":1)", true, false, false, false},
      {R"("fp16":1.0)", false, false, false, false},
      {R"("MLPackage":2,"normalized":-1,"complexdim":0)", false, true, true, false},
      {R"("complexdim":"1")", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    sv::ModelInfo info;
    ASSERT_TRUE(sv::parseModelDescription(withBase(c.extra), info));
    EXPECT_EQ(info.fp16, c.fp16);
    EXPECT_EQ(info.mlPackage, c.mlPackage);
    EXPECT_EQ(info.normalized, c.normalized);
    EXPECT_EQ(info.complexdim, c.complexdim);
  }
}

TEST(ModelDescription, KeepsTheLowThirtyTwoBits) {
  sv::ModelInfo info;
  // Parsing does not range-check this member: -1 is stored as its low 32 bits, 4294967295. The
  // limit check is what refuses it, so callers need both steps.
  ASSERT_TRUE(sv::parseModelDescription(withBase(R"("memoryStateSize":-1)"), info));
  EXPECT_EQ(info.memoryStateSize, 4294967295u);
  EXPECT_FALSE(sv::modelInfoWithinLimits(info));
  ASSERT_TRUE(sv::parseModelDescription(withBase(R"("memoryStateSize":4294967304)"), info));  // 2^32 + 8
  EXPECT_EQ(info.memoryStateSize, 8u);
}

// The sections follow the JSON in the order memory state, extra block, payload. Their lengths come
// from the description: memoryStateSize directly, and the extra block as exportDate minus 1995, so
// 2003 means 8 bytes. The payload has no length of its own and takes whatever remains.
TEST(ContainerPlaintext, LocatesTheSections) {
  Bytes memory(12, 0xAB), extra(8, 0xCD), payload = payloadBytes(50);
  Bytes plain = sv::tools::buildPlaintext(withBase(R"("memoryStateSize":12,"exportDate":2003)"), memory, extra, payload);
  sv::ContainerLayout layout;
  // A null return means success; on failure the parser returns the message text instead.
  ASSERT_EQ(sv::parseContainerPlaintext(plain.data(), plain.size(), layout), nullptr);
  EXPECT_EQ(layout.info.extraLength, 8u);
  EXPECT_EQ(plain[layout.memoryOffset], 0xAB);
  EXPECT_EQ(plain[layout.extraOffset], 0xCD);
  EXPECT_EQ(layout.extraOffset, layout.memoryOffset + 12);
  EXPECT_EQ(layout.payloadOffset, layout.extraOffset + 8);
  EXPECT_EQ(layout.payloadLength, 50u);
  EXPECT_EQ(plain[layout.payloadOffset], payload[0]);
}

// Each malformed plaintext is refused; run under ASan the copies below are exactly sized, so a
// read past the end is reported.
TEST(ContainerPlaintext, RefusesMalformedLayouts) {
  auto exact = [](const Bytes& b) { return b; };
  // Overwrites the four-byte little-endian JSON length at the start. The bytes are taken by value,
  // so the shared good plaintext stays intact for the other cases.
  auto withLength = [](Bytes b, std::uint32_t len) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(len >> (8 * i));
    return b;
  };
  const Bytes good = sv::tools::buildPlaintext(withBase(""), {}, {}, payloadBytes(8));
  Bytes noNul = good;
  // The JSON begins after the 4-byte length, so this index is its terminating NUL, which the
  // stored length counts as well.
  noNul[4 + withBase("").size()] = ' ';  // the NUL becomes a space inside jsonLength
  // Each row breaks one bound. After the length prefix, size - 4 bytes remain, so a length of size
  // - 3 is too long by exactly one. In the last row the memory state needs 8 bytes and the extra
  // block 2001 - 1995 = 6, but only 8 + 5 = 13 follow the JSON: either section fits alone, and
  // together they miss by one byte.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {1, 0, 0}},
      {"json length past the end", withLength(good, 0xFFFFFFF0u)},
      {"json length one past the end", withLength(good, static_cast<std::uint32_t>(good.size() - 3))},
      {"no NUL inside json length", noNul},
      {"memory state past the end",
       exact(sv::tools::buildPlaintext(withBase(R"("memoryStateSize":1000)"), {}, {}, payloadBytes(8)))},
      {"huge memory state",
       exact(sv::tools::buildPlaintext(withBase(R"("memoryStateSize":4294967295)"), {}, {}, payloadBytes(8)))},
      {"extra block past the end",
       exact(sv::tools::buildPlaintext(withBase(R"("exportDate":3000)"), {}, {}, payloadBytes(8)))},
      {"exportDate below 1995 (would wrap)",
       exact(sv::tools::buildPlaintext(withBase(R"("exportDate":1994)"), {}, {}, payloadBytes(8)))},
      {"memory and extra together past the end",
       exact(sv::tools::buildPlaintext(withBase(R"("memoryStateSize":8,"exportDate":2001)"), Bytes(8), {}, Bytes(5)))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sv::ContainerLayout layout;
    auto heap = std::make_unique<std::uint8_t[]>(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
    EXPECT_STREQ(sv::parseContainerPlaintext(heap.get(), c.bytes.size(), layout), "invalid model info");
    // In most rows the JSON itself is fine and says 2 channels, yet a refused plaintext must not
    // hand back a description, so the count has to read 0.
    EXPECT_EQ(layout.info.numChannels, 0u);
  }
  // The payload may be empty: the sections end exactly at the end.
  Bytes bare = sv::tools::buildPlaintext(withBase(""), {}, {}, {});
  sv::ContainerLayout layout;
  EXPECT_EQ(sv::parseContainerPlaintext(bare.data(), bare.size(), layout), nullptr);
  // An empty payload is legal here, so a caller that needs one must check the length itself.
  EXPECT_EQ(layout.payloadLength, 0u);
}

// The null and size checks have their own messages; later failures share "invalid model info", so
// the text does not tell which stage refused. The 200-byte payload keeps even the shortened
// container above the 100-byte minimum, so that the size check does not hide the later ones.
TEST(ModelContainer, ConstructionErrors) {
  Bytes container = sv::tools::makeContainer(withBase(""), payloadBytes(200), nullptr, nullptr);
  sv::ModelContainer out;
  EXPECT_STREQ(sv::loadModelContainer(nullptr, 1000, out), "model is null");
  EXPECT_STREQ(sv::loadModelContainer(container.data(), 99, out), "model is too small");
  // 100 bytes get decrypted: not whole blocks, so the cipher refuses them.
  EXPECT_STREQ(sv::loadModelContainer(container.data(), 100, out), "invalid model info");
  // Truncated to whole blocks: the padding of the last block is wrong.
  EXPECT_STREQ(sv::loadModelContainer(container.data(), container.size() - 16, out), "invalid model info");
  // Random bytes (as with a wrong key) fail the padding check.
  Bytes noise(256);
  // The values are computed, not random, so each run sees the same bytes. 256 is a whole number of
  // 16-byte blocks, which lets the input get past the block-length check tried above.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  EXPECT_STREQ(sv::loadModelContainer(noise.data(), noise.size(), out), "invalid model info");
  // A plaintext container that the cipher accepts but whose description is unusable.
  Bytes bad = sv::tools::encryptContainer(sv::tools::buildPlaintext(R"({"numChannels":0})", {}, {}, payloadBytes(200)));
  // Encrypting the plaintext directly gives correct blocks and padding, so the refusal comes from
  // the description, which lacks required members and has zero channels.
  EXPECT_STREQ(sv::loadModelContainer(bad.data(), bad.size(), out), "invalid model info");
  // The same object went through all the failed loads and must own no plaintext afterwards.
  EXPECT_EQ(out.plaintext, nullptr);
}

TEST(ModelContainer, LoadsMemoryStateExtraBlockAndPayload) {
  Bytes memory = payloadBytes(24), extra(8, 0x5A), payload = payloadBytes(333);
  // The sizes in the description have to agree with the blocks passed in: 24 bytes of memory
  // state, and 2003 - 1995 = 8 bytes of extra block.
  Bytes container = sv::tools::makeContainer(withBase(R"("memoryStateSize":24,"exportDate":2003)"), payload, &memory, &extra);
  sv::ModelContainer out;
  ASSERT_EQ(sv::loadModelContainer(container.data(), container.size(), out), nullptr);
  EXPECT_EQ(out.info.stemCount, 2u);
  ASSERT_EQ(out.payloadLength, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.payload));
  // The payload is a pointer into the decrypted plaintext, not a separate allocation, so it is
  // valid only as long as the container keeps that buffer.
  EXPECT_GE(out.payload, out.plaintext.get());
  EXPECT_LE(out.payload + out.payloadLength, out.plaintext.get() + out.plaintextLength);
  // The memory state is allocated at twice its stored size, 2 * 24 = 48, and the stored bytes fill
  // the first slot.
  ASSERT_EQ(out.memoryState.size(), 48u);  // two slots
  EXPECT_TRUE(std::equal(memory.begin(), memory.end(), out.memoryState.data()));
  // The 128-byte alignment must hold whatever offset the section had in the plaintext, where it
  // follows a JSON text of arbitrary length.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.memoryState.data()) % 128, 0u);
  ASSERT_EQ(out.extraBlock.size(), 8u);
  EXPECT_EQ(out.extraBlock[7], 0x5A);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.extraBlock.data()) % 128, 0u);
}

TEST(ContainerTools, MakeThenInspectRoundTrip) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("sv_container_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string description =
      R"({"numChannels":2,"chunkSize":15360,"samplerate":44100,"stftFrames":16,"stemNames":["vocals","drums","bass","other"]})";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // tool is started.
  std::ofstream(dir / "d.json") << description;
  Bytes payload = payloadBytes(4321);
  std::ofstream(dir / "p.bin", std::ios::binary).write(reinterpret_cast<const char*>(payload.data()), payload.size());

  std::string make = std::string(SV_MAKE_CONTAINER) + " " + (dir / "d.json").string() + " " + (dir / "p.bin").string() +
                     " " + (dir / "m.crypt").string() + " > /dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Bytes container = sv::tools::readFile((dir / "m.crypt").string());
  sv::ModelContainer out;
  ASSERT_EQ(sv::loadModelContainer(container.data(), container.size(), out), nullptr);
  EXPECT_EQ(out.info.chunkSize, 15360u);
  EXPECT_EQ(out.info.stemNames[3], "other");
  ASSERT_EQ(out.payloadLength, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.payload));

  std::string inspect = std::string(SV_INSPECT_CONTAINER) + " " + (dir / "m.crypt").string() + " > " +
                        (dir / "out.txt").string();
  ASSERT_EQ(std::system(inspect.c_str()), 0);
  std::ifstream text(dir / "out.txt");
  std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  // The searches include the spacing: each label is padded to 16 columns, so a changed column
  // width in the tool's output fails here as surely as a wrong value.
  EXPECT_NE(all.find("numChannels     2"), std::string::npos);
  EXPECT_NE(all.find("samplerate      44100"), std::string::npos);
  EXPECT_NE(all.find("chunkSize       15360"), std::string::npos);
  EXPECT_NE(all.find("stems           4: vocals drums bass other"), std::string::npos);
  EXPECT_NE(all.find("payload         4321 bytes"), std::string::npos);

  // A description the framework would refuse is refused by the tool too.
  std::ofstream(dir / "bad.json") << R"({"numChannels":2,"chunkSize":15360,"samplerate":44100.0,"stemNames":["v"]})";
  std::string refuse = std::string(SV_MAKE_CONTAINER) + " " + (dir / "bad.json").string() + " " +
                       (dir / "p.bin").string() + " " + (dir / "bad.crypt").string() + " 2> /dev/null";
  EXPECT_NE(std::system(refuse.c_str()), 0);
  // A refusal must also leave no output file that could be mistaken for a finished container.
  EXPECT_FALSE(fs::exists(dir / "bad.crypt"));
  fs::remove_all(dir);
}

}  // namespace
