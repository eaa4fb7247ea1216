// The spool file reader on damaged and foreign files, its round trip, and the spool's limits,
// claims and epochs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "../foundation/test_dir.h"
#include "analytics/spool.h"

using analytics::Event;
using analytics::Spool;
using namespace std::chrono;

namespace {

// Passed as the current time to claimOldest(), so expiry does not depend on the day the test runs.
const analytics::WallTime kNow = analytics::WallTime(milliseconds(1'767'225'600'000));  // 2026-01-01

// The same n and time give an equal event, so tests can rebuild the expected value instead of
// keeping it. The number fills the last twelve digits of the uuid: event(7) ends in 000000000007.
// The properties cover an integer, a double, non-ASCII text and a bool.
Event event(int n, analytics::WallTime at = kNow) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", n);
  return {uuid, "live:session_start", "9e1f0c4a-1111-4222-8333-444455556666", at,
          {{"n", std::int64_t{n}}, {"ms", 12.0}, {"model_id", std::string("medium \xc3\xa9")}, {"ok", true}}};
}

// Numbers run on from the first one: events(5, 3) holds events 5, 6 and 7.
std::vector<Event> events(int from, int count, analytics::WallTime at = kNow) {
  std::vector<Event> out;
  for (int i = 0; i < count; ++i) out.push_back(event(from + i, at));
  return out;
}

// Directory iteration has no fixed order, hence the sort. Batch names start with a zero-padded
// sequence, so the sorted order is also their numeric order.
std::vector<std::string> names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SpoolFile, RoundTripKeepsEveryKindOfValue) {
  const auto original = events(1, 3);
  const auto parsed = analytics::parseSpoolFile(analytics::encodeSpoolFile(original));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, original);
  EXPECT_TRUE(std::holds_alternative<double>(parsed->front().properties.at("ms")));  // 12.0 stays a number
}

// Most cases make one change to a file that is otherwise accepted, so a refusal can be put down to
// that change alone.
TEST(SpoolFile, AnythingButAWellFormedFileIsRefused) {
  const std::string valid = analytics::encodeSpoolFile(events(1, 2));
  // Replaces the first match only. A pattern that is not found fails the test, because the
  // unchanged text would no longer exercise what its case is named after.
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  auto replaced = [&](const std::string& from, const std::string& to) { return edit(valid, from, to); };
  // The smallest event the reader takes, with empty properties, so that a case can put a single
  // bad value there.
  const std::string event0 =
      R"({"distinct_id":"9e1f0c4a-1111-4222-8333-444455556666","event":"e","properties":{},"timestamp":"2026-01-01T00:00:00.000Z","uuid":"00000000-0000-4000-8000-000000000001"})";
  auto file = [](const std::string& eventsJson) {
    return R"({"events":[)" + eventsJson + R"(],"format":"marlo-live-analytics-spool","version":1})";
  };
  // Control check: if the hand-written wrapper or event were refused as they stand, every case
  // built from them would pass for the wrong reason.
  ASSERT_TRUE(analytics::parseSpoolFile(file(event0)));
  std::string tooMany;
  // Builds 101 copies, one over the limit, with a comma before each except the first, so the JSON
  // itself stays valid.
  for (int i = 0; i < 101; ++i) tooMany += (i ? "," : "") + event0;

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"one byte short", valid.substr(0, valid.size() - 1)},
      {"not an object", "[]"},
      {"another format", replaced("marlo-live-analytics-spool", "other")},
      {"another version", replaced(R"("version":1)", R"("version":2)")},
      {"an extra key", replaced(R"("version":1)", R"("version":1,"x":0)")},
      {"no events", file("")},
      {"over 100 events", file(tooMany)},
      {"an event key missing", file(edit(event0, R"("event":"e",)", ""))},
      {"an extra event key", file(edit(event0, R"("event":"e",)", R"("event":"e","x":1,)"))},
      {"an empty name", file(edit(event0, R"("event":"e")", R"("event":"")"))},
      {"a uuid that is not one", file(edit(event0, "00000000-0000-4000-8000-000000000001", "nope"))},
      {"a date that does not exist", file(edit(event0, "2026-01-01T", "2026-02-30T"))},
      {"a time without milliseconds", file(edit(event0, "00:00:00.000Z", "00:00:00Z"))},
      {"a null value", file(edit(event0, R"("properties":{})", R"("properties":{"a":null})"))},
      {"an array value", file(edit(event0, R"("properties":{})", R"("properties":{"a":[1]})"))},
      {"an integer past int64", file(edit(event0, R"("properties":{})", R"("properties":{"a":9223372036854775808})"))},
      {"an infinite number", file(edit(event0, R"("properties":{})", R"("properties":{"a":1e999})"))},
  };
  for (const auto& c : cases) EXPECT_FALSE(analytics::parseSpoolFile(c.bytes)) << c.name;
}

TEST(Spool, KeepsTheNewest500EventsInNamedBatches) {
  TestDir dir;
  Spool spool(dir.path());
  // Seven batches of 100 make 700 events under sequences 1 to 7. Dropping 1 and 2 brings the total
  // down to 500, which leaves 3 to 7.
  for (int b = 0; b < 7; ++b) ASSERT_TRUE(spool.add(events(b * 100, 100), spool.epoch()));
  EXPECT_EQ(spool.eventCount(), 500u);
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("0000000000000003-100.json", "0000000000000004-100.json",
                                                      "0000000000000005-100.json", "0000000000000006-100.json",
                                                      "0000000000000007-100.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "0000000000000007-100.json").c_str(), &st), 0);
  // The mask strips the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A batch larger than a file is split; the sequence goes on from the files found; whole files
  // go, oldest first, until at most 500 events are left.
  Spool reopened(dir.path());
  // The 150 events become files 8 (100) and 9 (50), for a total of 650. Removing file 3 leaves
  // 550, still too many, so file 4 goes too and 450 remain. Trimming by whole files can thus end
  // below the limit.
  ASSERT_TRUE(reopened.add(events(900, 150), reopened.epoch()));
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("0000000000000005-100.json", "0000000000000006-100.json",
                                                      "0000000000000007-100.json", "0000000000000008-100.json",
                                                      "0000000000000009-50.json"));
}

// A claimed batch stays in the spool but is not offered again. The sender ends the claim with
// release(), which makes the batch available once more, or with remove(), which drops it for good.
TEST(Spool, ClaimsHandEachBatchOutOnceUntilReleased) {
  TestDir dir;
  Spool spool(dir.path());
  ASSERT_TRUE(spool.add(events(1, 2), spool.epoch()));
  ASSERT_TRUE(spool.add(events(3, 1), spool.epoch()));
  const auto first = spool.claimOldest(kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events, events(1, 2));
  const auto second = spool.claimOldest(kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->events, events(3, 1));
  EXPECT_FALSE(spool.claimOldest(kNow));
  spool.release(first->file);
  // The second batch is still claimed here, so the released one is the only candidate.
  EXPECT_EQ(spool.claimOldest(kNow)->file, first->file);
  // The two events left belong to the first batch, which is claimed at this point: the count
  // includes batches that are out with a sender.
  spool.remove(second->file);
  EXPECT_EQ(spool.eventCount(), 2u);
}

TEST(Spool, DamagedAndExpiredFilesAreDeletedNeverHandedOut) {
  TestDir dir;
  Spool spool(dir.path());
  const auto valid = analytics::encodeSpoolFile(events(1, 2));
  // These files are planted behind the back of the spool opened above, so a second one is opened
  // on the folder to find them.
  dir.write("0000000000000001-2.json", valid.substr(0, valid.size() - 3));              // truncated
  dir.write("0000000000000002-3.json", valid);                                          // count differs
  dir.write("0000000000000003-1.json", analytics::encodeSpoolFile(events(5, 1, kNow - hours(24 * 8))));  // expired
  // One event is eight days old and one is current, so the file as a whole must survive while only
  // event 8 is handed out. Its name keeps the count of 2, as the listing below shows.
  dir.write("0000000000000004-2.json", analytics::encodeSpoolFile({event(7, kNow - hours(24 * 8)), event(8)}));
  dir.write("notes.txt", "left alone");
  Spool reopened(dir.path());
  // One claim has to get past three unusable files to reach the fourth, and by the time it returns
  // those three are gone from the folder.
  const auto batch = reopened.claimOldest(kNow);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events, std::vector<Event>{event(8)});  // the expired one is left out
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("0000000000000004-2.json", "notes.txt"));
}

TEST(Spool, ClearStartsANewEpochThatRefusesOlderBatches) {
  TestDir dir;
  Spool spool(dir.path());
  // A writer takes the epoch before it prepares a batch and passes it to add(). If clear() runs in
  // between, the epochs differ and the batch is refused, so events gathered before the clear
  // cannot reappear after it.
  const auto before = spool.epoch();
  ASSERT_TRUE(spool.add(events(1, 1), before));
  ASSERT_TRUE(spool.writeDistinctId("9e1f0c4a-1111-4222-8333-444455556666"));
  spool.clear();
  EXPECT_EQ(spool.eventCount(), 0u);
  std::string why;
  EXPECT_FALSE(spool.add(events(2, 1), before, &why));
  EXPECT_EQ(spool.eventCount(), 0u);
  EXPECT_TRUE(spool.add(events(3, 1), spool.epoch()));
  EXPECT_EQ(spool.readDistinctId(), "9e1f0c4a-1111-4222-8333-444455556666");  // clear() keeps the id
  spool.removeDistinctId();
  EXPECT_FALSE(spool.readDistinctId());
}

TEST(AnalyticsEvent, TimestampsAndNormalizedProperties) {
  EXPECT_EQ(analytics::formatTimestamp(kNow + milliseconds(5'250)), "2026-01-01T00:00:05.250Z");
  EXPECT_EQ(analytics::parseTimestamp("2026-01-01T00:00:05.250Z"), kNow + milliseconds(5'250));
  // A space in place of the T is refused: the reader takes the one layout the formatter writes.
  EXPECT_FALSE(analytics::parseTimestamp("2026-01-01 00:00:05.250Z"));
  EXPECT_FALSE(analytics::parseTimestamp("0226-01-01T00:00:05.250Z"));  // past what the clock holds
  EXPECT_FALSE(analytics::parseTimestamp("2262-01-01T00:00:05.250Z"));

  // JSON has no NaN or infinity, so those properties are dropped while the others are kept.
  // Invalid UTF-8 is repaired, not dropped, in keys as well as values: the cut-off sequence e2 82
  // and the lone byte ff each become one U+FFFD, written ef bf bd.
  const auto props = analytics::normalized({{"nan", std::nan("")},
                                            {"inf", HUGE_VAL},
                                            {"ok", 1.5},
                                            {"text", std::string("cut \xe2\x82")},
                                            {"k\xff", std::int64_t{1}}});
  EXPECT_EQ(props, (analytics::Properties{{"ok", 1.5},
                                          {"text", std::string("cut \xef\xbf\xbd")},
                                          {"k\xef\xbf\xbd", std::int64_t{1}}}));
}
