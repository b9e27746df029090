# The libraries that the C++ compiler links on its own and the C compiler
# does not (for GCC: stdc++ and m). A C program that links the static archive
# needs them; CMake knows them from probing both compilers.
function(ser_vela_cxx_runtime_libraries out_var)
  set(runtime "")
  foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT lib IN_LIST runtime)
      list(APPEND runtime ${lib})
    endif()
  endforeach()
  set(${out_var} ${runtime} PARENT_SCOPE)
endfunction()

# The same list as linker flags for a pkg-config file: names become -lNAME,
# paths and flags stay as they are.
function(ser_vela_pkg_config_libs out_var)
  set(flags "")
  foreach(lib IN LISTS ARGN)
    if(IS_ABSOLUTE "${lib}" OR lib MATCHES "^-")
      list(APPEND flags "${lib}")
    else()
      list(APPEND flags "-l${lib}")
    endif()
  endforeach()
  list(JOIN flags " " joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

# prefix, libdir and includedir lines for ser_vela.pc, relative to the
# file's own place (${pcfiledir}) so that the installed tree can be moved or
# installed with --prefix; absolute install dirs are kept as they are.
function(ser_vela_pkg_config_dirs)
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    # Any root will do: only the relative walk from the file to the prefix counts.
    file(RELATIVE_PATH up "/ser_vela_root/${pc_dir}" "/ser_vela_root")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(prefix "\${pcfiledir}/${up}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(PC_${kind} "${CMAKE_INSTALL_${kind}}" PARENT_SCOPE)
    else()
      set(PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}" PARENT_SCOPE)
    endif()
  endforeach()
  set(PC_PREFIX "${prefix}" PARENT_SCOPE)
endfunction()
