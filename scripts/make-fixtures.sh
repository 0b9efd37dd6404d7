#!/usr/bin/env bash
# Makes the sound fixtures that the end-to-end tests, the demo and the
# benchmarks play into the virtual microphone. Nothing is downloaded: every
# sound is synthesised with sox (repeatable random numbers, so the same files
# come out on every machine) or spoken by espeak-ng.
#
#   bash scripts/make-fixtures.sh OUTPUT-FOLDER
#
# Every file is 48000 Hz, mono, 16-bit, with a little silence before and after.
#
# Covered microphone (a hand over a microphone): a contact burst at the onset,
# then a muffled rumble with most of its energy below a few hundred hertz and a
# slowly varying level.
#   cover_train      the one the profile is trained from (4.15 s held)
#   cover_short      0.85 s   cover_medium  1.5 s   cover_long  2.2 s
#   cover_soft       another hand: a darker rumble, 1.2 s, about 1 dB softer
# Their lengths fall between two taps of a held cover (the first about 450 ms
# after the onset, then one per cooldown: 330 ms in the sound's own time, about
# 345 ms through the live capture), so that the number of taps is the same
# either way and a little jitter does not change it.
# Everyday sounds that must not tap:
#   speech (conversation level), typing, clicks, claps, knock, breathing,
#   fan (a quiet hum), tone (1 kHz), silence
# Sounds that the detector is known to take for a cover, or to miss; only the
# benchmarks' detection table plays them:
#   loud_noise (white noise at -10 dBFS), loud_hum (a low chord at -10 dBFS),
#   cover_quiet (the training cover 20 dB softer)
set -euo pipefail

OUT="${1:?usage: make-fixtures.sh OUTPUT-FOLDER}"
for tool in sox espeak-ng; do
    command -v "$tool" >/dev/null 2>&1 || { echo "make-fixtures: $tool is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

RATE=48000
mkdir -p "$OUT"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# sox with repeatable random numbers and no dither (silence stays exact zero),
# quiet unless something fails.
sx() { sox -R -D -V1 "$@"; }
# A synthesised float intermediate: synth LENGTH ... [effects]
gen() { local out="$1"; shift; sx -n -r "$RATE" -c 1 -b 32 -e floating-point "$WORK/$out" "$@"; }
# RMS level in dBFS of a file.
rms_db() { sox "$1" -n stats 2>&1 | awk '/^RMS lev dB/ {print $4}'; }
# Scales a file (in place) to an RMS level in dBFS.
set_rms() {
    local file="$WORK/$1" target="$2" now gain
    now="$(rms_db "$file")"
    gain="$(awk -v t="$target" -v n="$now" 'BEGIN {printf "%.3f", t - n}')"
    sx "$file" "$WORK/scaled.wav" gain "$gain"
    mv "$WORK/scaled.wav" "$file"
}
# Scales a file (in place) to a peak level in dBFS.
set_peak() { sx "$WORK/$1" "$WORK/scaled.wav" norm "$2"; mv "$WORK/scaled.wav" "$WORK/$1"; }
# Silence of a length in seconds.
silence() { gen "$1" trim 0 "$2"; }
# Mixes files at full level (no division by their number).
mix() {
    local out="$1"; shift
    local args=() f
    for f in "$@"; do args+=(-v 1 "$WORK/$f"); done
    sx -m "${args[@]}" "$WORK/$out"
}
# Joins files end to end.
join() {
    local out="$1"; shift
    local args=() f
    for f in "$@"; do args+=("$WORK/$f"); done
    sx "${args[@]}" "$WORK/$out"
}
# Writes a final fixture: lead silence, the sound, tail silence, 16 bits.
finish() {
    local name="$1" sound="$2" lead="${3:-0.3}" tail="${4:-0.7}"
    silence lead.wav "$lead"
    silence tail.wav "$tail"
    sx "$WORK/lead.wav" "$WORK/$sound" "$WORK/tail.wav" -b 16 -e signed-integer "$OUT/$name.wav"
}

# --- covered microphone --------------------------------------------------------
# cover NAME LENGTH CUTOFF_HZ TREMOLO_HZ RUMBLE_DB OFFSET
cover() {
    local name="$1" length="$2" cutoff="$3" tremolo="$4" level="$5" offset="$6"
    # Rumble: pink noise from 60 Hz, low-passed twice, the level swaying by
    # the tremolo.
    # A different stretch of the same long noise for each variant.
    gen rumble.wav synth "$(awk -v l="$length" -v o="$offset" 'BEGIN {print l + o}')" pinknoise \
        highpass 60 lowpass "$cutoff" lowpass "$cutoff" tremolo "$tremolo" 15 trim "$offset"
    set_rms rumble.wav "$level"
    # Contact burst: the palm meeting the capsule, a low thump with a little
    # broadband noise, gone within 40 ms.
    gen thump.wav synth 0.04 sine 65 fade q 0 0.04 0.038
    gen scuff.wav synth 0.04 brownnoise lowpass 1500 fade q 0 0.04 0.038
    mix burst.wav thump.wav scuff.wav
    set_peak burst.wav -3
    silence burst_tail.wav "$(awk -v l="$length" 'BEGIN {print l - 0.04}')"
    join burst_full.wav burst.wav burst_tail.wav
    mix held.wav burst_full.wav rumble.wav
    # The hand lifts off: a short fade.
    sx "$WORK/held.wav" "$WORK/cover.wav" fade q 0 "$length" 0.05
    finish "$name" cover.wav
}

cover cover_train 4.15 350 2.3 -15 0.0
cover cover_short 0.85 350 3.1 -15 4.5
cover cover_medium 1.5 350 1.7 -15 6.0
cover cover_long 2.2 350 2.6 -15 8.0
cover cover_soft 1.2 280 2.0 -16 11.5
# The training cover, 20 dB softer: its onset no longer reaches -10 dBFS.
sx "$OUT/cover_train.wav" "$OUT/cover_quiet.wav" gain -20

# --- everyday sounds -------------------------------------------------------------
# Speech at conversation level.
espeak-ng -v en-us -s 165 -w "$WORK/speech_raw.wav" \
    "Hello, can you hear me? I think the microphone is working now. Let's start the game in a minute." 2>/dev/null
sx "$WORK/speech_raw.wav" -r "$RATE" -c 1 -b 32 -e floating-point "$WORK/speech.wav" highpass 80
set_rms speech.wav -26
finish speech speech.wav

# Typing: short bright key clicks at an uneven pace.
gen key.wav synth 0.012 whitenoise highpass 1800 lowpass 7000 fade q 0 0.012 0.011
set_peak key.wav -14
keys=()
i=0
for gap in 0.11 0.16 0.09 0.21 0.13 0.10 0.30 0.12 0.15 0.08 0.19 0.11 0.14 0.26 0.10 0.12 0.17 0.09 0.13 0.22; do
    silence "gap$i.wav" "$gap"
    keys+=(key.wav "gap$i.wav")
    i=$((i + 1))
done
join typing.wav "${keys[@]}"
finish typing typing.wav

# Mouse clicks: press and release, a few apart.
gen tick.wav synth 0.004 whitenoise highpass 2500 fade q 0 0.004 0.0035
set_peak tick.wav -10
silence press_gap.wav 0.08
silence click_gap.wav 0.6
join click.wav tick.wav press_gap.wav tick.wav click_gap.wav
join clicks.wav click.wav click.wav click.wav click.wav click.wav
finish clicks clicks.wav

# Claps: loud, bright, quickly decaying bursts.
gen clap.wav synth 0.06 whitenoise bandpass 1400 1.2 fade q 0 0.06 0.055
set_peak clap.wav -2
silence clap_gap.wav 0.45
join claps.wav clap.wav clap_gap.wav clap.wav clap_gap.wav clap.wav clap_gap.wav clap.wav clap_gap.wav clap.wav
finish claps claps.wav

# A knock on a door: three low knuckle thumps.
gen knock_tone.wav synth 0.07 sine 140 fade q 0 0.07 0.065
gen knock_wood.wav synth 0.07 pinknoise bandpass 450 1.5 fade q 0 0.07 0.066
mix knock1.wav knock_tone.wav knock_wood.wav
set_peak knock1.wav -4
silence knock_gap.wav 0.16
join knock.wav knock1.wav knock_gap.wav knock1.wav knock_gap.wav knock1.wav
finish knock knock.wav

# Breathing into the microphone: slow breaths in and out, airy and quiet.
gen inhale.wav synth 1.2 pinknoise bandpass 900 1.0 fade h 0.5 1.2 0.5
gen exhale.wav synth 1.5 pinknoise bandpass 500 1.0 fade h 0.3 1.5 0.9
silence breath_gap.wav 0.4
join breath.wav inhale.wav breath_gap.wav exhale.wav breath_gap.wav
join breathing.wav breath.wav breath.wav breath.wav
set_rms breathing.wav -36
finish breathing breathing.wav

# A quiet fan: mains hum with harmonics and soft air noise.
gen hum.wav synth 5 sine 100 synth 5 sine mix 200 synth 5 sine mix 300
set_rms hum.wav -48
gen air.wav synth 5 pinknoise lowpass 2000
set_rms air.wav -44
mix fan.wav hum.wav air.wav
finish fan fan.wav

# A steady tone.
gen tone.wav synth 2 sine 1000
set_rms tone.wav -20
finish tone tone.wav

# Silence.
silence quiet.wav 3
finish silence quiet.wav

# --- sounds for the detection table only ------------------------------------------
# Loud steady broadband noise.
gen loud_noise.wav synth 2 whitenoise
set_rms loud_noise.wav -10
finish loud_noise loud_noise.wav
# A loud low chord.
gen chord.wav synth 2 sine 55 synth 2 sine mix 82.5 synth 2 sine mix 110
set_rms chord.wav -10
finish loud_hum chord.wav

echo "make-fixtures: $(ls "$OUT"/*.wav | wc -l) sounds in $OUT"
