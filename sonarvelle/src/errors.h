// The separator's static error texts (initialization errors and backend errors). They are
// returned as pointers and compared by content, never freed.
#pragma once

namespace sv::err {
inline constexpr const char* kModelNull = "model is null";
inline constexpr const char* kModelTooSmall = "model is too small";
inline constexpr const char* kOutOfMemory = "out of memory";
inline constexpr const char* kInvalidModelInfo = "invalid model info";
inline constexpr const char* kMemoryStateAllocation = "memory state allocation error";
}  // namespace sv::err
