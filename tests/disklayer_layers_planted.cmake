# The layer check (disklayer_layers.cmake) over small trees made here: a
# clean one passes; each include planted in it, of a layer above by some
# spelling, fails the check and is named in its message.
# cmake -DCHECK=<disklayer_layers.cmake> -DWORK_DIR=<scratch folder> -P disklayer_layers_planted.cmake
cmake_minimum_required(VERSION 3.16)

# The tree's files and the includes they hold when clean.
set(_clean_files
  "platform/rv_platform.h|"
  "base/TaskProgress.h|"
  "base/task_progress_c.h|"
  "disklayer/image/disk_record.h|#include \"platform/rv_platform.h\"\n#include \"base/task_progress_c.h\"\n#include <stdint.h>"
  "disklayer/image/disk_record.c|#include \"disk_record.h\"\n#include \"disklayer/image/disk_record.h\""
  "disklayer/partition/part_i386.c|#include \"../image/disk_record.h\"\n#include \"disklayer/image/disk_record.h\"\n#include <ntfs-3g/volume.h>"
  "disklayer/fs/fat_dir.h|#include \"disklayer/partition/part_i386.h\""
  "disklayer/partition/part_i386.h|"
  "carver/filegen.h|#include \"disklayer/fs/fat_dir.h\"\n#include \"base/TaskProgress.h\""
  "carver/carve_loop.cpp|#include \"filegen.h\"\n#include <string>"
  "librv_src/librv/core/RVDisk.h|"
  "librv_src/librv/services/RVError.h|"
  "ui/RVDialog.h|"
  "app/resources.h|"
  "tests/support/temp_dir.h|")

# file|include planted at its end
set(_planted
  "disklayer/partition/part_i386.c|#include \"librv_src/librv/core/RVDisk.h\""
  "disklayer/partition/part_i386.c|#include \"librv/core/RVDisk.h\""
  "disklayer/partition/part_i386.c|#include \"services/RVError.h\""
  "disklayer/partition/part_i386.c|#include \"RVDisk.h\""
  "disklayer/partition/part_i386.c|#include \"../../librv_src/librv/core/RVDisk.h\""
  "disklayer/partition/part_i386.c|  #  include <ui/RVDialog.h>"
  "disklayer/image/disk_record.h|#include \"app/resources.h\""
  "disklayer/image/disk_record.h|#include \"tests/support/temp_dir.h\""
  "disklayer/image/disk_record.h|#include \"carver/filegen.h\""
  "disklayer/image/disk_record.c|#include \"disklayer/fs/fat_dir.h\""
  "disklayer/partition/part_i386.c|#include \"../fs/fat_dir.h\""
  "disklayer/partition/part_i386.c|#include \"disklayer/top.h\""
  "disklayer/partition/part_i386.c|#include \"../../../elsewhere.h\""
  "carver/carve_loop.cpp|#include \"librv_src/librv/services/RVError.h\""
  "carver/filegen.h|#include \"../ui/RVDialog.h\""
  "disklayer/partition/part_i386.c|#include \"base/../librv_src/librv/core/RVDisk.h\""
  "disklayer/partition/part_i386.c|#include \"disklayer/image/../fs/fat_dir.h\""
  "disklayer/partition/part_i386.c|#include \"disklayer//fs/fat_dir.h\""
  "disklayer/partition/part_i386.c|#include \"./disklayer/fs/fat_dir.h\""
  "disklayer/partition/part_i386.c|#include <disklayer/./fs/fat_dir.h>"
  "disklayer/image/disk_record.h|#include \"platform/../librv/core/RVDisk.h\"")

function(_make_tree dir)
  file(REMOVE_RECURSE ${dir})
  foreach(_entry ${_clean_files})
    string(FIND "${_entry}" "|" _bar)
    string(SUBSTRING "${_entry}" 0 ${_bar} _name)
    math(EXPR _bar "${_bar} + 1")
    string(SUBSTRING "${_entry}" ${_bar} -1 _text)
    file(WRITE ${dir}/${_name} "${_text}\n")
  endforeach()
endfunction()

function(_run_check dir result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -P ${CHECK}
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${result} ${_result} PARENT_SCOPE)
  set(${output} "${_out}" PARENT_SCOPE)
endfunction()

set(_failures "")
set(_tree ${WORK_DIR}/tree)
_make_tree(${_tree})
_run_check(${_tree} _result _out)
if(NOT _result EQUAL 0)
  list(APPEND _failures "the clean tree fails:\n${_out}")
endif()

foreach(_entry ${_planted})
  string(FIND "${_entry}" "|" _bar)
  string(SUBSTRING "${_entry}" 0 ${_bar} _name)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_entry}" ${_bar} -1 _line)
  _make_tree(${_tree})
  file(APPEND ${_tree}/${_name} "${_line}\n")
  _run_check(${_tree} _result _out)
  string(REGEX REPLACE "^[ \t#]*include[ \t]*[\"<]([^\">]*)[\">]$" "\\1" _path "${_line}")
  # The message folds long lines: compare it without its breaks.
  string(REGEX REPLACE "[ \t\n]+" " " _flat "${_out}")
  if(_result EQUAL 0)
    list(APPEND _failures "passed with ${_name}: ${_line}")
  elseif(NOT _flat MATCHES "${_name} includes ${_path}")
    list(APPEND _failures "failed without naming ${_name}: ${_line}:\n${_out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${_tree})

if(_failures)
  list(JOIN _failures "\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
