// The store's state, actions and submission, on virtual time.
#include "StoreFixture.h"

namespace marlo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::failure;
using testing_support::snapshotIn;
using testing_support::StoreFixture;
using namespace std::chrono_literals;

using Store = StoreFixture;

// Each gain restarts a 16 ms wait. The calls fall at 0, 5, 10, 15 and 20 ms, so the one submission
// is due at 20 + 16 = 36 ms and carries the last value, 0.5.
TEST_F(Store, FiveGainsFiveMsApartReachTheEngineOnce16MsAfterTheLast) {
  makeStore();
  for (int i = 1; i <= 5; ++i) {
    onMain([&] { store->setGain(i / 10.0, LiveStem::vocals); });
    // No advance after the fifth gain, which leaves the clock at 20 ms for the sums below.
    if (i < 5) main.advance(5ms);
  }
  // Now at 35 ms, one short of the deadline. Gains submitted on their own timers would have
  // arrived from 16 ms on.
  main.advance(15ms);
  EXPECT_THAT(engine->applied, IsEmpty());
  main.advance(1ms);
  ASSERT_EQ(engine->applied.size(), 1u);
  EXPECT_EQ(sinceStart(engine->applied[0].at), 36ms);
  EXPECT_FLOAT_EQ(engine->applied[0].state.gain(LiveStem::vocals), 0.5f);
  // Long enough for a leftover timer to show itself as a second submission.
  main.advance(1s);
  EXPECT_EQ(engine->applied.size(), 1u);
}

// The gains at 0 and 5 ms are still waiting when the mute at 7 ms submits immediately and takes
// 0.2 with it. Those at 10 and 15 ms start a new wait, which ends at 15 + 16 = 31 ms with 0.4.
// Without the cancellation another submission would come at 21 ms.
TEST_F(Store, AMuteAmongGainsGoesAtOnceCarryingTheGainAndCancelsThePendingOne) {
  makeStore();
  onMain([&] { store->setGain(0.1, LiveStem::vocals); });
  main.advance(5ms);
  onMain([&] { store->setGain(0.2, LiveStem::vocals); });
  main.advance(2ms);
  onMain([&] { store->toggleMute(LiveStem::drums); });
  main.advance(3ms);
  onMain([&] { store->setGain(0.3, LiveStem::vocals); });
  main.advance(5ms);
  onMain([&] { store->setGain(0.4, LiveStem::vocals); });
  main.advance(1s);

  ASSERT_EQ(engine->applied.size(), 2u);
  EXPECT_EQ(sinceStart(engine->applied[0].at), 7ms);
  EXPECT_FLOAT_EQ(engine->applied[0].state.gain(LiveStem::vocals), 0.2f);
  // The desired state sent to the engine has no separate mute for a stem: a muted one is sent with
  // gain 0.
  EXPECT_FLOAT_EQ(engine->applied[0].state.gain(LiveStem::drums), 0.0f);
  EXPECT_EQ(sinceStart(engine->applied[1].at), 31ms);
  EXPECT_FLOAT_EQ(engine->applied[1].state.gain(LiveStem::vocals), 0.4f);
  // The later debounced submission carries the full state, so the mute is still in force.
  EXPECT_FLOAT_EQ(engine->applied[1].state.gain(LiveStem::drums), 0.0f);
  // A muted stem keeps its gain in the mixer.
  EXPECT_EQ(store->mixerState().stems.at(LiveStem::drums), (MixerChannelState{1.0f, true}));
}

// The arguments, the stored type and the setup state are the inputs; the remaining fields are what
// the store must show right after it is made.
struct StartupCase {
  const char* name;
  std::vector<std::string> arguments;
  // The raw stored text, so that a row can also hold one the store does not recognise; nullopt
  // leaves the key unset.
  std::optional<std::string> storedType;
  bool setupIncomplete;
  LiveSeparationType type;
  const char* modelID;
  // The expected desired gain, which separates the default mixers: 1 with four stems, 0 for
  // karaoke.
  float vocals;
  bool enabled;
  // How often setup must have been presented by the end of makeStore().
  int presentations;
};

class StoreStartup : public StoreFixture, public testing::WithParamInterface<StartupCase> {};

// An accepted "--model" wins over the stored type, which wins over the four-stem default. Live
// starts by itself only with "--autostart" and a complete setup.
TEST_P(StoreStartup, ArgumentsAndTheStoredTypeChooseTheStart) {
  const StartupCase& c = GetParam();
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  if (c.storedType) defaults->set(kSeparationTypeDefaultsKey, *c.storedType);
  // Written in each case, so the removal of this key is checked on every kind of start.
  defaults->set(kLegacyOutputDeviceDefaultsKey, "BuiltInSpeakerDevice");
  setupIncomplete = c.setupIncomplete;
  makeStore();

  EXPECT_EQ(store->separationType(), c.type);
  EXPECT_EQ(store->desiredState().modelID, c.modelID);
  EXPECT_EQ(store->mixerState(), LiveMenuStore::defaultMixer(c.type));
  EXPECT_FLOAT_EQ(store->desiredState().gain(LiveStem::vocals), c.vocals);
  EXPECT_EQ(store->desiredState().enabled, c.enabled);
  EXPECT_EQ(setupPresentations, c.presentations);
  // "--model" is never persisted; the legacy key is always gone.
  EXPECT_EQ(defaults->string(kSeparationTypeDefaultsKey), c.storedType);
  EXPECT_FALSE(defaults->object(kLegacyOutputDeviceDefaultsKey).has_value());

  if (c.enabled) {
    // Subscribed first, so the engine's first snapshot is its current one; then the start.
    EXPECT_THAT(*journal, ElementsAre("engine.subscribe", "telemetry.Live requested on", "engine.apply"));
    ASSERT_EQ(engine->applied.size(), 1u);
    EXPECT_TRUE(engine->applied[0].state.enabled);
    EXPECT_EQ(engine->applied[0].state.modelID, c.modelID);
  } else {
    // Also covers autostart with an incomplete setup, which presents setup once and submits
    // nothing.
    EXPECT_THAT(engine->applied, IsEmpty());
  }
}

// Values are matched exactly: "Medium" is not accepted as a model, so the stored karaoke applies,
// and a stored "Karaoke" falls back to four stems. Of two "--model" options the first counts, and
// one without a value is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreStartup,
    testing::Values(
        StartupCase{"Nothing", {}, std::nullopt, false, LiveSeparationType::fourStems, "medium", 1.0f, false, 0},
        StartupCase{"FirstModelCounts", {"--model", "karaoke", "--model", "medium"}, std::nullopt, false,
                    LiveSeparationType::karaoke, "karaoke", 0.0f, false, 0},
        StartupCase{"ModelLast", {"--model"}, std::nullopt, false, LiveSeparationType::fourStems, "medium", 1.0f, false, 0},
        StartupCase{"ModelWrongCase", {"--model", "Medium"}, "karaoke", false, LiveSeparationType::karaoke, "karaoke", 0.0f,
                    false, 0},
        StartupCase{"ModelOverridesStoredType", {"--model", "karaoke"}, "four_stems", false, LiveSeparationType::karaoke,
                    "karaoke", 0.0f, false, 0},
        StartupCase{"StoredKaraoke", {}, "karaoke", false, LiveSeparationType::karaoke, "karaoke", 0.0f, false, 0},
        StartupCase{"StoredOtherText", {}, "Karaoke", false, LiveSeparationType::fourStems, "medium", 1.0f, false, 0},
        StartupCase{"AutostartSetupIncomplete", {"--autostart"}, std::nullopt, true, LiveSeparationType::fourStems, "medium",
                    1.0f, false, 1},
        StartupCase{"AutostartSetupComplete", {"--autostart"}, std::nullopt, false, LiveSeparationType::fourStems, "medium",
                    1.0f, true, 0},
        StartupCase{"AutostartWithModel", {"--autostart", "--model", "karaoke"}, std::nullopt, false,
                    LiveSeparationType::karaoke, "karaoke", 0.0f, true, 0}),
    [](const testing::TestParamInfo<StartupCase>& p) { return std::string(p.param.name); });

// The engine has already stopped by itself when it reports a failure, so the store clears its
// switch and sends nothing. The next submission carries the number of failures seen so far.
TEST_F(Store, AFailureClearsTheSwitchWithoutSubmittingAndTheNextStartKnowsOfIt) {
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  EXPECT_THAT(telemetry->breadcrumbs(),
              ElementsAre(fakes::Breadcrumb{"user.action", "Live requested on", {{"operation", "enable-live"}}}));
  publishPhases({LivePhase::checking, LivePhase::ready, LivePhase::live, LivePhase::stopping});
  EXPECT_EQ(store->operationalState(), LiveOperationalState::stopping());
  // While the engine is stopping the switch shows off and cannot be toggled, even before any
  // failure clears the desired state.
  EXPECT_FALSE(store->isEnabled());
  EXPECT_FALSE(store->canToggleLive());

  publish(failure(LiveFailureCode::permission));
  EXPECT_FALSE(store->desiredState().enabled);
  EXPECT_FALSE(store->isEnabled());
  EXPECT_EQ(store->operationalState(), LiveOperationalState::failed());
  // Still the submission from the start: clearing the switch on a failure made none.
  EXPECT_EQ(engine->applied.size(), 1u);
  EXPECT_EQ(engine->applied[0].failureToken, 0u);
  EXPECT_EQ(store->engineFailuresSeen(), 1u);

  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  ASSERT_EQ(engine->applied.size(), 2u);
  // The first start carried 0 because no failure had been seen; this one carries 1, the count
  // after the failure above.
  EXPECT_EQ(engine->applied[1].failureToken, 1u);
  // A failure code wins over any phase.
  LiveSnapshot odd = snapshotIn(LivePhase::live);
  odd.failureCode = LiveFailureCode::inference;
  // The phase says live, but the code decides: the state is failed.
  publish(odd);
  EXPECT_EQ(store->operationalState(), LiveOperationalState::failed());
}

// The counterpart of a failure: an off snapshot changes the operational state while the switch and
// the mix that the user asked for stay as they were.
TEST_F(Store, AnOffSnapshotWithoutACodeChangesNoDesiredState) {
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  // A copy, so the comparison covers the whole desired state and not just the switch.
  const DesiredLiveState before = store->desiredState();
  publishPhases({LivePhase::checking, LivePhase::off});
  EXPECT_EQ(store->desiredState(), before);
  EXPECT_EQ(store->operationalState(), LiveOperationalState::off());
  EXPECT_EQ(engine->applied.size(), 1u);
}

TEST_F(Store, AFailureCancelsADebouncedSubmissionStillWaiting) {
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  publishPhases({LivePhase::checking, LivePhase::live});
  onMain([&] { store->setGain(0.5, LiveStem::bass); });  // copied while Live was on
  // Within the 16 ms wait: the gain's submission would be due 6 ms after the failure.
  main.advance(10ms);
  publish(failure(LiveFailureCode::audioRoute));
  main.advance(1s);
  // Sent, it would have restarted Live behind a switch that shows off.
  ASSERT_EQ(engine->applied.size(), 1u);
  EXPECT_FALSE(store->desiredState().enabled);
  // The mix is kept and goes with the next start.
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  ASSERT_EQ(engine->applied.size(), 2u);
  EXPECT_FLOAT_EQ(engine->applied[1].state.gain(LiveStem::bass), 0.5f);
}

// A refresh needs the live phase together with either a different phase before it or a different
// chunk mode. Ready with chunk32X does not refresh, live with the same mode does because the phase
// is entered, and a repeat does not. Losing the mode counts as a change, and coming back from
// recovering refreshes even when the mode is the same.
TEST_F(Store, TheSummaryIsRefreshedOnEnteringLiveAndOnEachChunkModeChange) {
  makeStore();
  struct Step {
    LivePhase phase;
    std::optional<std::string> chunkMode;
    bool refreshes;
  };
  const std::vector<Step> steps{
      {LivePhase::checking, std::nullopt, false},   {LivePhase::ready, "chunk32X", false},
      {LivePhase::live, "chunk32X", true},          {LivePhase::live, "chunk32X", false},
      {LivePhase::live, "chunk16X", true},          {LivePhase::live, std::nullopt, true},
      {LivePhase::live, std::nullopt, false},       {LivePhase::live, "chunk16X", true},
      {LivePhase::recovering, "chunk8X", false},    {LivePhase::live, "chunk8X", true},
  };
  // The selection is changed behind the store's back before each step: only a refresh
  // re-reads it.
  bool manual = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Alternates between manual chunk8X and automatic, so the stored value changes before each
    // step.
    manual = !manual;
    const auto selection = manual ? LiveChunkSelection::manual(LiveChunkMode::chunk8X) : LiveChunkSelection::automatic();
    const auto before = store->chunkSelection();
    // Written straight to the defaults, past the store's setter, so the store can learn of it only
    // by reading again.
    defaults->set(kChunkSelectionDefaultsKey, selection.storedValue());
    publish(snapshotIn(steps[i].phase, steps[i].chunkMode));
    EXPECT_EQ(store->chunkSelection(), steps[i].refreshes ? selection : before);
    // The summary and the selection must agree whether or not the step refreshed them.
    EXPECT_EQ(store->chunkPreferenceSummary().selection, store->chunkSelection());
  }
}

// Each separation type keeps its own mixer while the store lives. The first visit to karaoke shows
// its default mixer; later visits bring back what was set there.
TEST_F(Store, FourStemsToKaraokeAndBackRestoresEachMixer) {
  makeStore();
  onMain([&] {
    store->setGain(0.3, LiveStem::drums);
    store->toggleMute(LiveStem::bass);
  });
  // Taken with a changed drum gain and a muted bass, so the return must restore both levels and
  // mutes.
  const LiveMixerState fourStems = store->mixerState();
  onMain([&] { store->setSeparationType(LiveSeparationType::karaoke); });
  EXPECT_EQ(store->mixerState(), LiveMenuStore::defaultMixer(LiveSeparationType::karaoke));
  EXPECT_EQ(store->desiredState().modelID, "karaoke");
  EXPECT_FLOAT_EQ(store->desiredState().gain(LiveStem::vocals), 0.0f);
  EXPECT_EQ(defaults->string(kSeparationTypeDefaultsKey), "karaoke");
  EXPECT_EQ(telemetry->breadcrumbs().back(),
            (fakes::Breadcrumb{"user.action", "Separation Type changed",
                               {{"operation", "change-separation-type"}, {"separation_type", "karaoke"}}}));
  // Makes the karaoke mixer differ from its default, without which the last switch could not tell
  // a restored mixer from a new one.
  onMain([&] { store->setGain(0.7, LiveStem::vocals); });
  const LiveMixerState karaoke = store->mixerState();

  onMain([&] { store->setSeparationType(LiveSeparationType::fourStems); });
  EXPECT_EQ(store->mixerState(), fourStems);
  EXPECT_EQ(store->desiredState().modelID, "medium");
  EXPECT_FLOAT_EQ(store->desiredState().gain(LiveStem::drums), 0.3f);
  // The mute survives the round trip and is again sent as gain 0.
  EXPECT_FLOAT_EQ(store->desiredState().gain(LiveStem::bass), 0.0f);
  onMain([&] { store->setSeparationType(LiveSeparationType::karaoke); });
  EXPECT_EQ(store->mixerState(), karaoke);
  // Lets any leftover debounced submission arrive before the models are counted.
  main.advance(1s);
  // The mute and each type change went at once, with their model; the debounced gains were
  // each cancelled by the immediate submission after them.
  std::vector<std::string> models;
  for (const auto& a : engine->applied) models.push_back(a.state.modelID);
  EXPECT_THAT(models, ElementsAre("medium", "karaoke", "medium", "karaoke"));
}

// Two conditions block the change: a phase that is neither off nor failed, or a switch that is on.
TEST_F(Store, TheSeparationTypeChangesOnlyWhileLiveIsOffOrFailed) {
  makeStore();
  for (const LivePhase phase : {LivePhase::checking, LivePhase::ready, LivePhase::recovering, LivePhase::stopping}) {
    // The switch is off throughout this loop, so the phase alone blocks the change.
    publish(snapshotIn(phase));
    onMain([&] { store->setSeparationType(LiveSeparationType::karaoke); });
    EXPECT_EQ(store->separationType(), LiveSeparationType::fourStems) << rawValue(phase);
  }
  publish(snapshotIn(LivePhase::off));
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  // The reverse case: the last snapshot says off, but Live has just been asked for, and that is
  // enough to block it.
  onMain([&] { store->setSeparationType(LiveSeparationType::karaoke); });
  EXPECT_EQ(store->separationType(), LiveSeparationType::fourStems);

  publish(failure(LiveFailureCode::model));  // clears the switch
  onMain([&] { store->setSeparationType(LiveSeparationType::karaoke); });
  EXPECT_EQ(store->separationType(), LiveSeparationType::karaoke);
}

// Muting puts 0 into the desired master gain and leaves the mixer's own 0.6 untouched, which is
// how unmuting finds the level again.
TEST_F(Store, MasterMuteZeroesTheDesiredMasterAndKeepsTheSlider) {
  makeStore();
  onMain([&] {
    LiveMixerState mixer = store->mixerState();
    mixer.master.gain = 0.6f;
    store->setMixerState(mixer);
    store->syncDesiredMixerState();
    store->recordAnalyticsMixerState();
    // The debounced path: this state would be sent 16 ms later if the mute did not come first.
    store->submit(false);
  });
  onMain([&] { store->toggleMasterMute(); });
  EXPECT_FLOAT_EQ(store->desiredState().masterGain, 0.0f);
  EXPECT_FLOAT_EQ(store->mixerState().master.gain, 0.6f);
  onMain([&] { store->toggleMasterMute(); });
  EXPECT_FLOAT_EQ(store->desiredState().masterGain, 0.6f);
  main.advance(1s);
  // The slider's debounced submission was cancelled by the immediate mute.
  ASSERT_EQ(engine->applied.size(), 2u);
  EXPECT_FLOAT_EQ(engine->applied[0].state.masterGain, 0.0f);
  EXPECT_THAT(breadcrumbMessages(), ElementsAre("Master muted", "Master unmuted"));
  EXPECT_EQ(telemetry->breadcrumbs()[0].data, (LiveTelemetryData{{"operation", "toggle-master-mute"}}));
}

// With a provider the shift is held between -6 and 6, so 9 becomes 6, -9 becomes -6 and 3 stays.
// Without one, 5 is dropped: the value stays 0, nothing is submitted and no breadcrumb is left.
TEST_F(Store, TheKeyShiftIsClampedWithAProviderAndStaysZeroWithout) {
  struct Case {
    bool available;
    std::int64_t asked;
    std::int64_t kept;
    std::optional<std::string> breadcrumb;  // the "semitones" text, when anything changed
  };
  for (const Case& c : {Case{true, 9, 6, "6"}, Case{true, -9, -6, "-6"}, Case{true, 3, 3, "3"}, Case{false, 5, 0, std::nullopt}}) {
    SCOPED_TRACE(c.asked);
    // Chosen before makeStore(), which hands the factory to the store; it is replaced below when
    // the case has a provider.
    pitchShift = std::make_shared<UnavailableLivePitchShiftProviderFactory>();
    if (c.available) {
      // The assertions depend on the availability alone, so a null processor is enough.
      struct Available final : LivePitchShiftProviderFactory {
        bool isAvailable() const override { return true; }
        std::unique_ptr<LivePitchShiftProcessing> makeProcessor(double) const override { return nullptr; }
      };
      pitchShift = std::make_shared<Available>();
    }
    // Telemetry outlives the store of each case, so breadcrumbs of the case before must go. The
    // engine needs no such step, as makeStore() brings a new one.
    telemetry->clear();
    makeStore();
    EXPECT_EQ(store->isPitchShiftAvailable(), c.available);
    onMain([&] { store->setPitchShiftSemitones(c.asked); });
    EXPECT_EQ(store->desiredState().pitchShiftSemitones, c.kept);
    if (c.breadcrumb) {
      // No time was advanced, so the key shift was submitted immediately and not debounced.
      ASSERT_EQ(engine->applied.size(), 1u);
      EXPECT_EQ(engine->applied[0].state.pitchShiftSemitones, c.kept);
      EXPECT_THAT(telemetry->breadcrumbs(),
                  ElementsAre(fakes::Breadcrumb{"user.action", "Key shift changed",
                                                {{"operation", "change-key-shift"}, {"semitones", *c.breadcrumb}}}));
    } else {
      EXPECT_THAT(engine->applied, IsEmpty());
      EXPECT_THAT(telemetry->breadcrumbs(), IsEmpty());
    }
    // Ends the old store before the next makeStore(), which would otherwise build the new one
    // while the old still exists.
    onMain([&] { store.reset(); });
  }
}

// A reset without anything learned must leave no trace. A reset while live clears the learning and
// sets a flag that says so.
TEST_F(Store, ResettingChunkLearning) {
  makeStore();
  const LiveChunkLearningContext context{"medium", 1, kLiveCaptureSampleRate};
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  publishPhases({LivePhase::checking, LivePhase::live});

  // Nothing learned: nothing happens, and the flag keeps its value.
  const auto announcements = store->observable().announcementCount();
  onMain([&] { store->resetChunkLearning(); });
  EXPECT_FALSE(store->didResetChunkLearningWhileLive());
  EXPECT_EQ(store->observable().announcementCount(), announcements);

  // Learned while live (as the engine would, on its own thread's lock): the reset takes the
  // repository's lock once per call and does not deadlock.
  chunkPreferences->learn(LiveChunkMode::chunk8X, context, chunkPreferences->resolve(context).learningRevision);
  // Learning happened directly in the repository, so the summary is read again before it is
  // checked.
  onMain([&] { store->refreshChunkPreferenceSummary(); });
  EXPECT_TRUE(store->chunkPreferenceSummary().hasLearning);
  EXPECT_EQ(store->chunkPreferenceSummary().nextStartMode, LiveChunkMode::chunk8X);
  EXPECT_EQ(store->chunkPreferenceSummary().source, LiveChunkStartSource::learned);
  onMain([&] { store->resetChunkLearning(); });
  EXPECT_TRUE(store->didResetChunkLearningWhileLive());
  EXPECT_FALSE(chunkPreferences->hasLearning());
  // With the learning gone, the next start goes from the learned chunk8X back to the default
  // chunk32X.
  EXPECT_EQ(store->chunkPreferenceSummary(),
            (LiveChunkPreferenceSummary{LiveChunkSelection::automatic(), LiveChunkMode::chunk32X, LiveChunkStartSource::default_, false}));

  // Turning Live on afresh clears the note.
  onMain([&] { store->setEnabled(false, LiveAnalyticsSessionStartReason::userToggle); });
  EXPECT_FALSE(store->didResetChunkLearningWhileLive());
}

// These are preferences of the app and no part of the desired state, so changing them writes to
// the defaults and leaves the engine alone.
TEST_F(Store, ChunkSelectionAndControlVisibilityAreStoredAndNeverSubmitted) {
  makeStore();
  const auto eight = LiveChunkSelection::manual(LiveChunkMode::chunk8X);
  onMain([&] { store->setChunkSelection(eight); });
  // A manual selection is stored as text, the word and the mode joined by a colon.
  EXPECT_EQ(defaults->string(kChunkSelectionDefaultsKey), "manual:chunk8X");
  EXPECT_EQ(store->chunkPreferenceSummary().nextStartMode, LiveChunkMode::chunk8X);
  EXPECT_EQ(store->chunkPreferenceSummary().source, LiveChunkStartSource::manual);

  EXPECT_TRUE(store->hasVisibleMixerControls());
  onMain([&] {
    for (const MixerControl c : MixerControl::controls(LiveSeparationType::fourStems)) store->setMixerControlVisible(false, c);
  });
  EXPECT_FALSE(store->hasVisibleMixerControls());
  // The instrumental control is not among those of four stems, so the loop did not touch it. It
  // stays in the stored list although no control is visible for the current type.
  EXPECT_EQ(defaults->stringArray(kVisibleMixerControlsDefaultsKey), (std::vector<std::string>{"instrumental"}));
  const auto announcements = store->observable().announcementCount();
  // The master control was already hidden by the loop above, so setting it again must not announce
  // anything.
  onMain([&] { store->setMixerControlVisible(false, MixerControl::master()); });  // no change
  EXPECT_EQ(store->observable().announcementCount(), announcements);
  // Waits past the debounce, so a delayed submission would be seen as well as an immediate one.
  main.advance(1s);
  EXPECT_THAT(engine->applied, IsEmpty());
}

// With setup incomplete, asking for Live presents setup and stops there: the switch, the engine
// and the telemetry see nothing of the request.
TEST_F(Store, SetupIncompleteOpensSetupInsteadOfTurningLiveOn) {
  setupIncomplete = true;
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  EXPECT_EQ(setupPresentations, 1);
  EXPECT_FALSE(store->desiredState().enabled);
  EXPECT_THAT(engine->applied, IsEmpty());
  EXPECT_THAT(telemetry->breadcrumbs(), IsEmpty());
  // Turning off is never held back.
  onMain([&] { store->setEnabled(false, LiveAnalyticsSessionStartReason::userToggle); });
  EXPECT_THAT(telemetry->breadcrumbs(),
              ElementsAre(fakes::Breadcrumb{"user.action", "Live requested off", {{"operation", "disable-live"}}}));
  // Switching off is submitted even though Live was never on.
  EXPECT_EQ(engine->applied.size(), 1u);
}

// Observers are told before the value is written, so a callback that reads the store still sees
// the old one. The refresh comes afterwards, once for the whole turn.
TEST_F(Store, ChangesAreAnnouncedBeforeTheyAreWrittenAndRefreshOncePerTurn) {
  makeStore();
  std::vector<bool> enabledAtAnnouncement;
  int refreshes = 0;
  // Records what the store holds at the moment of each announcement.
  auto will = store->observable().observeWillChange([&] { enabledAtAnnouncement.push_back(store->desiredState().enabled); });
  auto refresh = store->observable().observeRefresh([&] { ++refreshes; });
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  ASSERT_FALSE(enabledAtAnnouncement.empty());
  EXPECT_FALSE(enabledAtAnnouncement.back());  // announced while the old value was held
  EXPECT_TRUE(store->desiredState().enabled);
  // A single refresh, however many changes the turn announced.
  EXPECT_EQ(refreshes, 1);
  // The consent store's changes are the store's changes too.
  onMain([&] { sharing->setCollecting(true); });
  EXPECT_EQ(refreshes, 2);
}

// The shutdown takes effect in two steps: the store closes itself at once, and the caller's
// completion runs later, when the engine has finished.
TEST_F(Store, ShutdownRunsInOrderAndNothingIsSubmittedAfterItBegan) {
  collecting = true;
  makeStore();
  onMain([&] { store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle); });
  publishPhases({LivePhase::checking, LivePhase::live});
  onMain([&] { store->setGain(0.2, LiveStem::other); });  // still waiting when the shutdown begins
  // Drops the entries of the start, so the list below holds what the shutdown caused and nothing
  // else.
  journal->clear();
  bool done = false;
  onMain([&] { store->shutdown([&] { done = true; }); });
  // The session ends before the store unsubscribes, and the engine is shut down last. There is no
  // "engine.apply" here, so the waiting gain was not flushed on the way.
  EXPECT_THAT(*journal, ElementsAre("telemetry.Graceful shutdown started", "analytics.live:session_end", "engine.unsubscribe",
                                    "engine.shutdown"));
  EXPECT_EQ(telemetry->breadcrumbs().back(),
            (fakes::Breadcrumb{"app.lifecycle", "Graceful shutdown started", {{"operation", "shutdown"}}}));
  // The engine fake has not completed yet, so the caller must not be told that the shutdown is
  // over.
  EXPECT_FALSE(done);
  EXPECT_TRUE(store->hasShutdownBegun());

  // The event loop keeps serving input while the engine stops: none of it reaches the engine,
  // and no analytics session begins.
  const std::size_t applies = engine->applied.size();
  const std::size_t events = analytics->events.size();
  publish(failure(LiveFailureCode::permission));  // not subscribed any more: ignored
  // Tries a start, an immediate mute, a retry and a consent change, each of which submits or opens
  // a session in a running store.
  onMain([&] {
    store->setEnabled(true, LiveAnalyticsSessionStartReason::userToggle);
    store->toggleMute(LiveStem::vocals);
    store->requestRetry("Live retry requested", "retry-live");
    store->setAnalyticsSharingEnabled(true);
  });
  becomeActive();
  // Passes the deadline of the gain set before the shutdown, so a surviving timer would show here.
  main.advance(1s);
  EXPECT_EQ(engine->applied.size(), applies);
  EXPECT_EQ(analytics->events.size(), events);
  EXPECT_FALSE(store->hasAnalyticsSession());

  // The engine reports that it has stopped, and this is what finally runs the completion.
  onMain([&] { engine->completeShutdown(); });
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace marlo
