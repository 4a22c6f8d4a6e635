#!/usr/bin/env bash
# Renders the app icons from src/icon-template.svg with rsvg-convert (librsvg2-bin):
# the two theme icons (256 x 256 RGBA) embedded for the themed app icon, and the bundle
# icons of the application configuration. Run it after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
colour() { sed -e "s/@BG@/$1/" -e "s/@FG@/$2/" -e "s/@ACCENT@/$3/" src/icon-template.svg; }
# For a dark desktop: a light mouse on a dark tile. For a light desktop: the reverse.
colour '#1e2430' '#eef1f6' '#4fd1bd' > src/dark.svg
colour '#f3f5f9' '#1e2430' '#13917f' > src/light.svg
rsvg-convert -w 256 -h 256 -f png -o theme/dark.png src/dark.svg
rsvg-convert -w 256 -h 256 -f png -o theme/light.png src/light.svg
rsvg-convert -w 32 -h 32 -f png -o 32x32.png src/light.svg
rsvg-convert -w 128 -h 128 -f png -o 128x128.png src/light.svg
rsvg-convert -w 256 -h 256 -f png -o 128x128@2x.png src/light.svg
