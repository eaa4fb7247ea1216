// Batch names at and past the end of the spool's sequence: a name the counter cannot hold is
// deleted like a damaged batch, and a batch at the end of the range renumbers the spool instead
// of pushing later batches past it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../foundation/test_dir.h"
#include "analytics/spool.h"

using analytics::Event;
using analytics::Spool;

namespace {

const analytics::WallTime kNow = analytics::WallTime(std::chrono::milliseconds(1'767'225'600'000));

Event event(int n) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", n);
  return {uuid, "live:session_start", "9e1f0c4a-1111-4222-8333-444455556666", kNow, {}};
}

std::vector<std::string> names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SpoolNames, NamesOutsideTheCounterAreDeletedAndTheCounterNeverRunsPast) {
  TestDir dir;
  const auto one = [](int n) { return analytics::encodeSpoolFile({event(n)}); };
  dir.write("0000000000000007-1.json", one(1));
  dir.write("9999999999999999-1.json", one(2));
  dir.write("10000000000000000-1.json", one(3));  // what the counter used to write after the one above
  dir.write("0000000000000000-1.json", one(4));   // below the counter's first value
  dir.write("0000000000000008-0.json", one(5));   // a count no batch has
  dir.write("notes.json", "left alone");
  dir.write("distinct_id", "9e1f0c4a-1111-4222-8333-444455556666");

  Spool spool(dir.path());
  EXPECT_EQ(spool.eventCount(), 2u);
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("0000000000000007-1.json", "9999999999999999-1.json",
                                                      "distinct_id", "notes.json"));

  // The next batch would be past the end: the batches move onto 1, 2 in their order first.
  ASSERT_TRUE(spool.add({event(6)}, spool.epoch()));
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("0000000000000001-1.json", "0000000000000002-1.json",
                                                      "0000000000000003-1.json", "distinct_id", "notes.json"));
  std::vector<Event> sent;
  while (const auto batch = spool.claimOldest(kNow)) {
    sent.insert(sent.end(), batch->events.begin(), batch->events.end());
    spool.remove(batch->file);
  }
  EXPECT_EQ(sent, (std::vector<Event>{event(1), event(2), event(6)}));

  // A batch held by a sender is never renamed: the write fails and succeeds once it is released.
  dir.write("9999999999999999-1.json", one(7));
  Spool full(dir.path());
  const auto held = full.claimOldest(kNow);
  ASSERT_TRUE(held);
  std::string why;
  EXPECT_FALSE(full.add({event(8)}, full.epoch(), &why));
  EXPECT_THAT(why, testing::HasSubstr("sequence exhausted"));
  full.release(held->file);
  ASSERT_TRUE(full.add({event(8)}, full.epoch()));
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("0000000000000001-1.json", "0000000000000002-1.json",
                                                      "distinct_id", "notes.json"));
  full.clear();
  EXPECT_THAT(names(dir.path()), testing::ElementsAre("distinct_id", "notes.json"));
}

// Renumbering moves batches onto 1, 2, ... A name taken by a later batch (equal sequence, other
// count) is never replaced: both batches stay, in their order.
TEST(SpoolNames, RenumberingNeverReplacesABatch) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> files;  // name, events in it
  };
  const std::vector<Case> cases = {
      {"1-5 and 1-7 with 2-7 present", {{"0000000000000001-5.json", 5}, {"0000000000000001-7.json", 7},
                                        {"0000000000000002-7.json", 7}}},
      {"a run of taken names", {{"0000000000000001-1.json", 1}, {"0000000000000001-2.json", 2},
                                {"0000000000000002-2.json", 2}, {"0000000000000003-2.json", 2}}},
      {"equal sequences, no name taken", {{"0000000000000004-3.json", 3}, {"0000000000000004-1.json", 1},
                                          {"0000000000000009-2.json", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    // Events are numbered by their batch's position in the sequence order, so the order sent can be
    // checked across equal sequences too.
    std::vector<std::pair<std::uint64_t, std::vector<Event>>> planted;
    int id = 0;
    for (const auto& [name, count] : c.files) {
      std::vector<Event> batch;
      for (int i = 0; i < count; ++i) batch.push_back(event(++id));
      dir.write(name, analytics::encodeSpoolFile(batch));
      planted.emplace_back(std::stoull(name.substr(0, 16)), std::move(batch));
    }
    dir.write("9999999999999999-1.json", analytics::encodeSpoolFile({event(900)}));
    Spool spool(dir.path());
    ASSERT_TRUE(spool.add({event(901)}, spool.epoch()));

    std::vector<Event> sent;
    while (const auto batch = spool.claimOldest(kNow)) {
      sent.insert(sent.end(), batch->events.begin(), batch->events.end());
      spool.remove(batch->file);
    }
    // Every event once; a batch of a lower sequence before any of a higher one; the two that were
    // at and past the end last.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(id) + 2);
    EXPECT_EQ(sent[sent.size() - 2], event(900));
    EXPECT_EQ(sent.back(), event(901));
    std::map<std::string, std::uint64_t> sequenceOf;
    for (const auto& [seq, batch] : planted)
      for (const auto& e : batch) sequenceOf[e.uuid] = seq;
    std::set<std::string> seen;
    for (std::size_t i = 0; i + 2 < sent.size(); ++i) {
      EXPECT_TRUE(seen.insert(sent[i].uuid).second);
      ASSERT_TRUE(sequenceOf.count(sent[i].uuid));
      if (i > 0) {
        EXPECT_LE(sequenceOf[sent[i - 1].uuid], sequenceOf[sent[i].uuid]);
      }
    }
  }
}
