#!/bin/sh
# Figures for the job loop and the resting agent. Usage: bench/loops/run.sh [BUILD_DIR]
# Builds what it needs, prints the job-path figures and then, when the agent binary builds and
# the panel port is free, the resting-agent figures (about a minute and a half).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}

# The benchmarks are not part of the default build; the job-path one needs the test helpers.
CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja} cmake -S "$root" -B "$build" -DNUBO_BENCH=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j2 --target loops_job_bench velanu-sim >/dev/null

echo "== job path against the simulator on loopback"
"$build/bench/loops/loops_job_bench" 300 3000

echo
echo "== resting agent"
if cmake --build "$build" -j2 --target velanu-nubo >/dev/null 2>&1; then
  # In a network namespace of its own the agent has port 17321 to itself: other test runs on
  # this machine that knock on that port would otherwise show up as the agent's wake-ups.
  if unshare --net true 2>/dev/null; then
    unshare --net sh -c "ip link set lo up && python3 '$root/bench/loops/resting_agent.py' '$build' 60"
  else
    python3 "$root/bench/loops/resting_agent.py" "$build" 60
  fi
else
  echo "velanu-nubo does not build yet; skipped"
fi
