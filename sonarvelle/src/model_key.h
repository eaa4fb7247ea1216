// The container's AES-256-CBC key and IV, set at build time. Callers copy them into a writable
// buffer, use them, and wipe that buffer with OPENSSL_cleanse. Never log them.
#pragma once

namespace sv {
constexpr unsigned kModelKeyBytes = 32;
constexpr unsigned kModelIvBytes = 16;
void copyModelKey(unsigned char key[kModelKeyBytes], unsigned char iv[kModelIvBytes]);
}  // namespace sv
