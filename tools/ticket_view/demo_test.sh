#!/usr/bin/env bash
# run.sh --demo from start to Ctrl-C, as a user follows it: pairs through the panel's API with
# the code it prints, queues the sample ticket with the command it prints, waits on the panel's
# event stream until the agent has printed it, reads the printer file with the viewer command it
# prints, then sends Ctrl-C and checks that the agent, the simulator and the folder are gone.
# Expects the built agent, simulator and viewer in VELANU_BUILD_DIR.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
: "${VELANU_BUILD_DIR:?VELANU_BUILD_DIR: the build folder}"

# An own loopback, where port 17321 is free whatever else runs on this machine.
if [[ -z "${VELANU_DEMO_TEST_NETNS:-}" ]] && command -v ip >/dev/null &&
  unshare --net true 2>/dev/null; then
  export VELANU_DEMO_TEST_NETNS=1
  # shellcheck disable=SC2016 # $0 is expanded by the inner shell
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

panel=http://127.0.0.1:17321
work="$(mktemp -d)"
demo_pid=""
ev_pid=""
cleanup() {
  if [[ -n "$ev_pid" ]]; then kill "$ev_pid" 2>/dev/null || true; fi
  if [[ -n "$demo_pid" ]]; then kill -TERM -- "-$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FALLO: $*" >&2
  echo "--- salida de run.sh --demo:" >&2
  cat "$work/out" "$work/err" >&2 2>/dev/null || true
  exit 1
}

# Job control gives the demo its own process group, as a terminal's foreground job has, and
# keeps SIGINT from being ignored in it.
mkfifo "$work/out.fifo"
set -m
VELANU_DEMO_NO_BUILD=1 VELANU_DEMO_NO_BROWSER=1 bash "$root/run.sh" --demo \
  >"$work/out.fifo" 2>"$work/err" &
demo_pid=$!
set +m
exec {out}<"$work/out.fifo"

# The instructions end with the viewer's command.
: >"$work/out"
until grep -q 'velanu-ticket' "$work/out"; do
  IFS= read -r -t 60 -u "$out" line || fail "run.sh --demo terminó o calló antes de dar las instrucciones"
  printf '%s\n' "$line" >>"$work/out"
done

code="$(sed -n 's/^ *Código para vincular: *\([0-9]\{6\}\)$/\1/p' "$work/out")"
printer="$(sed -n 's/^ *Impresora (fichero): *//p' "$work/out")"
queue_cmd="$(sed -n 's/^ *\(curl .*\)$/\1/p' "$work/out")"
view_cmd="$(sed -n 's/^ *\(.*velanu-ticket .*\)$/\1/p' "$work/out")"
grep -q "Panel: *$panel/ " "$work/out" || fail "no se da la dirección del panel"
[[ -n "$code" && -n "$printer" && -n "$queue_cmd" && -n "$view_cmd" ]] ||
  fail "faltan el código, la impresora o las órdenes"

# Pairing as the page does it: the token is in the page itself.
token="$(curl -sS -f "$panel/" | sed -n 's/.*const TOKEN = "\([0-9a-f]\+\)".*/\1/p')"
[[ -n "$token" ]] || fail "la página no trae el token"
reply="$(curl -sS -H "X-Nubo-Token: $token" -H 'Content-Type: application/json' \
  -d "{\"code\":\"$code\"}" "$panel/api/pair")"
[[ "$reply" == '{"ok":true}' ]] || fail "vincular con $code: $reply"

reply="$(eval "$queue_cmd")"
[[ "$reply" == *'"ok":true'* ]] || fail "encolar el ticket: $reply"

# Every snapshot carries the recent activity; the ticket's entry is added after its print.
exec {ev}< <(exec curl -sSN "$panel/api/events?t=$token")
ev_pid=$!
entry=""
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)) && IFS= read -r -t 30 -u "$ev" line; do
  if [[ "$line" =~ \{\"id\":\"[^\"]*\",\"kind\":\"ticket\"[^}]*\} ]]; then
    entry="${BASH_REMATCH[0]}"
    break
  fi
done
kill "$ev_pid" 2>/dev/null || true
ev_pid=""
[[ -n "$entry" ]] || fail "el ticket no llegó a la actividad reciente en 30 s"
[[ "$entry" == *'"ok":true'* ]] || fail "el ticket falló: $entry"
[[ -s "$printer" ]] || fail "la impresora $printer está vacía"

view="$(eval "$view_cmd")"
for want in "[ESC @: inicializar]" "Pan de masa madre           3,20" "[GS V 1: corte parcial]" \
  "[ESC p 0 25 250: pulso al cajón, pin 2, 50 ms encendido, 500 ms apagado]"; do
  grep -Fxq -- "$want" <<<"$view" || fail "falta la línea «$want» en lo impreso:"$'\n'"$view"
done

# Ctrl-C reaches the whole foreground group; the demo must stop both programs itself.
children="$(cat "/proc/$demo_pid/task/$demo_pid/children")"
[[ $(wc -w <<<"$children") -eq 2 ]] || fail "run.sh debería tener dos hijos, tiene: $children"
kill -INT -- "-$demo_pid"
# End of output: run.sh and the agent, which shares its output, have both closed it.
rc=0
while :; do IFS= read -r -t 20 -u "$out" line || { rc=$?; break; }; done
((rc <= 128)) || fail "run.sh --demo sigue en marcha 20 s después de Ctrl-C"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
[[ $status -eq 0 ]] || fail "run.sh --demo terminó con $status tras Ctrl-C"
for pid in $children; do
  if kill -0 "$pid" 2>/dev/null; then fail "el proceso $pid sigue vivo tras Ctrl-C"; fi
done
[[ ! -e "$(dirname "$printer")" ]] || fail "la carpeta $(dirname "$printer") sigue ahí"
if (exec 3<>/dev/tcp/127.0.0.1/17321) 2>/dev/null; then fail "el panel sigue abierto"; fi
echo "demo: vinculada con $code, ticket impreso y leído, parada con Ctrl-C"
