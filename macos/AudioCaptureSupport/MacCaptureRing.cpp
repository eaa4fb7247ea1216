// The capture ring: whole capture chunks from the audio input procedure (producer, real-time
// thread) to the capture worker (consumer).
//
// Single producer, single consumer. The producer owns the slots, the descriptors and the write
// index; the consumer owns the read index. Each side reads the other's index with acquire and
// publishes its own with release:
//
//   producer: r = read(acquire); w - r < capacity? fill slot w; write = w + 1 (release)
//   consumer: w = write(acquire); r != w?        empty slot r; read  = r + 1 (release)
//
// so a slot is complete before the consumer sees it, and is not refilled before the consumer
// has let it go. Slots and descriptors are therefore plain memory. Everything either side
// writes sits on its own cache line.
//
// write() runs on the real-time thread: no lock, no allocation, no system call, one bounded copy.
#include <MarloLiveCore.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct ChunkDescriptor {
  std::uint32_t frames;
  std::uint64_t host_time_ns;
};

struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

struct alignas(64) MacCaptureRing {
  // Immutable after creation.
  std::uint32_t capacity = 0;
  std::uint32_t max_frames = 0;
  std::uint32_t channels = 0;
  std::size_t slot_floats = 0;  // max_frames x channels
  std::unique_ptr<ChunkDescriptor[], Free> descriptors;
  std::unique_ptr<float[], Free> samples;

  alignas(64) std::atomic<std::uint64_t> write_index{0};
  alignas(64) std::atomic<std::uint64_t> read_index{0};
  alignas(64) std::atomic<std::uint64_t> dropped_chunks{0};
  alignas(64) std::atomic<std::int32_t> error_status{0};
  alignas(64) std::atomic<bool> running{false};
};

extern "C" {

MacCaptureRing* mac_capture_ring_create(uint32_t capacity, uint32_t max_frames_per_chunk,
                                        uint32_t channels) noexcept {
  if (capacity < 2 || max_frames_per_chunk == 0 || channels == 0) return nullptr;
  std::size_t slot_floats = 0;
  std::size_t total_floats = 0;
  if (__builtin_mul_overflow(std::size_t{max_frames_per_chunk}, channels, &slot_floats) ||
      __builtin_mul_overflow(slot_floats, std::size_t{capacity}, &total_floats) ||
      total_floats > SIZE_MAX / sizeof(float)) {
    return nullptr;
  }
  MacCaptureRing* ring = new (std::nothrow) MacCaptureRing;
  if (ring == nullptr) return nullptr;
  ring->capacity = capacity;
  ring->max_frames = max_frames_per_chunk;
  ring->channels = channels;
  ring->slot_floats = slot_floats;
  ring->descriptors.reset(static_cast<ChunkDescriptor*>(std::calloc(capacity, sizeof(ChunkDescriptor))));
  ring->samples.reset(static_cast<float*>(std::calloc(total_floats, sizeof(float))));
  if (!ring->descriptors || !ring->samples) {
    delete ring;
    return nullptr;
  }
  return ring;
}

void mac_capture_ring_destroy(MacCaptureRing* ring) noexcept { delete ring; }

void mac_capture_ring_start(MacCaptureRing* ring) noexcept {
  if (ring == nullptr) return;
  ring->read_index.store(0, std::memory_order_relaxed);
  ring->write_index.store(0, std::memory_order_relaxed);
  ring->dropped_chunks.store(0, std::memory_order_relaxed);
  ring->error_status.store(0, std::memory_order_relaxed);
  // Release: a producer that sees running also sees the reset indices.
  ring->running.store(true, std::memory_order_release);
}

void mac_capture_ring_stop(MacCaptureRing* ring) noexcept {
  if (ring != nullptr) ring->running.store(false, std::memory_order_release);
}

bool mac_capture_ring_is_running(const MacCaptureRing* ring) noexcept {
  return ring != nullptr && ring->running.load(std::memory_order_acquire);
}

bool mac_capture_ring_write(MacCaptureRing* ring, const float* interleaved, uint32_t frames,
                            uint64_t host_time_ns) noexcept {
  if (ring == nullptr || interleaved == nullptr || frames == 0 || frames > ring->max_frames ||
      !ring->running.load(std::memory_order_acquire)) {
    return false;
  }
  const std::uint64_t w = ring->write_index.load(std::memory_order_relaxed);
  const std::uint64_t r = ring->read_index.load(std::memory_order_acquire);
  if (w - r >= ring->capacity) {
    // Full: the newest chunk is the one lost; queued chunks are never overwritten.
    ring->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const std::size_t slot = static_cast<std::size_t>(w % ring->capacity);
  std::memcpy(ring->samples.get() + slot * ring->slot_floats, interleaved,
              std::size_t{frames} * ring->channels * sizeof(float));
  ring->descriptors[slot] = ChunkDescriptor{frames, host_time_ns};
  ring->write_index.store(w + 1, std::memory_order_release);
  return true;
}

bool mac_capture_ring_read(MacCaptureRing* ring, float* destination,
                           uint32_t destination_capacity_frames, uint32_t* frames_out,
                           uint64_t* host_time_ns_out) noexcept {
  if (ring == nullptr || destination == nullptr || frames_out == nullptr ||
      host_time_ns_out == nullptr) {
    return false;
  }
  const std::uint64_t r = ring->read_index.load(std::memory_order_relaxed);
  const std::uint64_t w = ring->write_index.load(std::memory_order_acquire);
  if (r == w) return false;
  const std::size_t slot = static_cast<std::size_t>(r % ring->capacity);
  const ChunkDescriptor chunk = ring->descriptors[slot];
  if (chunk.frames > destination_capacity_frames) {
    ring->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
    ring->read_index.store(r + 1, std::memory_order_release);
    return false;
  }
  std::memcpy(destination, ring->samples.get() + slot * ring->slot_floats,
              std::size_t{chunk.frames} * ring->channels * sizeof(float));
  *frames_out = chunk.frames;
  *host_time_ns_out = chunk.host_time_ns;
  ring->read_index.store(r + 1, std::memory_order_release);
  return true;
}

uint64_t mac_capture_ring_dropped_chunks(const MacCaptureRing* ring) noexcept {
  return ring != nullptr ? ring->dropped_chunks.load(std::memory_order_relaxed) : 0;
}

void mac_capture_ring_report_error(MacCaptureRing* ring, int32_t status) noexcept {
  if (ring != nullptr && status != 0) ring->error_status.store(status, std::memory_order_release);
}

int32_t mac_capture_ring_take_error(MacCaptureRing* ring) noexcept {
  return ring != nullptr ? ring->error_status.exchange(0, std::memory_order_acq_rel) : 0;
}

}  // extern "C"
