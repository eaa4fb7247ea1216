// A program's stream-restore entry and a moved program on the guard link: what the app writes,
// the guard reads back as it was; a line that is not one (the link's bytes are outside input to
// the guard) is refused. And the stream targets read from WirePlumber's state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipewire_targets.h"
#include "stream_restore.h"

namespace {

using pulseaudio_backend::detail::decodeStoredEntry;
using pulseaudio_backend::detail::encodeStoredEntry;
using pulseaudio_backend::detail::StoredEntry;
using pulseaudio_backend::detail::decodeMovedProgram;
using pulseaudio_backend::detail::encodeMovedProgram;
using pulseaudio_backend::detail::MovedProgram;
using pulseaudio_backend::detail::parseStoredTargets;
using pulseaudio_backend::detail::StoredTarget;

// Builds the entry the round-trip test sends. With channels 0 the volume and channel map stay as
// StoredEntry constructs them, which is how the cases without a volume are made.
StoredEntry entry(const std::string& key, bool present, const std::string& device, bool mute, unsigned channels) {
  StoredEntry e;
  e.key = key;
  e.present = present;
  e.device = device;
  e.mute = mute;
  if (channels) {
    pa_channel_map_init_auto(&e.channelMap, channels, PA_CHANNEL_MAP_DEFAULT);
    pa_cvolume_set(&e.volume, channels, PA_VOLUME_NORM / 2);
    // Makes the first channel differ from the others, at the top of the range: with two channels
    // the values are PA_VOLUME_MAX and 32768. A codec that kept one volume for all channels, or
    // clipped above PA_VOLUME_NORM, would fail the comparison.
    e.volume.values[0] = PA_VOLUME_MAX;
  }
  return e;
}

TEST(StoredEntryLine, ComesBackAsItWas) {
  for (const StoredEntry& e : {entry("sink-input-by-application-name:music player", true, "other", false, 0),
                               entry("sink-input-by-media-role:music", false, "", false, 0),
                               entry("sink-input-by-application-name:100% -x- \xC3\xA9t\xC3\xA9\t", true, "alsa_output.pci-0000_00_1f.3", true, 2),
                               entry("sink-input-by-application-id:org.example.Player", true, "", false, 6)}) {
    SCOPED_TRACE(e.key);
    const std::string line = encodeStoredEntry(e);
    // The third key ends in a tab, so this holds only if the encoder escapes such characters
    // rather than copying them.
    EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos);
    const auto back = decodeStoredEntry(line);
    // Must be an ASSERT: the checks below dereference the result.
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(back->key, e.key);
    EXPECT_EQ(back->present, e.present);
    EXPECT_EQ(back->device, e.device);
    EXPECT_EQ(back->mute, e.mute);
    EXPECT_EQ(back->volume.channels, e.volume.channels);
    // libpulse counts a volume or map without channels as invalid, so its equality calls mean
    // something only when there are channels; otherwise the channel count above is the whole
    // check.
    if (e.volume.channels) {
      EXPECT_TRUE(pa_cvolume_equal(&back->volume, &e.volume));
      EXPECT_TRUE(pa_channel_map_equal(&back->channelMap, &e.channelMap));
    }
  }
}

TEST(StoredEntryLine, RefusesWhatIsNotOne) {
  // The loop bound is inclusive, so this is PA_CHANNELS_MAX + 1 values, one more than the fixed
  // array in pa_cvolume can hold.
  const std::string tooMany = [] {
    std::string v;
    for (unsigned c = 0; c <= PA_CHANNELS_MAX; ++c) v += (c ? ",1" : "1");
    return v;
  }();
  // An entry is six fields split by spaces: key, present, device, mute, channel map, volumes, with
  // a lone "-" for an empty one. The rows break this one way at a time: too few or too many
  // fields, flags other than 0 and 1, an empty key, a cut or non-hex % escape, and a volume count
  // that differs from the map's. 4294967296 is 2^32, one past what a 32-bit volume holds.
  for (const char* line : {"", "key", "key 1 - 0 -", "key 2 - 0 - -", "key 1 - 3 - -", "- 1 - 0 - -", "key 1 - 0 - - extra",
                           "key%4 1 - 0 - -", "key%G1 1 - 0 - -", "key 1 - 0 front-left,front-right 65536",
                           "key 1 - 0 front-left,front-right 65536,4294967296", "key 1 - 0 front-left 65536,65536",
                           "key 1 - 0 nowhere 65536", "key 1 - 0 mono 1x", "key 1 - 0 mono -1", "key 1 - 0 mono -"}) {
    EXPECT_FALSE(decodeStoredEntry(line).has_value()) << line;
  }
  EXPECT_FALSE(decodeStoredEntry("key 1 - 0 mono " + tooMany).has_value());
}

TEST(GuardProgramLine, ComesBackAsItWasOrIsRefused) {
  for (const MovedProgram& p : {MovedProgram{"", "", "music player", "", false}, MovedProgram{"music", "", "", "", true},
                                MovedProgram{"", "org.example.Player", "Player 2 %-x- \xC3\xA9t\xC3\xA9", "", true}}) {
    SCOPED_TRACE(p.applicationName);
    const std::string line = encodeMovedProgram(p);
    EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos);
    EXPECT_EQ(decodeMovedProgram(line), p) << line;  // the origin travels on its own
  }
  // A program line is a 0 or 1 followed by three texts, so three or five fields are refused, as
  // are a flag of 2 and broken % escapes.
  for (const char* line : {"", "1", "1 - -", "2 - - name", "1 - - name extra", "0 - %4 name", "0 %GG - name"})
    EXPECT_FALSE(decodeMovedProgram(line).has_value()) << line;
}

TEST(WirePlumberState, StoredTargetsAreReadByWhatWirePlumberKeysThemBy) {
  // The value runs up to the last ":target=", so "org.example:Player\e2" keeps its colon; \s reads
  // as a space and \e as "=". An unknown escape, an empty target or a key without a value drops
  // that line alone, and the \r of a CRLF ending is not part of the target.
  const std::string state =
      "[restore-stream]\n"
      "Output/Audio:application.name:moved\\splayer\\s1:target=phones\n"
      "Output/Audio:application.name:moved\\splayer\\s1:volume=1.0\n"
      "Output/Audio:media.role:Music:target=marlo_live_capture_12_1\r\n"
      "Output/Audio:application.id:org.example:Player\\e2:target=other\n"
      "Output/Audio:media.name:song:target=other\n"          // not something a stand-in carries
      "Input/Audio:application.name:recorder:target=mic\n"   // a recording
      "Audio/Sink:node.name:other:mute=false\n"
      "Output/Audio:application.name:bad\\xescape:target=other\n"
      "Output/Audio:application.name:empty:target=\n"
      "Output/Audio:application.name:target=other\n";
  std::vector<StoredTarget> expected(3);
  expected[0].program.applicationName = "moved player 1";
  expected[0].target = "phones";
  expected[1].program.role = "Music";
  expected[1].target = "marlo_live_capture_12_1";
  expected[2].program.applicationId = "org.example:Player=2";
  expected[2].target = "other";
  // Compares whole vectors, so the order of the lines and the absence of extra results are checked
  // too.
  EXPECT_EQ(parseStoredTargets(state), expected);
}

}  // namespace
