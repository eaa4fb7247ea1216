/*
 * Loads the separation network and runs it on a pool of threads. Loading reads and checks the
 * layer file, sizes the threads' scratch, then packs the weights and allocates the tensors. A run
 * encodes the input into five levels, lets each head climb from the deepest level to a mask, and
 * multiplies the masks onto the input. The heads run one after another, share the working tensors
 * and read the same encoder levels, which therefore must survive every decode. Units and tensors
 * hold per-call state, so one network can serve only one run at a time.
 */
#include "cpu/network.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "cpu/packing.h"

namespace sv::cpu {

namespace {
constexpr unsigned kMaxThreads = 8;  // the caller and at most 7 workers
constexpr unsigned kNormPad = 16;    // the widest channel group of any kernel set
// About this many chunks per thread and kernel call: enough for the threads to even out (the
// last round of chunks leaves some threads idle; with 8 rounds that is a small share) and for a
// thread that was preempted to hold up little, few enough that the rows a 3x3 chunk reads
// beyond its own (one above, one below) stay a small share. The bounds of the chunks change
// with the thread count, the result does not: every output is summed in the same order
// whichever chunk holds it (kernels.h).
constexpr unsigned kChunksPerThread = 8;
}  // namespace

// The affinity mask comes first because a process may be confined to fewer processors than are
// online. The online count serves when that query fails, and 1 when both do.
unsigned logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool CpuBatchNorm::load(const FoldedNorm& n) {
  // Rounds up to whole groups of 16: 72 channels take 80 entries and 120 take 128, so a kernel can
  // load a full vector at the last channels.
  const std::size_t padded = (n.scale.size() + kNormPad - 1) / kNormPad * kNormPad;
  if (!scale.allocate(padded) || !bias.allocate(padded)) return false;
  std::copy(n.scale.begin(), n.scale.end(), scale.data());
  std::copy(n.bias.begin(), n.bias.end(), bias.data());
  return true;
}

// ---- residual unit ---------------------------------------------------------------------------

const char* CpuConvUnit::load(const UnitRecord& r, const KernelSet& kernels, std::uint32_t maxSteps) {
  // Only the pointer is kept, so the kernel set must outlive the unit.
  k_ = &kernels;
  // The sizes come straight from the records: the shortcut is {C1, Cin} and freqDown is {rows / 4,
  // rows}. Nothing is validated here; checkNetwork must have accepted the file before.
  cin_ = r.shortcut.dims[1];
  c1_ = r.shortcut.dims[0];
  rows_ = r.freqDown.dims[1];
  maxSteps_ = maxSteps;
  const unsigned w = kernels.width;
  const bool packed = packPanels(r.shortcut, w, shortcut_, true) && packConv3x3(r.convA, w, convA_) &&
                      packConv3x3(r.convB, w, convB_) && packPanels(r.freqDown, 4, freqDown_) &&
                      packPanels(r.freqUp, 8, freqUp_);
  const bool norms = norm1_.load(r.norm1) && norm2_.load(r.norm2) && norm3_.load(r.norm3) && norm4_.load(r.norm4);
  return packed && norms ? nullptr : kOutOfMemory;
}

namespace {
double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Runs on several threads at once for the same unit. The fields set by forward are only read here,
// and each call writes the share its chunk number selects, using the scratch of its own thread
// index.
void CpuConvUnit::part(void* self, unsigned chunk, unsigned thread) {
  auto& u = *static_cast<CpuConvUnit*>(self);
  const KernelSet& k = *u.k_;
  const std::uint32_t F = u.rows_, T = u.t_;
  float* scratch = u.pool_->scratch(thread);
  // Restricting the timing to thread 0 means the probe is called from one thread and needs no
  // locking.
  const bool timed = u.probe_ && thread == 0;
  const double t0 = timed ? seconds() : 0;
  // Parts 1 and 3: chunk = row range x channel group.
  const unsigned g = chunk % u.groups_, r = chunk / u.groups_;
  // The last group may be narrower than the kernel width. With width 16 and 72 channels there are
  // 5 groups; chunk 7 is group 2 of row range 1, channels 32 to 48, while group 4 is cut to 64 to
  // 72.
  const std::uint32_t c0 = g * k.width, c1 = std::min(u.c1_, c0 + k.width);
  switch (u.part_) {
    case 0:
      k.shortcutAndNorm(u.in_, u.out_, F, T, u.cin_, u.c1_, u.shortcut_.data(), u.norm1_.scale.data(),
                        u.norm1_.bias.data(), u.rowChunks_.begin(chunk), u.rowChunks_.end(chunk));
      break;
    case 1:
      k.conv3x3Blocked(u.in_, u.convA_.data(), u.h_, F, T, u.cin_, u.c1_, c0, c1, u.convRows_.begin(r),
                       u.convRows_.end(r), scratch);
      break;
    case 2:
      // The result goes to in_, whose normalized content convA has already consumed, so this part
      // must not start before part 1 has ended everywhere.
      k.frequencyBlock(u.h_, u.c1_, F, T, u.in_, u.norm2_.scale.data(), u.norm2_.bias.data(), u.norm3_.scale.data(),
                       u.norm3_.bias.data(), u.norm4_.scale.data(), u.norm4_.bias.data(), scratch, u.freqDown_.data(),
                       u.freqUp_.data(), u.items_.begin(chunk), u.items_.end(chunk));
      break;
    default:
      // c1_ stands in the place of the input channels because in_ now holds the C1 channels of
      // part 2. The kernel adds to out_, which has to contain the shortcut from part 0 by now.
      k.conv3x3Accumulate(u.in_, u.convB_.data(), u.out_, F, T, u.c1_, u.c1_, c0, c1, u.convRows_.begin(r),
                          u.convRows_.end(r), u.c1_, scratch);
      break;
  }
  if (timed) u.probe_->unitPart(u.part_, seconds() - t0);
}

// Publishes the call's tensors and chunk bounds in the fields first, then runs the four parts; the
// workers get no arguments other than the unit itself, a chunk and a thread index. The content of
// in is destroyed.
void CpuConvUnit::forward(CpuTensor& in, CpuTensor& out, CpuTensor& scratch, CpuWorkerPool& pool) {
  const std::uint32_t T = in.dims[2];
  if (T > maxSteps_) return;  // the network never passes more steps than the unit was built for
  out.dims = {1, rows_, T, c1_, 0, 0};
  out.rank = 4;
  in_ = in.data();
  out_ = out.data();
  h_ = scratch.data();
  t_ = T;
  pool_ = &pool;
  const unsigned chunks = kChunksPerThread * pool.threads();
  groups_ = (c1_ + k_->width - 1) / k_->width;
  rowChunks_ = chunksOf(rows_, chunks, 8);
  // The chunks are shared out between groups and rows. With 4 threads the target is 32 chunks; 5
  // groups then ask for 7 row ranges, the quotient rounded up, or 35 chunks in all.
  convRows_ = chunksOf(rows_, (chunks + groups_ - 1) / groups_);
  // Whole runs of up to 4 steps, which the frequency block computes together.
  items_ = chunksOf(groups_ * T, chunks, T % 4 == 0 ? 4 : T % 2 == 0 ? 2 : 1);
  // Indexed by part number, in the order of the switch in part().
  const unsigned counts[4] = {rowChunks_.count(), groups_ * convRows_.count(), items_.count(),
                              groups_ * convRows_.count()};
  // The loop variable is the field the workers read. It may change only between runs, and each run
  // returns once all its chunks are done, which is also what lets a part read everything the
  // previous one wrote.
  for (part_ = 0; part_ < 4; ++part_) pool.run(&CpuConvUnit::part, this, counts[part_]);
}

// ---- network ---------------------------------------------------------------------------------

namespace {
// Changes the description only, not the storage, so the tensor must already have been created
// large enough for the new shape.
void setShape(CpuTensor& t, std::uint32_t rows, std::uint32_t steps, std::uint32_t channels) {
  t.dims = {1, rows, steps, channels, 0, 0};
  t.rank = 4;
}
}  // namespace

// On success *error is null and the caller owns the result, to be given back through
// destroyNetwork. Failures come back as text in *error, including a failed allocation of the
// network object itself.
CpuNetwork* createNetwork(const void* payload, std::uint32_t length, const NetworkShapes& shapes, unsigned threads,
                          const char** error) {
  try {
    auto network = std::make_unique<CpuNetwork>();
    *error = network->load(payload, length, shapes, threads ? threads : logicalProcessors());
    return *error ? nullptr : network.release();  // a failed network stops its workers here
  } catch (const std::bad_alloc&) {
    *error = kOutOfMemory;
    return nullptr;
  }
}

void destroyNetwork(CpuNetwork* network) { delete network; }

// Appends the units in file order, which is the order they run in. A unit of 128 rows gets 512 /
// 128 = 4, thus frames / 4 steps. On an error the units already added stay in the list and go away
// with the network.
const char* CpuNetwork::loadUnits(const std::vector<UnitRecord>& records, CpuUnitList& out) {
  for (const auto& r : records) {
    auto unit = std::make_unique<CpuConvUnit>();
    // A unit of F = 512 >> l rows runs at level l, where there are frames >> l steps.
    const std::uint32_t steps = frames_ / (kRows0 / r.freqDown.dims[1]);
    if (const char* e = unit->load(r, *k_, steps)) return e;
    out.push_back(std::move(unit));
  }
  return nullptr;
}

const char* CpuNetwork::load(const void* payload, std::uint32_t length, const NetworkShapes& shapes, unsigned threads,
                             const KernelSet* kernels) {
  frames_ = shapes.input[2];
  k_ = kernels ? kernels : selectKernels(KernelChoice::best);
  if (!k_) return kInvalidModelFormat;  // not reached: the backend checked the processor
  try {
    // Lives only during loading: the packed copies are what the network keeps, and the raw records
    // are freed on return.
    LayerFile file;
    if (const char* e = readLayerFile(payload, length, file)) return e;
    // Everything below indexes levels and dimensions without further tests, so this check has to
    // pass first.
    if (const char* e = checkNetwork(file, shapes)) return e;

    // Every thread's scratch, for the largest unit (or the down-sampling's gather).
    std::size_t scratch = 0;
    // The bound is inclusive to cover the bottleneck, which works at level kLevels. The pool needs
    // the maximum before it starts, because each thread keeps one scratch buffer for all layers.
    for (unsigned l = 0; l <= kLevels; ++l)
      scratch = std::max(scratch, threadScratchFloats(kRows0 >> l, frames_ >> l, k_->width));
    // The caller computes too, hence the - 1: a request for 16 threads gives 7 workers, and a
    // request for 0 or 1 gives none.
    const unsigned workers = std::min(std::clamp(threads, 1u, 255u), kMaxThreads) - 1;
    if (!pool_.start(workers, scratch)) return kOutOfMemory;

    for (unsigned l = 0; l < kLevels; ++l) {
      const auto& level = file.levels[l];
      if (const char* e = loadUnits(level.units, encoderUnits_[l])) return e;
      if (!down_[l].norm.load(level.downNorm) || !packDown2x2(level.downWeights, down_[l].weights)) return kOutOfMemory;
    }
    if (!packPanels48(file.inputProjection, inputProjection_)) return kOutOfMemory;
    if (const char* e = loadUnits(file.bottleneck, bottleneck_)) return e;
    for (unsigned l = 0; l <= kLevels; ++l)
      if (!levels_[l].create({1, kRows0 >> l, frames_ >> l, levelChannels(l)})) return kOutOfMemory;

    heads_.resize(file.heads.size());
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      const auto& src = file.heads[i];
      Head& h = heads_[i];
      for (unsigned j = 0; j < kLevels; ++j) {
        if (const char* e = loadUnits(src.levels[j].units, h.units[j])) return e;
        if (!packUp2x2(src.levels[j].upWeights, k_->width, h.up[j].weights) || !h.up[j].norm.load(src.levels[j].upNorm))
          return kOutOfMemory;
      }
      if (!packPanels48(src.maskProjection, h.maskProjection) || !h.mask.create({1, 4, frames_, kBins}))
        return kOutOfMemory;
    }
    // 96 channels x 512 rows hold every intermediate, h's channels rounded up to 16 included.
    for (CpuTensor* w : {&work0_, &work1_, &work2_})
      if (!w->create({1, 96, frames_, kRows0})) return kOutOfMemory;
    return nullptr;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

unsigned CpuNetwork::chunks() const { return kChunksPerThread * pool_.threads(); }

// Reaches only units that exist already, so it has to be called after load. The probe is not owned
// and must stay valid while it is set.
void CpuNetwork::setProbe(CpuProbe* p) {
  probe_ = p;
  auto set = [p](CpuUnitList& units) {
    for (auto& u : units) u->setProbe(p);
  };
  for (auto& l : encoderUnits_) set(l);
  set(bottleneck_);
  for (auto& h : heads_)
    for (auto& l : h.units) set(l);
}

// Both pointers are references, so after the call current names the tensor with the last result in
// the caller as well. Each unit overwrites its input, which makes both tensors scratch for the
// whole list.
void CpuNetwork::runUnits(CpuUnitList& units, CpuTensor*& current, CpuTensor*& other, CpuTensor& scratch, int level) {
  if (probe_) probe_->begin("units", level);
  for (auto& u : units) {
    u->forward(*current, *other, scratch, pool_);
    std::swap(current, other);
  }
  if (probe_) probe_->end();
}

void CpuNetwork::encode(const float* input) {
  const KernelSet& k = *k_;
  if (probe_) probe_->begin("projectSpectrum", 0);
  const Chunks rows = chunksOf(kRows0, chunks());
  pool_.forEach(rows.count(), [&](unsigned c, unsigned) {
    // Writes straight into level 0, where the first encoder unit picks it up.
    k.projectSpectrum(input, levels_[0].data(), inputProjection_.data(), frames_, rows.begin(c), rows.end(c));
  });
  if (probe_) probe_->end();
  // The extra round, l = kLevels, runs the bottleneck and stops before down-sampling, as there is
  // no deeper level to fill.
  for (unsigned l = 0; l <= kLevels; ++l) {
    CpuTensor* current = &levels_[l];
    CpuTensor* other = &work0_;
    setShape(work0_, levels_[l].dims[1], levels_[l].dims[2], levels_[l].dims[3]);
    // Even unit counts: the ping-pong ends back in levels_[l].
    runUnits(l < kLevels ? encoderUnits_[l] : bottleneck_, current, other, work1_, static_cast<int>(l));
    if (l == kLevels) break;
    const CpuTensor& x = levels_[l];
    CpuTensor& y = levels_[l + 1];
    if (probe_) probe_->begin("downsample2x2", static_cast<int>(l));
    const Chunks outRows = chunksOf(y.dims[1], chunks(), 2);
    pool_.forEach(outRows.count(), [&](unsigned c, unsigned thread) {
      // Level l is complete at this point and is kept for the heads, which read it again as their
      // skip input.
      k.downsample2x2(x.data(), x.dims[1], x.dims[2], x.dims[3], y.dims[3], down_[l].weights.data(),
                      down_[l].norm.scale.data(), down_[l].norm.bias.data(), y.data(), pool_.scratch(thread),
                      outRows.begin(c), outRows.end(c));
    });
    if (probe_) probe_->end();
  }
}

// Climbs from the bottleneck to level 0 and leaves the result in head.mask. The working tensors
// take the intermediates, because the next head starts from the same encoder levels.
void CpuNetwork::decode(Head& head) {
  const KernelSet& k = *k_;
  CpuTensor* current = &levels_[kLevels];
  for (unsigned j = 0; j < kLevels; ++j) {
    const unsigned level = kLevels - 1 - j;
    // Picks the working tensor that does not hold the current input. The first round reads
    // levels_[kLevels] and writes work0_; later rounds alternate according to where the last unit
    // ended. The other tensor may then be the input itself, which is free again once up-sampling
    // is done.
    CpuTensor* out = current == &work0_ ? &work1_ : &work0_;
    CpuTensor* other = out == &work0_ ? &work1_ : &work0_;
    const std::uint32_t rows = current->dims[1], steps = current->dims[2], cin = current->dims[3];
    const std::uint32_t cout = head.up[j].weights.dims[1];
    // Rows and steps double, and the channels are cout from up-sampling plus cout from the skip
    // level. From the bottleneck, 32 rows of 144 channels become 64 rows of 240.
    setShape(*out, 2 * rows, 2 * steps, 2 * cout);
    if (probe_) probe_->begin("upsample2x2", static_cast<int>(level));
    const Chunks inRows = chunksOf(rows, chunks());
    pool_.forEach(inRows.count(), [&](unsigned c, unsigned) {
      k.upsample2x2(current->data(), rows, steps, cin, cout, head.up[j].weights.data(), head.up[j].norm.scale.data(),
                    head.up[j].norm.bias.data(), levels_[level].data(), out->data(), work2_.data(), inRows.begin(c),
                    inRows.end(c));
    });
    if (probe_) probe_->end();
    other->dims = out->dims;
    current = out;
    // The unit count may be odd here: current is updated by the call, and the next round and the
    // mask projection read through it.
    runUnits(head.units[j], current, other, work2_, static_cast<int>(level));
    current->dims[3] = cout;
  }
  if (probe_) probe_->begin("projectMask", 0);
  const Chunks rows = chunksOf(kRows0, chunks(), 4);
  pool_.forEach(rows.count(), [&](unsigned c, unsigned) {
    k.projectMask(current->data(), head.maskProjection.data(), head.mask.data(), frames_, rows.begin(c), rows.end(c));
  });
  if (probe_) probe_->end();
  head.mask.dims = {1, 4, frames_, kBins, 0, 0};
}

void CpuNetwork::run(const float* input, float* output) {
  DenormalsOff denormalsOff;  // near-silent input must not fall into the slow denormal paths
  encode(input);
  for (Head& h : heads_) decode(h);
  // Three entries suffice because stems() returns 3 or 1.
  const float* masks[3];
  const unsigned count = stems();
  for (unsigned i = 0; i < count; ++i) masks[i] = heads_[i].mask.data();
  // With no output the masks are still applied, into work2_, which no head needs any more. It is
  // large enough: three stems take 3 * 4 * 2048 = 24576 floats per frame, and work2_ has 96 * 512
  // = 49152.
  float* out = output ? output : work2_.data();
  if (probe_) probe_->begin("applyMasks", 0);
  // Frames and bins are treated as one flat range, so a chunk may begin in the middle of a frame.
  const Chunks bins = chunksOf(frames_ * kBins, chunks(), 16);
  pool_.forEach(bins.count(), [&](unsigned c, unsigned) {
    k_->applyMasks(input, masks, count, frames_, out, bins.begin(c), bins.end(c));
  });
  if (probe_) probe_->end();
}

}  // namespace sv::cpu
