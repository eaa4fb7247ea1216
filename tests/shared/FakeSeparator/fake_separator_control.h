// A scripted stand-in for libsonarvellelib, for deterministic tests of the real-time core.
//
// fake_sonarvelle implements the public SonarvelleSeparator class; code compiled against the
// real header links either library unchanged. The "model bytes" given to the constructor are a
// small scenario text instead of an encrypted container:
//
//   FAKE1
//   channels=2            model channels
//   rate=44100            model (output) sample rate
//   stems=vocals,drums,bass,other   names in order; <null> gives a null name
//   chunk=4096            chunk size N in model-rate frames
//   overlap=256           the model's own overlap (chunkNormal); the chunk bits decode as the
//                         real library does, e.g. chunk64X gives (N >> 6) x 63
//   backend=Fake CPU      getBackendName(); <null> gives null
//   init_error=text       the constructor fails with this initialization error (empty: none)
//   cost_ms=2.5           virtual milliseconds charged per chunk run (successful or not)
//   ctor_ms=40            virtual milliseconds charged by the constructor (model bytes form)
//   clone_ms=2            virtual milliseconds charged by the clone form's constructor
//   silent_chunks=3       the first chunks after construction produce no frames; -1: never any
//   fail_runs=2,3         chunk runs (1-based, counted from construction) that fail
//   nan=1                 stem 0 comes out as NaN
//   block_ctor=1          the constructor waits at the gate (see open_gate)
//   gain.vocals=0.5       per-stem gain; default (index + 1) / 8
//
// Any key may carry a chunk-mode suffix that wins when the option word selects that mode:
// "cost_ms@chunk64X=12", "init_error@chunk32X=no". Mode names are the core's ("chunk64X" ...
// "chunkNormal"), decoded from the first chunk bit set in the option word.
//
// Streaming follows the real pending-chunk rule: a failed chunk run makes process() return
// 0xFFFFFFFF with the chunk kept complete (getFramesNeeded() == 0); the next call runs it again
// before taking any input. Output of stem s for model-rate frame j is input frame j x gain(s):
// each completed chunk emits its first hop frames, so output lags input by the overlap. With
// kOptionResidual an extra "residual" stem is the input minus stem 0 (kOptionResidualOfStem0) or
// minus every stem. An input rate other than the model's is converted by sample-and-hold:
// input frame i feeds model frames ceil(i*m/r) .. ceil((i+1)*m/r)-1.
//
// The clone form (size 0xFFFFFFFF, the model pointer a working fake separator) takes the
// source's scenario in its own chunk mode, so the clone's mode suffixes apply to it; every key
// but ctor_ms (clone_ms instead) applies as to a construction from the scenario text.
//
// Only interleaved float input and output (0x14) are supported; flush returns 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_sonarvelle {

struct Construction {
  unsigned options = 0;
  unsigned input_rate = 0;
  std::uint64_t model_size = 0;
  std::string mode;  // chunk mode decoded from options
  bool clone = false;  // the clone form (size 0xFFFFFFFF): no model bytes read
};

// Clears every record, override, permit and time sink; closes the gate.
void reset();

// Constructions since the last reset, in order.
std::vector<Construction> constructions();
// Separators alive now (constructed minus destroyed, failed ones included).
int live_instances();
// process() calls since the last reset, over all instances (failed ones included).
std::uint64_t process_calls();

// Receives every virtual cost (construction and chunk runs), e.g. to advance a manual clock.
void set_time_sink(std::function<void(double ms)> sink);

// Runtime overrides of instances in `mode`, taking precedence over the scenario.
void set_cost_ms(const std::string& mode, double ms);
void fail_next_runs(const std::string& mode, int count);

// Constructors of scenarios with block_ctor wait here until the gate opens.
void open_gate();
int waiting_at_gate();

// Process permits: with a limit set, each process() call takes one permit and waits for it when
// none is left. unlimited_process() lifts the limit and releases every waiter.
void limit_process(int permits);
void add_process_permits(int permits);
void unlimited_process();
int waiting_for_permit();

// Builds a scenario text from key=value lines (the magic line is added).
std::string scenario(const std::vector<std::string>& lines);

}  // namespace fake_sonarvelle
