#!/usr/bin/env bash
# Every recovery mode of the installed program in one real X session (Xvfb,
# openbox, xdotool, import), each on images made here and named in RV_DISKS:
# mode page, device page, scan, result page (everything ticked), path page
# and copy page into a folder of the test. The copies are compared with the
# files the test put on the image: whole copies, copies whose bytes differ
# (a damaged file copied as if it were whole) and files not copied at all.
# No scanned image may change.
# Usage: window_modes_test.sh <build dir> [mode...]. Exit 77 = skipped.
set -u
build=$1
shift
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool xclip import compare cjpeg sha256sum cmp mkfs.vfat mcopy mmd mdel mkntfs sfdisk
fixture=$build/tests/make_ntfs_fixture
[ -x "$fixture" ] || skip "make_ntfs_fixture is not built"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
install_program
start_display
private_session

# ---- Files and images.

# A file of $2 random bytes at $orig/$1 (the folders made as needed).
orig=$work/orig
file_of() {
  mkdir -p "$(dirname "$orig/$1")"
  head -c "$2" /dev/urandom >"$orig/$1"
}
# A JPEG of $2 x $2 random pixels at $orig/$1.
jpeg_of() {
  mkdir -p "$(dirname "$orig/$1")"
  head -c $(($2 * $2 * 3)) /dev/urandom | { printf 'P6\n%s %s\n255\n' "$2" "$2"; cat; } >"$work/pic.ppm"
  cjpeg -quality 90 "$work/pic.ppm" >"$orig/$1" || fail "cjpeg failed"
}
# Copies the originals $2... (paths under $orig) to the same paths in the
# FAT image $1 (mtools' image@@offset for a partition), folders first.
fat_put() {
  local image=$1 name
  shift
  for name in "$@"; do
    local dir=${name%/*} path=
    if [ "$dir" != "$name" ]; then
      local part
      IFS=/ read -ra parts <<<"$dir"
      for part in "${parts[@]}"; do
        path=$path/$part
        mmd -D s -i "$image" "::$path" 2>/dev/null
      done
    fi
    mcopy -i "$image" "$orig/$name" "::/$name" || fail "mcopy of $name failed"
  done
}
# Writes the originals $2... to the same paths in the NTFS image $1, folders
# first.
ntfs_put() {
  local image=$1 name ops=() made=" "
  shift
  for name in "$@"; do
    local dir=${name%/*} path=
    if [ "$dir" != "$name" ]; then
      local part
      IFS=/ read -ra parts <<<"$dir"
      for part in "${parts[@]}"; do
        path=$path/$part
        [[ $made == *" $path "* ]] || ops+=("d$path")
        made="$made$path "
      done
    fi
    ops+=("+/$name=$orig/$name")
  done
  "$fixture" "$image" "${ops[@]}" || fail "make_ntfs_fixture failed on $image"
}
ntfs_delete() {
  local image=$1 ops=() name
  shift
  for name in "$@"; do ops+=("-/$name"); done
  "$fixture" "$image" "${ops[@]}" || fail "make_ntfs_fixture could not delete on $image"
}
blank() { rm -f "$1"; truncate -s "$2" "$1"; }

# ---- Copying out and counting.

targets=0
# Ticks every found file, goes through the path page to a new folder of the
# test and waits for the copy's final box: sets "copies" (the result folder)
# and "final_title" (a message box's text cannot be read from outside).
copy_everything() {
  local region
  tick_everything "$1: "
  at 1210 951
  wait_width 100 665 || fail "$1: ticking everything and Next did not reach the path page (${WIDTH}x${HEIGHT})"
  local rx=$ox ry=$oy
  ox=$X oy=$Y
  targets=$((targets + 1))
  local to=$work/target$targets
  mkdir "$to"
  enter 300 214 "$to"
  at 596 425
  wait_box 1200 || fail "$1: the copy showed no final box"
  final_title=$(box_title)
  echo "$1: the copy ended with a box titled \"$final_title\"" >>"$work/boxes.log"
  close_box
  copies=$to/数据恢复结果
  ox=$rx oy=$ry
  wait_width 100 1280 || fail "$1: the copy did not return to the result page"
}

# Compares the copies under $copies with the originals $3... (paths under
# $orig). $2 says how a copy finds its original: "name" by its file name in
# any case (a FAT short name may be shown in lower case),
# "tail" by its name without the first character (which a FAT deletion
# overwrites) in any case, "content" by its bytes alone (carved files have
# no names).
# Sets whole (originals with a copy equal to them), incomplete (copies that
# hold the start of their original only), wrong (copies whose bytes differ
# from their original's or that match none) and missing (originals without
# a whole copy); lists them in $work/$1.tally.
tally() {
  local label=$1 how=$2 name copy key
  shift 2
  local -A original=() good=()
  for name in "$@"; do
    case $how in
      name) key=${name##*/} key=${key,,} ;;
      tail) key=${name##*/} key=${key:1} key=${key,,} ;;
      content) key=$(sha256sum <"$orig/$name" | cut -c1-64) ;;
    esac
    original[$key]=$name
  done
  whole=0 wrong=0 missing=0 incomplete=0
  : >"$work/$label.tally"
  while IFS= read -r -d '' copy; do
    case $how in
      name) key=${copy##*/} key=${key,,} ;;
      # The lost character is left out, or shown as another one.
      tail)
        key=${copy##*/} key=${key,,}
        [ -n "${original[$key]:-}" ] || key=${key:1}
        ;;
      content) key=$(sha256sum <"$copy" | cut -c1-64) ;;
    esac
    name=${original[$key]:-}
    if [ -n "$name" ] && cmp -s "$copy" "$orig/$name"; then
      good[$name]=1
    elif [ -n "$name" ] && [ "$(stat -c %s "$copy")" -lt "$(stat -c %s "$orig/$name")" ] &&
      cmp -s -n "$(stat -c %s "$copy")" "$copy" "$orig/$name"; then
      # A copy cut short but true as far as it goes: kept as incomplete.
      incomplete=$((incomplete + 1))
      echo "incomplete: $copy ($name)" >>"$work/$label.tally"
    else
      wrong=$((wrong + 1))
      echo "wrong: $copy (${name:-no original})" >>"$work/$label.tally"
    fi
  done < <(find "$copies" -type f -print0 2>/dev/null)
  for name in "$@"; do
    if [ -n "${good[$name]:-}" ]; then
      whole=$((whole + 1))
      echo "whole: $name" >>"$work/$label.tally"
    else
      missing=$((missing + 1))
      echo "missing: $name" >>"$work/$label.tally"
    fi
  done
  echo "$label: $whole whole, $incomplete incomplete, $wrong wrong, $missing missing"
  sed "s/^/  /" "$work/$label.tally"
}
# Fails with $1's tally unless the named originals $3... all came back whole
# ($2 = "whole"), or unless none of them did ($2 = "absent").
expect() {
  local label=$1 want=$2 name
  shift 2
  for name in "$@"; do
    if [ "$want" = whole ]; then
      grep -qxF "whole: $name" "$work/$label.tally" ||
        fail "$label: $name was not copied whole: $(cat "$work/$label.tally")"
    else
      grep -qxF "missing: $name" "$work/$label.tally" ||
        fail "$label: $name should not have been found: $(cat "$work/$label.tally")"
    fi
  done
}
# No copy holds other bytes than its original (a damaged file copied as if
# it were whole), and, on these images, none was cut short.
no_wrong() {
  [ "$wrong" = 0 ] || fail "$1: $wrong copies differ from what was on the image ($2): $(cat "$work/$1.tally")"
  [ "$incomplete" = 0 ] || fail "$1: $incomplete copies are incomplete ($2): $(cat "$work/$1.tally")"
}
# Closes the result page of a mode that offers deep recovery, declines it
# and ends the program; after deep recovery the mode page follows at once.
finish() {
  if [ "$1" = deep ]; then
    close_page 665 || fail "closing the deep result page did not return to the modes (${WIDTH}x${HEIGHT})"
    end_wizard
  else
    close_after_undelete
  fi
}

modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(undelete_fat undelete_ntfs unformat_fat unformat_ntfs lost deep_disk deep_partition removable failure)
images=()
for mode in "${modes[@]}"; do
  case $mode in
    undelete_fat)
      # FAT32: a live file, a deleted one in a folder and one at the root.
      file_of ud/KEEP.BIN 30000
      file_of ud/DOCS/ALPHA.BIN 50000
      file_of ud/BETA.BIN 7000
      blank "$work/undelete_fat.img" 40M
      mkfs.vfat -F 32 "$work/undelete_fat.img" >/dev/null || fail "mkfs.vfat failed"
      fat_put "$work/undelete_fat.img" ud/KEEP.BIN ud/DOCS/ALPHA.BIN ud/BETA.BIN
      mdel -i "$work/undelete_fat.img" ::/ud/DOCS/ALPHA.BIN ::/ud/BETA.BIN || fail "mdel failed"
      images+=("$work/undelete_fat.img")
      ;;
    undelete_ntfs)
      file_of un/keep.bin 30000
      file_of un/docs/alpha.bin 50000
      file_of un/beta.bin 7000
      blank "$work/undelete_ntfs.img" 32M
      mkntfs -F -f -q "$work/undelete_ntfs.img" >/dev/null 2>&1 || fail "mkntfs failed"
      ntfs_put "$work/undelete_ntfs.img" un/keep.bin un/docs/alpha.bin un/beta.bin
      ntfs_delete "$work/undelete_ntfs.img" un/docs/alpha.bin un/beta.bin
      images+=("$work/undelete_ntfs.img")
      ;;
    unformat_fat)
      # Three levels of folders with long and Chinese names, formatted again
      # with the same geometry; then one file written after the format,
      # over the first file's clusters.
      uf_old=(uf/readme.txt uf/项目资料/计划书.doc "uf/项目资料/Long Name Document.pdf" uf/项目资料/预算/预算表2023.xls
        uf/项目资料/预算/summary-of-costs.bin uf/项目资料/预算/明细/一月明细.bin "uf/项目资料/预算/明细/February details.bin"
        uf/照片/假期照片.jpg "uf/照片/Holiday Picture 02.bin" uf/照片/旅行/海边.bin uf/SHORT.TXT)
      sizes=(61440 20000 45000 9000 70000 13000 33000 80000 26000 52000 4000)
      for i in "${!uf_old[@]}"; do file_of "${uf_old[$i]}" "${sizes[$i]}"; done
      file_of uf/AFTER.BIN 40000
      blank "$work/unformat_fat.img" 48M
      mkfs.vfat -F 32 -n OLD "$work/unformat_fat.img" >/dev/null || fail "mkfs.vfat failed"
      fat_put "$work/unformat_fat.img" "${uf_old[@]}"
      mkfs.vfat -F 32 -n NEW "$work/unformat_fat.img" >/dev/null || fail "mkfs.vfat (again) failed"
      (cd "$orig/uf" && mcopy -i "$work/unformat_fat.img" AFTER.BIN ::/AFTER.BIN) || fail "mcopy after the format failed"
      images+=("$work/unformat_fat.img")
      ;;
    unformat_ntfs)
      # after.bin, written after the format, takes the first free clusters,
      # where big.bin and the start of report.doc lay: neither may come back
      # with after.bin's bytes.
      nf_old=(nf/a.txt nf/b.txt nf/big.bin nf/docs/report.doc nf/docs/deeper/table.xls nf/docs/deeper/photo.jpg nf/notes.txt)
      sizes=(300 300 61440 20000 45000 30000 9000)
      for i in "${!nf_old[@]}"; do file_of "${nf_old[$i]}" "${sizes[$i]}"; done
      file_of nf/after.bin 65536
      blank "$work/unformat_ntfs.img" 32M
      mkntfs -F -f -q "$work/unformat_ntfs.img" >/dev/null 2>&1 || fail "mkntfs failed"
      ntfs_put "$work/unformat_ntfs.img" "${nf_old[@]}"
      mkntfs -F -f -q "$work/unformat_ntfs.img" >/dev/null 2>&1 || fail "mkntfs (again) failed"
      ntfs_put "$work/unformat_ntfs.img" nf/after.bin
      images+=("$work/unformat_ntfs.img")
      ;;
    lost)
      # A FAT32 and an NTFS partition whose table was then zeroed.
      file_of lp/FATONE.BIN 30000
      file_of lp/SUB/FATTWO.BIN 12000
      file_of lp/ntfsone.bin 25000
      file_of lp/dir/ntfstwo.bin 16000
      blank "$work/lost.img" 100M
      printf 'start=2048, size=69632, type=c\nstart=71680, size=131072, type=7\n' | sfdisk -q "$work/lost.img" >/dev/null ||
        fail "sfdisk failed"
      mkfs.vfat -F 32 --offset 2048 "$work/lost.img" 34816 >/dev/null || fail "mkfs.vfat failed"
      fat_put "$work/lost.img@@1M" lp/FATONE.BIN lp/SUB/FATTWO.BIN
      blank "$work/lost_ntfs.part" 64M
      mkntfs -F -f -q -p 71680 -H 255 -S 63 "$work/lost_ntfs.part" >/dev/null 2>&1 || fail "mkntfs failed"
      ntfs_put "$work/lost_ntfs.part" lp/ntfsone.bin lp/dir/ntfstwo.bin
      dd if="$work/lost_ntfs.part" of="$work/lost.img" bs=512 seek=71680 conv=notrunc status=none
      rm -f "$work/lost_ntfs.part"
      dd if=/dev/zero of="$work/lost.img" bs=512 count=1 conv=notrunc status=none
      images+=("$work/lost.img")
      ;;
    deep_disk)
      jpeg_of dd/one.jpg 96
      jpeg_of dd/two.jpg 64
      blank "$work/deep_disk.img" 16M
      dd if="$orig/dd/one.jpg" of="$work/deep_disk.img" bs=1M seek=1 conv=notrunc status=none
      dd if="$orig/dd/two.jpg" of="$work/deep_disk.img" bs=1M seek=9 conv=notrunc status=none
      images+=("$work/deep_disk.img")
      ;;
    deep_partition)
      # An NTFS partition with a live picture and a deleted one, whose boot
      # sector was then wiped: the file system is still found through its
      # backup boot sector, and only its free space is carved.
      jpeg_of dp/live.jpg 96
      jpeg_of dp/gone.jpg 80
      blank "$work/deep_partition.img" 40M
      printf 'start=2048, type=7\n' | sfdisk -q "$work/deep_partition.img" >/dev/null || fail "sfdisk failed"
      blank "$work/deep_partition.part" $(((40 << 20) - (2048 * 512)))
      mkntfs -F -f -q -p 2048 -H 255 -S 63 "$work/deep_partition.part" >/dev/null 2>&1 || fail "mkntfs failed"
      ntfs_put "$work/deep_partition.part" dp/live.jpg dp/gone.jpg
      ntfs_delete "$work/deep_partition.part" dp/gone.jpg
      dd if="$work/deep_partition.part" of="$work/deep_partition.img" bs=512 seek=2048 conv=notrunc status=none
      rm -f "$work/deep_partition.part"
      dd if=/dev/zero of="$work/deep_partition.img" bs=512 seek=2048 count=1 conv=notrunc status=none
      images+=("$work/deep_partition.img")
      ;;
    removable)
      file_of rm/CARD.BIN 40000
      file_of rm/DCIM/PHOTO.BIN 22000
      blank "$work/removable.img" 40M
      mkfs.vfat -F 32 "$work/removable.img" >/dev/null || fail "mkfs.vfat failed"
      fat_put "$work/removable.img" rm/CARD.BIN rm/DCIM/PHOTO.BIN
      mdel -i "$work/removable.img" ::/rm/CARD.BIN ::/rm/DCIM/PHOTO.BIN || fail "mdel failed"
      images+=("$work/removable.img")
      ;;
    failure)
      # NTFS whose $MFT and its mirror were wiped: the volume cannot be read.
      file_of fl/some.bin 20000
      blank "$work/failure.img" 32M
      mkntfs -F -f -q "$work/failure.img" >/dev/null 2>&1 || fail "mkntfs failed"
      ntfs_put "$work/failure.img" fl/some.bin
      cluster=$(($(od -An -tu2 -j11 -N2 "$work/failure.img") * $(od -An -tu1 -j13 -N1 "$work/failure.img")))
      for at in 48 56; do
        dd if=/dev/zero of="$work/failure.img" bs="$cluster" seek="$(od -An -tu8 -j$at -N8 "$work/failure.img")" count=1 \
          conv=notrunc status=none
      done
      images+=("$work/failure.img")
      ;;
    *) fail "no mode $mode" ;;
  esac
done
before=$(sha256sum "${images[@]}")

for mode in "${modes[@]}"; do
  case $mode in
    undelete_fat)
      scan "$work/undelete_fat.img" "$mode" 0 0
      copy_everything "$mode"
      tally "$mode" tail ud/DOCS/ALPHA.BIN ud/BETA.BIN ud/KEEP.BIN
      expect "$mode" whole ud/DOCS/ALPHA.BIN ud/BETA.BIN
      expect "$mode" absent ud/KEEP.BIN
      no_wrong "$mode" "deleted files of a FAT32 volume"
      finish "$mode"
      ;;
    undelete_ntfs)
      scan "$work/undelete_ntfs.img" "$mode" 0 0
      copy_everything "$mode"
      tally "$mode" name un/docs/alpha.bin un/beta.bin un/keep.bin
      expect "$mode" whole un/docs/alpha.bin un/beta.bin
      expect "$mode" absent un/keep.bin
      no_wrong "$mode" "deleted files of an NTFS volume"
      finish "$mode"
      ;;
    unformat_fat)
      scan "$work/unformat_fat.img" "$mode" 1 0
      copy_everything "$mode"
      tally "$mode" name "${uf_old[@]}"
      # The folders below the root keep their entries through a format.
      expect "$mode" whole "${uf_old[@]:1:9}"
      # readme.txt lay where AFTER.BIN was written: it is damaged, and a
      # damaged file is not copied as if it were whole.
      no_wrong "$mode" "files of a formatted FAT32 volume, one overwritten after the format"
      finish "$mode"
      ;;
    unformat_ntfs)
      scan "$work/unformat_ntfs.img" "$mode" 1 0
      copy_everything "$mode"
      tally "$mode" name "${nf_old[@]}"
      # The files beyond after.bin's clusters come back.
      expect "$mode" whole nf/docs/deeper/table.xls nf/docs/deeper/photo.jpg nf/notes.txt
      no_wrong "$mode" "files of a formatted NTFS volume, written over after the format"
      finish "$mode"
      ;;
    lost)
      scan "$work/lost.img" "$mode" 1 1
      copy_everything "$mode"
      tally "$mode" name lp/FATONE.BIN lp/SUB/FATTWO.BIN lp/ntfsone.bin lp/dir/ntfstwo.bin
      expect "$mode" whole lp/FATONE.BIN lp/SUB/FATTWO.BIN lp/ntfsone.bin lp/dir/ntfstwo.bin
      no_wrong "$mode" "files of two lost partitions"
      finish "$mode"
      ;;
    deep_disk)
      # The image's rows: its partition first, then the disk itself.
      scan "$work/deep_disk.img" "$mode" 2 1 1
      copy_everything "$mode"
      tally "$mode" content dd/one.jpg dd/two.jpg
      expect "$mode" whole dd/one.jpg dd/two.jpg
      no_wrong "$mode" "pictures carved from a whole disk"
      finish deep
      ;;
    deep_partition)
      scan "$work/deep_partition.img" "$mode" 2 1
      copy_everything "$mode"
      tally "$mode" content dp/gone.jpg dp/live.jpg
      expect "$mode" whole dp/gone.jpg
      expect "$mode" absent dp/live.jpg
      no_wrong "$mode" "pictures carved from an NTFS partition's free space"
      finish deep
      ;;
    removable)
      scan "$work/removable.img" "$mode" 2 0
      copy_everything "$mode"
      tally "$mode" tail rm/CARD.BIN rm/DCIM/PHOTO.BIN
      expect "$mode" whole rm/CARD.BIN rm/DCIM/PHOTO.BIN
      no_wrong "$mode" "deleted files of a card image"
      finish "$mode"
      ;;
    failure)
      # Undelete cannot read the volume: the box says the scan failed (not
      # "nothing found"), and the device page is shown again.
      export RV_DISKS=$work/failure.img
      start_wizard "$mode"
      ox=$wx oy=$wy
      area=(500 30 $((wx + 40)) $((wy + 130)))
      shot "$work/modes.png"
      click_until_change 134 229 "$work/modes.png" "${area[@]}" || fail "$mode: the undelete button did not open the device page"
      wait_devices "$mode"
      shot "$work/devices.png"
      at 595 425
      expect_box 600 "扫描失败" "$mode: a volume that cannot be mounted"
      width_is 665 || fail "$mode: after the failure box the wizard is ${WIDTH} wide, not on the device page"
      wait_devices "$mode: after the failure box"
      same_rows() { shot "$work/again.png" && ! limit=50 changed "$work/devices.png" "$work/again.png" 600 60 $((wx + 20)) $((wy + 180)); }
      poll 50 same_rows || fail "$mode: the device page is not shown again after the failure box"
      close_page 665
      end_wizard
      ;;
  esac
done

[ "$(sha256sum "${images[@]}")" = "$before" ] || fail "a scanned image changed"
echo "PASS"
