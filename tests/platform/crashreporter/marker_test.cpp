// Reading run markers: whole ones, header-only ones, and ones a crash or a disk cut short.
#include <gtest/gtest.h>

#include "crashreporter/marker.h"

using crashreporter::parseMarker;

// Feeds hand-made run markers to the parser, starting from a header built by the real writer so
// that the two are checked against each other. A bad header makes the parser return nothing at
// all, while a bad body field costs only that field. So the optional result tells whether the
// header held, and hasBody whether anything followed it.
TEST(RunMarker, ReadsHeaderAndBodyAndRefusesDamagedHeaders) {
  // The newline in the environment comes out as a space; left in, it would split the value over
  // two lines, the second without a '='.
  const std::string header = crashreporter::markerHeader("app@1+2", "2", "prod\nline", 1767225600);
  EXPECT_EQ(header, "marlo-live-marker 1\nrelease=app@1+2\ndist=2\nenvironment=prod line\nstarted=1767225600\n---\n");

  const auto headerOnly = parseMarker(header);
  ASSERT_TRUE(headerOnly);
  EXPECT_FALSE(headerOnly->hasBody);
  EXPECT_EQ(headerOnly->release, "app@1+2");
  EXPECT_EQ(headerOnly->started, 1767225600);

  const std::string body =
      "exception_type=std::runtime_error\nexception_value=boom\nsignal=6\ncode=-6\naddress=0x00000000000004d2\n"
      "time=1767225700\nframes\n/x/app(main+0x1) [0x1]\n/x/app(+0x2) [0x2]";  // last line cut short
  const auto crashed = parseMarker(header + body);
  ASSERT_TRUE(crashed);
  EXPECT_TRUE(crashed->hasBody);
  EXPECT_EQ(crashed->signal, 6);
  EXPECT_EQ(crashed->code, -6);
  EXPECT_EQ(crashed->address, "0x00000000000004d2");
  EXPECT_EQ(crashed->time, 1767225700);
  EXPECT_EQ(crashed->exceptionType, "std::runtime_error");
  EXPECT_EQ(crashed->exceptionValue, "boom");
  EXPECT_EQ(crashed->frames.size(), 2u);

  struct Case {
    const char* name;
    std::string bytes;
    bool parses;
  };
  // Cutting 4 characters removes exactly the closing "---" and its newline, so complete fields
  // alone do not make a header.
  const Case cases[] = {
      {"empty", "", false},
      {"other file", "hello\n---\n", false},
      {"header cut before its end", header.substr(0, header.size() - 4), false},
      {"header line without '='", "marlo-live-marker 1\nrelease\n---\n", false},
      {"too large", header + std::string(crashreporter::kMaxMarkerBytes, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMarker(c.bytes).has_value(), c.parses) << c.name;

  // Damaged body fields are left out, not trusted.
  const auto damaged = parseMarker(header + "signal=999\ncode=12abc\naddress=0xZZ\ntime=99999999999999999999\n");
  // In turn: a number outside the signal range, trailing letters, digits that are not hex, and a
  // 20-digit time too big for 64 bits.
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->hasBody);
  EXPECT_FALSE(damaged->signal || damaged->code || damaged->address || damaged->time);

  std::string manyFrames = header + "frames\n";
  for (int i = 0; i < 500; ++i) manyFrames += "f\n";
  EXPECT_EQ(parseMarker(manyFrames)->frames.size(), crashreporter::kMaxMarkerFrames);
}
