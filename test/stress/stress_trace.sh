#!/usr/bin/env bash
# A traced stress run: eight threads write alloc and free lines while they
# trade blocks. The trace must hold together: for every address the lines
# alternate, alloc before free (no free without its live alloc, no alloc
# over a live one), and what is live at the end is the 39 reserve blocks.
#   stress_trace.sh TARN_STRESS MA_SIFT [tarn_stress options...]
set -euo pipefail
stress=$1
sift=$2
shift 2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home MA_DEBUG=2 MA_TRACE=1 MA_STOMP= MA_ACHECK=3 MA_FCHECK=3 MA_SCATTER=500 \
  "$stress" --api ma "$@"
json=$("$sift" --json "$home/trace")
tr -d '\n' <<< "$json" | grep -q '"unmatched_frees":0,"replaced_allocs":0' || {
  echo "stress_trace: the trace's lines do not pair up:"; echo "$json"; exit 1; }
tr -d '\n' <<< "$json" | grep -q '"total":{"sites":1,"blocks":39,' || {
  echo "stress_trace: other blocks than the reserve are live at the end:"; echo "$json"; exit 1; }
echo "stress_trace: $(tr -d '\n' <<< "$json" | grep -o '"alloc":[0-9]*,"free":[0-9]*') lines pair up"
