#include "qtdispatch/qt_main_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>

namespace dispatch {

// The executor's foothold in Qt: a QObject on the loop's thread that turns the wake-up event
// and the timer's timeout into drains. It holds no work itself.
class QtMainExecutor::Bridge final : public QObject {
 public:
  explicit Bridge(QtMainExecutor& owner) : owner_(owner) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, this, [this] { owner_.drain(); });
  }

  static QEvent::Type wakeType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  bool event(QEvent* e) override {
    // A wake-up event is allocated on the posting thread, under the executor's lock, and handed
    // over through Qt's queue, whose locking ThreadSanitizer cannot see. Taking that lock here
    // before reading the event is the hand-over it does see.
    { std::lock_guard lock(owner_.mutex_); }
    if (e->type() != wakeType()) return QObject::event(e);
    owner_.drain();
    return true;
  }

  QTimer timer;

 private:
  QtMainExecutor& owner_;
};

QtMainExecutor::QtMainExecutor(const Clock& clock) : clock_(clock), loopThread_(std::this_thread::get_id()) {
  bridge_ = std::make_unique<Bridge>(*this);
}

QtMainExecutor::~QtMainExecutor() {
  retire();
  std::deque<Job> posts;
  detail::TimerTable timers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    posts.swap(fifo_);
    timers_.takeAll(timers);
  }
  // Deleting the bridge removes its outstanding wake-up event and stops the timer. No other
  // thread posts to it any more: requestWakeLocked() saw stopped_ under the lock.
  bridge_.reset();
  // `posts` and `timers` die here, outside the lock, without running.
}

void QtMainExecutor::post(Job job) {
  if (!job) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      fifo_.push_back(std::move(job));
      requestWakeLocked();
      return;
    }
  }
  // Stopped: the job is destroyed here, on the submitting thread, outside the lock.
}

TimerId QtMainExecutor::schedule(Duration delay, Job job) {
  if (!job) return 0;
  if (delay.count() < 0) delay = Duration::zero();
  const Instant deadline = clock_.monotonicNow() + delay;
  const bool onLoop = std::this_thread::get_id() == loopThread_;
  std::lock_guard lock(mutex_);
  if (stopped_) return 0;  // `job` is destroyed when this returns, after the lock is released
  bool earliest = false;
  const TimerId id = timers_.add(deadline, std::move(job), &earliest);
  // A new earliest deadline needs the timer re-armed on the loop's thread. A drain in progress
  // re-arms when it ends, so a job scheduling from inside one needs no extra wake-up.
  if (earliest && !(onLoop && draining_)) requestWakeLocked();
  return id;
}

bool QtMainExecutor::cancel(TimerId id) {
  Job dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  return timers_.remove(id, dropped);
}

bool QtMainExecutor::isCurrent() const { return std::this_thread::get_id() == loopThread_; }

std::size_t QtMainExecutor::pendingPosts() const {
  std::lock_guard lock(mutex_);
  return fifo_.size();
}

std::size_t QtMainExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void QtMainExecutor::requestWakeLocked() {
  if (wakePending_ || stopped_) return;
  wakePending_ = true;
  // Thread-safe in Qt; the event is owned and deleted by Qt once delivered, or by the bridge's
  // destruction if it never is. Posting under our lock orders it before stopped_ is set.
  QCoreApplication::postEvent(bridge_.get(), new QEvent(Bridge::wakeType()));
}

void QtMainExecutor::drain() {
  if (draining_) {
    // Re-entered from a nested event loop inside a job: the outer drain carries on. The wake-up
    // this call consumed is owed again, so the outer drain asks for one if work is left.
    std::lock_guard lock(mutex_);
    wakePending_ = false;
    return;
  }
  draining_ = true;
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    wakePending_ = false;
    const Instant now = clock_.monotonicNow();
    while (auto due = timers_.popDue(now)) fifo_.push_back(std::move(due->second));
    budget = fifo_.size();
  }
  for (; budget > 0; --budget) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (fifo_.empty()) break;
      job = std::move(fifo_.front());
      fifo_.pop_front();
    }
    job();
  }
  draining_ = false;
  std::optional<Instant> earliest;
  {
    std::lock_guard lock(mutex_);
    // What arrived during this drain waits for the next wake-up, after Qt has had its turn.
    if (!fifo_.empty()) requestWakeLocked();
    earliest = timers_.earliestDeadline();
  }
  armTimer(earliest);
}

void QtMainExecutor::armTimer(std::optional<Instant> earliest) {
  QTimer& timer = bridge_->timer;
  if (!earliest) {
    timer.stop();
    armedFor_.reset();
    return;
  }
  if (timer.isActive() && armedFor_ == earliest) return;
  const Duration left = std::max(Duration::zero(), *earliest - clock_.monotonicNow());
  // Rounded up: a Qt timer counts whole milliseconds, and waking early only costs a re-arm.
  // Capped at what an int of milliseconds holds (24 days); the timer re-arms when it fires.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  ms = std::min<std::chrono::milliseconds>(ms, std::chrono::milliseconds(std::numeric_limits<int>::max()));
  timer.start(ms);
  armedFor_ = earliest;
}

}  // namespace dispatch
