#!/usr/bin/env bash
# Draws every picture in this folder from scratch with ImageMagick.
# Safe to re-run: outputs are overwritten byte-for-byte the same (no dates,
# no random seeds left free).
set -euo pipefail
cd "$(dirname "$0")"
command -v convert >/dev/null || { echo "ImageMagick 'convert' is required" >&2; exit 1; }

FONT_COND=/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf
FONT_BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
for f in "$FONT_COND" "$FONT_BOLD"; do
  [[ -r $f ]] || { echo "missing font $f (fonts-dejavu-core)" >&2; exit 1; }
done

mkdir -p icons marks about

# Drawing is done 8x (or more) oversized without antialiasing, then boxed down,
# so shapes placed on whole grid units come out pixel-sharp.
SS=8

# no timestamps, so re-runs give identical files
PNG_OPTS=(-strip -define png:exclude-chunks=date,time,tIME)

# render OUT SIZE GRID MVG [extra convert ops in oversized pixel space...]
render() {
  local out=$1 size=$2 grid=$3 mvg=$4; shift 4
  local big=$((size * SS))
  local k=$((big / grid))
  convert -size ${big}x${big} xc:none +antialias \
    -draw "translate -0.5,-0.5 scale $k,$k $mvg" "$@" \
    -scale ${size}x${size} "${PNG_OPTS[@]}" "PNG32:$out"
}

# pixart X Y ROW...: MVG rectangles for a pixel-art block; colours come from
# the associative array PAL (char -> colour), '.' is left empty.
declare -A PAL
pixart() {
  local x0=$1 y0=$2; shift 2
  local y=$y0 row i ch
  for row in "$@"; do
    for ((i = 0; i < ${#row}; i++)); do
      ch=${row:i:1}
      [[ $ch == . ]] && continue
      printf "fill '%s' rectangle %d,%d %d,%d " "${PAL[$ch]}" $((x0 + i)) $y $((x0 + i + 1)) $((y + 1))
    done
    y=$((y + 1))
  done
}

# ---------------------------------------------------------------- program icon
# Two handsets: blue one behind, green one in front, offset to the right.
phone16() { # X Y body outline screen
  local x=$1 y=$2 body=$3 line=$4 scr=$5 c r
  echo "fill '$line' roundrectangle $x,$y $((x+9)),$((y+13)) 2,2"
  echo "fill '$body' roundrectangle $((x+1)),$((y+1)) $((x+8)),$((y+12)) 1,1"
  echo "fill '$scr' rectangle $((x+2)),$((y+2)) $((x+7)),$((y+6))"
  for r in 7 9; do
    for c in 2 4 6; do
      echo "fill '$line' rectangle $((x+c)),$((y+r)) $((x+c+1)),$((y+r+1))"
    done
  done
}
mvg=$(phone16 0 0 '#3b82e0' '#173f7a' '#cdeeff'; phone16 7 3 '#3fb34a' '#1a5e22' '#e4ffd9')
render icons/quillbox-16.png 16 16 "$mvg"

phone32() { # X Y body outline screen light
  local x=$1 y=$2 body=$3 line=$4 scr=$5 hi=$6 m=""
  m+="fill '$line' roundrectangle $((x+3)),$y $((x+6)),$((y+4)) 1,1 "           # stub aerial
  m+="fill '$line' roundrectangle $x,$((y+2)) $((x+16)),$((y+28)) 4,4 "
  m+="fill '$body' roundrectangle $((x+2)),$((y+4)) $((x+14)),$((y+26)) 2.5,2.5 "
  m+="fill '$hi' roundrectangle $((x+2)),$((y+4)) $((x+5)),$((y+26)) 2,2 "
  m+="fill '$body' rectangle $((x+4)),$((y+4)) $((x+14)),$((y+26)) "
  m+="fill '$line' rectangle $((x+6)),$((y+5)) $((x+10)),$((y+6)) "             # earpiece
  m+="fill '$line' roundrectangle $((x+3)),$((y+7)) $((x+13)),$((y+15)) 1,1 "
  m+="fill '$scr' rectangle $((x+4)),$((y+8)) $((x+12)),$((y+14)) "
  local r c
  for r in 0 1 2 3; do
    for c in 0 1 2; do
      m+="fill '$line' roundrectangle $((x+4+c*3)),$((y+17+r*2)) $((x+6+c*3)),$((y+18+r*2)) 0.5,0.5 "
    done
  done
  echo "$m"
}
mvg32=$(phone32 1 0 '#3b82e0' '#173f7a' '#cdeeff' '#7db4f2'; phone32 14 4 '#3fb34a' '#1a5e22' '#e4ffd9' '#86dc8e')
render icons/quillbox-32.png 32 32 "$mvg32"
render icons/quillbox-48.png 48 32 "$mvg32"
render icons/quillbox-256.png 256 32 "$mvg32"

# ------------------------------------------------------------- question mark
# Yellow glyph grown by a dark rim one pixel wide, so it reads on a grey face.
rim() { # COLOUR KERNEL: convert ops adding an outline around what is drawn
  printf '%s\n' '(' +clone -alpha extract -morphology Dilate "$2" \
    -background "$1" -alpha shape ')' +swap -composite
}
# square kernel: the 16 px rim also fills the diagonal corners
mapfile -t RIM16 < <(rim '#4a3000' Square:$SS)
PAL=([y]='#ffd21a' [h]='#fff3a6' [s]='#e0a000')
mvg=$(pixart 3 2 \
  '..yyyyyy..' \
  '.yhhhhyyy.' \
  'yyhy..syyy' \
  'yyy....yyy' \
  '.......yyy' \
  '......yyys' \
  '.....yyys.' \
  '....yyys..' \
  '....yyy...' \
  '..........' \
  '....yyy...' \
  '....yys...')
render icons/question.png 16 16 "$mvg" "${RIM16[@]}"

mapfile -t RIM32 < <(rim '#4a3000' Disk:$((2 * SS)))
render icons/question@2x.png 32 32 "" \
  -font "$FONT_BOLD" -pointsize $((33 * SS)) -gravity center \
  -fill '#ffd21a' -annotate +0+$((1 * SS)) '?' "${RIM32[@]}"

# --------------------------------------------------------------------- globe
# globe OUT SIZE GRID CX CY R LINEWIDTH LINECOLOUR PARALLELS(0/1)
globe() {
  local out=$1 size=$2 g=$3 cx=$4 cy=$5 r=$6 w=$7 lc=$8 par=$9
  local big=$((size * SS)) k=$((size * SS / g))
  local base="translate -0.5,-0.5 scale $k,$k"
  local rx=$(awk "BEGIN{print $r*0.45}") p1=$(awk "BEGIN{print $cy-$r*0.58}") p2=$(awk "BEGIN{print $cy+$r*0.58}")
  local ri=$(awk "BEGIN{print $r-$w}") lines="line $cx,0 $cx,$g  line 0,$cy $g,$cy"
  ((par)) && lines+="  line 0,$p1 $g,$p1  line 0,$p2 $g,$p2"
  convert -size ${big}x${big} xc:none +antialias \
    -draw "$base fill '#1b4f8f' circle $cx,$cy $cx,$(awk "BEGIN{print $cy-$r}")" \
    \( -size ${big}x${big} radial-gradient:'#8fd0ff'-'#2f7fd6' -distort SRT "0.9 0 $((big*2/5)),$((big*2/5))" \
       -draw "$base fill '#000' fill-opacity 0 stroke '$lc' stroke-width $w \
              ellipse $cx,$cy $rx,$r 0,360 $lines" \
       \( -size ${big}x${big} xc:none -draw "$base fill white circle $cx,$cy $cx,$(awk "BEGIN{print $cy-$ri}")" \) \
       -compose DstIn -composite \) \
    -compose Over -composite \
    -scale ${size}x${size} "${PNG_OPTS[@]}" "PNG32:$out"
}
globe icons/web.png 16 16 7.5 7.5 7.5 1 '#bfe4ff' 0
globe icons/web@2x.png 32 32 15.5 15.5 14.5 1.5 '#e6f6ff' 1

# ------------------------------------------------------------------ envelope
mvg="fill '#44556e' rectangle 1,3 15,13 fill '#fbfbf4' rectangle 2,4 14,12
     fill none stroke '#b8c0cc' stroke-width 1 line 2.5,11.5 6.5,7.5 line 13.5,11.5 9.5,7.5
     fill '#e3e8ef' stroke '#44556e' polygon 2.5,4.5 8,9.5 13.5,4.5"
render icons/mail.png 16 16 "$mvg"
mvg="fill '#44556e' roundrectangle 2,6 30,27 2,2 fill '#fbfbf4' roundrectangle 3.5,7.5 28.5,25.5 1,1
     fill none stroke '#b8c0cc' stroke-width 1.5 line 4.5,24.5 13,16 line 27.5,24.5 19,16
     fill '#e3e8ef' stroke '#44556e' stroke-width 1.5 stroke-linejoin round polygon 4,8.2 16,18.5 28,8.2"
render icons/mail@2x.png 32 32 "$mvg"

# --------------------------------------------------------------------- marks
# 16 px marks use hand-placed pixel letters (fonts smear at this size);
# 32 px marks use a bold condensed font.
L_N=('hh..hh' 'hhh.hh' 'hhh.hh' 'hhh.hh' 'hh.hhh' 'hh.hhh' 'hh.hhh' 'hh..hh')
L_SL=('.h' '.h' '.h' '.h' 'h.' 'h.' 'h.' 'h.')
L_A=('..hh..' '.hhhh.' 'hh..hh' 'hh..hh' 'hhhhhh' 'hh..hh' 'hh..hh' 'hh..hh')
L_S=('.hhhh.' 'hh..hh' 'hh....' '.hhh..' '...hhh' '....hh' 'hh..hh' '.hhhh.')
L_M=('hh...hh' 'hhh.hhh' 'hhhhhhh' 'hh.h.hh' 'hh...hh' 'hh...hh' 'hh...hh' 'hh...hh')
L_F=('hhhhhh' 'hh....' 'hh....' 'hhhhh.' 'hh....' 'hh....' 'hh....' 'hh....')
L_T=('hhhhhh' '..hh..' '..hh..' '..hh..' '..hh..' '..hh..' '..hh..' '..hh..')
L_2=('.hhhh.' 'hh..hh' '....hh' '...hh.' '..hh..' '.hh...' 'hh....' 'hhhhhh')
# thin letters, so that three fit in 16 px
L_m=('h...h' 'hh.hh' 'h.h.h' 'h.h.h' 'h...h' 'h...h' 'h...h')
L_t=('hhh' '.h.' '.h.' '.h.' '.h.' '.h.' '.h.')
L_s=('.hhh' 'h...' 'h...' '.hh.' '...h' '...h' 'hhh.')

badge16() { echo "fill '$1' roundrectangle 0,0 16,16 3,3"; }
badge32() { echo "fill '$1' roundrectangle 0,0 32,32 5,5"; }
text32() { # COLOUR POINTSIZE DY TEXT
  printf '%s\n' -font "$FONT_COND" -pointsize $(($2 * SS)) -gravity center \
    -fill "$1" -annotate +0+$(($3 * SS)) "$4"
}

# no network: red letters only
PAL=([h]='#e00000')
render marks/na.png 16 16 "$(pixart 0 4 "${L_N[@]}") $(pixart 7 4 "${L_SL[@]}") $(pixart 10 4 "${L_A[@]}")"
mapfile -t T < <(text32 '#e00000' 17 0 'N/A')
render marks/na@2x.png 32 32 "" "${T[@]}"

# code 1: white S and cyan M on dark blue
PAL=([h]='#ffffff')
m="$(badge16 '#0c2d6e') $(pixart 1 4 "${L_S[@]}")"
PAL=([h]='#33d6f5')
render marks/smarts.png 16 16 "$m $(pixart 8 4 "${L_M[@]}")"
render marks/smarts@2x.png 32 32 "$(badge32 '#0c2d6e') fill '#33d6f5' rectangle 4,25 28,27" \
  -font "$FONT_COND" -pointsize $((17 * SS)) -gravity center \
  -fill '#ffffff' -annotate -$((6 * SS))-$((1 * SS)) 'S' \
  -fill '#33d6f5' -annotate +$((5 * SS))-$((1 * SS)) 'M'

# code 2: MF on green
PAL=([h]='#ffffff')
render marks/megafon.png 16 16 "$(badge16 '#1f9d3a') $(pixart 1 4 "${L_M[@]}") $(pixart 9 4 "${L_F[@]}")"
mapfile -t T < <(text32 '#ffffff' 19 0 'MF')
render marks/megafon@2x.png 32 32 "$(badge32 '#1f9d3a')" "${T[@]}"

# codes 3, 5, 6: MTS on red
render marks/mts.png 16 16 "$(badge16 '#d8161e') $(pixart 1 5 "${L_m[@]}") $(pixart 7 5 "${L_t[@]}") $(pixart 11 5 "${L_s[@]}")"
mapfile -t T < <(text32 '#ffffff' 14 0 'MTS')
render marks/mts@2x.png 32 32 "$(badge32 '#d8161e')" "${T[@]}"

# code 4: T2, white on black
render marks/tele2.png 16 16 "$(badge16 '#161616') $(pixart 1 4 "${L_T[@]}") $(pixart 9 4 "${L_2[@]}")"
mapfile -t T < <(text32 '#ffffff' 19 0 'T2')
render marks/tele2@2x.png 32 32 "$(badge32 '#161616')" "${T[@]}"

# ------------------------------------------------------- About window backdrop
# Pale sky with soft out-of-focus light discs and a hazy hill line; kept light
# everywhere so blue label text stays readable on it.
W=426 H=466
seed=20050221
rnd() { # RANGE: next value of a fixed linear congruential sequence, in R
  seed=$(((seed * 1103515245 + 12345) % 2147483648))
  R=$((seed / 65536 % $1))
}
discs=""
for ((i = 0; i < 30; i++)); do
  rnd $W; x=$R
  rnd 380; y=$R
  rnd 40; r=$((10 + R))
  rnd 25; a=$((20 + R))
  rnd 3
  case $R in 0) c='255,255,255' ;; 1) c='215,238,255' ;; *) c='236,230,255' ;; esac
  discs+="fill rgba($c,0.$a) stroke rgba(255,255,255,0.$a) stroke-width 2 circle $x,$y $((x + r)),$y "
done
convert -size ${W}x${H} gradient:'#bcdcf6'-'#f6fafd' \
  \( -size ${W}x${H} xc:none -draw "$discs" -blur 0x3 \) -compose Over -composite \
  \( -size ${W}x${H} xc:none \
     -draw "fill rgba(170,215,200,0.35) path 'M 0,380 C 90,330 170,350 250,372 S 380,350 426,340 L 426,466 L 0,466 Z'" \
     -draw "fill rgba(200,230,235,0.45) path 'M 0,410 C 120,380 230,400 300,405 S 400,392 426,395 L 426,466 L 0,466 Z'" \
     -blur 0x6 \) -compose Over -composite \
  \( -size ${W}x${H} radial-gradient:'rgba(255,255,255,0.55)'-'rgba(255,255,255,0)' \
     -distort SRT "1.2 0 320,60" \) -compose Screen -composite \
  -seed 7 -attenuate 0.08 +noise Gaussian \
  -strip -sampling-factor 4:2:0 -quality 85 about/background.jpg
