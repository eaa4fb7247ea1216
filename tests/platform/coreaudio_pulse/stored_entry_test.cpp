// A program's stream-restore entry on the guard link: what the app writes, the guard reads back
// as it was; a line that is not one (the link's bytes are outside input to the guard) is refused.
#include <gtest/gtest.h>

#include <string>

#include "stream_restore.h"

namespace {

using pulseaudio_backend::detail::decodeStoredEntry;
using pulseaudio_backend::detail::encodeStoredEntry;
using pulseaudio_backend::detail::StoredEntry;

StoredEntry entry(const std::string& key, bool present, const std::string& device, bool mute, unsigned channels) {
  StoredEntry e;
  e.key = key;
  e.present = present;
  e.device = device;
  e.mute = mute;
  if (channels) {
    pa_channel_map_init_auto(&e.channelMap, channels, PA_CHANNEL_MAP_DEFAULT);
    pa_cvolume_set(&e.volume, channels, PA_VOLUME_NORM / 2);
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
    EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos);
    const auto back = decodeStoredEntry(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(back->key, e.key);
    EXPECT_EQ(back->present, e.present);
    EXPECT_EQ(back->device, e.device);
    EXPECT_EQ(back->mute, e.mute);
    EXPECT_EQ(back->volume.channels, e.volume.channels);
    if (e.volume.channels) {
      EXPECT_TRUE(pa_cvolume_equal(&back->volume, &e.volume));
      EXPECT_TRUE(pa_channel_map_equal(&back->channelMap, &e.channelMap));
    }
  }
}

TEST(StoredEntryLine, RefusesWhatIsNotOne) {
  const std::string tooMany = [] {
    std::string v;
    for (unsigned c = 0; c <= PA_CHANNELS_MAX; ++c) v += (c ? ",1" : "1");
    return v;
  }();
  for (const char* line : {"", "key", "key 1 - 0 -", "key 2 - 0 - -", "key 1 - 3 - -", "- 1 - 0 - -", "key 1 - 0 - - extra",
                           "key%4 1 - 0 - -", "key%G1 1 - 0 - -", "key 1 - 0 front-left,front-right 65536",
                           "key 1 - 0 front-left,front-right 65536,4294967296", "key 1 - 0 front-left 65536,65536",
                           "key 1 - 0 nowhere 65536", "key 1 - 0 mono 1x", "key 1 - 0 mono -1", "key 1 - 0 mono -"}) {
    EXPECT_FALSE(decodeStoredEntry(line).has_value()) << line;
  }
  EXPECT_FALSE(decodeStoredEntry("key 1 - 0 mono " + tooMany).has_value());
}

}  // namespace
