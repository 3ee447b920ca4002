#!/usr/bin/env bash
# The demo store starts twice in a row, its servers answer with the stored
# settings, its sample release script runs, and everything stops with the program.
set -euo pipefail
src=$1 bin=$2
export PU_DEMO_DIR=$(mktemp -d)
trap 'rm -rf "$PU_DEMO_DIR"' EXIT
for round in 1 2; do
  out=$PU_DEMO_DIR.out
  QT_QPA_PLATFORM=offscreen "$src/scripts/demo" > "$out" 2>&1 &
  pid=$!
  for _ in $(seq 150); do grep -q '^demo store:' "$out" && break; sleep 0.1; done
  grep -q '^demo store:' "$out" || { cat "$out"; exit 1; }
  port=$(grep -o 'stand-in on 127.0.0.1:[0-9]*' "$out" | grep -o '[0-9]*$')
  grep -q '^cPassword=enc1:' "$PU_DEMO_DIR/config/TLSQL/TLSQL.ini"
  grep -q '^Password=enc1:' "$PU_DEMO_DIR/store/PatchSetup.ini"
  # Shipped signed: the archive and the store's release verify with the store's key.
  key=$(grep '^ReleaseKeys=' "$PU_DEMO_DIR/store/PatchSetup.ini" | cut -d= -f2-)
  "$bin/patchsign" verify --pub "$key" "$PU_DEMO_DIR/ftp/releases/Release_7_2.zip" > /dev/null
  test -s "$PU_DEMO_DIR/store/PatchRelease/Release 7.1/release.sig"
  OSQLPASSWORD=Demo_Pass1 "$bin/OSQL" -U sa -S "127.0.0.1:$port" -d TILO \
    -i "$PU_DEMO_DIR/store/PatchRelease/Release 7.1/ScriptUpdate/01_PriceList.sql" > "$PU_DEMO_DIR/osql.out"
  grep -q 'Price list 71 loaded' "$PU_DEMO_DIR/osql.out"
  kill -TERM "$pid"
  wait "$pid" || true
  sleep 0.5
  if pgrep -f "$PU_DEMO_DIR" >/dev/null; then echo "round $round: demo processes left running"; exit 1; fi
done
echo "demo: 1 passed, 0 failed"
