# Runs configure's host-name check over a table; fails on the first wrong answer.
include(${SV_CMAKE_DIR}/SvHostName.cmake)
set(good "marlo-live.example" "a.b.c" "x" "A1.example" "xn--bcher-kva.example")
set(bad "" "https://site.example" "site.example/path" "site.example:443" "user@site.example"
        "site.example." ".site.example" "site..example" "-site.example" "site-.example"
        "site example" "site.example?x" "a\\;b" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example")
foreach(host IN LISTS good)
  sv_is_plain_host_name("${host}" ok)
  if(NOT ok)
    message(FATAL_ERROR "refused a plain host name: '${host}'")
  endif()
endforeach()
foreach(host IN LISTS bad)
  sv_is_plain_host_name("${host}" ok)
  if(ok)
    message(FATAL_ERROR "accepted '${host}'")
  endif()
endforeach()
message(STATUS "site host check: 1 passed, 0 failed")
