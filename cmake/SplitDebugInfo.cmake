# vantrel_split_debug_info(<target>): builds a shipped binary with debug information, then
# moves that information into <binary>.debug beside it in the build folder (kept for crash
# analysis, never shipped) and strips the binary, which keeps only the name of the .debug
# file (.gnu_debuglink), so a debugger finds it.
function(vantrel_split_debug_info target)
  target_compile_options(${target} PRIVATE -g)
  set(binary $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${binary} ${binary}.debug
    COMMAND ${CMAKE_STRIP} --strip-all ${binary}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${binary}.debug ${binary}
    COMMENT "Debug information of ${target} into its .debug file"
    VERBATIM)
endfunction()
