/*
 * Records the calls made to a reporter in memory and sends nothing. The reporter and its spans
 * share one State, guarded by a single mutex. Each reporting call appends its name to `calls` and
 * its arguments to a list or map of its own, so the order across different kinds of call can be
 * checked as well. The getters return copies made under the lock, which stay valid while other
 * threads go on recording.
 */
#include "crashreporter/recording_reporter.h"

#include <cstdio>

namespace crashreporter {

// Held by shared_ptr, so a span can still record its finish after the reporter is gone.
struct RecordingReporter::State {
  std::mutex mutex;
  std::function<void()> startHook;
  std::vector<Options> starts;
  Fields tags;
  std::map<std::string, Fields> contexts;
  std::vector<Message> messages;
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<Transaction> transactions;
  std::vector<std::chrono::milliseconds> flushes;
  std::vector<std::string> calls;
  unsigned long long nextId = 1;
};

// Refers to its transaction by index, since a pointer into the vector would dangle once it grows.
// Entries are not removed, so the index stays right.
class RecordingReporter::RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
  void finish() noexcept override {
    std::lock_guard lock(state_->mutex);
    // Logged before the check: finishing twice leaves two "finish" entries but a finishCount of 1.
    state_->calls.push_back("finish");
    if (finished_) return;
    finished_ = true;
    ++state_->transactions[index_].finishCount;
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
  bool finished_ = false;  // guarded by state_->mutex
};

RecordingReporter::RecordingReporter() : state_(std::make_shared<State>()) {}

void RecordingReporter::start(const Options& options) noexcept {
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("start");
    state_->starts.push_back(options);
    // Copied under the lock and run after it is released, so the hook may call this reporter; with
    // the mutex still held that would deadlock. The start is already recorded when the hook runs.
    hook = state_->startHook;
  }
  if (hook) hook();
}

void RecordingReporter::setTag(const std::string& key, const std::string& value) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back("setTag");
  // The map keeps the last value for a key, while `calls` shows each setTag.
  state_->tags[key] = value;
}

void RecordingReporter::setContext(const std::string& name, const Fields& values) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back("setContext");
  state_->contexts[name] = values;
}

std::string RecordingReporter::captureMessage(const std::string& message, Level level,
                                              const std::vector<std::string>& fingerprint,
                                              const std::string& contextName, const Fields& context) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back("captureMessage");
  // 32 hex digits and the terminating zero. Ids count up from 1, so they are the same in each run
  // with the same calls.
  char id[33];
  std::snprintf(id, sizeof id, "%032llx", state_->nextId++);
  state_->messages.push_back({message, level, fingerprint, contextName, context, id});
  return id;
}

void RecordingReporter::addBreadcrumb(Level level, const std::string& category, const std::string& message,
                                      const Fields& data) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back("addBreadcrumb");
  state_->breadcrumbs.push_back({level, category, message, data});
}

std::unique_ptr<Span> RecordingReporter::startTransaction(const std::string& name,
                                                          const std::string& operation) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back("startTransaction");
  state_->transactions.push_back({name, operation, 0});
  // The lock is still held, so the last entry is the one pushed above.
  return std::make_unique<RecordingSpan>(state_, state_->transactions.size() - 1);
}

bool RecordingReporter::flush(std::chrono::milliseconds timeout) noexcept {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back("flush");
  state_->flushes.push_back(timeout);
  // Nothing is ever pending here, so the result does not depend on the timeout.
  return true;
}

void RecordingReporter::setStartHook(std::function<void()> hook) {
  // Replaces the earlier hook; an empty function removes it, as start() tests the hook before
  // calling it.
  std::lock_guard lock(state_->mutex);
  state_->startHook = std::move(hook);
}

std::vector<Options> RecordingReporter::starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}

Fields RecordingReporter::tags() const {
  std::lock_guard lock(state_->mutex);
  return state_->tags;
}

std::map<std::string, Fields> RecordingReporter::contexts() const {
  std::lock_guard lock(state_->mutex);
  return state_->contexts;
}

std::vector<RecordingReporter::Message> RecordingReporter::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<RecordingReporter::Breadcrumb> RecordingReporter::breadcrumbs() const {
  std::lock_guard lock(state_->mutex);
  return state_->breadcrumbs;
}

std::vector<RecordingReporter::Transaction> RecordingReporter::transactions() const {
  std::lock_guard lock(state_->mutex);
  return state_->transactions;
}

std::vector<std::chrono::milliseconds> RecordingReporter::flushes() const {
  std::lock_guard lock(state_->mutex);
  return state_->flushes;
}

std::vector<std::string> RecordingReporter::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace crashreporter
