# korvane_uninstrumented_host_env(<var>): the environment a program that is
# not built with the sanitizers (the Python interpreter, gegl) needs to load
# korvane's instrumented code: with AddressSanitizer its runtime (and
# libstdc++, whose exceptions it intercepts) loaded first, and no leak
# report for the host's own allocations alive at exit. Empty otherwise.
function(korvane_uninstrumented_host_env var)
  set(env "")
  if(KORVANE_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                    OUTPUT_VARIABLE stdcxx_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(env "LD_PRELOAD=${asan_lib} ${stdcxx_lib}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set(${var} "${env}" PARENT_SCOPE)
endfunction()
