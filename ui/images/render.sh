#!/bin/sh
# Renders the page images from the SVG sources beside this script into ../src/assets, then shrinks
# the PNGs (they ship inside the client executable). Needs rsvg-convert, pngquant and optipng.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../src/assets"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

shrink() {
  pngquant --force --skip-if-larger --quality 70-95 --speed 1 --strip --output "$1" "$1" || true
  optipng -quiet -o5 -strip all "$1"
}

# app icons: name bg-top bg-bottom mark rim
icon() {
  sed -e "s/@BG1@/$2/g" -e "s/@BG2@/$3/g" -e "s/@MARK@/$4/g" -e "s/@RIM@/$5/g" "$here/app-icon.svg" > "$tmp/$1.svg"
  rsvg-convert -w 256 -h 256 "$tmp/$1.svg" -o "$out/$1.png"
  shrink "$out/$1.png"
  # The sidebar shows the icon at 24 px: decoded at 1x and 2x of that, not at 256 px.
  for w in 24 48; do
    rsvg-convert -w $w -h $w "$tmp/$1.svg" -o "$out/$1-$w.png"
    shrink "$out/$1-$w.png"
  done
}
icon app-icon-dark '#1c1c1f' '#0e0e0f' '#00ff93' 'rgba(255,255,255,0.10)'
icon app-icon-light '#ffffff' '#ededeb' '#007748' 'rgba(20,20,22,0.10)'

# product photos: finish base highlight shade rim-highlight line disc disc-highlight gloss edge
photo() {
  edge=${10}
  sed -e "s/@EDGE@/$edge/g" -e "s/@BASE@/$2/g" -e "s/@HI@/$3/g" -e "s/@SHADE@/$4/g" -e "s/@RIMHI@/$5/g" -e "s/@LINE@/$6/g" \
      -e "s/@DISC@/$7/g" -e "s/@DISCHI@/$8/g" -e "s/@GLOSS@/$9/g" "$here/mouse-photo.svg" > "$tmp/$1.svg"
  # The overview shows the photo at most 460 px wide: one image for 1x and one for 2x screens,
  # so that none is decoded at more pixels than it is shown with.
  for w in 460 920; do
    h=$(( (807 * w + 666) / 1332 ))
    rsvg-convert -w $w -h $h "$tmp/$1.svg" -o "$out/mouse-$1-$w.png"
    shrink "$out/mouse-$1-$w.png"
  done
}
photo black '#26282b' '#4a4e55' '#0b0c0d' '#3a3d42' '#08090a' '#1a1b1e' '#3b3f46' '0.16' '0.38'
photo gray  '#535b67' '#8a93a0' '#262b31' '#6b7380' '#1d2126' '#3f4650' '#6e7784' '0.20' '0.30'
photo white '#ecece9' '#ffffff' '#a9a9a3' '#f4f4f1' '#8e8e88' '#d9d9d5' '#ffffff' '0.55' '0.9'

# brand artwork for places outside the pages (the pages draw it from the SVG sources directly)
rsvg-convert -w 96 -h 96 "$here/brand-mark.svg" -o "$here/rendered/brand-mark.png"
rsvg-convert -w 376 -h 48 "$here/brand-wordmark.svg" -o "$here/rendered/brand-wordmark.png"
shrink "$here/rendered/brand-mark.png"
shrink "$here/rendered/brand-wordmark.png"
ls -l "$out"/*.png "$here"/rendered/*.png
