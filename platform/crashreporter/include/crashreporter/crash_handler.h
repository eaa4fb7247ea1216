// The crash handler's process-wide parts.
//
// When a Reporter starts with its crash handler on, it creates this run's marker
// ("run-<uuid>.marker" in $XDG_STATE_HOME/marlo-live/, mode 0600 in a 0700 folder), holds it
// with flock for the life of the process and installs handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT (SIGTERM only when asked) with SA_SIGINFO|SA_ONSTACK|SA_RESETHAND, plus a
// terminate handler for uncaught exceptions. On a crash the handler appends the signal, code,
// address, time and frames to the marker (async-signal-safe: no allocation, no locks; hex and
// decimal written by hand), then hands the signal to the handler that was there before. The
// first crashing thread writes; another one waits for it to end the process. A clean exit
// deletes the marker; the next start turns a marker with a body into one fatal report.
//
// The handler is never installed in sanitizer builds (the sanitizers own these signals and the
// alternate stack) nor by in-process test instances.
#pragma once

namespace crashreporter {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCrashHandlerAvailable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kCrashHandlerAvailable = false;
#else
inline constexpr bool kCrashHandlerAvailable = true;
#endif
#else
inline constexpr bool kCrashHandlerAvailable = true;
#endif

// Gives the calling thread its own alternate signal stack, so a stack overflow on it still
// reaches the handler. The reporter does this for the thread that starts it; long-lived
// threads call it once when they begin. Released when the thread ends; a second call does
// nothing. Async-safe to call before or after the reporter starts.
void installAlternateSignalStack() noexcept;

}  // namespace crashreporter
