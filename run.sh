#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent with the given arguments.
#
# ./run.sh --demo [agent arguments]: the agent against a simulated Velanu service, printing to a
# plain file, all in a fresh temporary folder. It prints the pairing code, the panel's address
# and the commands that queue a sample ticket and show what was printed; Ctrl-C stops both
# programs and removes the folder. The agent's port 17321 must be free. From the environment:
#   VELANU_BUILD_DIR=DIR        build folder (default build)
#   VELANU_DEMO_NO_BUILD=1      use what is already built; install and build nothing
#   VELANU_DEMO_NO_BROWSER=1    do not open the panel in the browser
set -euo pipefail
cd "$(dirname "$0")"
root="$PWD"

panel_port=17321

# True when something accepts connections on 127.0.0.1:$1.
port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

json_text() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

# The sample ticket that the demo queues: what a till sends for a cash sale on 58 mm paper
# (32 columns), ending with a cut and the drawer pulse.
sample_ticket() {
  printf '\x1b@\x1ba\x01\x1d!\x11PANADERIA NUNEZ\n\x1d!\x00Calle Mayor 3\n\n\x1ba\x00'
  printf '%-28s%4s\n' "Pan de masa madre" "3,20" "Croissant x2" "2,80"
  printf '\x1bE\x01'
  printf '%-28s%4s\n' "TOTAL" "6,00"
  printf '\x1bE\x00\x1ba\x01Gracias por su visita\n\x1bd\x03\x1dV\x01\x1bp\x00\x19\xfa'
}

# A new build folder uses Ninja and leaves the tests out, so running needs none of the test
# libraries; a folder that ./test.sh made keeps its generator and its tests.
configure() {
  local testing=()
  [[ -f "$1/CMakeCache.txt" ]] || testing=(-DBUILD_TESTING=OFF)
  CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja} cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release "${testing[@]}" >/dev/null
}

demo_pids=()
demo_tmp=""

stop_demo() {
  local pid
  trap '' INT TERM  # a second Ctrl-C must not cut the clean-up short
  for pid in "${demo_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${demo_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  demo_pids=()
  if [[ -n "$demo_tmp" ]]; then rm -rf "$demo_tmp"; fi
  demo_tmp=""
}

demo() {
  local build="${VELANU_BUILD_DIR:-build}"
  [[ "$build" == /* ]] || build="$root/$build"
  local agent="$build/velanu-nubo"
  local sim="$build/tools/sim/velanu-sim"
  local viewer="$build/tools/ticket_view/velanu-ticket"

  if [[ "${VELANU_DEMO_NO_BUILD:-}" != 1 ]]; then
    bash scripts/install-deps.sh --run
    configure "$build"
    cmake --build "$build" -j"$(nproc)" --target velanu-nubo velanu-sim velanu-ticket
  fi
  local f
  for f in "$agent" "$sim" "$viewer"; do
    if [[ ! -x "$f" ]]; then
      echo "falta $f: compila antes el proyecto" >&2
      exit 1
    fi
  done
  # A running agent would take the demo's start as a second start and show its own panel.
  if port_open "$panel_port"; then
    echo "el puerto $panel_port ya está en uso (¿Velanu Nubo abierto?): ciérralo antes de la demo" >&2
    exit 1
  fi

  demo_tmp="$(mktemp -d "${TMPDIR:-/tmp}/velanu-demo.XXXXXX")"
  trap stop_demo EXIT
  trap 'echo; echo "Parando la demo..."; exit 0' INT TERM
  local tmp="$demo_tmp"

  # The simulator picks a free port and names it on its first line.
  mkfifo "$tmp/sim.out"
  "$sim" --port 0 >"$tmp/sim.out" 2>"$tmp/sim.log" &
  demo_pids+=($!)
  local first=""
  read -r -t 10 first <"$tmp/sim.out" || true
  local sim_url="${first##* }"
  if [[ ! "$sim_url" =~ ^http://127\.0\.0\.1:[0-9]+$ ]]; then
    echo "el servicio simulado no arrancó:" >&2
    cat "$tmp/sim.log" >&2
    exit 1
  fi

  local code
  code="$(printf '%06d' $(((RANDOM * 32768 + RANDOM) % 1000000)))"
  curl -sS -f -o /dev/null -d "{\"code\":\"$code\",\"org\":\"Panadería Núñez\",\"agent\":\"Caja 1\",\"agent_id\":\"demo\"}" \
    "$sim_url/_sim/pair-code"

  local printer="$tmp/impresora"
  printf '{"id":"demo-1","kind":"ticket","payload":"%s"}\n' "$(sample_ticket | base64 -w0)" \
    >"$tmp/ticket.json"

  # Chosen by hand, so that start-up keeps a plain file as the printer.
  mkdir -m 700 "$tmp/datos"
  (
    umask 077
    printf '{\n  "printer": %s,\n  "drawer_pin": 0,\n  "setup_done": false,\n  "printer_manual": true\n}\n' \
      "$(json_text "$printer")" >"$tmp/datos/config.json"
  )

  "$agent" --server "$sim_url" --data-dir "$tmp/datos" --no-tray "$@" &
  local agent_pid=$!
  demo_pids+=("$agent_pid")
  local tries=0
  until port_open "$panel_port"; do
    if ! kill -0 "$agent_pid" 2>/dev/null || ((++tries > 100)); then
      echo "el agente no abrió su panel; su registro:" >&2
      cat "$tmp/datos/velanu-nubo.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done

  local panel="http://127.0.0.1:$panel_port/"
  local opened="Ábrelo en el navegador"
  if [[ "${VELANU_DEMO_NO_BROWSER:-}" != 1 && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] &&
    command -v xdg-open >/dev/null; then
    xdg-open "$panel" </dev/null >/dev/null 2>&1 &
    disown
    opened="Abierto en el navegador"
  fi

  cat <<EOF

Velanu Nubo con un servicio de Velanu simulado; la impresora es un fichero. Ctrl-C lo para todo.

  Panel:                $panel   ($opened)
  Código para vincular: $code
  Impresora (fichero):  $printer

Encolar un ticket de ejemplo en el servicio (cada id se imprime una sola vez):
  curl -sS -d @$tmp/ticket.json $sim_url/_sim/jobs

Ver el último ticket impreso:
  $viewer --last $printer

EOF

  # Runs until Ctrl-C, or until one of the two ends by itself.
  set +e
  wait -n "${demo_pids[@]}"
  set -e
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "el agente terminó; su registro:" >&2
    cat "$tmp/datos/velanu-nubo.log" >&2 || true
  else
    echo "el servicio simulado terminó:" >&2
    cat "$tmp/sim.log" >&2 || true
  fi
  exit 1
}

if [[ "${1:-}" == "--demo" ]]; then
  shift
  demo "$@"
fi

bash scripts/install-deps.sh --run
configure build
cmake --build build -j"$(nproc)" --target velanu-nubo
exec build/velanu-nubo "$@"
