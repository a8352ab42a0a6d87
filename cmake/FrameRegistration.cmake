# vantrel_own_frame_registration(<target>): a 32-bit DLL links our start file
# (device/FrameRegistration.c, built as crtbegin.o) in place of GCC's, through the link
# driver's -B search folder: GCC's registers the DLL's unwind tables with a host's shared
# libgcc_s_dw2-1.dll when one is loaded, and the DLL's own (static) unwinder then finds no
# handler for any C++ exception. GCC's crtend.o and the rest of the link stay as they are.
# The 64-bit build unwinds by SEH and registers nothing: it keeps GCC's start file.
set(VANTREL_STARTFILE_DIR ${CMAKE_BINARY_DIR}/startfile)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VANTREL_STARTFILE ${VANTREL_STARTFILE_DIR}/crtbegin.o)
  set(startfile_source ${CMAKE_SOURCE_DIR}/device/FrameRegistration.c)
  add_custom_command(
    OUTPUT ${VANTREL_STARTFILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTREL_STARTFILE_DIR}
    COMMAND ${CMAKE_C_COMPILER} -O2 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN
            -D_WIN32_WINNT=${VANTREL_WINDOWS_VERSION} -c ${startfile_source} -o ${VANTREL_STARTFILE}
    DEPENDS ${startfile_source}
    COMMENT "Start file of the 32-bit DLLs: unwind tables registered with their own unwinder")
  add_custom_target(vantrel_startfile DEPENDS ${VANTREL_STARTFILE})
endif()

function(vantrel_own_frame_registration target)
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()
  endif()
  add_dependencies(${target} vantrel_startfile)
  target_link_options(${target} PRIVATE -B${VANTREL_STARTFILE_DIR}/)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VANTREL_STARTFILE})
endfunction()
