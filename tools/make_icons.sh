#!/usr/bin/env bash
# Draws the icons under pages/ with ImageMagick. Run by hand when the artwork
# changes; the results are committed, the build does not run this.
#   pages/icons/tray-template.png  36x36 RGBA, black glyph on transparency (menu-bar template)
#   pages/icons/app-icon.ico       16..256 px, every entry a PNG image
#   pages/favicon.png              32x32 RGBA
set -euo pipefail
cd "$(dirname "$0")/.."
out=pages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Microphone glyph on a 1024 canvas: capsule, cradle, stem, foot (filled shapes:
# this ImageMagick closes open stroked paths).
glyph() {  # $1 = colour; fills the array g
  g=(-fill "$1" -stroke none -draw "roundrectangle 412,200 612,620 100,100"
     -draw "path 'M 288,572 A 224,224 0 0,0 736,572 L 688,572 A 176,176 0 0,1 336,572 Z'"
     -draw "rectangle 488,790 536,880" -draw "roundrectangle 392,856 632,904 24,24")
}

glyph white
# App icon master: rounded square with a blue-violet gradient, white glyph.
convert -size 1024x1024 gradient:'#3b5bdb-#7048e8' \
  \( -size 1024x1024 xc:none -fill white -draw "roundrectangle 64,64 960,960 192,192" \) \
  -compose DstIn -composite -compose Over "${g[@]}" PNG32:"$work/master.png"

sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do
  convert "$work/master.png" -filter Lanczos -resize "${s}x${s}" -strip PNG32:"$work/icon-$s.png"
done
cp "$work/icon-32.png" "$out/favicon.png"

# Menu-bar template: only the alpha channel counts.
glyph black
convert -size 1024x1024 xc:none "${g[@]}" -filter Lanczos -resize 36x36 -strip \
  PNG32:"$out/icons/tray-template.png"

# ICO container with PNG entries (ImageMagick writes BMP entries below 256 px).
python3 - "$out/icons/app-icon.ico" "${sizes[@]/#/$work/icon-}" <<'EOF'
import struct, sys
target, files = sys.argv[1], [f + ".png" for f in sys.argv[2:]]
images = [open(f, "rb").read() for f in files]
offset = 6 + 16 * len(images)
head = struct.pack("<HHH", 0, 1, len(images))
entries = b""
for f, data in zip(files, images):
    w, h = struct.unpack(">II", data[16:24])
    entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open(target, "wb").write(head + entries + b"".join(images))
EOF
ls -l "$out/favicon.png" "$out/icons/"
