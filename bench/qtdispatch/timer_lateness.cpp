// How late the main executor's timers run at the periods the UI leans on: the 16 ms debounce of
// mixer changes and the 50 ms pauses between attempts to show the mixer. Each row is a chain of
// timers, each scheduled when the previous one ran; lateness is the time from the deadline to
// the moment the job starts. Rows:
//   executor, idle          nothing else on the loop
//   executor, flood         a job that keeps reposting itself with ~20 us of work, as a stream
//                           of engine snapshots at full speed would
//   Qt precise timer, idle  QTimer::singleShot with Qt::PreciseTimer, the floor Qt itself gives
//
//   live-bench-main-executor-lateness [--samples N]   (N timers per row at 16 ms; a third at 50 ms)
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qtdispatch/qt_main_executor.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `count` timers of `period` one after the other and returns each one's lateness in µs.
using Chain = std::function<void(std::chrono::milliseconds period, std::function<void()> fire)>;

std::vector<double> measure(const Chain& arm, std::chrono::milliseconds period, int count) {
  std::vector<double> lateness;
  lateness.reserve(count);
  QEventLoop loop;
  Clock::time_point deadline;
  std::function<void()> next = [&] {
    deadline = Clock::now() + period;
    arm(period, [&] {
      lateness.push_back(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
      if (static_cast<int>(lateness.size()) == count) {
        loop.quit();
      } else {
        next();
      }
    });
  };
  next();
  loop.exec();
  return lateness;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

void row(const char* name, std::chrono::milliseconds period, const std::vector<double>& v) {
  std::printf("%-24s %4lld ms %8zu %9.0f %9.0f %9.0f %9.0f\n", name, static_cast<long long>(period.count()), v.size(),
              percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99), *std::max_element(v.begin(), v.end()));
}

void busy(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = std::max(3, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--samples N]\n", argv[0]);
      return 2;
    }
  }
  QCoreApplication app(argc, argv);
  dispatch::QtMainExecutor ex;

  const Chain onExecutor = [&ex](std::chrono::milliseconds period, std::function<void()> fire) {
    ex.schedule(period, std::move(fire));
  };
  const Chain onQtTimer = [](std::chrono::milliseconds period, std::function<void()> fire) {
    QTimer::singleShot(period, Qt::PreciseTimer, std::move(fire));
  };

  std::printf("%-24s %7s %8s %9s %9s %9s %9s\n", "timers", "period", "samples", "p50 us", "p90 us", "p99 us", "max us");
  for (const auto period : {16ms, 50ms}) {
    const int count = period == 16ms ? samples : std::max(3, samples / 3);
    row("executor, idle", period, measure(onExecutor, period, count));

    bool flooding = true;
    long floodJobs = 0;
    std::function<void()> flood = [&] {
      busy(20us);
      ++floodJobs;
      if (flooding) ex.post(flood);
    };
    ex.post(flood);
    row("executor, flood", period, measure(onExecutor, period, count));
    flooding = false;

    row("Qt precise timer, idle", period, measure(onQtTimer, period, count));
    std::printf("%-24s %7s %8ld flood jobs ran meanwhile\n", "", "", floodJobs);
  }
  return 0;
}
