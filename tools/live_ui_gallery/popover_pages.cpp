/*
 * Builds the popover pages, each from a set of input values and a real menu view over a preview
 * store. A page's make function fills in the inputs, and popover() publishes them to a fresh
 * store, creates the view on it and hands both back as one shot. Nothing is shared between pages,
 * so they can be made in any order. The part lists must match the inputs: a value that brings a
 * row into view needs that row among the expected parts.
 */
#include <memory>

#include "Views/LiveMenuPreviewStore.h"
#include "Views/LiveMenuView.h"
#include "foundation/binding.h"
#include "gallery.h"

namespace gallery {

namespace {

using namespace marlo;

// The view is declared last so that it is destroyed first, while the store and the flag it was
// built on still exist.
struct PopoverShot {
  explicit PopoverShot(Context& context) : store(context.main), flagOwner(context.main) {}
  LiveMenuPreviewStore store;
  foundation::Observable flagOwner;
  bool developerVisible = false;
  std::unique_ptr<LiveMenuView> view;
};

// The values are published and the flag set before the view is made, so its first layout already
// has them. The binding points at a field of the shot, which is why the shot lives on the heap and
// is returned as the owner.
Shot popover(Context& context, const LiveMenuInputs& values, bool developer = false) {
  auto shot = std::make_shared<PopoverShot>(context);
  shot->store.publish(values);
  shot->developerVisible = developer;
  LiveDeveloperFlag flag{&shot->flagOwner, foundation::Binding<bool>::field(shot->flagOwner, shot->developerVisible)};
  shot->view = std::make_unique<LiveMenuView>(shot->store, flag, context.strings);
  return Shot{shot, shot->view.get()};
}

LiveMenuInputs live() {
  LiveMenuInputs in;
  in.snapshot.phase = LivePhase::live;
  in.snapshot.backend = "CPU";
  in.snapshot.chunkMode = "chunk32X";
  // Derived from the snapshot, so the phase must be set before this line.
  in.operationalState = LiveOperationalState::of(in.snapshot);
  in.isEnabled = true;
  in.desiredState.enabled = true;
  in.mixerState.master.gain = 0.8f;
  in.mixerState.stems[LiveStem::vocals] = {0.0f, true};
  in.mixerState.stems[LiveStem::drums] = {0.65f, false};
  in.mixerState.stems[LiveStem::bass] = {1.0f, false};
  in.mixerState.stems.erase(LiveStem::other);  // no entry: shown at 100 %
  return in;
}

}  // namespace

std::vector<Page> popoverPages() {
  const std::vector<std::string> always = {"header", "statusSymbol", "title", "statusLine", "liveSwitch",
                                           "separationPicker"};
  // Captures by reference, which is sound because it is called only while the list below is built.
  // The make functions capture nothing and can run after this function has returned.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = always;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  return {
      {"popover_off.png", kLiveMenuWidth,
       with({"mixerHeading", "row.master", "row.vocals", "row.drums", "row.bass", "row.other"}),
       {"notice", "keyShiftRow", "developerSection", "row.instrumental"},
       [](Context& c) { return popover(c, LiveMenuInputs{}); }},
      {"popover_live.png", kLiveMenuWidth, with({"mixerRows", "row.master", "row.vocals", "row.other"}),
       {"notice", "developerSection"}, [](Context& c) { return popover(c, live()); }},
      {"popover_failed_permission.png", kLiveMenuWidth,
       with({"notice", "noticeText", "recovery.openSystemAudioSettings", "recovery.retry"}), {"developerSection"},
       [](Context& c) {
         // Only the failure code differs from the defaults; the operational state is then derived
         // from it, and the notice and its recovery buttons are expected to follow.
         LiveMenuInputs in;
         in.snapshot.failureCode = LiveFailureCode::permission;
         in.operationalState = LiveOperationalState::of(in.snapshot);
         return popover(c, in);
       }},
      {"popover_karaoke.png", kLiveMenuWidth, with({"row.master", "row.vocals", "row.instrumental"}),
       {"row.drums", "row.bass", "row.other", "notice"},
       [](Context& c) {
         LiveMenuInputs in;
         in.separationType = LiveSeparationType::karaoke;
         in.mixerState.stems[LiveStem::vocals] = {0.0f, false};
         return popover(c, in);
       }},
      {"popover_all_hidden.png", kLiveMenuWidth, with({"separationHeading"}),
       {"mixerHeading", "mixerRows", "row.master", "notice"},
       [](Context& c) {
         // The inputs are plain values: emptying the set does not update the flag, so both are set
         // to agree.
         LiveMenuInputs in;
         in.mixerControlVisibility.visibleControls.clear();
         in.hasVisibleMixerControls = false;
         return popover(c, in);
       }},
      {"popover_developer.png", kLiveMenuWidth, with({"developerSection", "row.master", "keyShiftRow"}), {},
       [](Context& c) {
         // Starts from the live inputs and adds the figures for the developer section. They agree
         // with each other: 64 of 64 samples are in, 18.4 ms and 24.9 ms both lie under the budget
         // of 30, and the adaptation ends at chunk32X, the mode live() reports.
         LiveMenuInputs in = live();
         in.snapshot.compatibility = 1;
         in.snapshot.performanceSamples = 64;
         in.snapshot.performanceRequiredSamples = 64;
         in.snapshot.inferenceMs = 18.4;
         in.snapshot.inferenceP99Ms = 24.9;
         in.snapshot.inferenceBudgetMs = 30;
         in.snapshot.liveDelayMs = 182.5;
         in.snapshot.lastChunkAdaptation = LiveChunkAdaptation{LiveChunkMode::chunk64X, LiveChunkMode::chunk32X,
                                                               LiveChunkAdaptationReason::performance, 41.2, 30.0};
         // No pitch shifter ships; the gallery shows the row a provider would bring.
         in.isPitchShiftAvailable = true;
         in.desiredState.pitchShiftSemitones = 3;
         return popover(c, in, true);
       }},
  };
}

}  // namespace gallery
