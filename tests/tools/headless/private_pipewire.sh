# Sourced by the private-server runs: start_private_pipewire DIR starts PipeWire in DIR the way
# the pulse test fixture does (tests/platform/coreaudio_pulse/pulse_fixture.cpp): a session bus
# of its own, the daemon with a float32 stereo 48 kHz null sink "speaker", WirePlumber, and
# `pipewire -c` with the pulse protocol module on DIR/native. Exports the private environment,
# appends the processes to the caller's `pids` array, and returns once WirePlumber has made the
# speaker the default (non-zero, with the logs printed, when it does not come up).
#
# Like a desktop's (rtkit, or its rt module), both processes ask for real-time priority for the
# thread that runs the graph; without it a busy machine makes the graph miss cycles, which every
# stream of the cycle hears as a dropout. Getting it takes the right to (root, or a raised
# RLIMIT_RTPRIO): PIPEWIRE_REALTIME is exported 1 when the daemon's graph thread got it, else 0.
start_private_pipewire() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/run" "$dir/state" "$dir/config" && chmod 700 "$dir/run"
  export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/config \
    PIPEWIRE_RUNTIME_DIR=$dir/run PIPEWIRE_REMOTE=$dir/run/pipewire-0 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus PULSE_SERVER=unix:$dir/native
  # SV_PIPEWIRE_QUANTUM=N holds the graph at N-frame cycles at least (1024 is a desktop PipeWire's
  # default quantum); unset, the graph runs at the shortest latency its streams ask for, except on
  # a virtual machine: there PipeWire's packaged configuration holds it at 1024 frames at least
  # (its vm.overrides), as shorter cycles miss their deadline whenever the host is slow to run an
  # idle virtual core again (here, at 256-frame cycles, a cycle of silence every ten seconds or so
  # in whatever played, before Live as during it, and none with the cores kept busy). PipeWire
  # 0.3.65 sees a virtual machine only by its firmware's names, which a container may hide; the
  # CPU's hypervisor flag says it as well.
  local quantum=${SV_PIPEWIRE_QUANTUM:-} clock=
  if [ -z "$quantum" ] && grep -qw hypervisor /proc/cpuinfo 2>/dev/null; then
    quantum=1024
    echo "a virtual machine: PipeWire held at 1024-frame cycles at least, as its packaged configuration holds it there"
  fi
  [[ $quantum =~ ^[1-9][0-9]{0,4}$ ]] &&
    clock="default.clock.quantum = $quantum default.clock.min-quantum = $quantum"
  cat >"$dir/pipewire.conf" <<CONF
context.properties = { core.daemon = true core.name = pipewire-0 default.clock.rate = 48000 support.dbus = false mem.mlock-all = false $clock }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-metadata } { name = libpipewire-module-access }
  { name = libpipewire-module-spa-node-factory } { name = libpipewire-module-client-node } { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter } { name = libpipewire-module-link-factory } { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Freewheel-Driver priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = speaker node.description = Speaker media.class = Audio/Sink
      audio.format = F32 audio.rate = 48000 audio.channels = 2 audio.position = [ FL FR ] object.linger = true monitor.channel-volumes = true } }
]
CONF
  cat >"$dir/pipewire-pulse.conf" <<CONF
context.properties = { mem.mlock-all = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-client-node } { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { server.address = [ "unix:$dir/native" ] } }
]
CONF
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" 2>>"$dir/server.log" &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  pipewire -c "$dir/pipewire.conf" 2>>"$dir/server.log" &
  pids+=($!)
  local daemon=$!
  for _ in $(seq 50); do [ -S "$dir/run/pipewire-0" ] && break; sleep 0.1; done
  wireplumber 2>>"$dir/server.log" &
  pids+=($!)
  pipewire -c "$dir/pipewire-pulse.conf" 2>>"$dir/server.log" &
  pids+=($!)
  for _ in $(seq 150); do
    if pactl list short clients 2>/dev/null | grep -q wireplumber && [ "$(pactl get-default-sink 2>/dev/null)" = speaker ]; then
      PIPEWIRE_REALTIME=0
      ps -L -o cls= -p "$daemon" | grep -qw FF && PIPEWIRE_REALTIME=1
      export PIPEWIRE_REALTIME
      return 0
    fi
    sleep 0.1
  done
  echo "PipeWire did not come up:"
  cat "$dir/server.log"
  return 2
}
