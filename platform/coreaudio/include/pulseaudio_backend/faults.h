// Faults the sound-server backend can be made to meet, for tests of what it does when the server
// refuses. Process-wide, thread-safe.
#pragma once

namespace pulseaudio_backend::faults {

// The next `count` module unloads this process asks of a server (the backend's and the
// guard's code in this process) ask it to unload a module that does not exist instead, so the
// server itself refuses them.
void failNextModuleUnloads(int count);

}  // namespace pulseaudio_backend::faults
