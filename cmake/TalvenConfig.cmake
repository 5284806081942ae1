# The Talven package: find_package(Talven) gives talven_add_onefile(), which packs a target with
# what it needs into one executable as part of the build, using the talven-pack installed with
# this file (PREFIX/bin, its kit in PREFIX/lib/talven).
#
#   talven_add_onefile(NAME TARGET target [ENTRY name] [DIRECTORY dir...] [FILES file...]
#                      [CONSOLE|GUI] [CACHE] [LEVEL n] [ICON file] [VERSION_INFO KEY=VALUE...]
#                      [MANIFEST file] [UNPACK_TO template] [SPLASH image] [STRICT] [OUTPUT file])
#
# TARGET is a DLL exporting run_code or a program. Its file, the DLLs CMake knows it needs
# ($<TARGET_RUNTIME_DLLS>), the toolchain's runtime DLLs that these import (MinGW-w64's
# libstdc++, libgcc and winpthread, found beside the compiler), FILES (relative to the current
# source folder, at the top) and each DIRECTORY (under its own name) are staged into a folder of
# the build tree, which talven-pack packs into OUTPUT (default: NAME.exe in the current binary
# folder). The target NAME builds it, and it is made again only when one of these changed.
cmake_minimum_required(VERSION 3.21)

get_filename_component(_talven_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_HOST_WIN32 OR TALVEN_PACK_EMULATOR)
  # TALVEN_PACK_EMULATOR runs the Windows packer of a Windows package elsewhere (wine).
  set(_talven_pack_file "${_talven_prefix}/bin/talven-pack.exe")
else()
  set(_talven_pack_file "${_talven_prefix}/bin/talven-pack")
endif()
if(NOT EXISTS "${_talven_pack_file}")
  set(Talven_FOUND FALSE)
  set(Talven_NOT_FOUND_MESSAGE " Talven: no packer at ${_talven_pack_file}")  # not wrapped
  return()
endif()
if(NOT TARGET Talven::talven-pack)
  add_executable(Talven::talven-pack IMPORTED)
  set_target_properties(Talven::talven-pack PROPERTIES IMPORTED_LOCATION "${_talven_pack_file}")
endif()
set(TALVEN_PACK "${_talven_pack_file}")
set(TALVEN_KIT_DIR "${_talven_prefix}/lib/talven")
set(_TALVEN_STAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TalvenStage.cmake")

# The runtime DLLs of MinGW-w64's compilers, which $<TARGET_RUNTIME_DLLS> never lists: the
# compiler names where it keeps each (beside itself on Windows, in its library folder on Linux).
function(_talven_toolchain_dlls out)
  set(found "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_C_COMPILER_ID STREQUAL "GNU")
    if(CMAKE_CXX_COMPILER)
      set(compiler "${CMAKE_CXX_COMPILER}")
    else()
      set(compiler "${CMAKE_C_COMPILER}")
    endif()
    get_filename_component(compiler_dir "${compiler}" DIRECTORY)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll
                libgomp-1.dll libatomic-1.dll libquadmath-0.dll libssp-0.dll)
      execute_process(COMMAND "${compiler}" -print-file-name=${dll}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT IS_ABSOLUTE "${path}" AND EXISTS "${compiler_dir}/${dll}")
        set(path "${compiler_dir}/${dll}")
      endif()
      if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
        get_filename_component(path "${path}" REALPATH)
        list(APPEND found "${path}")
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# A mistake in a call: one line (the leading space keeps CMake from wrapping it).
function(talven_add_onefile name)
  set(where "talven_add_onefile(${name})")
  cmake_parse_arguments(PARSE_ARGV 1 T "CONSOLE;GUI;CACHE;STRICT"
    "TARGET;ENTRY;LEVEL;ICON;MANIFEST;UNPACK_TO;SPLASH;OUTPUT" "DIRECTORY;FILES;VERSION_INFO")
  if(T_UNPARSED_ARGUMENTS)
    list(GET T_UNPARSED_ARGUMENTS 0 first)
    message(FATAL_ERROR " ${where}: unknown argument '${first}'")
  endif()
  foreach(keyword IN LISTS T_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR " ${where}: ${keyword} needs a value")
  endforeach()
  if(NOT T_TARGET)
    message(FATAL_ERROR " ${where}: TARGET is required")
  endif()
  if(NOT TARGET "${T_TARGET}")
    message(FATAL_ERROR " ${where}: '${T_TARGET}' is not a target")
  endif()
  get_target_property(type "${T_TARGET}" TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR
      " ${where}: '${T_TARGET}' is a ${type}, neither a DLL (SHARED library) nor a program")
  endif()
  if(T_CONSOLE AND T_GUI)
    message(FATAL_ERROR " ${where}: CONSOLE and GUI exclude each other")
  endif()
  if(DEFINED T_LEVEL AND NOT T_LEVEL MATCHES "^[0-9]+$")
    message(FATAL_ERROR " ${where}: LEVEL '${T_LEVEL}' is not a number")
  endif()
  foreach(pair IN LISTS T_VERSION_INFO)
    if(NOT pair MATCHES "^[A-Za-z]+=")
      message(FATAL_ERROR " ${where}: VERSION_INFO '${pair}' is not KEY=VALUE")
    endif()
  endforeach()

  # Inputs named relative to the current source folder; each must exist now or be made by the
  # build (a generated file).
  set(inputs "")
  set(files "")
  foreach(file IN LISTS T_FILES)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(generated "${file}" GENERATED)
    if(IS_DIRECTORY "${file}")
      message(FATAL_ERROR " ${where}: FILES '${file}' is a folder; give it as DIRECTORY")
    elseif(NOT EXISTS "${file}" AND NOT generated)
      message(FATAL_ERROR " ${where}: FILES '${file}' does not exist")
    endif()
    list(APPEND files "${file}")
  endforeach()
  set(directories "")
  foreach(dir IN LISTS T_DIRECTORY)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR " ${where}: DIRECTORY '${dir}' is not a folder")
    endif()
    # Every file below it is an input; CONFIGURE_DEPENDS notices files added or removed.
    file(GLOB_RECURSE below CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(APPEND inputs ${below})
    list(APPEND directories "${dir}")
  endforeach()
  set(options "")
  foreach(pair ICON:--icon MANIFEST:--manifest SPLASH:--splash)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 keyword)
    list(GET pair 1 option)
    if(DEFINED T_${keyword})
      get_filename_component(file "${T_${keyword}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(NOT EXISTS "${file}")
        message(FATAL_ERROR " ${where}: ${keyword} '${file}' does not exist")
      endif()
      list(APPEND options ${option} "${file}")
      list(APPEND inputs "${file}")
    endif()
  endforeach()
  if(T_CONSOLE)
    list(APPEND options --console)
  endif()
  if(T_GUI)
    list(APPEND options --gui)
  endif()
  if(T_CACHE)
    list(APPEND options --cache)
  endif()
  if(T_STRICT)
    list(APPEND options --strict)
  endif()
  if(DEFINED T_LEVEL)
    list(APPEND options --level ${T_LEVEL})
  endif()
  if(DEFINED T_UNPACK_TO)
    list(APPEND options --unpack-to "${T_UNPACK_TO}")
  endif()
  foreach(pair IN LISTS T_VERSION_INFO)
    list(APPEND options --version-info "${pair}")
  endforeach()
  if(T_ENTRY)
    set(entry "${T_ENTRY}")
  else()
    set(entry "$<TARGET_FILE_NAME:${T_TARGET}>")
  endif()
  list(PREPEND options --entry "${entry}")

  if(T_OUTPUT)
    get_filename_component(output "${T_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  endif()
  set(stage "${CMAKE_CURRENT_BINARY_DIR}/talven/${name}")
  _talven_toolchain_dlls(toolchain_dlls)

  # Lists travel to the staging script joined by '|', which no Windows path holds.
  set(runtime_dlls "$<TARGET_RUNTIME_DLLS:${T_TARGET}>")
  list(JOIN files "|" files_arg)
  list(JOIN directories "|" directories_arg)
  list(JOIN toolchain_dlls "|" toolchain_arg)
  list(JOIN options "|" options_arg)
  set(emulator "${TALVEN_PACK_EMULATOR}")
  list(JOIN emulator "|" emulator_arg)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}"
            "-DNAME=${name}"
            "-DSTAGE=${stage}"
            "-DOUTPUT=${output}"
            "-DTARGET_FILE=$<TARGET_FILE:${T_TARGET}>"
            "-DRUNTIME_DLLS=$<JOIN:${runtime_dlls},|>"
            "-DTOOLCHAIN_DLLS=${toolchain_arg}"
            "-DFILES=${files_arg}"
            "-DDIRECTORIES=${directories_arg}"
            "-DOBJDUMP=${CMAKE_OBJDUMP}"
            "-DPACK=${TALVEN_PACK}"
            "-DPACK_EMULATOR=${emulator_arg}"
            "-DOPTIONS=${options_arg}"
            -P "${_TALVEN_STAGE_SCRIPT}"
    DEPENDS "${T_TARGET}" "${runtime_dlls}" ${files} ${inputs} "${TALVEN_PACK}"
            "${TALVEN_KIT_DIR}/launcher-gui.exe" "${TALVEN_KIT_DIR}/launcher-console.exe"
            "${_TALVEN_STAGE_SCRIPT}"
    COMMENT "Packing ${name} into ${output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES TALVEN_OUTPUT "${output}" TALVEN_STAGE "${stage}")
endfunction()
