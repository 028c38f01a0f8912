# Fails when a file of the disk layer or the carver includes a header of a
# layer above its own, by whatever spelling (from the source root, from a
# folder below it, relative with "../", with ".." or "//" inside), or a
# header still at the top of disklayer/.
# cmake -DSOURCE_DIR=<source root> -P disklayer_layers.cmake
cmake_minimum_required(VERSION 3.16)

# The layers from the ground up; a file may include its own layer's headers
# and those of the layers below it.
set(_layers platform base disklayer/image disklayer/partition disklayer/fs carver)
# Top folders of the source tree that hold no layer of these: everything of
# theirs stands above.
set(_above librv_src ui app tests bench fuzz)

# Every file above, as "|/<path>|" entries: a spelling that ends one of
# them names that file through some include folder.
set(_above_files "|")
foreach(_top ${_above})
  file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_top}/*)
  foreach(_file ${_files})
    string(APPEND _above_files "/${_file}|")
  endforeach()
endforeach()

# The layer of a path from the source root: its index in _layers into the
# variable named out, -1 for a path of no layer.
function(_layer_of path out)
  set(_found -1)
  set(_index 0)
  foreach(_layer ${_layers})
    string(LENGTH "${_layer}/" _length)
    string(SUBSTRING "${path}" 0 ${_length} _head)
    if(_head STREQUAL "${_layer}/")
      set(_found ${_index})
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

set(_faults "")
file(GLOB_RECURSE _files ${SOURCE_DIR}/disklayer/*.c ${SOURCE_DIR}/disklayer/*.cpp
     ${SOURCE_DIR}/disklayer/*.h ${SOURCE_DIR}/carver/*.c ${SOURCE_DIR}/carver/*.cpp
     ${SOURCE_DIR}/carver/*.h)
foreach(_file ${_files})
  file(RELATIVE_PATH _name ${SOURCE_DIR} ${_file})
  get_filename_component(_dir ${_file} DIRECTORY)
  _layer_of("${_name}" _own)
  if(_own EQUAL -1)
    list(APPEND _faults "${_name} lies at the top of disklayer/, in no layer")
    continue()
  endif()
  file(STRINGS ${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(_line ${_includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">].*" "\\1" _quote "${_line}")
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">].*" "\\2" _path "${_line}")
    # A quoted include is looked for beside the file first, then (as every
    # other) from the source root; either way its "..", "." and doubled "/"
    # are folded before its layer is taken.
    set(_target "${_path}")
    if(_quote STREQUAL "\"" AND EXISTS ${_dir}/${_path})
      get_filename_component(_beside ${_dir}/${_path} ABSOLUTE)
      file(RELATIVE_PATH _target ${SOURCE_DIR} ${_beside})
    elseif(NOT IS_ABSOLUTE "${_path}")
      get_filename_component(_rooted ${SOURCE_DIR}/${_path} ABSOLUTE)
      file(RELATIVE_PATH _target ${SOURCE_DIR} ${_rooted})
    endif()
    _layer_of("${_target}" _other)
    string(REGEX MATCH "^[^/]+" _top "${_target}")
    string(FIND "${_above_files}" "/${_target}|" _named_above)
    if(_other GREATER _own OR _target MATCHES "^\\.\\./" OR _top IN_LIST _above
       OR _target MATCHES "^disklayer/[^/]*$" OR (_other EQUAL -1 AND NOT _named_above EQUAL -1))
      list(APPEND _faults "${_name} includes ${_path}")
    endif()
  endforeach()
endforeach()
if(_faults)
  list(JOIN _faults "\n" _text)
  message(FATAL_ERROR "includes that do not look down the layers:\n${_text}")
endif()
